/*
 * Reads a DFXML report through expat into ReportContents, one piece of bytes at a time. Parser's
 * handlers track the element depth. Depth 1 must be dfxml. Each depth-2 fileobject starts a fresh
 * image and source record. Depth-3 children fill their fields, and the file object's first depth-4
 * byte_run gives its place. When the file object closes, it becomes an image or a source's record.
 * Fail keeps the first error with its line and stops expat, after which Feed returns false.
 * ReadReport opens a regular file and feeds it in 64 KiB blocks.
 */
#include "commands/gallery/report_reader.h"

#include <expat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/afx/mapped_file.h"
#include "commands/report_names.h"

namespace {

// from_chars takes digits only (no sign or space) and must consume the whole text. "12a" stops
// before 'a' and fails, and a value past 2^64 fails as out of range.
bool ParseNumber(const std::string& text, uint64_t& value) {
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && p == end && !text.empty();
}

// expat gives names as "namespace\x01local", or "local" outside any namespace.
constexpr char kNameSeparator = '\x01';

// Whether name is local in namespace ns (DFXML's elements also without one).
bool Is(const char* name, const char* ns, std::string_view local) {
  const std::string_view n(name);
  const size_t cut = n.find(kNameSeparator);
  // A name with no namespace counts only when DFXML's namespace is asked for, so our elements must
  // always carry theirs.
  if (cut == std::string_view::npos) return ns == kDfxmlNamespace && n == local;
  return n.substr(0, cut) == ns && n.substr(cut + 1) == local;
}

bool IsDfxml(const char* name, std::string_view local) {
  return Is(name, kDfxmlNamespace, local);
}

bool IsOurs(const char* name, std::string_view local) {
  return Is(name, kPicsifterNamespace, local);
}

// expat's attribute array holds name and value pairs and ends in a null name.
const XML_Char* OurAttribute(const XML_Char** attributes, std::string_view local) {
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    if (IsOurs(attributes[i], local)) return attributes[i + 1];
  }
  return nullptr;
}

// This is a plain comparison of the whole name, so an attribute in a namespace, whose name holds
// the separator, never matches here.
const char* Attribute(const XML_Char** attributes, const char* name) {
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    if (std::strcmp(attributes[i], name) == 0) return attributes[i + 1];
  }
  return nullptr;
}

}  // namespace

struct ReportReader::Parser {
  explicit Parser(ReportReader& owner)
      : reader(owner), xml(XML_ParserCreateNS("UTF-8", kNameSeparator)) {
    XML_SetUserData(xml, this);
    XML_SetElementHandler(xml, &Parser::Start, &Parser::End);
    XML_SetCharacterDataHandler(xml, &Parser::Text);
    // A report has no document type: none may declare entities that multiply the text.
    XML_SetStartDoctypeDeclHandler(xml, &Parser::Doctype);
  }
  ~Parser() { XML_ParserFree(xml); }

  // Only the first reason is kept. The parser is stopped for good, so the failing XML_Parse in
  // Feed finds m_error set and leaves it.
  void Fail(const std::string& why) {
    if (reader.m_error.empty()) {
      reader.m_error = "line " + std::to_string(XML_GetCurrentLineNumber(xml)) + ": " + why;
    }
    XML_StopParser(xml, XML_FALSE);
  }

