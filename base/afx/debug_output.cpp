/*
 * Sends debug text to standard error, to an installed sink, or to both. Atomic flags let callers
 * check cheaply whether any output is on before they format text or take the sink's mutex.
 */
#include "base/afx/debug_output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

bool EnvWantsDebug() {
  const char* v = std::getenv("PICSIFTER_DEBUG");
  // Any non-empty value other than "0" turns output on, e.g. "yes".
  return v != nullptr && std::strcmp(v, "0") != 0 && v[0] != '\0';
}

// Read once, during static initialisation.
std::atomic<bool> g_toStderr{EnvWantsDebug()};
std::atomic<bool> g_hasSink{false};
std::mutex g_sinkMutex;
DebugSink g_sink;

}  // namespace

void SetDebugToStderr(bool enabled) {
  g_toStderr.store(enabled, std::memory_order_relaxed);
}

void SetDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = std::move(sink);
  // The flag is stored after the sink, with release ordering, so a reader that sees it true finds
  // the sink in place.
  g_hasSink.store(static_cast<bool>(g_sink), std::memory_order_release);
}

bool DebugOutputEnabled() {
  return g_toStderr.load(std::memory_order_relaxed) || g_hasSink.load(std::memory_order_acquire);
}

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  if (g_toStderr.load(std::memory_order_relaxed)) std::fputs(text, stderr);
  if (g_hasSink.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    // Checked again under the lock, since the sink may have been removed after the flag was read.
    if (g_sink) g_sink(text);
  }
}

void DebugPrintf(const char* format, ...) {
  if (!DebugOutputEnabled()) return;
  char buffer[512];
  va_list args;
  va_start(args, format);
  // Text longer than 511 bytes is cut to fit the buffer.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  OutputDebugStringA(buffer);
}
