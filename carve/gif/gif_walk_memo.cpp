// GIF measurement: the memory of earlier block walks that keeps a run of candidates linear.
#include "carve/gif/gif_walk_memo.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "carve/gif/gif_blocks.h"

using namespace gif;

namespace {

// Known::info: where the walk from a state goes once followed to the end of the bytes. The
// block where it stops, or, with the top bit set, the end of the first graphic it passes;
// kUnknown when that walk was not followed (behind the graphic a walk ended at).
constexpr uint64_t kGraphicFlag = uint64_t{1} << 63;
constexpr uint64_t kUnknown = UINT64_MAX;
// Link::atNext: the block stops the walk.
constexpr uint64_t kStopped = UINT64_MAX - 1;

constexpr uint64_t kMinLineBytes = 4096;
constexpr uint64_t kMaxLineBytes = uint64_t{1} << 22;
constexpr uint64_t kMaxRingBytes = uint64_t{1} << 20;
constexpr size_t kMinPruneAt = 4096;

bool PassesGraphic(uint64_t info) {
  return info != kUnknown && (info & kGraphicFlag) != 0;
}

uint64_t InfoPosition(uint64_t info) {
  return info & ~kGraphicFlag;
}

}  // namespace

// Lines about 16 * sqrt(size) apart, so about sqrt(size) / 16 of them, and the ring as long as
// the spacing up to 1 MiB: a walk that joins an old one beyond every ring then steps over at
// most the bytes between two lines before it meets a kept state.
GifWalkMemo::Spacing GifWalkMemo::DefaultSpacing(uint64_t size) {
  const auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(size)));
  const uint64_t line =
      std::clamp(std::bit_ceil(std::max<uint64_t>(16 * root, 1)), kMinLineBytes, kMaxLineBytes);
  return {line, std::min(line, kMaxRingBytes)};
}

GifWalkMemo::GifWalkMemo(const uint8_t* begin, const uint8_t* end, Spacing spacing)
    : m_pBegin(begin),
      m_nSize(static_cast<uint64_t>(end - begin)),
      m_nLineShift(static_cast<unsigned>(std::countr_zero(std::bit_ceil(spacing.lineBytes)))),
      m_nRingBytes(std::min({std::bit_ceil(spacing.ringBytes), std::bit_ceil(spacing.lineBytes),
                             std::bit_ceil(std::max<uint64_t>(m_nSize, 1))})),
      m_nPruneAt(kMinPruneAt) {}

std::optional<GifWalkMemo::Outcome> GifWalkMemo::Walk(const uint8_t* data, uint64_t available,
                                                      uint64_t first, uint64_t& steps) {
  const auto begin = reinterpret_cast<uintptr_t>(m_pBegin);
  const auto at = reinterpret_cast<uintptr_t>(data);
  if (at < begin || at - begin >= m_nSize) return std::nullopt;
  const uint64_t candidate = at - begin;
  if (available > m_nSize - candidate) return std::nullopt;
  // The first block lies outside: the walk stops there without reading it.
  if (first >= available) return Outcome{false, first};
  const uint64_t end = candidate + available;

  if (KeptStates() >= m_nPruneAt) Prune(candidate);
  m_nCandidate = candidate;
  m_nRingEnd = candidate + m_nRingBytes;
  m_nPrevious = candidate;
  m_nPreviousBlock = candidate;
  m_pending.clear();

  const Scouted scouted = Scout(candidate + first, end, steps);
  std::optional<Outcome> outcome;
  uint64_t stop = kNone;
  if (scouted.crossing != kNone) {
    stop = scouted.crossing;
  } else if (PassesGraphic(scouted.info)) {
    if (InfoPosition(scouted.info) <= end) {
      outcome = Outcome{true, InfoPosition(scouted.info) - candidate};
    } else if (scouted.from != kNone) {
      stop = StopBefore(scouted.from, scouted.landing, end, steps);
    }
  } else if (scouted.info <= end) {
    stop = scouted.info;
  } else if (scouted.from != kNone) {
    stop = StopBefore(scouted.from, scouted.landing, end, steps);
  }
  // A refused walk: what it learnt serves the candidates behind it. An accepted one is passed
  // over whole by the carving loop.
  if (stop != kNone) {
    Keep(scouted);
    outcome = Outcome{false, stop - candidate};
  }
  if (outcome) m_nMaxEnd = std::max(m_nMaxEnd, end);
  m_pending.clear();
  return outcome;
}

