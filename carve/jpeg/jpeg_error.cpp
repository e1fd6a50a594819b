/*
 * Sets up the libjpeg error manager so that a fatal error writes its message to the debug channel
 * and then longjmps to the jmp_buf of the running decode. EnforceScanLimit ends a decode the same
 * way once its scan count passes kMaxJpegScans. InitJpegErrorManager has to run before the decode
 * starts, and err.jump has to be set with setjmp before any library call that can fail.
 */
#include "carve/jpeg/jpeg_error.h"

#include "base/afx/debug_output.h"

namespace {

// The static_assert below is what keeps this cast valid, because cinfo->err points at err.pub.
JpegErrorManager& ManagerOf(j_common_ptr cinfo) {
  // pub is the first member of a standard-layout struct.
  return *reinterpret_cast<JpegErrorManager*>(cinfo->err);
}

void OutputMessage(j_common_ptr cinfo) {
  if (!DebugOutputEnabled()) return;  // formatting is the costly part of a refusal
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  OutputDebugStringA(text);
  OutputDebugStringA("\n");
}

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  OutputMessage(cinfo);
  JumpToDecode(cinfo, kJpegJumpError);
}

}  // namespace

void JumpToDecode(j_common_ptr cinfo, int value) {
  std::longjmp(ManagerOf(cinfo).jump, value);
}

void EnforceScanLimit(j_common_ptr cinfo) {
  // The cast to a decompress struct is only valid for a decompressor, so compressors return here.
  if (!cinfo->is_decompressor) return;
  const int scans = reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number;
  if (scans <= kMaxJpegScans) return;
  DebugPrintf("Too many scans: %d \n", scans);
  // Both exits jump with kJpegJumpError, so this flag is the only way the caller can tell the scan
  // limit apart from other errors.
  ManagerOf(cinfo).tooManyScans = true;
  JumpToDecode(cinfo, kJpegJumpError);
}

static_assert(offsetof(JpegErrorManager, pub) == 0);

void InitJpegErrorManager(JpegErrorManager& err) {
  // The defaults are filled in first and the overrides come after, so jpeg_std_error does not
  // overwrite them.
  jpeg_std_error(&err.pub);
  err.tooManyScans = false;
  err.pub.error_exit = ErrorExit;
  err.pub.output_message = OutputMessage;
}
