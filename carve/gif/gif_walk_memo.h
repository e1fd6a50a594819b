// What earlier GIF block walks over the same bytes learnt. A GIF header can lie inside the
// blocks of another candidate (a comment, an image's data), and its walk then joins the same
// blocks and sub-blocks: without a memory, a run of such candidates costs time quadratic in
// the bytes.
//
// What is kept does not depend on a candidate's end. A walk is first followed to the end of
// the remembered bytes (or to its first graphic), which makes where it goes a property of each
// block and sub-block length byte alone: for a chain, its terminator; for a block, where the
// walk from it stops or the end of the first graphic it meets. A candidate whose available
// bytes stop short of that end (the carving loop cuts counts to 32 bits, so in a buffer of
// 4 GiB and more every early candidate has an end of its own) derives its result from that:
// a chain passes when its terminator lies inside, a block when it ends inside, and the walk
// stops at the last block that starts at or before its end.
//
// Only walks that pass no graphic keep anything (the carving loop passes over the rest whole).
// Kept are every state such a walk visits in the ring of bytes ahead of its candidate (so a
// walk that joins a recent one stops at the join), and the first state and the first block
// behind each line it crosses (lines a fixed spacing apart, so that walks that have joined
// keep and look up the same ones, and a walk that joins an old one beyond every ring stops
// within two lines). The blocks kept behind lines are linked along their walk: when the end of
// a later candidate lies inside such a walk, the block where it stops is found by following
// the links and stepping on from where the previous such candidate stopped. So every block
// and length byte is stepped over about once in a run, plus at most two lines for a walk that
// joins an old one beyond every ring.
//
// Memory: the ring covers as many bytes as lie between two lines, up to 1 MiB (about 64 bytes
// of memory per byte covered); behind each line ahead of the candidate there are a few entries
// per distinct walk that crosses it, and no more than a few hundred walks cross a line without
// having joined (sub-blocks and the fixed parts of blocks are short). Lines lie about
// 16 * sqrt(bytes) apart, so the memory is O(sqrt(bytes)) whatever the input: at 4 GiB the
// ring is 64 MiB and the entries behind lines a few MiB in the worst cases seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

class GifWalkMemo {
 public:
  // How densely the memory keeps states: powers of two, the ring at most the line spacing.
  struct Spacing {
    uint64_t lineBytes;
    uint64_t ringBytes;
  };
  static Spacing DefaultSpacing(uint64_t size);

  GifWalkMemo(const uint8_t* begin, const uint8_t* end, Spacing spacing);

  // Where the walk of a candidate goes: on behind its first graphic (the caller carries on from
  // there, counting), or it stops. Offsets count from the candidate.
  struct Outcome {
    bool passedGraphic;
    uint64_t position;
  };

  // The walk of the candidate at data, whose first block is at offset first and which may use
  // available bytes; nothing when data + available is not inside the remembered bytes. The
  // result is the walk's, whatever was kept. Linear in the bytes (with steps counting the
  // blocks and sub-blocks stepped over) when candidates come in increasing order with ends
  // that never decrease, as the carving loop measures them.
  std::optional<Outcome> Walk(const uint8_t* data, uint64_t available, uint64_t first,
                              uint64_t& steps);

  // Entries kept behind lines and block links: what grows with the bytes.
  size_t KeptStates() const { return m_known.size() + m_links.size(); }

 private:
  enum StateKind : uint8_t { kBlock = 0, kChain = 1 };

  // What is known of a state. info: for a block, the walk from it; for a chain length byte, the
  // walk from the block behind its terminator (see gif_walk_memo.cpp for the encoding).
  // landing: the first block kept behind a line at or behind that block, if any.
  struct Known {
    uint64_t info;
    uint64_t terminator;  // chains only
    uint64_t landing;
  };
  // A block kept behind a line: the next such block along its walk, a shortcut to a later one
  // at or before the ends seen so far, and where the last end inside this stretch fell.
  struct Link {
    uint64_t next;
    uint64_t jump;
    uint64_t at;       // a block of the stretch at or before the ends seen so far
    uint64_t atNext;   // the block behind it, when known
    uint64_t atChain;  // how far its chain has been followed
  };
  // The shape of a block: it stops the walk, or its length is fixed, or a chain follows.
  struct Shape {
    enum Kind : uint8_t { kStops, kFixed, kSubBlocks } kind;
    bool graphic;
    uint64_t next;  // kFixed: the next block; kSubBlocks: where its chain starts
  };
  struct Pending {
    uint64_t position;
    uint64_t terminator;
    StateKind kind;
    bool inRing;
    bool kept;
    bool link;
  };
  // How a walk followed to the end of the bytes ended.
  struct Scouted {
    uint64_t info;
    uint64_t from = kNone;      // the block the known walk goes on from, when it ended on one
    uint64_t landing = kNone;   // that walk's first block kept behind a line
    uint64_t crossing = kNone;  // the first block that does not end inside the candidate's end
    size_t graphicChainFrom = SIZE_MAX;  // pending chain bytes of the graphic the walk ended at
  };
  struct ChainEnd {
    uint64_t terminator;
    const Known* known;  // the kept chain byte that gave it, if any
  };

  static constexpr uint64_t kNone = UINT64_MAX;

  uint64_t Line(uint64_t position) const { return position >> m_nLineShift; }
  Shape ShapeAt(uint64_t block) const;
  const Known* Find(uint64_t position, StateKind kind, bool lookBehindLines) const;
  void Note(uint64_t position, StateKind kind, bool kept, bool link);
  Scouted Scout(uint64_t block, uint64_t end, uint64_t& steps);
  ChainEnd ScoutChain(uint64_t start, uint64_t& steps);
  void Keep(const Scouted& scouted);
  void GrowRing(uint64_t size);
  uint64_t StopBefore(uint64_t from, uint64_t landing, uint64_t end, uint64_t& steps);
  uint64_t FollowLinks(uint64_t landing, uint64_t end);
  uint64_t StepTo(Link& cursor, uint64_t end, uint64_t& steps) const;
  void Prune(uint64_t candidate);

  const uint8_t* m_pBegin;
  uint64_t m_nSize;
  unsigned m_nLineShift;
  uint64_t m_nRingBytes;  // how far ahead of its candidate a walk keeps every state
  // Per StateKind, indexed by position modulo their size (a power of two that grows up to
  // m_nRingBytes as walks need it). A tag is the position + 1 of the state whose Known is in
  // the slot, 0 for none.
  std::vector<uint64_t> m_ringTags[2];
  std::vector<Known> m_ringKnown[2];
  uint64_t m_nRingHigh = 0;                     // no state at or after this position is in the ring
  std::unordered_map<uint64_t, Known> m_known;  // key: position * 2 + StateKind
  std::unordered_map<uint64_t, Link> m_links;   // key: block position
  size_t m_nPruneAt;
  uint64_t m_nMaxEnd = 0;  // links hold for ends that never decrease

  // The current walk.
  uint64_t m_nCandidate = 0;
  uint64_t m_nRingEnd = 0;
  uint64_t m_nPrevious = 0;       // the position of the last state visited
  uint64_t m_nPreviousBlock = 0;  // and of the last block
  std::vector<Pending> m_pending;
};
