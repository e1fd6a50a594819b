/*
 * Reads and writes the line-based text files the cluster steps keep in BASE: the plan, a task's
 * result, a task's done marker and the commit's record. Every writer emits a fixed first line,
 * then "KEY fields" lines joined by single spaces, then "end"; every parser goes through Reader in
 * that same order and refuses anything else, with the failing line's number in the error. Paths,
 * reasons and names are percent-encoded so that no field holds a space or a line end. The parsers
 * also check meaning: a plan's shards must follow its files in walk order, cut at the shard size,
 * and a result must hold exactly one walk per shard of its task, with its images and refusals
 * ordered inside that walk.
 */
#include "commands/cluster_files.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "output/image_name.h"

namespace {

// Each parser compares the first line whole, so one kind of file is never read as another;
// ParsePlan also accepts kPlanMagicV1 and then reads no rules line.
constexpr char kPlanMagic[] = "picsifter-cluster-plan 2";
// Written before plans named their rule set; its tasks carved under the dialog's rules.
constexpr char kPlanMagicV1[] = "picsifter-cluster-plan 1";
constexpr char kResultMagic[] = "picsifter-cluster-result 2";
constexpr char kDoneMagic[] = "picsifter-cluster-done 1";
constexpr char kCommitMagic[] = "picsifter-cluster-commit 1";
// No list in these files grows past this, whatever the file holds.
constexpr size_t kMaxEntries = size_t{1} << 26;
// The longest line: a walk's or an image's, or the counts' (the key and one per kind).
constexpr size_t kMaxFields = std::max<size_t>(8, 1 + kImageKindCount);

// Bytes that pass through percent-encoding unchanged: printable ASCII except space, which splits
// fields, and '%', which starts an escape; every control byte, '\n' included, is escaped.
bool Plain(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '%';
}

// Either case is accepted here, although PercentEncode writes only upper case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text's lines, each at most kMaxLine bytes and ended by '\n', split at single spaces.
class Reader {
 public:
  // Every failure goes through Fail. The parse functions use `return r.Fail(...), std::nullopt;`,
  // where the comma expression records the message and then yields nullopt.
  explicit Reader(std::string_view text, std::string* error) : m_text(text), m_error(error) {}

