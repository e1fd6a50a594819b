/*
 * Checks a run's report against the bytes it describes and writes nothing. VerifyReport reads the
 * report and records each source's greatest extent. It then reopens each source record and
 * compares its digests over the walked run. Next it checks each image's run in its source, and
 * each written image's file in the report's folder. Sources keeps only the most recently opened
 * source. Every mismatch becomes a sentence in the outcome's differences.
 */
#include "commands/verify.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/afx/input_view.h"
#include "base/afx/mapped_file.h"
#include "base/evidence/evidence_source.h"
#include "commands/gallery/report_reader.h"
#include "commands/image_report.h"

namespace {

int HexValue(char c) {
  // Returns -1 for any non-hex character, so FromReportText copies a malformed escape unchanged.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A name the report may give an image: one file in the report's own folder.
bool IsPlainName(const std::string& name) {
  // The string is built with an explicit length because a plain "/\0" literal would stop at the
  // NUL, and NUL would not be searched for.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

struct Expected {
  const std::string* md5;
  const std::string* sha1;
  const std::string* sha256;
};

// The digests the report gives of bytes, each held against the bytes' own; what differs, said
// of what.
void Compare(const Expected& report, const InputView& bytes, const std::string& what,
             std::vector<std::string>& differences) {
  // Only the digests the report gives are computed. For example, a record with only SHA-256 hashes
  // its bytes once, for SHA-256 alone.
  unsigned wanted = 0;
  if (!report.md5->empty()) wanted |= kDigestMd5;
  if (!report.sha1->empty()) wanted |= kDigestSha1;
  if (!report.sha256->empty()) wanted |= kDigestSha256;
  // A record with no digest at all cannot be confirmed, so that is reported as a difference rather
  // than passed.
  if (wanted == 0) {
    differences.push_back(what + ": the report gives no digest to check");
    return;
  }
  std::string md5, sha1, sha256;
  DigestBytes(wanted, bytes, md5, sha1, sha256);
  // Each entry pairs a digest's name with the report's value and the computed value. An empty
  // report value skips that digest below.
  const std::pair<const char*, std::pair<const std::string*, const std::string*>> pairs[] = {
      {"MD5", {report.md5, &md5}},
      {"SHA-1", {report.sha1, &sha1}},
      {"SHA-256", {report.sha256, &sha256}}};
  for (const auto& [name, values] : pairs) {
    if (!values.first->empty() && *values.first != *values.second) {
      differences.push_back(what + ": " + name + " is " + *values.second + ", the report says " +
                            *values.first);
    }
  }
}

// The sources opened so far, each once (an EWF set is copied when opened).
class Sources {
 public:
  explicit Sources(const StopToken* stop) : m_stop(stop) {}
  // Null with the reason in *error.
  const EvidenceSource* Get(const std::string& path, std::string* error) {
    auto it = m_open.find(path);
    if (it == m_open.end()) {
      auto source = std::make_unique<EvidenceSource>();
      std::string why;
      // Standard input is cached as a failure too, so each later request gets the same reason
      // without trying to open it.
      if (path == "-" || path == "stdin") {
        why = "standard input cannot be read again";
      } else {
        EvidenceOptions options;
        options.allowDevice = true;
        options.allowFifo = false;  // gone, and its open would wait for a writer
        options.stop = m_stop;
        if (!source->Open(path, options, &why)) source.reset();
      }
      if (!why.empty()) source.reset();
      // Only the last one stays open: a report lists a source's images together.
      m_open.clear();
      it = m_open.emplace(path, Entry{std::move(source), why}).first;
    }
    // *error is written only on failure, so callers see their own empty string after a success.
    if (!it->second.source) *error = it->second.why;
    return it->second.source.get();
  }

 private:
  struct Entry {
    std::unique_ptr<EvidenceSource> source;
    std::string why;
  };
  const StopToken* m_stop;
  std::map<std::string, Entry> m_open;
};

}  // namespace

std::string FromReportText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two characters after it to be an escape. For example, "a%2Fb" becomes "a/b",
    // while a trailing "%4" or "%zz" stays as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // The two hex digits make one byte: for "%2F", 2*16+15 is 47, which is '/'.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

VerifyOutcome VerifyReport(const std::string& path, const StopToken* stop) {
  VerifyOutcome out;
  ReportContents report;
  if (!ReadReport(path, report, &out.error)) return out;
  out.read = true;
  const size_t slash = path.rfind('/');
  // The folder keeps its trailing slash so a file name can be appended directly. A report path
  // without a slash gives "", so images are looked up relative to the working directory.
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::vector<std::string>& diffs = out.differences;
  Sources sources(stop);
  // How many bytes each source held when it was carved, where the report says: no image lies
  // beyond them, and a run that does is a difference, not a read.
  std::unordered_map<std::string, uint64_t> recorded;
  // A path listed more than once gets the largest size or walked count among its records. For
  // example, size 1000 with walked 800 gives an extent of 1000.
  for (const ReportSource& s : report.sourceRecords) {
    if (!s.hasRun) continue;
    uint64_t& extent = recorded[FromReportText(s.path)];
    extent = std::max({extent, s.size, s.walked});
  }

  for (const ReportSource& s : report.sourceRecords) {
    if (StopRequested(stop)) break;
    if (!s.hasRun) continue;  // skipped: nothing was read
    const std::string name = FromReportText(s.path);
    std::string why;
    const EvidenceSource* source = sources.Get(name, &why);
    ++out.sources;
    if (source == nullptr) {
      diffs.push_back("source " + s.path + ": cannot be read: " + why);
      continue;
    }
    // A size mismatch is reported, but the walked run is still hashed as long as it fits in the
    // source.
    if (source->size() != s.size) {
      diffs.push_back("source " + s.path + ": holds " + std::to_string(source->size()) +
                      " bytes, the report says " + std::to_string(s.size));
    }
    if (s.walked > source->size()) {
      diffs.push_back("source " + s.path + ": the report's run of " + std::to_string(s.walked) +
                      " bytes is longer than the source");
      continue;
    }
    Compare({&s.md5, &s.sha1, &s.sha256}, source->view().Part(0, s.walked),
            "source " + s.path + " bytes 0-" + std::to_string(s.walked), diffs);
  }

  for (const ReportImage& im : report.images) {
    if (StopRequested(stop)) break;
    const std::string label =
        im.name.empty() ? im.source + " at " + std::to_string(im.offset) : im.name;
    const Expected digests{&im.md5, &im.sha1, &im.sha256};
    const std::string sourceName = FromReportText(im.source);
    const auto extent = recorded.find(sourceName);
    // offset is checked first, so extent - offset cannot wrap. With an extent of 1000, offset 900
    // and length 200 are outside, because 200 > 100.
    const bool outside = extent != recorded.end() &&
                         (im.offset > extent->second || im.length > extent->second - im.offset);
    std::string why;
    const EvidenceSource* source = outside ? nullptr : sources.Get(sourceName, &why);
    // A run counts as checked even when it is outside its extent or its source cannot be read; the
    // reason goes into differences.
    ++out.runs;
    if (outside) {
      diffs.push_back(label + ": bytes " + std::to_string(im.offset) + "+" +
                      std::to_string(im.length) + " lie outside the " +
                      std::to_string(extent->second) + " bytes the report gives " + im.source);
    } else if (source == nullptr) {
      diffs.push_back(label + ": its source " + im.source + " cannot be read: " + why);
    } else if (im.offset > source->size() || im.length > source->size() - im.offset) {
      diffs.push_back(label + ": bytes " + std::to_string(im.offset) + "+" +
                      std::to_string(im.length) + " lie past the end of " + im.source);
    } else {
      Compare(digests, source->view().Part(im.offset, im.length),
              label + " in " + im.source + " at " + std::to_string(im.offset), diffs);
    }
    // An image with no name was never written, so only its run in the source is checked.
    if (im.name.empty()) continue;  // not written
    // The file counts before its name is checked, so a name that is not plain still counts as one
    // file checked.
    ++out.files;
    const std::string fileName = FromReportText(im.name);
    if (!IsPlainName(fileName)) {
      diffs.push_back(im.name + ": the report names no file in its folder");
      continue;
    }
    MappedFile file;
    std::string error;
    // Not through a link: the digest of a file elsewhere is not the report's to ask for.
    if (!file.Open((folder + fileName).c_str(), &error, FileLinks::kRefuse)) {
      diffs.push_back(im.name + ": cannot be read: " + error);
      continue;
    }
    // The size is compared separately, and the digests are still computed on whatever the file
    // holds.
    if (file.size() != im.size) {
      diffs.push_back(im.name + ": holds " + std::to_string(file.size()) +
                      " bytes, the report says " + std::to_string(im.size));
    }
    Compare(digests, file.view(), im.name, diffs);
  }
  // A stop leaves the counts partial, and agrees() is false for a stopped outcome.
  out.stopped = StopRequested(stop);
  return out;
}
