// Admission of JPEG decodes by the memory they are about to take, so that decodes running at
// once on many threads share one bound instead of each taking the most a decode may.
#pragma once

#include <cstdint>

class DecodeGate {
 public:
  virtual ~DecodeGate() = default;
  // The decode about to start takes at most bytes. True: it may (it gives the bytes back with
  // Leave); false: not beside the other decodes, and the candidate is left undecided.
  virtual bool Admit(uint64_t bytes) = 0;
  virtual void Leave(uint64_t bytes) = 0;
};