// The block at position, read as the walk reads it with all the remembered bytes available.
GifWalkMemo::Shape GifWalkMemo::ShapeAt(uint64_t block) const {
  const Shape stops{Shape::kStops, false, 0};
  const uint64_t left = m_nSize - block;
  switch (m_pBegin[block]) {
    case kImageSeparator: {
      if (left < kImageDescriptorSize) return stops;
      const uint8_t packed = m_pBegin[block + kImagePackedOffset];
      const uint64_t table = (packed & kColourTableFlag) != 0 ? ColourTableBytes(packed) : 0;
      return {Shape::kSubBlocks, true, block + kImageFixed + table};
    }
    case kExtensionIntroducer:
      if (left < 2) return stops;
      switch (m_pBegin[block + 1]) {
        case kPlainTextLabel:
          return {Shape::kSubBlocks, true, block + kPlainTextFixed};
        case kGraphicControlLabel:
          if (left < kGraphicControlSize) return stops;
          return {Shape::kFixed, false, block + kGraphicControlSize};
        case kCommentLabel:
          return {Shape::kSubBlocks, false, block + kCommentFixed};
        case kApplicationLabel:
          return {Shape::kSubBlocks, false, block + kApplicationFixed};
        default:
          return stops;
      }
    default:
      return stops;  // the trailer, and anything unrecognised
  }
}

const GifWalkMemo::Known* GifWalkMemo::Find(uint64_t position, StateKind kind,
                                            bool lookBehindLines) const {
  if (position < m_nRingHigh) {
    const uint64_t slot = position & (m_ringTags[kind].size() - 1);
    if (m_ringTags[kind][slot] == position + 1) return &m_ringKnown[kind][slot];
  }
  if (lookBehindLines && !m_known.empty()) {
    if (const auto it = m_known.find(position * 2 + kind); it != m_known.end()) {
      return &it->second;
    }
  }
  return nullptr;
}

void GifWalkMemo::Note(uint64_t position, StateKind kind, bool kept, bool link) {
  const bool inRing = position < m_nRingEnd;
  if (inRing || kept || link) m_pending.push_back({position, kNone, kind, inRing, kept, link});
}

// Follows the walk with all the remembered bytes available, up to its first graphic, its stop
// or a state already known, noting for each block the first one that would not end inside end.
GifWalkMemo::Scouted GifWalkMemo::Scout(uint64_t block, uint64_t end, uint64_t& steps) {
  Scouted scouted;
  bool behindKnownChain = false;
  for (;;) {
    if (block >= m_nSize) {
      scouted.info = block;
      break;
    }
    const bool kept = Line(block) > Line(m_nPrevious);
    const bool link = Line(block) > Line(m_nPreviousBlock);
    // Behind a known chain the block may have been kept by a walk for which it was a landing.
    if (const Known* known = Find(block, kBlock, kept || link || behindKnownChain)) {
      scouted.info = known->info;
      scouted.from = block;
      scouted.landing = known->landing;
      break;
    }
    behindKnownChain = false;
    Note(block, kBlock, kept || link, link);
    m_nPrevious = block;
    m_nPreviousBlock = block;

    const Shape shape = ShapeAt(block);
    if (shape.kind == Shape::kStops) {
      scouted.info = block;
      break;
    }
    uint64_t next = shape.next;
    const Known* chainKnown = nullptr;
    const size_t chainFrom = m_pending.size();
    if (shape.kind == Shape::kSubBlocks) {
      const ChainEnd chain = ScoutChain(shape.next, steps);
      if (chain.terminator == kNone) {
        scouted.info = block;
        break;
      }
      next = chain.terminator + 1;
      chainKnown = chain.known;
    }
    ++steps;
    if (next > end && scouted.crossing == kNone) scouted.crossing = block;
    if (shape.graphic) {
      scouted.info = next | kGraphicFlag;
      scouted.graphicChainFrom = chainFrom;
      break;
    }
    if (chainKnown != nullptr) {
      if (chainKnown->info != kUnknown) {
        scouted.info = chainKnown->info;
        scouted.from = next;
        scouted.landing = chainKnown->landing;
        break;
      }
      behindKnownChain = true;
    }
    block = next;
  }
  return scouted;
}

