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

class WorkerPool;

struct CarveOptions {
  // Workers that walk the shards of a buffer; none: the one-thread walk.
  WorkerPool* pool = nullptr;
  // A buffer larger than this is cut into shards of this size, walked at once on the workers.
  uint64_t shardSize = uint64_t{16} << 20;
};

// Accepted images are numbered from g_nImageIndex, written into folder as image_NNN.<ext> under
// a name no other file has, and counted once written; the walk resumes behind each, and moves
// on one byte after every refusal. A write that fails keeps its number (a gap), except a PNG's,
// which is given back as for a refused PNG. Names, files, counts and reports are the same at
// any number of workers and any shard size.
void CarveBuffer(const uint8_t* data, uint64_t length, const OutputFolder& folder,
                 CarveObserver* observer, const CarveOptions& options = {});
// The same into outputFolder (ending with the separator), which must exist.
void CarveBuffer(const uint8_t* data, uint64_t length, const CString& outputFolder);
