/*
 * Takes the digests of images and sources, parses the run's kind and digest lists, tallies
 * refusals, escapes report text, and writes the DFXML report. DigestBytes sets OpenSSL up once
 * through SetUpDigests, then feeds every digest asked for from one pass over the bytes.
 * DfxmlReport gathers text through Put into a buffer that Flush writes once 64 KiB wait: Begin
 * writes the head, Add, AddSource, AddCounts and AddRefusals the body, and Finish closes the
 * document and commits it under a name not yet taken. DigestQueue hands records from Push to its
 * own thread or to Drain, one keeper at a time.
 */
#include "commands/image_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <sstream>
#include <utility>

#include "base/afx/crypto_library.h"
#include "base/afx/input_view.h"
#include "commands/report_names.h"
#include "output/image_name.h"

namespace {

// An empty item, as in "md5,,sha1", reaches the parsers and makes them return 0; a trailing comma
// adds no item, since getline then fails without extracting anything.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) items.push_back(item);
  return items;
}

// Each byte as two lowercase digits, high nibble first: 0xA5 gives "a5".
std::string Hex(const unsigned char* p, unsigned n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Every digest asked for, over the bytes read once (a piece at a time: see ForEachPiece).
struct Digests {
  const EVP_MD* md;
  std::string* out;
};

// Digest contexts match wanted by index, so one is pushed even when creating or initialising it
// failed; the loop at the end then frees each one.
bool Digest(const std::vector<Digests>& wanted, const InputView& bytes,
            const std::function<bool()>& stopped) {
  std::vector<EVP_MD_CTX*> contexts;
  bool ok = true;
  bool taken = true;
  for (const Digests& d : wanted) {
    EVP_MD_CTX* ctx = Crypto().EVP_MD_CTX_new();
    ok = ok && ctx != nullptr && Crypto().EVP_DigestInit_ex(ctx, d.md, nullptr) == 1;
    contexts.push_back(ctx);
  }
  // The walk's own result is joined with ok, so a stop asked for between pieces, or any failed
  // update, leaves ok false and every digest empty below.
  ok = ForEachPieceWhile(bytes,
                         [&](const uint8_t* piece, size_t n) {
                           if (stopped && stopped()) return false;
                           for (EVP_MD_CTX* ctx : contexts)
                             ok = ok && Crypto().EVP_DigestUpdate(ctx, piece, n) == 1;
                           return ok;
                         }) &&
       ok;
  for (size_t i = 0; i < wanted.size(); ++i) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // A digest is finished only when every step for every kind succeeded: a digest of part of the
    // bytes is never reported.
    const bool done = ok && Crypto().EVP_DigestFinal_ex(contexts[i], out, &size) == 1;
    *wanted[i].out = done ? Hex(out, size) : std::string();
    Crypto().EVP_MD_CTX_free(contexts[i]);
    taken = taken && done;
  }
  return taken;
}

// ReportText runs first, so control bytes and invalid UTF-8 are already %XX; then the XML specials
// are escaped ("a<b" gives "a&lt;b"). The apostrophe is kept, since every attribute written here
// is in double quotes.
std::string Xml(const std::string& text) {
  std::string out;
  for (const char c : ReportText(text)) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The time now in UTC, for the document (ISO 8601) or for a file name (no colons).
std::string UtcNow(bool forName) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  if (forName) {
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  } else {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  }
  return text;
}

}  // namespace

// A name given twice only sets its bit again; one unknown name makes the whole list 0
// ("md5,sha512" gives 0), as does an empty list.
unsigned ParseDigestKinds(const std::string& list) {
  unsigned kinds = 0;
  for (const std::string& item : SplitList(list)) {
    if (item == "md5") {
      kinds |= kDigestMd5;
    } else if (item == "sha1") {
      kinds |= kDigestSha1;
    } else if (item == "sha256") {
      kinds |= kDigestSha256;
    } else {
      return 0;
    }
  }
  return kinds;
}

