#include "commands/status_sink.h"

void StatusSink::FileSkipped(const CString&, const std::string&) {}
void StatusSink::FileCarved(const CString&, uint64_t) {}
