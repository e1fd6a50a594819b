// The one place that numbers, names, writes and counts carved images, in walk order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "carve/walk.h"

class CarveObserver;
class FileWriter;
class OutputFolder;
class RunLedger;

class ImageCommitter {
 public:
  // origin: where data begins in its medium; the observer is told images at offsets there.
  ImageCommitter(const OutputFolder& folder, RunLedger& ledger, CarveObserver* observer,
                 uint64_t origin = 0);

  // The image's bytes from data, written under the ledger's next number whose name is free (a name
  // taken meanwhile, by another run or a planted link, is passed over, never replaced), and
  // counted once written. A write that fails is told to the observer and keeps its number (a
  // gap), except a PNG's: false then, its number is given back and the walk must re-enter one
  // byte behind the PNG's start, as for a PNG refused by verification.
  bool Commit(const InputView& data, const FoundImage& image);
  // A candidate the walk refused, told to the observer in walk order (at the medium's offset).
  void Refused(const RefusedCandidate& candidate);
  // A candidate the walk could not measure for lack of memory, told to the observer in walk
  // order (at the medium's offset).
  void NotMeasured(const RefusedCandidate& candidate);
  // Where the image may already be written whole under a temporary name in the folder (by a
  // worker, ahead of its turn): the commit then only names it. Null from it: written here.
  using WrittenAhead = std::function<std::unique_ptr<FileWriter>(const FoundImage&)>;
  // release: removes every file written ahead and not yet named, and ends the writing ahead;
  // true when it did. Called when an image written here finds the disk full: the space those
  // later images hold is then this image's, as it would be on one thread.
  using ReleaseAhead = std::function<bool()>;
  void SetWrittenAhead(WrittenAhead take, ReleaseAhead release) {
    m_takeWritten = std::move(take);
    m_releaseAhead = std::move(release);
  }

 private:
  const OutputFolder& m_folder;
  RunLedger& m_ledger;
  CarveObserver* m_pObserver;
  uint64_t m_nOrigin;
  WrittenAhead m_takeWritten;
  ReleaseAhead m_releaseAhead;
};