bool SetUpDigests(std::string* error) {
  // Once per process: libcrypto loaded, and OpenSSL set up on this thread. OpenSSL sets itself
  // up on first use; on a thread of the queue a setup that ran out of memory would leave it
  // unusable there. One digest of each kind sets up all it needs.
  static std::once_flag once;
  static bool ready = false;
  static std::string why;
  std::call_once(once, [] {
    if (!LoadCrypto(&why)) return;
    const EVP_MD* kinds[] = {Crypto().EVP_md5(), Crypto().EVP_sha1(), Crypto().EVP_sha256()};
    bool ok = Crypto().OPENSSL_init_crypto(0, nullptr) == 1;
    for (const EVP_MD* md : kinds) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned size = 0;
      ok = ok && md != nullptr && Crypto().EVP_Digest("", 0, out, &size, md, nullptr) == 1;
    }
    ready = ok;
    if (!ok) why = "cannot set up OpenSSL's digests (out of memory?)";
  });
  // The reason stays in the static, so every later caller is told it, not only the first.
  if (!ready && error) *error = why;
  return ready;
}

bool DigestBytes(unsigned digests, const InputView& bytes, std::string& md5, std::string& sha1,
                 std::string& sha256, const std::function<bool()>& stopped) {
  // Set up before any thread of a run starts (the record does); here for any other caller.
  if (digests == 0) return true;
  // A null error pointer: a caller of DigestBytes gets only false, not the reason.
  if (!SetUpDigests(nullptr)) return false;
  std::vector<Digests> wanted;
  if (digests & kDigestMd5) wanted.push_back({Crypto().EVP_md5(), &md5});
  if (digests & kDigestSha1) wanted.push_back({Crypto().EVP_sha1(), &sha1});
  if (digests & kDigestSha256) wanted.push_back({Crypto().EVP_sha256(), &sha256});
  return Digest(wanted, bytes, stopped);
}

void FillDigests(ImageRecord& record, unsigned digests, const InputView& bytes) {
  // The result is not looked at: digests not taken stay empty, and Add then writes no hashdigest
  // for them. Part keeps the digests to the image's own length.
  DigestBytes(digests, bytes.Part(0, record.length), record.md5, record.sha1, record.sha256);
}

// "jpeg" is taken as "jpg"; each item's bit comes from the row of kImageFormats whose extension
// matches. "png,jpeg" gives the bits of the png and jpg kinds; "tiff" with no row gives 0.
unsigned ImageSelection::ParseKinds(const std::string& list) {
  unsigned kinds = 0;
  for (const std::string& item : SplitList(list)) {
    const std::string name = item == "jpeg" ? "jpg" : item;
    unsigned bit = 0;
    for (const ImageFormatFacts& row : kImageFormats) {
      if (name == row.extension) bit = 1u << row.kind;
    }
    if (bit == 0) return 0;
    kinds |= bit;
  }
  return kinds;
}

bool ImageSelection::KindAndSizeAllowed(const FoundImage& image) const {
  // Both bounds are inclusive: with minSize 1024 an image of exactly 1024 bytes is allowed.
  return (kinds & (1u << image.kind)) != 0 && image.length >= minSize && image.length <= maxSize;
}

void RefusalTally::Add(const CString& source, const RefusedCandidate& candidate) {
  const int reason = static_cast<int>(candidate.reason);
  auto* byReason = m_counts.find(candidate.kind);
  // A kind without a row or a reason outside the table is dropped and does not count toward the
  // total either.
  if (byReason == nullptr || reason < 0 || reason >= kRefusalCount) return;
  ++(*byReason)[static_cast<size_t>(reason)];
  ++m_total;
  if (!HeaderWasSound(candidate.reason)) return;
  ++m_sound;
  // The list stops at kMaxListed, while m_sound goes on counting, so the report can show how many
  // were left off the list.
  if (m_listed.size() < kMaxListed) m_listed.push_back({source, candidate});
}

uint64_t RefusalTally::count(ImageKind kind, Refusal reason) const {
  const int r = static_cast<int>(reason);
  const auto* byReason = m_counts.find(kind);
  return byReason && r >= 0 && r < kRefusalCount ? (*byReason)[static_cast<size_t>(r)] : 0;
}

uint64_t RefusalTally::count(ImageKind kind) const {
  uint64_t n = 0;
  for (int r = 0; r < kRefusalCount; ++r) n += count(kind, static_cast<Refusal>(r));
  return n;
}