  static void Doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Parser*>(self)->Fail("a document type declaration");
  }

  // Each start clears the text, so a parent's text before its first child is dropped. Only
  // elements that reach the end of this handler collect their text.
  static void Start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<Parser*>(data);
    ++self->depth;
    self->text.clear();
    self->collect = false;
    if (self->depth == 1 && !IsDfxml(name, "dfxml")) {
      self->Fail("not a DFXML report");
      return;
    }
    if (self->depth == 2 && IsDfxml(name, "fileobject")) {
      self->inFile = true;
      self->isImage = false;
      self->isSource = false;
      self->image = ReportImage();
      self->source = ReportSource();
      self->hasRun = false;
      return;
    }
    // An element in our namespace named source marks the file object as a source's record rather
    // than an image.
    if (self->inFile && self->depth == 3 && IsOurs(name, "source")) self->isSource = true;
    // The first run of the file object's own byte runs (not one a fault of a source names).
    if (self->inFile && self->depth == 4 && IsDfxml(name, "byte_run") && !self->hasRun) {
      self->hasRun = true;
      self->ReadRun(attributes);
      return;
    }
    // An image's digests stand in its file object; a source's in its byte run.
    if (self->inFile && (self->depth == 3 || self->depth == 5) && IsDfxml(name, "hashdigest")) {
      const char* type = Attribute(attributes, "type");
      self->digest = type == nullptr                    ? 0
                     : std::strcmp(type, "md5") == 0    ? 1
                     : std::strcmp(type, "sha1") == 0   ? 2
                     : std::strcmp(type, "sha256") == 0 ? 3
                                                        : 0;
    }
    self->collect = true;
  }

  // The source record has a run only when both attributes are present and the offset is 0. An
  // offset that fails to parse has already called Fail.
  void ReadRun(const XML_Char** attributes) {
    const char* from = OurAttribute(attributes, "source");
    if (from != nullptr) image.source = from;
    const char* offset = Attribute(attributes, "img_offset");
    if (offset != nullptr && !ParseNumber(offset, image.offset))
      Fail("an offset that is no number");
    const char* len = Attribute(attributes, "len");
    if (len != nullptr && !ParseNumber(len, image.length)) Fail("a length that is no number");
    source.hasRun = offset != nullptr && len != nullptr && image.offset == 0;
    source.walked = image.length;
  }

  std::string* Digest(std::string& md5, std::string& sha1, std::string& sha256) const {
    return digest == 1 ? &md5 : digest == 2 ? &sha1 : digest == 3 ? &sha256 : nullptr;
  }

  // expat may deliver one element's text in several calls, so the cap is checked against the total
  // before each append. With kReportMaxText at 64 KiB, pieces of 40 KiB and then 30 KiB fail on
  // the second.
  static void Text(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<Parser*>(data);
    if (!self->collect) return;
    if (self->text.size() + static_cast<size_t>(len) > kReportMaxText) {
      self->Fail("a text longer than " + std::to_string(kReportMaxText) + " bytes");
      return;
    }
    self->text.append(s, static_cast<size_t>(len));
  }

  // EndElement still sees the closing element's own depth. The text is cleared afterwards so the
  // parent does not inherit the child's text.
  static void End(void* data, const XML_Char* name) {
    auto* self = static_cast<Parser*>(data);
    self->collect = false;
    self->EndElement(name);
    --self->depth;
    self->text.clear();
  }

  void EndElement(const char* name) {
    ReportContents& contents = reader.m_contents;
    // The closing tag of a depth-2 file object decides what becomes of the fields read for it.
    if (depth == 2 && inFile) {
      inFile = false;
      // A file object is an image (with a kind) or a source's record, else passed over.
      if (!isImage && !isSource) return;
      // One cap covers images and source records together: 20,000,000 of either kind in total.
      if (contents.images.size() + contents.sourceRecords.size() >= kReportMaxImages) {
        Fail("more than " + std::to_string(kReportMaxImages) + " images and sources");
        return;
      }
      if (isImage) {
        contents.images.push_back(std::move(image));
      } else {
        // A source record reuses the filename and filesize that were read into image.
        source.path = image.name;
        source.size = image.size;
        contents.sourceRecords.push_back(std::move(source));
      }
      return;
    }
    // A hashdigest at depth 5 lies inside the byte run, so it is one of the source's digests.
    if (inFile && depth == 5 && IsDfxml(name, "hashdigest")) {
      if (std::string* d = Digest(source.md5, source.sha1, source.sha256)) *d = text;
      return;
    }
    if (inFile && depth == 3) {
      uint64_t n = 0;
      if (IsDfxml(name, "filename")) {
        image.name = text;
      } else if (IsOurs(name, "duplicate_of")) {
        image.duplicateOf = text;
      } else if (IsDfxml(name, "filesize")) {
        if (!ParseNumber(text, image.size)) Fail("a filesize that is no number");
      } else if (IsOurs(name, "kind")) {
        // Any kind element makes the file object an image. A type matching no format row keeps
        // IMAGE_NONE, but the image is still listed.
        isImage = true;
        image.type = text;
        image.kind = IMAGE_NONE;
        for (const ImageFormatFacts& row : kImageFormats) {
          if (text == row.extension) image.kind = row.kind;
        }
      } else if (IsOurs(name, "width") || IsOurs(name, "height")) {
        // A side that is no number, or beyond any image, is one the report does not give.
        const bool ok = ParseNumber(text, n) && n <= INT32_MAX;
        (IsOurs(name, "width") ? image.width : image.height) = ok ? static_cast<int64_t>(n) : 0;
      } else if (IsDfxml(name, "hashdigest")) {
        if (std::string* d = Digest(image.md5, image.sha1, image.sha256)) *d = text;
      }
      return;
    }
    // These document-level fields are taken by depth alone, whatever their parent.
    if (depth == 2 && IsOurs(name, "stopped_at")) contents.stoppedAt = text;
    if (depth == 3 && IsDfxml(name, "image_filename")) contents.sources.push_back(text);
    if (depth == 4 && IsDfxml(name, "command_line")) contents.commandLine = text;
  }

  ReportReader& reader;
  XML_Parser xml;
  int depth = 0;
  bool inFile = false;
  bool isImage = false;  // the file object read has a kind
  bool hasRun = false;
  bool collect = false;
  int digest = 0;         // of the hashdigest being read: 1 md5, 2 sha1, 3 sha256, 0 another
  bool isSource = false;  // the file object read holds a source's record
  ReportSource source;
  std::string text;
  ReportImage image;
};