// The terminator of the sub-block chain at start (kNone when it runs past the end of the
// bytes), noting the length bytes passed.
GifWalkMemo::ChainEnd GifWalkMemo::ScoutChain(uint64_t start, uint64_t& steps) {
  ChainEnd chain{kNone, nullptr};
  if (start >= m_nSize) return chain;
  const size_t from = m_pending.size();
  uint64_t at = start;
  for (;;) {
    const bool kept = Line(at) > Line(m_nPrevious);
    if (const Known* known = Find(at, kChain, kept)) {
      chain = {known->terminator, known};
      break;
    }
    Note(at, kChain, kept, false);
    m_nPrevious = at;
    const uint8_t n = m_pBegin[at];
    if (n == 0) {
      chain.terminator = at;
      break;
    }
    ++steps;
    at += uint64_t{n} + 1;
    if (at >= m_nSize) break;
    if (at < m_nRingEnd || at < m_nRingHigh) continue;
    // Up to the next line, beyond the ring and all it holds, no length byte is kept or known:
    // step over them without looking.
    const uint64_t lineEnd = (Line(m_nPrevious) + 1) << m_nLineShift;
    bool ended = false;
    while (at < lineEnd && !ended) {
      m_nPrevious = at;
      const uint8_t length = m_pBegin[at];
      if (length == 0) {
        chain.terminator = at;
        ended = true;
      } else {
        ++steps;
        at += uint64_t{length} + 1;
        ended = at >= m_nSize;
      }
    }
    if (ended) break;
  }
  for (size_t i = from; i < m_pending.size(); ++i) m_pending[i].terminator = chain.terminator;
  return chain;
}

// Keeps what a refused walk learnt. Going backwards, each state learns the first block behind
// a line that lies after it, and each such block the next one.
void GifWalkMemo::Keep(const Scouted& scouted) {
  for (size_t i = m_pending.size(); i-- > 0;) {
    if (m_pending[i].inRing) {
      GrowRing(std::bit_ceil(m_pending[i].position - m_nCandidate + 1));
      break;
    }
  }
  uint64_t landing = scouted.from == kNone ? kNone : scouted.landing;
  for (size_t i = m_pending.size(); i-- > 0;) {
    const Pending& p = m_pending[i];
    Known known{scouted.info, kNone, landing};
    if (p.kind == kBlock) {
      if (p.link) {
        m_links[p.position] = Link{landing, p.position, p.position, kNone, kNone};
        landing = p.position;
        known.landing = landing;
      }
    } else {
      known.terminator = p.terminator;
      // No block behind it, or the walk ended at the graphic whose chain this is.
      if (p.terminator == kNone || i >= scouted.graphicChainFrom) known.info = kUnknown;
    }
    if (p.inRing) {
      const uint64_t slot = p.position & (m_ringTags[p.kind].size() - 1);
      m_ringTags[p.kind][slot] = p.position + 1;
      m_ringKnown[p.kind][slot] = known;
      m_nRingHigh = std::max(m_nRingHigh, p.position + 1);
    }
    if (p.kept) m_known[p.position * 2 + p.kind] = known;
  }
}

