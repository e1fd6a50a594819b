// The program's debug channel. Silent unless PICSIFTER_DEBUG=1 (or SetDebugToStderr), in
// which case each text goes to standard error as it stands. Tests install a capture sink.
#pragma once

#include <functional>
#include <string>

void OutputDebugStringA(const char* text);

// printf-style convenience: formats into a buffer of its own and sends one text.
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Force the standard-error path on or off (the CLI's --debug).
void SetDebugToStderr(bool enabled);

// Every text also goes to the sink while it is installed; pass nullptr to remove it.
// Installation is not synchronised with concurrent output: install before, remove after.
using DebugSink = std::function<void(const std::string&)>;
void SetDebugSink(DebugSink sink);

// True when any text would go anywhere; lets callers skip formatting in the hot path.
bool DebugOutputEnabled();
