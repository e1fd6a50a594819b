// How a command reports while it runs. The dialog shows SetStatus on its status line; the
// command line also listens to the per-file events.
#pragma once

#include <cstdint>
#include <string>

#include "base/afx/cstring.h"
#include "carve/carve_buffer.h"

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // The whole new text of the status line.
  virtual void SetStatus(const CString& text) = 0;
  // A file that could not be read; the scan passes over it.
  virtual void FileSkipped(const CString& path, const std::string& reason);
  // A file that has been read whole and carved.
  virtual void FileCarved(const CString& path, uint64_t bytes);
  // A file the command meant to write that could not be written (name: where it would have
  // gone); the command goes on.
  virtual void FileNotWritten(const CString& name, const std::string& reason);
  // Something the user should know that is no failure.
  virtual void Note(const std::string& text);
};

// Images the carving loop could not write into folder: counted in count and told to sink.
class UnwrittenImages : public CarveObserver {
 public:
  UnwrittenImages(StatusSink& sink, const CString& folder, uint64_t& count)
      : m_sink(sink), m_folder(folder), m_count(count) {}
  void ImageNotWritten(const CString& name, const std::string& reason) override;

 private:
  StatusSink& m_sink;
  const CString& m_folder;
  uint64_t& m_count;
};

// Discards everything.
class NullStatusSink : public StatusSink {
 public:
  void SetStatus(const CString&) override {}
};
