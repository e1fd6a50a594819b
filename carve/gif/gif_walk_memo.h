// What earlier GIF block walks over the same bytes learnt. A GIF header can lie inside the
// blocks of another candidate (a comment, an image's data), and its walk then joins the same
// blocks and sub-blocks: without a memory, a run of such candidates costs time quadratic in
// the bytes. A walk is deterministic from any block start or sub-block length byte it reaches
// (given the same bytes and the same end), so the memo keeps, for states that refused walks
// passed, where the walk stops (such walks pass no graphic after them) and, for a sub-block
// length byte, where its chain ends. Only some states are kept, chosen by address so that two
// walks that have joined keep and look up the same ones: the first state in each 64-byte
// window near the walk's start, and the first in each coarse window everywhere; memory stays
// bounded.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

class GifWalkMemo {
 public:
  // A chain that has no terminator before the end.
  static constexpr uint64_t kNoTerminator = std::numeric_limits<uint64_t>::max();

  GifWalkMemo(const uint8_t* begin, const uint8_t* end);

  // Starts a walk of the candidate at data; false (and the memo stays out of it) unless the
  // candidate lies in the remembered bytes and its available bytes run to their end. Positions
  // below are offsets from data, as the walk counts them, and always below available.
  bool BeginWalk(const uint8_t* data, uint64_t available);
  // A block starts at position: where the walk from it stops, when known.
  std::optional<uint64_t> VisitBlock(uint64_t position);
  // A sub-block length byte (or terminator) at position: where its chain's terminator lies,
  // kNoTerminator when it has none; nothing when unknown. A known terminator also makes the
  // stop of the walk from the block behind it known.
  std::optional<uint64_t> VisitChainByte(uint64_t position);
  // The chain whose bytes were visited since the last block ends at terminator.
  void EndChain(uint64_t terminator);
  // Keeps what the walk learnt when it passed no graphic and stopped at stop.
  void EndWalk(bool passedGraphic, uint64_t stop);

 private:
  enum StateKind : uint64_t { kBlock = 0, kChainByte = 1 };
  // Absolute offsets in the remembered bytes.
  struct Known {
    uint64_t stop;
    uint64_t terminator;  // chain bytes only
  };
  struct Pending {
    uint64_t key;
    uint64_t terminator;
  };

  bool Watched(uint64_t offset);
  const Known* Visit(uint64_t position, StateKind kind);
  void Prune();

  const uint8_t* m_pBegin;
  uint64_t m_nSize;
  uint64_t m_nCoarseWindow;
  // The current walk.
  uint64_t m_nBase = 0;  // the candidate's offset in the remembered bytes
  uint64_t m_nLastFine = 0;
  uint64_t m_nLastCoarse = 0;
  bool m_bFirstState = true;
  std::vector<Pending> m_pending;
  size_t m_nChainFrom = 0;  // first pending entry of the chain being walked
  struct AfterChain {
    uint64_t block;
    uint64_t stop;
  };
  std::optional<AfterChain> m_afterChain;  // the block behind a known chain, and its stop
  // key: absolute offset * 2 + StateKind.
  std::unordered_map<uint64_t, Known> m_known;
  size_t m_nPruneAt;
};
