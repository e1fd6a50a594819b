// The one place that numbers, names, writes and counts carved images, in walk order.
#pragma once

#include <cstdint>

#include "carve/walk.h"

class CarveObserver;
class OutputFolder;
class RunLedger;

// An image's bytes already lying whole in a file of their own (name in folder), written by an
// earlier walk of the same bytes: committing moves that file into the image's name instead of
// writing the bytes again.
struct StoredImage {
  const OutputFolder* folder = nullptr;
  const char* name = nullptr;
};

class ImageCommitter {
 public:
  ImageCommitter(const OutputFolder& folder, RunLedger& ledger, CarveObserver* observer);

  // The image's bytes from data, written under the ledger's next number whose name is free (a name
  // taken meanwhile, by another run or a planted link, is passed over, never replaced), and
  // counted once written. A write that fails is told to the observer and keeps its number (a
  // gap), except a PNG's: false then, its number is given back and the walk must re-enter one
  // byte behind the PNG's start, as for a PNG refused by verification.
  // With stored, the stored file is moved into the name when it is a plain file of exactly
  // image.length bytes; when it is not, or cannot be moved, the bytes are written from data.
  bool Commit(const InputView& data, const FoundImage& image, const StoredImage* stored = nullptr);

 private:
  const OutputFolder& m_folder;
  RunLedger& m_ledger;
  CarveObserver* m_pObserver;
};