std::string ReasonText(Refusal reason) {
  const std::string text = RefusalText(reason);
  const size_t colon = text.find(": ");
  // Only the first ": " splits; a text without one is returned whole.
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

const CString* CopyIndex::Find(const std::string& sha256) const {
  const auto it = m_first.find(sha256);
  // The pointer stays valid while the index lives: unordered_map keeps element addresses across
  // inserts, and nothing is ever erased.
  return it == m_first.end() ? nullptr : &it->second;
}

void CopyIndex::Add(const std::string& sha256, const CString& name) {
  // emplace leaves an existing entry as it is, so the first name written for a digest is the one
  // kept.
  m_first.emplace(sha256, name);
}

std::string ReportText(const std::string& bytes) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  auto escape = [&out](unsigned char b) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    out += hex;
  };
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    // Escaping '%' as well makes the mapping reversible: a literal "%41" in a path becomes
    // "%2541", never confused with an escaped byte.
    if (b < 0x20 || b == 0x7F || b == '%') {
      escape(b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence (no overlong form, no surrogate, nothing past U+10FFFF).
    size_t len = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = b & 0x07;
    }
    // A truncated sequence at the end fails here; its lead byte is escaped and the bytes after it
    // are then escaped one by one as stray continuation bytes.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The overlong C0 80 gives cp 0, below min 0x80: C0 becomes "%C0", then 80 has no lead pattern
    // and becomes "%80". ED A0 80 decodes to D800, a surrogate, and is escaped the same way.
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      escape(b);
      ++i;
      continue;
    }
    out.append(bytes, i, len);
    i += len;
  }
  return out;
}

// The case, the examiner and notes are read below, so SetCase has to come before Begin. A failed
// writer Begin leaves m_writer set and m_error held, so later Puts are buffered but never written,
// and Finish returns that error.
int DfxmlReport::Begin(const OutputFolder& folder, const std::string& commandLine,
                       const std::vector<std::string>& sources, unsigned digests, RuleSet rules,
                       const std::string& ranges) {
  m_digests = digests;
  m_folder = folder.Duplicate();
  m_writer = std::make_unique<FileWriter>(m_folder);
  m_error = m_writer->Begin();
  if (m_error != 0) return m_error;
  // The order of the elements is the schema's: metadata, creator, source, the file objects, then
  // elements of our own. What DFXML has no element for is ours, under our namespace.
  Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  Put(std::string("<dfxml version=\"") + kDfxmlVersion + "\" xmlns=\"" + kDfxmlNamespace +
      "\"\n       xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n       xmlns:ps=\"" +
      kPicsifterNamespace + "\">\n");
  Put("  <metadata>\n    <dc:type>Carve Report</dc:type>\n");
  if (!m_case.empty()) Put("    <ps:case>" + Xml(m_case) + "</ps:case>\n");
  if (!m_examiner.empty()) Put("    <ps:examiner>" + Xml(m_examiner) + "</ps:examiner>\n");
  for (const std::string& note : m_notes) Put("    <ps:note>" + Xml(note) + "</ps:note>\n");
  Put(std::string("    <ps:configuration>\n      <ps:rules>") + RuleSetName(rules) +
      "</ps:rules>\n" +
      (ranges.empty() ? "" : "      <ps:ranges>" + Xml(ranges) + "</ps:ranges>\n") +
      "    </ps:configuration>\n  </metadata>\n");
  Put("  <creator>\n    <program>picsifter</program>\n");
  // PICSIFTER_VERSION has to expand to a string literal: it is joined to its neighbours by literal
  // concatenation.
  Put("    <version>" PICSIFTER_VERSION "</version>\n");
  Put("    <execution_environment>\n      <command_line>" + Xml(commandLine) +
      "</command_line>\n      <start_time>" + UtcNow(false) +
      "</start_time>\n    </execution_environment>\n  </creator>\n");
  // One source element: the schema allows no second.
  Put("  <source>\n");
  for (const std::string& source : sources) {
    Put("    <image_filename>" + Xml(source) + "</image_filename>\n");
  }
  Put("  </source>\n");
  // The head reaches the file now, so a failing writer shows in Begin's result rather than later.
  Flush();
  return m_error;
}

