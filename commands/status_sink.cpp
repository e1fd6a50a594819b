#include "commands/status_sink.h"

void StatusSink::FileSkipped(const CString&, const std::string&) {}
void StatusSink::FileCarved(const CString&, uint64_t) {}
void StatusSink::FileNotWritten(const CString&, const std::string&) {}
void StatusSink::Note(const std::string&) {}

void UnwrittenImages::ImageNotWritten(const CString& name, const std::string& reason) {
  ++m_count;
  m_sink.FileNotWritten(m_folder + name, reason);
}
