// How a command reports while it runs. The dialog shows SetStatus on its status line; the
// command line also listens to the per-file events.
#pragma once

#include <cstdint>
#include <string>

#include "base/afx/cstring.h"

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // The whole new text of the status line.
  virtual void SetStatus(const CString& text) = 0;
  // A file that could not be read; the scan passes over it.
  virtual void FileSkipped(const CString& path, const std::string& reason);
  // A file that has been read whole and carved.
  virtual void FileCarved(const CString& path, uint64_t bytes);
};

// Discards everything.
class NullStatusSink : public StatusSink {
 public:
  void SetStatus(const CString&) override {}
};