// Without a writer (no Begin, or after Finish) the record is ignored. Digests are hex and kind an
// extension, so neither goes through Xml.
void DfxmlReport::Add(const ImageRecord& r) {
  if (!m_writer) return;
  std::string x = "  <fileobject>\n";
  if (!r.name.IsEmpty()) x += "    <filename>" + Xml(r.name.str()) + "</filename>\n";
  x += "    <filesize>" + std::to_string(r.length) + "</filesize>\n";
  // The image is the run of its source's bytes from its offset on: its own first byte
  // (file_offset 0) is the source's img_offset.
  x += "    <byte_runs>\n      <byte_run file_offset=\"0\" img_offset=\"" +
       std::to_string(r.offset) + "\" len=\"" + std::to_string(r.length) + "\" ps:source=\"" +
       Xml(r.source.str()) + "\"/>\n    </byte_runs>\n";
  if (!r.md5.empty()) x += "    <hashdigest type=\"md5\">" + r.md5 + "</hashdigest>\n";
  if (!r.sha1.empty()) x += "    <hashdigest type=\"sha1\">" + r.sha1 + "</hashdigest>\n";
  if (!r.sha256.empty()) x += "    <hashdigest type=\"sha256\">" + r.sha256 + "</hashdigest>\n";
  x += std::string("    <ps:kind>") + ImageExtension(r.kind) + "</ps:kind>\n";
  // Width and height are written only as a pair, and only when both are known.
  if (r.width > 0 && r.height > 0) {
    x += "    <ps:width>" + std::to_string(r.width) + "</ps:width>\n    <ps:height>" +
         std::to_string(r.height) + "</ps:height>\n";
  }
  if (!r.duplicateOf.IsEmpty()) {
    x += "    <ps:duplicate_of>" + Xml(r.duplicateOf.str()) + "</ps:duplicate_of>\n";
  }
  x += "  </fileobject>\n";
  Put(x);
}

namespace {

// The byte_runs element appears only when ranges were kept; rangesLeftOut tells how many more
// there were beyond them.
std::string FaultXml(const EvidenceFault& fault) {
  std::string x =
      "      <ps:fault>\n        <ps:description>" + Xml(fault.what) + "</ps:description>\n";
  if (!fault.ranges.empty()) {
    x += "        <byte_runs>\n";
    for (const EvidenceFault::Range& r : fault.ranges) {
      x += "          <byte_run img_offset=\"" + std::to_string(r.offset) + "\" len=\"" +
           std::to_string(r.length) + "\"/>\n";
    }
    x += "        </byte_runs>\n";
  }
  if (fault.rangesLeftOut > 0) {
    x += "        <ps:ranges_left_out>" + std::to_string(fault.rangesLeftOut) +
         "</ps:ranges_left_out>\n";
  }
  return x + "      </ps:fault>\n";
}

// One attribute per row, named by kImageFormats at the same index: e.g. jpg="3" png="0"; the
// counts' rows are taken to line up with that table.
std::string ImagesXml(const KindCounts<uint64_t>& images) {
  std::string x = "<ps:images";
  for (size_t r = 0; r < images.size(); ++r) {
    x += std::string(" ") + kImageFormats[r].extension + "=\"" + std::to_string(images.row(r)) +
         "\"";
  }
  return x + "/>";
}

}  // namespace

// A record with only the path and the fault: walkedKnown stays false, so no size, byte run or
// counts are written for it.
void DfxmlReport::AddFault(const CString& source, const EvidenceFault& fault) {
  SourceRecord record;
  record.path = source;
  record.faults.push_back(fault);
  AddSource(record);
}