// The parser holds a reference back to this reader and writes m_contents and m_error directly.
ReportReader::ReportReader() : m_parser(new Parser(*this)) {}

ReportReader::~ReportReader() {
  delete m_parser;
}

// Once an error is set, every later call is refused.
bool ReportReader::Feed(const char* data, size_t size, bool last) {
  if (!m_error.empty()) return false;
  // expat takes int lengths: larger pieces go in parts.
  constexpr size_t kPiece = size_t{1} << 30;
  // The do-while loop calls XML_Parse even for an empty final piece, which is what ends the
  // document. For example, 3 GiB goes in as three 1 GiB pieces, and only the third is marked
  // final.
  do {
    const size_t n = std::min(size, kPiece);
    const bool end = last && n == size;
    if (XML_Parse(m_parser->xml, data, static_cast<int>(n), end ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (m_error.empty()) {
        m_error = "line " + std::to_string(XML_GetCurrentLineNumber(m_parser->xml)) + ": " +
                  XML_ErrorString(XML_GetErrorCode(m_parser->xml));
      }
      return false;
    }
    data += n;
    size -= n;
  } while (size > 0);
  return true;
}

bool ReadReport(const std::string& path, ReportContents& contents, std::string* error) {
  // Not through a link, and never a FIFO or a device, which could block or never end.
  struct stat st {};
  std::string why;
  const int fd = OpenRegularFile(path.c_str(), FileLinks::kRefuse, &st, &why);
  if (fd < 0) {
    *error = "cannot open '" + path + "': " + why;
    return false;
  }
  ReportReader reader;
  // The inner loop fills the buffer unless it meets end of file or an error, so a short block
  // means the end. A file whose size is an exact multiple of 64 KiB ends with an empty read that
  // feeds 0 bytes as the last piece.
  std::string buffer(1 << 16, '\0');
  bool ok = true;
  for (;;) {
    size_t got = 0;
    int err = 0;
    while (got < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (err != 0) {
      *error = "cannot read '" + path + "': " + std::strerror(err);
      ok = false;
      break;
    }
    const bool last = got < buffer.size();
    if (!reader.Feed(buffer.data(), got, last)) {
      *error = "'" + path + "' is no report this tool reads: " + reader.error();
      ok = false;
      break;
    }
    if (last) break;
  }
  ::close(fd);
  // contents is replaced only on success. On failure it is left untouched and *error holds the
  // reason.
  if (ok) contents = std::move(reader.contents());
  return ok;
}