  // The next line's fields; false at the end of the text or on a malformed line.
  bool Next(std::vector<std::string_view>& fields) {
    fields.clear();
    // Running out of text fails with a message rather than a quiet false, because every caller
    // still expects an end line.
    if (m_at >= m_text.size()) return Fail("ends before its end line");
    ++m_line;
    const size_t end = m_text.find('\n', m_at);
    // A last line without its '\n' is refused, so a file cut short by a failed write does not
    // parse.
    if (end == std::string_view::npos) return Fail("has no line end");
    if (end - m_at > kMaxLine) return Fail("is longer than the longest line allowed");
    const std::string_view line = m_text.substr(m_at, end - m_at);
    m_at = end + 1;
    size_t start = 0;
    while (true) {
      const size_t space = line.find(' ', start);
      // When no space follows, space is npos and substr takes the rest of the line.
      const std::string_view field = line.substr(start, space - start);
      // An empty field comes from two spaces in a row, a leading or trailing space, or an empty
      // line: "a  b" is refused, and never read as two fields.
      if (field.empty()) return Fail("has an empty field");
      // The count is checked before the push, so a line holds at most kMaxFields fields.
      if (fields.size() == kMaxFields) return Fail("has too many fields");
      fields.push_back(field);
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    return true;
  }

  // The line "KEY VALUE" with the key given.
  bool Expect(const char* key, std::string_view& value) {
    std::vector<std::string_view> f;
    if (!Next(f)) return false;
    if (f.size() != 2 || f[0] != key) return Fail(std::string("should be '") + key + " ...'");
    value = f[1];
    return true;
  }

  // Compares the whole line byte for byte without splitting, which is how the magic lines, whose
  // text contains a space, and "end" are checked.
  bool ExpectLine(std::string_view whole) {
    // The line count rises even on failure, so the error names the line that did not match.
    ++m_line;
    const size_t end = m_text.find('\n', m_at);
    if (end == std::string_view::npos || m_text.substr(m_at, end - m_at) != whole) {
      return Fail("should be '" + std::string(whole) + "'");
    }
    m_at = end + 1;
    return true;
  }

  // After the end line: nothing may follow.
  bool AtEnd() {
    if (m_at != m_text.size()) return Fail("has bytes after its end line");
    return true;
  }

  bool Fail(const std::string& what) {
    if (m_error) *m_error = "line " + std::to_string(m_line) + " " + what;
    return false;
  }

 private:
  std::string_view m_text;
  std::string* m_error;
  size_t m_at = 0;
  size_t m_line = 0;
};

template <class T>
bool ParseNumber(std::string_view field, T& out) {
  if (field.empty() || field[0] == '+') return false;
  // No leading zeros: one spelling per number.
  const size_t digits = field[0] == '-' ? 1 : 0;
  if (field.size() > digits + 1 && field[digits] == '0') return false;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

// Exactly 32 lower-case hex digits. Upper case is refused, so an id has one spelling and comparing
// strings compares ids.
bool ParseId(std::string_view field, std::string& out) {
  if (field.size() != 32) return false;
  for (const char c : field) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  out = std::string(field);
  return true;
}

// The field must equal an extension listed in kImageFormats exactly; the first matching row gives
// the kind.
bool ParseKind(std::string_view field, ImageKind& kind) {
  for (const ImageFormatFacts& row : kImageFormats) {
    if (field == row.extension) {
      kind = row.kind;
      return true;
    }
  }
  return false;
}

// Only "0" and "1" are flags.
bool ParseFlag(std::string_view field, bool& out) {
  if (field != "0" && field != "1") return false;
  out = field == "1";
  return true;
}

// Whether path is one of inputs, or lies inside one as a folder's listing names it: the input,
// one separator, then names that are neither empty, "." nor "..".
bool InsideInputs(const std::string& path, const std::vector<std::string>& inputs) {
  // With input "/a": "/a" and "/a/b/c" pass; "/ab" fails the separator test; "/a/", "/a//b" and
  // "/a/../x" fail because one name is empty or a dot name. Because the loop runs while at <=
  // size, a path ending in '/' meets an empty last name and fails.
  for (const std::string& input : inputs) {
    if (path == input) return true;
    if (path.size() <= input.size() + 1 || path.compare(0, input.size(), input) != 0 ||
        path[input.size()] != '/') {
      continue;
    }
    bool plain = true;
    for (size_t at = input.size() + 1; plain && at <= path.size();) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      const std::string_view name(path.data() + at, end - at);
      plain = !name.empty() && name != "." && name != "..";
      at = end + 1;
    }
    if (plain) return true;
  }
  return false;
}

// A zero-length image still takes one position: offset 100 and length 0 give 101. The next image
// or refusal of the walk must start at or after this.
uint64_t After(const FoundImage& image) {
  return image.offset + std::max<uint64_t>(image.length, 1);
}

// The fold joins key and fields with single spaces. Each field must already be non-empty and free
// of spaces, or Reader would split the line differently.
template <class... T>
std::string Line(const char* key, const T&... fields) {
  std::string line = key;
  ((line += ' ', line += fields), ...);
  line += '\n';
  return line;
}

// N writes unsigned values and S signed ones, both in decimal without leading zeros, which is the
// only spelling ParseNumber accepts.
std::string N(uint64_t v) {
  return std::to_string(v);
}
std::string S(int64_t v) {
  return std::to_string(v);
}

}  // namespace

// "a b%" becomes "a%20b%25": each byte that is not Plain becomes '%' followed by two upper-case
// hex digits.
std::string PercentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (Plain(b)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The inverse of PercentEncode. It refuses any byte that is not Plain and is written bare, a '%'
// not followed by two hex digits, and an escaped zero byte.
std::optional<std::string> PercentDecode(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    const auto b = static_cast<unsigned char>(token[i]);
    if (b != '%') {
      if (!Plain(b)) return std::nullopt;
      out += token[i];
      continue;
    }
    // The escape needs positions i+1 and i+2, so i+2 must lie inside the token; "%4" at the end is
    // refused.
    if (i + 2 >= token.size()) return std::nullopt;
    const int hi = HexValue(token[i + 1]);
    const int lo = HexValue(token[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const auto value = static_cast<unsigned char>(hi * 16 + lo);
    if (value == 0) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Two binary searches over shards keyed by task, which is valid because ParsePlan requires shards
// in non-decreasing task order. The result is the index range [first, last) of the task's shards;
// a task without shards gets an empty range.
std::pair<size_t, size_t> ClusterPlan::TaskShards(uint32_t task) const {
  const auto first = std::lower_bound(shards.begin(), shards.end(), task,
                                      [](const PlanShard& s, uint32_t t) { return s.task < t; });
  const auto last = std::upper_bound(first, shards.end(), task,
                                     [](uint32_t t, const PlanShard& s) { return t < s.task; });
  return {static_cast<size_t>(first - shards.begin()), static_cast<size_t>(last - shards.begin())};
}

// Lines are written in the order ParsePlan requires: header fields, then every input, then every
// file, then every shard, then "end".
std::string WritePlan(const ClusterPlan& plan) {
  std::string out = std::string(kPlanMagic) + "\n";
  out += Line("id", plan.id);
  out += Line("shard-size", N(plan.shardSize));
  out += Line("tasks", N(plan.tasks));
  out += Line("rules", RuleSetName(plan.rules));
  out += Line("cwd", PercentEncode(plan.cwd));
  for (const std::string& input : plan.inputs) out += Line("input", PercentEncode(input));
  for (const PlanFile& f : plan.files) {
    // A file with a reason is written as "note" when noted, otherwise "skip" when it is a folder,
    // otherwise "unreadable", each with path and reason.
    if (!f.skipReason.empty()) {
      out += Line(f.noted    ? "note"
                  : f.folder ? "skip"
                             : "unreadable",
                  PercentEncode(f.path.str()), PercentEncode(f.skipReason));
    } else {
      // The path goes last; ParsePlan reads size, time and path from fields 1, 2 and 3.
      out += Line("file", N(f.size), S(f.modifiedNs), PercentEncode(f.path.str()));
    }
  }
  for (const PlanShard& s : plan.shards) {
    out += Line("shard", N(s.file), N(s.from), N(s.to), N(s.task));
  }
  out += "end\n";
  return out;
}

std::optional<ClusterPlan> ParsePlan(std::string_view text, std::string* error) {
  Reader r(text, error);
  ClusterPlan plan;
  std::string_view v;
  // A plan beginning with the older magic line has no rules line, so plan.rules keeps the value
  // ClusterPlan is constructed with.
  const bool v1 = text.starts_with(std::string(kPlanMagicV1) + "\n");
  if (!r.ExpectLine(v1 ? kPlanMagicV1 : kPlanMagic)) return std::nullopt;
  if (!r.Expect("id", v)) return std::nullopt;
  if (!ParseId(v, plan.id)) return r.Fail("holds no plan id of 32 hex digits"), std::nullopt;
  if (!r.Expect("shard-size", v)) return std::nullopt;
  // A shard size outside [kMinShardSize, kMaxShardSize] is refused, and so is a task count of 0 or
  // one above kMaxTasks.
  if (!ParseNumber(v, plan.shardSize) || plan.shardSize < kMinShardSize ||
      plan.shardSize > kMaxShardSize) {
    return r.Fail("holds a shard size out of range"), std::nullopt;
  }
  if (!r.Expect("tasks", v)) return std::nullopt;
  if (!ParseNumber(v, plan.tasks) || plan.tasks == 0 || plan.tasks > kMaxTasks) {
    return r.Fail("holds a task count out of range"), std::nullopt;
  }
  if (!v1) {
    if (!r.Expect("rules", v)) return std::nullopt;
    const auto rules = ParseRuleSet(v);
    if (!rules) return r.Fail("names no rule set (dialog or complete)"), std::nullopt;
    plan.rules = *rules;
  }
  if (!r.Expect("cwd", v)) return std::nullopt;
  auto cwd = PercentDecode(v);
  // The working folder must decode to a non-empty path starting with '/'.
  if (!cwd || cwd->empty() || (*cwd)[0] != '/') {
    return r.Fail("holds no absolute folder"), std::nullopt;
  }
  plan.cwd = std::move(*cwd);

  // Every shard expected next: the file and the start of its next shard.
  size_t nextFile = 0;
  uint64_t nextFrom = 0;
  // Skipped files and empty files get no shards, so the expected shard moves past them, and the
  // next file's shards must start at 0.
  auto skipFilesWithoutShards = [&] {
    while (nextFile < plan.files.size() &&
           (!plan.files[nextFile].skipReason.empty() || plan.files[nextFile].size == 0)) {
      ++nextFile;
      nextFrom = 0;
    }
  };
  std::vector<std::string_view> f;
  while (true) {
    if (!r.Next(f)) return std::nullopt;
    // "end" counts only when it stands alone on its line.
    if (f[0] == "end" && f.size() == 1) break;
    const bool shardsBegun = !plan.shards.empty();
    if (f[0] == "input" && f.size() == 2) {
      // Inputs must come before every file and shard, because each file is checked against the
      // inputs already read.
      if (!plan.files.empty() || shardsBegun) return r.Fail("lists an input late"), std::nullopt;
      auto input = PercentDecode(f[1]);
      if (!input || input->empty()) return r.Fail("holds a malformed path"), std::nullopt;
      if (plan.inputs.size() == kMaxEntries) return r.Fail("lists too many inputs"), std::nullopt;
      plan.inputs.push_back(std::move(*input));
    } else if ((f[0] == "file" && f.size() == 4) ||
               ((f[0] == "skip" || f[0] == "unreadable" || f[0] == "note") && f.size() == 3)) {
      // Files must come before the shards and after at least one input.
      if (shardsBegun) return r.Fail("lists a file after the shards"), std::nullopt;
      if (plan.inputs.empty()) return r.Fail("lists a file before any input"), std::nullopt;
      if (plan.files.size() == kMaxEntries) return r.Fail("lists too many files"), std::nullopt;
      PlanFile file;
      auto path = PercentDecode(f[0] == "file" ? f[3] : f[1]);
      if (!path || path->empty()) return r.Fail("holds a malformed path"), std::nullopt;
      // A plan lists what its inputs hold, nothing beside them.
      if (!InsideInputs(*path, plan.inputs)) {
        return r.Fail("names a file outside the plan's inputs"), std::nullopt;
      }
      file.path = CString(*path);
      // A skip, unreadable or note line needs a non-empty reason; its size and time stay at their
      // initial values.
      if (f[0] != "file") {
        file.folder = f[0] == "skip";
        file.noted = f[0] == "note";
        auto reason = PercentDecode(f[2]);
        if (!reason || reason->empty()) return r.Fail("holds a malformed reason"), std::nullopt;
        file.skipReason = std::move(*reason);
      } else if (!ParseNumber(f[1], file.size) || file.size > (uint64_t{1} << 62) ||
                 !ParseNumber(f[2], file.modifiedNs)) {
        return r.Fail("holds a malformed size or time"), std::nullopt;
      }
      plan.files.push_back(std::move(file));
    } else if (f[0] == "shard" && f.size() == 5) {
      if (plan.shards.size() == kMaxEntries) return r.Fail("lists too many shards"), std::nullopt;
      PlanShard s;
      if (!ParseNumber(f[1], s.file) || !ParseNumber(f[2], s.from) || !ParseNumber(f[3], s.to) ||
          !ParseNumber(f[4], s.task)) {
        return r.Fail("holds a malformed shard"), std::nullopt;
      }
      // Example with shard size 4: file 0 of 10 bytes, file 1 skipped, file 2 of 5 bytes. The only
      // accepted order is (0,0,4) (0,4,8) (0,8,10) (2,0,4) (2,4,5).
      skipFilesWithoutShards();
      if (nextFile >= plan.files.size() || s.file != nextFile || s.from != nextFrom) {
        return r.Fail("holds a shard out of walk order"), std::nullopt;
      }
      const uint64_t size = plan.files[nextFile].size;
      // Each shard ends at its start plus the shard size, or at the file's end when that comes
      // first.
      if (s.to != std::min(size, s.from + plan.shardSize)) {
        return r.Fail("holds a shard not cut at the shard size"), std::nullopt;
      }
      // Task numbers must lie below plan.tasks and never decrease, which is what lets TaskShards
      // binary-search.
      if (s.task >= plan.tasks || (shardsBegun && s.task < plan.shards.back().task)) {
        return r.Fail("holds a shard of a task out of order"), std::nullopt;
      }
      plan.shards.push_back(s);
      nextFrom = s.to;
      // The shard reached the file's end, so the next shard starts the following file at 0.
      if (nextFrom == size) {
        ++nextFile;
        nextFrom = 0;
      }
    } else {
      return r.Fail("is not a plan line"), std::nullopt;
    }
  }
  // Bytes after "end" are refused, and so is a plan with no inputs.
  if (!r.AtEnd()) return std::nullopt;
  if (plan.inputs.empty()) return r.Fail("ends a plan without inputs"), std::nullopt;
  // Files left after the last shard must be ones without shards; a plan whose shards stop partway
  // through refuses here.
  skipFilesWithoutShards();
  if (nextFile != plan.files.size()) {
    return r.Fail("ends before every file's shards"), std::nullopt;
  }
  return plan;
}

// File 3 with an image at offset 4096 gives "3-4096." followed by the kind's extension. The name
// is unique for each file and offset.
std::string StoredImageName(uint32_t file, const FoundImage& image) {
  return std::to_string(file) + "-" + std::to_string(image.offset) + "." +
         ImageExtension(image.kind);
}

// walks[i] is written for shard first+i of the task, and walks[i].stored must run parallel to its
// images. ParseTaskResult reads one walk for every shard of the task, so the result parses only
// when walks covers them all, in order.
std::string WriteTaskResult(const ClusterPlan& plan, uint32_t task,
                            const std::vector<ShardWalkRecord>& walks) {
  std::string out = std::string(kResultMagic) + "\n";
  out += Line("plan", plan.id);
  out += Line("task", N(task));
  const size_t first = plan.TaskShards(task).first;
  for (size_t i = 0; i < walks.size(); ++i) {
    const PlanShard& s = plan.shards[first + i];
    const WalkResult& w = walks[i].walk;
    // Besides the shard's file, start and end, the walk line holds the exit, the stop flag and the
    // counts of image and refusal lines that follow it, which is how the parser knows where the
    // walk ends.
    out += Line("walk", N(s.file), N(s.from), N(s.to), N(w.exit), N(w.stopped ? 1 : 0),
                N(w.images.size()), N(w.refusals.size()));
    for (size_t k = 0; k < w.images.size(); ++k) {
      const FoundImage& image = w.images[k];
      out +=
          Line("image", N(image.offset), N(image.length), std::string(ImageExtension(image.kind)),
               S(image.width), S(image.height), N(walks[i].stored[k] ? 1 : 0));
    }
    for (const RefusedCandidate& refused : w.refusals) {
      // The refusal reason is written as its enum value.
      out += Line("refused", N(refused.offset), std::string(ImageExtension(refused.kind)),
                  N(static_cast<unsigned>(refused.reason)));
    }
  }
  out += "end\n";
  return out;
}

std::optional<TaskResult> ParseTaskResult(std::string_view text, const ClusterPlan& plan,
                                          uint32_t task, std::string* error) {
  Reader r(text, error);
  TaskResult result;
  std::string_view v;
  if (!r.ExpectLine(kResultMagic)) return std::nullopt;
  if (!r.Expect("plan", v)) return std::nullopt;
  if (!ParseId(v, result.plan) || result.plan != plan.id) {
    return r.Fail("names another plan"), std::nullopt;
  }
  if (!r.Expect("task", v)) return std::nullopt;
  if (!ParseNumber(v, result.task) || result.task != task) {
    return r.Fail("names another task"), std::nullopt;
  }
  const auto [first, last] = plan.TaskShards(task);
  std::vector<std::string_view> f;
  for (size_t shard = first; shard < last; ++shard) {
    const PlanShard& s = plan.shards[shard];
    // The file's size bounds the walk, which may measure past the shard's end up to the end of the
    // file.
    const uint64_t size = plan.files[s.file].size;
    if (!r.Next(f)) return std::nullopt;
    uint32_t file = 0;
    uint64_t from = 0, to = 0, count = 0, refusals = 0;
    ShardWalkRecord record;
    if (f.size() != 8 || f[0] != "walk" || !ParseNumber(f[1], file) || !ParseNumber(f[2], from) ||
        !ParseNumber(f[3], to) || !ParseNumber(f[4], record.walk.exit) ||
        !ParseFlag(f[5], record.walk.stopped) || !ParseNumber(f[6], count) ||
        !ParseNumber(f[7], refusals)) {
      return r.Fail("is not a walk line"), std::nullopt;
    }
    if (file != s.file || from != s.from || to != s.to) {
      return r.Fail("walks another shard than the plan's"), std::nullopt;
    }
    // The exit must lie between the shard's start and the file's end, and a walk that did not stop
    // must reach at least the shard's end. In a 10-byte file with shard 0–4, exit 7 passes; exit 2
    // passes only when stopped.
    if (record.walk.exit < s.from || record.walk.exit > size ||
        (!record.walk.stopped && record.walk.exit < s.to)) {
      return r.Fail("holds an exit outside its shard's walk"), std::nullopt;
    }
    // An image takes at least one position of the shard: no more images than positions.
    if (count > s.to - s.from) return r.Fail("holds more images than its shard"), std::nullopt;
    // Besides lying in order, inside the shard and inside the file, an image must end by the exit
    // when the walk stopped, and a stored image must not have length 0. size − offset cannot wrap,
    // because offset < s.to ≤ size is tested first.
    uint64_t behind = s.from;  // the walk's position after the images so far
    for (uint64_t k = 0; k < count; ++k) {
      if (!r.Next(f)) return std::nullopt;
      FoundImage image;
      bool stored = false;
      if (f.size() != 7 || f[0] != "image" || !ParseNumber(f[1], image.offset) ||
          !ParseNumber(f[2], image.length) || !ParseKind(f[3], image.kind) ||
          !ParseNumber(f[4], image.width) || !ParseNumber(f[5], image.height) ||
          !ParseFlag(f[6], stored)) {
        return r.Fail("is not an image line"), std::nullopt;
      }
      // A walk that stopped stopped behind its images; one that did not ends at its shard's
      // end, where its last image may reach beyond.
      if (image.offset < behind || image.offset >= s.to || image.length > size - image.offset ||
          (record.walk.stopped && After(image) > record.walk.exit) ||
          (stored && image.length == 0)) {
        return r.Fail("holds an image outside its walk"), std::nullopt;
      }
      // Images are therefore strictly ordered and never overlap: offset 10 and length 20 force the
      // next image to start at 30 or later.
      behind = After(image);
      record.walk.images.push_back(image);
      record.stored.push_back(stored);
    }
    // The refusal count must not exceed kMaxWalkRefusals before any refusal line is read.
    if (refusals > kMaxWalkRefusals) return r.Fail("holds too many refusals"), std::nullopt;
    // Each refusal at a position the walk visited: in offset order, inside the shard and before
    // the walk's exit, never inside one of its images.
    uint64_t next = s.from;  // the first position a further refusal may take
    // Index of the first image that does not end at or before the current refusal; it only moves
    // forward, because refusals come in offset order.
    size_t image = 0;
    for (uint64_t k = 0; k < refusals; ++k) {
      if (!r.Next(f)) return std::nullopt;
      RefusedCandidate refused;
      unsigned reason = 0;
      // A reason must lie strictly between kNoSignature and kRefusalCount, so kNoSignature itself
      // is never read from a result.
      if (f.size() != 4 || f[0] != "refused" || !ParseNumber(f[1], refused.offset) ||
          !ParseKind(f[2], refused.kind) || !ParseNumber(f[3], reason) ||
          reason <= static_cast<unsigned>(Refusal::kNoSignature) || reason >= kRefusalCount) {
        return r.Fail("is not a refusal line"), std::nullopt;
      }
      refused.reason = static_cast<Refusal>(reason);
      const auto& images = record.walk.images;
      while (image < images.size() && After(images[image]) <= refused.offset) ++image;
      if (refused.offset < next || refused.offset >= s.to || refused.offset >= record.walk.exit ||
          (image < images.size() && images[image].offset <= refused.offset)) {
        return r.Fail("holds a refusal outside its walk"), std::nullopt;
      }
      // Offsets must strictly increase, so no position holds two refusals.
      next = refused.offset + 1;
      record.walk.refusals.push_back(refused);
    }
    result.walks.push_back(std::move(record));
  }
  // After the task's last walk only "end" may follow, then nothing.
  if (!r.ExpectLine("end") || !r.AtEnd()) return std::nullopt;
  return result;
}

// The marker names the plan and the task it finishes.
std::string WriteDoneMarker(const std::string& plan, uint32_t task) {
  return std::string(kDoneMagic) + "\n" + Line("plan", plan) + Line("task", N(task)) + "end\n";
}

// True only for a well-formed marker naming this plan and this task, so a marker left by another
// plan or task does not count.
bool ParseDoneMarker(std::string_view text, const std::string& plan, uint32_t task,
                     std::string* error) {
  Reader r(text, error);
  std::string_view v;
  std::string id;
  uint32_t k = 0;
  if (!r.ExpectLine(kDoneMagic) || !r.Expect("plan", v)) return false;
  if (!ParseId(v, id) || id != plan) return r.Fail("names another plan");
  if (!r.Expect("task", v)) return false;
  if (!ParseNumber(v, k) || k != task) return r.Fail("names another task");
  return r.ExpectLine("end") && r.AtEnd();
}

// The counts line is built by hand because it holds one field per count after its key.
std::string WriteCommitRecord(const CommitRecord& c) {
  std::string out = std::string(kCommitMagic) + "\n";
  out += Line("plan", c.plan);
  out += Line("status", S(c.status));
  out += Line("files", N(c.files));
  out += Line("bytes", N(c.bytes));
  out += Line("skipped", N(c.skipped));
  out += Line("not-written", N(c.notWritten));
  std::string counts = "counts";
  for (const int32_t count : c.counts) counts += " " + S(count);
  out += counts + "\n";
  out += Line("first", S(c.first));
  for (const std::string& name : c.images) out += Line("image", PercentEncode(name));
  out += "end\n";
  return out;
}

std::optional<CommitRecord> ParseCommitRecord(std::string_view text, std::string* error) {
  Reader r(text, error);
  CommitRecord c;
  std::string_view v;
  if (!r.ExpectLine(kCommitMagic) || !r.Expect("plan", v)) return std::nullopt;
  if (!ParseId(v, c.plan)) return r.Fail("holds no plan id"), std::nullopt;
  // After status, these four values are read in this order, each as its own "KEY VALUE" line.
  const std::pair<const char*, uint64_t*> numbers[] = {{"files", &c.files},
                                                       {"bytes", &c.bytes},
                                                       {"skipped", &c.skipped},
                                                       {"not-written", &c.notWritten}};
  if (!r.Expect("status", v)) return std::nullopt;
  // Status must lie between 0 and 255.
  if (!ParseNumber(v, c.status) || c.status < 0 || c.status > 255) {
    return r.Fail("holds a malformed status"), std::nullopt;
  }
  for (const auto& [key, out] : numbers) {
    if (!r.Expect(key, v)) return std::nullopt;
    if (!ParseNumber(v, *out)) return r.Fail("holds a malformed number"), std::nullopt;
  }
  std::vector<std::string_view> f;
  if (!r.Next(f)) return std::nullopt;
  // Records written before the later kinds hold the first four counts.
  constexpr size_t kFirstKinds = 4;
  // The counts line holds between 4 and kImageKindCount counts after its key; rows the line does
  // not give keep the values CommitRecord starts with.
  if (f.size() < 1 + kFirstKinds || f.size() > 1 + kImageKindCount || f[0] != "counts") {
    return r.Fail("is not a counts line"), std::nullopt;
  }
  for (size_t k = 0; k + 1 < f.size(); ++k) {
    // Negative counts are refused.
    if (!ParseNumber(f[k + 1], c.counts.row(k)) || c.counts.row(k) < 0) {
      return r.Fail("holds a malformed count"), std::nullopt;
    }
  }
  if (!r.Expect("first", v)) return std::nullopt;
  // The first number must not be negative.
  if (!ParseNumber(v, c.first) || c.first < 0) {
    return r.Fail("holds a malformed number"), std::nullopt;
  }
  while (true) {
    if (!r.Next(f)) return std::nullopt;
    // Image lines are read until a lone "end"; each name must decode and be non-empty, and there
    // may be at most kMaxEntries names.
    if (f.size() == 1 && f[0] == "end") break;
    if (f.size() != 2 || f[0] != "image") return r.Fail("is not an image line"), std::nullopt;
    auto name = PercentDecode(f[1]);
    if (!name || name->empty()) return r.Fail("holds a malformed name"), std::nullopt;
    if (c.images.size() == kMaxEntries) return r.Fail("lists too many images"), std::nullopt;
    c.images.push_back(std::move(*name));
  }
  if (!r.AtEnd()) return std::nullopt;
  return c;
}