void DfxmlReport::AddSource(const SourceRecord& s) {
  if (!m_writer) return;
  // The source as a file object of its own (the schema allows nothing of ours between two file
  // objects): its size, the run of it walked with that run's digests, and our facts.
  std::string x = "  <fileobject>\n    <filename>" + Xml(s.path.str()) + "</filename>\n";
  // A skipped source has no size or digests; its file object then holds only the name and our
  // source facts.
  if (s.walkedKnown) {
    x += "    <filesize>" + std::to_string(s.size) + "</filesize>\n";
    x += "    <byte_runs>\n      <byte_run img_offset=\"0\" len=\"" + std::to_string(s.walked) +
         "\">\n";
    if (!s.md5.empty()) x += "        <hashdigest type=\"md5\">" + s.md5 + "</hashdigest>\n";
    if (!s.sha1.empty()) x += "        <hashdigest type=\"sha1\">" + s.sha1 + "</hashdigest>\n";
    if (!s.sha256.empty()) {
      x += "        <hashdigest type=\"sha256\">" + s.sha256 + "</hashdigest>\n";
    }
    x += "      </byte_run>\n    </byte_runs>\n";
  }
  x += "    <ps:source>\n";
  if (s.walkedKnown) {
    x += "      " + ImagesXml(s.images) + "\n      <ps:not_written>" +
         std::to_string(s.notWritten) + "</ps:not_written>\n      <ps:refused>" +
         std::to_string(s.refused) + "</ps:refused>\n";
  }
  if (s.stored.any()) {
    // As the EWF set stores them; its MD5 is held against the media read (a fault when not).
    x += "      <ps:ewf>\n";
    const std::pair<const char*, const std::string*> fields[] = {
        {"case_number", &s.stored.caseNumber},
        {"examiner", &s.stored.examiner},
        {"evidence_number", &s.stored.evidenceNumber},
        {"notes", &s.stored.notes},
        {"stored_md5", &s.stored.md5}};
    // Fields the EWF set leaves empty are left out rather than written as empty elements.
    for (const auto& [name, value] : fields) {
      if (!value->empty()) {
        x += std::string("        <ps:") + name + ">" + Xml(*value) + "</ps:" + name + ">\n";
      }
    }
    x += "      </ps:ewf>\n";
  }
  for (const RefusedCandidate& c : s.notMeasured) {
    x += std::string("      <ps:not_measured kind=\"") + ImageExtension(c.kind) +
         "\" img_offset=\"" + std::to_string(c.offset) + "\" reason=\"" +
         Xml(ReasonText(c.reason)) + "\"/>\n";
  }
  if (!s.skipped.empty()) x += "      <ps:skipped>" + Xml(s.skipped) + "</ps:skipped>\n";
  for (const EvidenceFault& fault : s.faults) x += FaultXml(fault);
  x += "    </ps:source>\n  </fileobject>\n";
  Put(x);
}

void DfxmlReport::AddCounts(uint64_t carved, uint64_t skipped, uint64_t faulted,
                            const KindCounts<uint64_t>& images, uint64_t notWritten) {
  if (!m_writer) return;
  Put("  <ps:counts>\n    <ps:sources_carved>" + std::to_string(carved) +
      "</ps:sources_carved>\n    <ps:sources_skipped>" + std::to_string(skipped) +
      "</ps:sources_skipped>\n    <ps:faults>" + std::to_string(faulted) + "</ps:faults>\n    " +
      ImagesXml(images) + "\n    <ps:not_written>" + std::to_string(notWritten) +
      "</ps:not_written>\n  </ps:counts>\n");
}

// Only nonzero counts become elements; listed against total shows a cut list, e.g. total="1500"
// listed="1000".
void DfxmlReport::AddRefusals(const RefusalTally& refusals) {
  if (!m_writer) return;
  std::string x = "  <ps:refusals total=\"" + std::to_string(refusals.total()) + "\">\n";
  for (const ImageFormatFacts& row : kImageFormats) {
    for (int r = 0; r < kRefusalCount; ++r) {
      const uint64_t n = refusals.count(row.kind, static_cast<Refusal>(r));
      if (n == 0) continue;
      x += std::string("    <ps:refused kind=\"") + row.extension + "\" reason=\"" +
           Xml(ReasonText(static_cast<Refusal>(r))) + "\" count=\"" + std::to_string(n) + "\"/>\n";
    }
  }
  x += "    <ps:sound_headers total=\"" + std::to_string(refusals.sound()) + "\" listed=\"" +
       std::to_string(refusals.listed().size()) + "\">\n";
  for (const RefusalTally::Listed& l : refusals.listed()) {
    x += std::string("      <ps:candidate kind=\"") + ImageExtension(l.candidate.kind) +
         "\" reason=\"" + Xml(ReasonText(l.candidate.reason)) + "\" img_offset=\"" +
         std::to_string(l.candidate.offset) + "\" source=\"" + Xml(l.source.str()) + "\"/>\n";
  }
  x += "    </ps:sound_headers>\n  </ps:refusals>\n";
  Put(x);
}

void DfxmlReport::Put(const std::string& text) {
  m_buffer += text;
  // Text is held until 64 KiB wait, so the many small Puts of a run become few writes.
  if (m_buffer.size() >= (64u << 10)) Flush();
}

