// What earlier walks along chains of one buffer learnt: a chain is a sequence of positions, each
// one's successor read from the bytes at it (a RIFF chunk walk, a bitmap's run-length codes),
// always further on. Candidates whose chains meet walk the same positions from there on; without
// a memory, a run of them (each candidate's header inside the chain of the one before) costs
// time quadratic in the bytes.
//
// A walk is followed to the chain's end, whatever the candidate's own bound, so what is kept is
// a property of the positions alone. Kept is the first position of the chain behind each line
// (lines a fixed spacing apart): two chains that have met cross every later line at the same
// position, so a walk that joins a known chain finds a kept position within one line. Kept
// positions form a tree toward the chains' ends, with skip pointers (each to an ancestor, as in
// a skew-binary list), so the last kept position at or before a bound is found in a logarithmic
// number of hops; from there the walk steps at most one line to the bound. Every position is
// stepped over about once in a run of candidates, plus about two lines per candidate.
//
// Results never depend on what is kept: the memory only shortens walks. Positions before the
// current candidate are dropped as candidates come in increasing order (a later call for an
// earlier start is still answered right, at the cost of a walk), and at most kMaxKept positions
// are kept: beyond that, new walks are answered without being remembered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <vector>

class ChainMemo {
 public:
  static constexpr uint64_t kStop = UINT64_MAX;  // a successor: the chain ends here
  static constexpr size_t kMaxKept = size_t{1} << 18;

  explicit ChainMemo(unsigned lineShift) : m_nLineShift(lineShift) {}
  ChainMemo(const ChainMemo&) = delete;
  ChainMemo& operator=(const ChainMemo&) = delete;

  // The last position at or before bound on the chain from start (start itself when the next
  // lies beyond bound or the chain ends there). next(position) gives the successor, always
  // greater, or kStop; it must be the same function of the same bytes at every call. steps
  // counts the successors taken.
  template <class Next>
  uint64_t Last(uint64_t start, uint64_t bound, Next next, uint64_t& steps) {
    if (m_kept.size() >= m_nPruneAt) Prune(start);
    m_pending.clear();
    uint64_t join = kNone;
    uint64_t at = start;
    uint64_t previous = start;
    for (;;) {
      if (at == start || Line(at) > Line(previous)) {
        if (m_kept.count(at) != 0) {
          join = at;
          break;
        }
        m_pending.push_back(at);
      }
      const uint64_t successor = next(at);
      if (successor == kStop) break;
      ++steps;
      previous = at;
      at = successor;
    }
    if (m_kept.size() + m_pending.size() <= kMaxKept) {
      uint64_t parent = join;
      for (size_t i = m_pending.size(); i-- > 0;) {
        Add(m_pending[i], parent);
        parent = m_pending[i];
      }
    }
    // The last line's first position at or before bound, then on by single steps.
    uint64_t last = start;
    if (join != kNone && join <= bound) {
      last = Climb(join, bound);
    } else if (!m_pending.empty()) {
      last = *std::prev(std::upper_bound(m_pending.begin(), m_pending.end(), bound));
    }
    for (;;) {
      const uint64_t successor = next(last);
      if (successor == kStop || successor > bound) return last;
      ++steps;
      last = successor;
    }
  }

  size_t KeptPositions() const { return m_kept.size(); }

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  static constexpr size_t kMinPruneAt = 4096;

  // A kept position: the next kept one along its chain, a skip pointer further along, and how
  // many kept positions lie between it and the last kept one of its chain.
  struct Kept {
    uint64_t parent;
    uint64_t jump;
    uint64_t depth;
  };

  uint64_t Line(uint64_t position) const { return position >> m_nLineShift; }

  void Add(uint64_t position, uint64_t parent) {
    Kept kept{parent, kNone, 0};
    if (parent != kNone) {
      const Kept& up = m_kept.at(parent);
      kept.depth = up.depth + 1;
      kept.jump = parent;
      if (up.jump != kNone) {
        const Kept& skip = m_kept.at(up.jump);
        if (skip.jump != kNone &&
            up.depth - skip.depth == skip.depth - m_kept.at(skip.jump).depth) {
          kept.jump = skip.jump;
        }
      }
    }
    m_kept.emplace(position, kept);
  }

  // The last kept position at or before bound along the chain from a kept one at or before it.
  uint64_t Climb(uint64_t at, uint64_t bound) const {
    for (;;) {
      const Kept& kept = m_kept.at(at);
      if (kept.jump != kNone && kept.jump <= bound) {
        at = kept.jump;
      } else if (kept.parent != kNone && kept.parent <= bound) {
        at = kept.parent;
      } else {
        return at;
      }
    }
  }

  // Chains only go on, so nothing before the candidate is reached again; what is kept points
  // only further on.
  void Prune(uint64_t start) {
    std::erase_if(m_kept, [start](const auto& entry) { return entry.first < start; });
    m_nPruneAt = std::max(kMinPruneAt, 2 * m_kept.size());
  }

  unsigned m_nLineShift;
  std::unordered_map<uint64_t, Kept> m_kept;
  std::vector<uint64_t> m_pending;
  size_t m_nPruneAt = kMinPruneAt;
};
