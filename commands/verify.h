// Checking a run's report against its sources and images, later: every byte run read again
// from its source and hashed, every image written hashed again. Nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes/stop_token.h"

struct VerifyOutcome {
  bool read = false;  // the report was read; error says why not
  std::string error;
  uint64_t sources = 0;  // source records checked
  uint64_t runs = 0;     // images' byte runs checked in their sources
  uint64_t files = 0;    // images written checked in the report's folder
  // Each disagreement, named: what, where, what the report says and what was found.
  std::vector<std::string> differences;
  bool stopped = false;
  bool agrees() const { return read && differences.empty() && !stopped; }
};

// Reads the report at path and checks it. Sources are opened as a run opens them (a device, EWF
// media, a file); standard input cannot be read again, and says so.
VerifyOutcome VerifyReport(const std::string& path, const StopToken* stop = nullptr);

// The bytes a report text stands for: each %XX back to its byte.
std::string FromReportText(const std::string& text);
