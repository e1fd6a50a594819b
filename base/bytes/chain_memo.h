// What earlier walks along chains of one buffer learnt: a chain is a sequence of positions, each
// one's successor read from the bytes at it (a RIFF chunk walk, a bitmap's run-length codes),
// always further on. Candidates whose chains meet walk the same positions from there on; without
// a memory, a run of them (each candidate's header inside the chain of the one before) costs
// time quadratic in the bytes.
//
// Kept is the first position of a chain behind each line (lines a fixed spacing apart): two
// chains that have met cross every later line at the same position, so a walk that joins a
// known chain finds a kept position within one line. Kept positions form trees toward the
// chains' ends, with skip pointers (each to a position further along, as in a skew-binary list),
// so the last kept position at or before a bound is found in a few hops; from there the walk
// steps at most one line to the bound. A walk follows its chain beyond its own bound by as far
// again plus kSlack bytes, no further: what lies beyond is left open, and a later walk whose bound
// reaches past it follows the chain on from there and keeps what it finds (so one candidate never
// walks more than a small multiple of the bytes it can claim, plus a constant). In a run of
// candidates every position is stepped over about once, plus about two lines per candidate.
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
  static constexpr uint64_t kSlack = uint64_t{1} << 16;

  // Lines 2^lineShift bytes apart; slack: how far beyond twice its span a walk follows a chain
  // (tests use small ones to reach every way of using what is kept with little data).
  explicit ChainMemo(unsigned lineShift, uint64_t slack = kSlack)
      : m_nLineShift(lineShift), m_nSlack(slack) {}
  ChainMemo(const ChainMemo&) = delete;
  ChainMemo& operator=(const ChainMemo&) = delete;

  // The last position at or before bound on the chain from start (start itself when the next
  // lies beyond bound or the chain ends there); start <= bound. next(position) gives the
  // successor, always greater, or kStop; it must be the same function of the same bytes at
  // every call. steps counts the successors taken.
  template <class Next>
  uint64_t Last(uint64_t start, uint64_t bound, Next next, uint64_t& steps) {
    if (m_kept.size() >= m_nPruneAt) Prune(start);
    const uint64_t reach = Reach(start, bound);
    const Followed first = Follow(start, false, reach, next, steps);
    const bool keep = m_kept.size() + m_pending.size() <= kMaxKept;
    uint64_t last = start;
    if (first.join != kNone && first.join <= bound) {
      if (keep) KeepPending(first);
      last = first.join;
      // Up the known chain, following it on (and keeping it) where it was left open before
      // bound.
      for (;;) {
        last = Climb(last, bound);
        Kept& top = m_kept.at(last);
        if (top.parent != kNone || top.resume == kNone || top.resume > bound) break;
        if (!keep || m_kept.size() >= kMaxKept) {
          last = top.resume;  // answered without keeping: step on from there
          break;
        }
        const Followed more = Follow(top.resume, true, reach, next, steps);
        top.resume = kNone;
        if (m_pending.empty() && more.join == kNone) {
          // Nothing behind a new line: the bound lies within this one, stepped to below.
          top.resume = more.open;
          break;
        }
        const uint64_t above = m_pending.empty() ? more.join : m_pending.front();
        KeepPending(more);
        Kept& linked = m_kept.at(last);
        linked.parent = above;
        linked.jump = above;
      }
    } else {
      if (!m_pending.empty()) {
        last = *std::prev(std::upper_bound(m_pending.begin(), m_pending.end(), bound));
      }
      if (keep) KeepPending(first);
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

  // A kept position: the next kept one along its chain, a skip pointer further along, how many
  // kept positions lie between it and the last kept one of its tree, and, for that last one
  // where its chain was not followed to the end, the last position followed (its successor not
  // yet taken).
  struct Kept {
    uint64_t parent;
    uint64_t jump;
    uint64_t depth;
    uint64_t resume;
  };

  // How a Follow ended: at a kept position (join), else at the chain's end (open kNone) or
  // beyond reach (open: the last position followed). m_pending holds the positions behind lines
  // it passed, in order.
  struct Followed {
    uint64_t join = kNone;
    uint64_t open = kNone;
  };

  uint64_t Line(uint64_t position) const { return position >> m_nLineShift; }

  uint64_t Reach(uint64_t start, uint64_t bound) const {
    uint64_t reach = 0;
    if (__builtin_add_overflow(bound, bound - start, &reach) ||
        __builtin_add_overflow(reach, m_nSlack, &reach) || reach == kNone) {
      return kNone - 1;
    }
    return reach;
  }

  // Follows the chain from a candidate's start (known: false), or on from a position followed
  // before (known: true; its successor first), until a kept position, the chain's end, or a
  // position beyond reach.
  template <class Next>
  Followed Follow(uint64_t from, bool known, uint64_t reach, Next next, uint64_t& steps) {
    m_pending.clear();
    Followed followed;
    uint64_t previous = from;
    uint64_t at = from;
    if (known) {
      at = next(from);
      if (at == kStop) return followed;
      ++steps;
    }
    for (;;) {
      if ((!known && at == from) || Line(at) > Line(previous)) {
        if (m_kept.count(at) != 0) {
          followed.join = at;
          return followed;
        }
        m_pending.push_back(at);
      }
      if (at > reach) {
        followed.open = at;
        return followed;
      }
      const uint64_t successor = next(at);
      if (successor == kStop) return followed;
      ++steps;
      previous = at;
      at = successor;
    }
  }

  // Keeps m_pending, each the child of the one behind it, the last the child of the join (or
  // the last of its tree, left open where the follow was).
  void KeepPending(const Followed& followed) {
    uint64_t parent = followed.join;
    for (size_t i = m_pending.size(); i-- > 0;) {
      Add(m_pending[i], parent, parent == kNone ? followed.open : kNone);
      parent = m_pending[i];
    }
  }

  void Add(uint64_t position, uint64_t parent, uint64_t resume) {
    Kept kept{parent, kNone, 0, resume};
    if (parent != kNone) {
      const Kept& up = m_kept.at(parent);
      kept.depth = up.depth + 1;
      kept.jump = parent;
      if (up.jump != kNone) {
        const Kept& skip = m_kept.at(up.jump);
        if (skip.jump != kNone && up.depth > skip.depth &&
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
  uint64_t m_nSlack;
  std::unordered_map<uint64_t, Kept> m_kept;
  std::vector<uint64_t> m_pending;
  size_t m_nPruneAt = kMinPruneAt;
};