void DfxmlReport::Flush() {
  // After the first error nothing more is written, but the buffer is still cleared so it cannot
  // grow without bound; m_error keeps that first error.
  if (m_error == 0 && !m_buffer.empty())
    m_error = m_writer->Write(m_buffer.data(), m_buffer.size());
  m_buffer.clear();
}

int DfxmlReport::Finish(const std::string& stoppedAt) {
  // EINVAL when Begin never made a writer or Finish already ran.
  if (!m_writer) return EINVAL;
  if (!stoppedAt.empty()) Put("  <ps:stopped_at>" + Xml(stoppedAt) + "</ps:stopped_at>\n");
  Put("  <ps:end_time>" + UtcNow(false) + "</ps:end_time>\n</dfxml>\n");
  Flush();
  // A write error leaves the hidden file uncommitted and the writer kept; the name stays empty.
  if (m_error != 0) return m_error;
  const std::string stem = "report_" + UtcNow(true);
  // report_<time>.xml first, then _2 up to _999; only EEXIST moves on to the next name. Any other
  // error ends the loop with no name, and success keeps m_name.
  for (int n = 1; n < 1000; ++n) {
    m_name = n == 1 ? stem + ".xml" : stem + "_" + std::to_string(n) + ".xml";
    const int err = m_writer->CommitNew(m_name.c_str());
    if (err != EEXIST) {
      if (err != 0) m_name.clear();
      m_writer.reset();
      return err;
    }
  }
  m_name.clear();
  return EEXIST;
}

// m_thread is declared last, so it starts only after every member Work reads is initialised.
DigestQueue::DigestQueue(unsigned digests, std::function<void(const ImageRecord&)> keep,
                         uint64_t wakeBytes)
    : m_digests(digests),
      m_keep(std::move(keep)),
      m_nWakeBytes(wakeBytes),
      m_thread([this] { Work(); }) {}

// With m_stop set, Work takes the remaining records even when it was never woken, and returns once
// none is left: the join waits until all are kept.
DigestQueue::~DigestQueue() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void DigestQueue::Push(ImageRecord record, const InputView& bytes) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only records whose digests are still to be taken count toward the byte threshold.
    if (bytes.data != nullptr) m_nWaitingBytes += record.length;
    m_items.push_back({std::move(record), bytes});
    // With the default 1 MiB, 64 records of 10 KB each (640 KB) wake the thread by their count at
    // the 64th.
    if (!m_awake && (m_nWaitingBytes >= m_nWakeBytes || m_items.size() >= kWakeRecords)) {
      m_awake = true;
      wake = true;
    }
  }
  // Notified outside the lock, so the woken thread need not block again at once on the mutex.
  if (wake) m_changed.notify_all();
}

void DigestQueue::KeepOldest(std::unique_lock<std::mutex>& lock) {
  Item item = std::move(m_items.front());
  m_items.pop_front();
  if (item.bytes.data != nullptr) m_nWaitingBytes -= item.record.length;
  // m_busy is set before unlocking, so neither thread takes the next record while this one is
  // kept: keep runs in the order of Push.
  m_busy = true;
  lock.unlock();
  try {
    if (item.bytes.data != nullptr) FillDigests(item.record, m_digests, item.bytes);
    m_keep(item.record);
  } catch (const std::bad_alloc&) {
    // On the queue's thread nothing could catch it: the record is counted as lost instead.
    ++m_nLost;
  }
  lock.lock();
  m_busy = false;
  // With nothing left the thread sleeps again until Push reaches a threshold once more.
  if (m_items.empty()) m_awake = false;
}

void DigestQueue::Drain() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // While m_nDraining is above zero, Work notifies after each record it keeps, so this wait is
    // woken when it finishes.
    ++m_nDraining;
    m_changed.wait(lock, [this] { return !m_busy; });
    --m_nDraining;
    if (m_items.empty()) return;
    KeepOldest(lock);  // what the queue's thread has not taken yet, here
  }
}

void DigestQueue::Work() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [this] {
      // Ends when stopped and empty; otherwise takes a record when nobody is keeping one and the
      // queue was woken or is stopping.
      return (m_stop && m_items.empty()) || (!m_busy && !m_items.empty() && (m_awake || m_stop));
    });
    if (m_items.empty()) return;  // stopped, and everything kept
    KeepOldest(lock);
    // Drain waits on the same condition for m_busy to clear, and nothing else would wake it.
    if (m_nDraining > 0) m_changed.notify_all();
  }
}
