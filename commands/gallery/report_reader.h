// The images a DFXML report lists, read back with expat: each file object with a kind of ours
// by its elements' names and namespaces, elements it does not know passed over, so later
// additions to the report do not break it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes/image_kind.h"

struct ReportImage {
  std::string name;         // the file written; empty when not written
  std::string duplicateOf;  // not written: the same bytes were written under this name
  uint64_t size = 0;
  std::string type;  // as the report names it ("jpg"); kind is IMAGE_NONE for one it does not know
  ImageKind kind = IMAGE_NONE;
  int64_t width = 0;
  int64_t height = 0;
  std::string source;
  uint64_t offset = 0;  // in the source
  std::string sha256;   // lowercase hex; empty when the report has none
  std::string md5, sha1;
  uint64_t length = 0;  // of the byte run in the source
};

// A source's record: the run of it walked from offset 0, and that run's digests.
struct ReportSource {
  std::string path;
  bool hasRun = false;
  uint64_t size = 0;
  uint64_t walked = 0;
  std::string md5, sha1, sha256;
};

struct ReportContents {
  std::vector<ReportImage> images;
  std::vector<ReportSource> sourceRecords;
  std::vector<std::string> sources;
  std::string commandLine;
  std::string stoppedAt;
};

// What a report may hold, so that a hostile one costs bounded memory: text of one element,
// images and sources listed, together.
inline constexpr size_t kReportMaxText = 64 * 1024;
inline constexpr size_t kReportMaxImages = 20'000'000;

// Feeds a report in pieces of any size. Texts are the report's as they stand (paths in its
// %XX form).
class ReportReader {
 public:
  ReportReader();
  ~ReportReader();
  ReportReader(const ReportReader&) = delete;
  ReportReader& operator=(const ReportReader&) = delete;

  // False once the report is refused; error() then says where and why.
  bool Feed(const char* data, size_t size, bool last);
  const std::string& error() const { return m_error; }
  ReportContents& contents() { return m_contents; }

 private:
  struct Parser;
  friend struct Parser;
  Parser* m_parser;
  ReportContents m_contents;
  std::string m_error;
};

// Reads the report at path, a regular file not reached through a link (the last part of path
// is no link); false with the reason in *error.
bool ReadReport(const std::string& path, ReportContents& contents, std::string* error);
