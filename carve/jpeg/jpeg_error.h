// libjpeg's error side: the error manager whose error_exit jumps back to the decode, the
// routing of the library's messages to the debug channel, and a limit on progressive scans.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

// The library's standard error record followed by the jump target of the running decode.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool tooManyScans;  // the error that ended the decode was EnforceScanLimit's
};

// What the decode's jump target receives: an error ended the decode, or the decode stopped early
// with its result already decided.
constexpr int kJpegJumpError = 1;
constexpr int kJpegJumpFinished = 2;

// Jumps back to the running decode's target (err.jump) with value.
[[noreturn]] void JumpToDecode(j_common_ptr cinfo, int value);

// Fills err with the library's defaults, then replaces error_exit (the message and "\n" to the
// debug channel, then a jump to err.jump) and output_message (warnings and traces to the
// debug channel instead of standard error). Warnings keep the library's emit_message.
void InitJpegErrorManager(JpegErrorManager& err);

// Each scan of a progressive JPEG costs a pass over the whole image, so a few bytes per scan
// could keep a decode busy for hours; a real image has a few dozen scans at most.
constexpr int kMaxJpegScans = 500;
// For the progress monitor: ends the decode with kJpegJumpError once an image is past that limit.
void EnforceScanLimit(j_common_ptr cinfo);
