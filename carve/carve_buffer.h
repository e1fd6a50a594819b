// The carving loop: finds every image in a block of bytes and writes each one out.
#pragma once

#include <cstdint>
#include <string>

#include "base/afx/cstring.h"

class OutputFolder;

// What the loop tells its caller besides the counts.
class CarveObserver {
 public:
  virtual ~CarveObserver() = default;
  // An accepted image whose file could not be written (name: the name it would have had, or
  // empty when no number was left); it is not counted.
  virtual void ImageNotWritten(const CString& name, const std::string& reason) = 0;
};

// Accepted images are numbered from g_nImageIndex, written into folder as image_NNN.<ext> under
// a name no other file has, and counted once written; the walk resumes behind each, and moves
// on one byte after every refusal. A write that fails keeps its number (a gap), except a PNG's,
// which is given back as for a refused PNG.
void CarveBuffer(const uint8_t* data, uint64_t length, const OutputFolder& folder,
                 CarveObserver* observer);
// The same into outputFolder (ending with the separator), which must exist.
void CarveBuffer(const uint8_t* data, uint64_t length, const CString& outputFolder);