// Makes the ring at least size slots long, keeping what lies ahead of the candidate.
void GifWalkMemo::GrowRing(uint64_t size) {
  if (m_ringTags[0].size() >= size) return;
  for (const StateKind kind : {kBlock, kChain}) {
    std::vector<uint64_t> tags(size);
    std::vector<Known> known(size);
    for (size_t slot = 0; slot < m_ringTags[kind].size(); ++slot) {
      const uint64_t tag = m_ringTags[kind][slot];
      if (tag == 0 || tag - 1 < m_nCandidate) continue;
      tags[(tag - 1) & (size - 1)] = tag;
      known[(tag - 1) & (size - 1)] = m_ringKnown[kind][slot];
    }
    m_ringTags[kind] = std::move(tags);
    m_ringKnown[kind] = std::move(known);
  }
}

// The block where a walk that reached block from stops when its bytes end at end, knowing that
// the walk from there does not stop before end. landing: the first block kept behind a line
// at or behind from.
uint64_t GifWalkMemo::StopBefore(uint64_t from, uint64_t landing, uint64_t end, uint64_t& steps) {
  if (end >= m_nMaxEnd && landing != kNone && landing <= end) {
    const uint64_t link = FollowLinks(landing, end);
    if (link != kNone) return StepTo(m_links.find(link)->second, end, steps);
  }
  Link cursor{kNone, kNone, from, kNone, kNone};
  return StepTo(cursor, end, steps);
}

// The last block kept behind a line, along the walk from landing, at or before end. Shortcuts
// stay valid because ends never decrease.
uint64_t GifWalkMemo::FollowLinks(uint64_t landing, uint64_t end) {
  auto it = m_links.find(landing);
  if (it == m_links.end()) return kNone;
  std::vector<Link*> passed;
  uint64_t at = landing;
  for (;;) {
    const Link& link = it->second;
    const uint64_t to = link.jump != at ? link.jump : link.next;
    if (to == kNone || to > end) break;
    const auto next = m_links.find(to);
    if (next == m_links.end()) break;
    passed.push_back(&it->second);
    at = to;
    it = next;
  }
  for (Link* link : passed) link->jump = at;
  return at;
}

// Moves cursor.at along its walk to the last block at or before end and returns it; a chain
// that runs past end is followed no further than end, and later calls carry on from there.
uint64_t GifWalkMemo::StepTo(Link& cursor, uint64_t end, uint64_t& steps) const {
  for (;;) {
    if (cursor.atNext == kNone) {
      if (cursor.at >= m_nSize) return cursor.at;
      const Shape shape = ShapeAt(cursor.at);
      if (shape.kind == Shape::kStops) {
        cursor.atNext = kStopped;
      } else if (shape.kind == Shape::kFixed) {
        cursor.atNext = shape.next;
      } else {
        if (cursor.atChain == kNone) cursor.atChain = shape.next;
        uint64_t terminator = kNone;
        uint64_t previous = cursor.at;
        while (cursor.atChain < m_nSize) {
          // What is kept lies in the ring or behind a line.
          const bool kept = Line(cursor.atChain) > Line(previous);
          if (const Known* known = Find(cursor.atChain, kChain, kept)) {
            terminator = known->terminator;
            break;
          }
          if (cursor.atChain > end) return cursor.at;
          const uint8_t n = m_pBegin[cursor.atChain];
          if (n == 0) {
            terminator = cursor.atChain;
            break;
          }
          ++steps;
          previous = cursor.atChain;
          cursor.atChain += uint64_t{n} + 1;
        }
        cursor.atChain = kNone;
        cursor.atNext = terminator == kNone ? kStopped : terminator + 1;
      }
    }
    if (cursor.atNext == kStopped || cursor.atNext > end) return cursor.at;
    ++steps;
    cursor.at = cursor.atNext;
    cursor.atNext = kNone;
  }
}

// Candidates come in increasing order, so nothing before this one can be reached again.
void GifWalkMemo::Prune(uint64_t candidate) {
  std::erase_if(m_known, [candidate](const auto& entry) { return (entry.first >> 1) < candidate; });
  std::erase_if(m_links, [candidate](const auto& entry) { return entry.first < candidate; });
  m_nPruneAt = std::max(kMinPruneAt, 2 * KeptStates());
}
