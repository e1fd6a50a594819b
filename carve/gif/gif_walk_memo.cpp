// GIF measurement: the memory of earlier block walks that keeps a run of candidates linear.
#include "carve/gif/gif_walk_memo.h"

#include <algorithm>
#include <bit>

namespace {

constexpr uint64_t kFineWindow = 64;
constexpr uint64_t kMinCoarseWindow = 4096;
constexpr uint64_t kCoarseWindowsPerRange = uint64_t{1} << 17;
constexpr size_t kMaxEntries = size_t{1} << 19;
constexpr size_t kMinPruneAt = 4096;
constexpr uint64_t kUnset = GifWalkMemo::kNoTerminator - 1;

}  // namespace

GifWalkMemo::GifWalkMemo(const uint8_t* begin, const uint8_t* end)
    : m_pBegin(begin),
      m_nSize(static_cast<uint64_t>(end - begin)),
      m_nCoarseWindow(std::max(kMinCoarseWindow, std::bit_ceil(m_nSize / kCoarseWindowsPerRange))),
      m_nPruneAt(kMinPruneAt) {}

bool GifWalkMemo::BeginWalk(const uint8_t* data, uint64_t available) {
  const auto begin = reinterpret_cast<uintptr_t>(m_pBegin);
  const auto at = reinterpret_cast<uintptr_t>(data);
  if (at < begin || at - begin > m_nSize || m_nSize - (at - begin) != available) return false;
  m_nBase = at - begin;
  m_bFirstState = true;
  m_pending.clear();
  m_nChainFrom = 0;
  m_afterChain.reset();
  if (m_known.size() >= m_nPruneAt) Prune();
  return true;
}

// Candidates come in increasing order, so nothing before this one can be reached again. A memo
// still half full of states ahead starts afresh rather than stop learning.
void GifWalkMemo::Prune() {
  std::erase_if(m_known, [this](const auto& entry) { return (entry.first >> 1) < m_nBase; });
  if (m_known.size() >= kMaxEntries / 2) m_known.clear();
  m_nPruneAt = std::max(kMinPruneAt, 2 * m_known.size());
}

// The first state of a walk in each coarse window, and in each fine window up to two coarse
// windows from its start. Joined walks share every state from the join on, so they agree on
// these; one that joins an earlier walk meets a kept state within a fine window, or within a
// coarse one past the earlier walk's dense stretch, and then extends that stretch.
bool GifWalkMemo::Watched(uint64_t offset) {
  const uint64_t fine = offset / kFineWindow;
  const uint64_t coarse = offset / m_nCoarseWindow;
  const bool newFine = m_bFirstState || fine != m_nLastFine;
  const bool newCoarse = m_bFirstState || coarse != m_nLastCoarse;
  m_bFirstState = false;
  m_nLastFine = fine;
  m_nLastCoarse = coarse;
  return newCoarse || (newFine && offset - m_nBase < 2 * m_nCoarseWindow);
}

const GifWalkMemo::Known* GifWalkMemo::Visit(uint64_t position, StateKind kind) {
  const uint64_t offset = m_nBase + position;
  if (!Watched(offset)) return nullptr;
  const uint64_t key = offset * 2 + kind;
  if (!m_known.empty()) {
    if (const auto it = m_known.find(key); it != m_known.end()) return &it->second;
  }
  m_pending.push_back({key, kUnset});
  return nullptr;
}

std::optional<uint64_t> GifWalkMemo::VisitBlock(uint64_t position) {
  if (m_afterChain && m_afterChain->block == m_nBase + position) {
    return m_afterChain->stop - m_nBase;
  }
  const Known* known = Visit(position, kBlock);
  m_nChainFrom = m_pending.size();
  if (known == nullptr) return std::nullopt;
  return known->stop - m_nBase;
}

std::optional<uint64_t> GifWalkMemo::VisitChainByte(uint64_t position) {
  const Known* known = Visit(position, kChainByte);
  if (known == nullptr) return std::nullopt;
  if (known->terminator == kNoTerminator) return kNoTerminator;
  // The walk that kept this went on from the block behind the chain to its stop.
  m_afterChain = AfterChain{known->terminator + 1, known->stop};
  return known->terminator - m_nBase;
}

void GifWalkMemo::EndChain(uint64_t terminator) {
  const uint64_t value = terminator == kNoTerminator ? kNoTerminator : m_nBase + terminator;
  for (size_t i = m_nChainFrom; i < m_pending.size(); ++i) m_pending[i].terminator = value;
  m_nChainFrom = m_pending.size();
}

// A walk that passed a graphic is accepted, and the carving loop resumes behind all of it.
void GifWalkMemo::EndWalk(bool passedGraphic, uint64_t stop) {
  if (!passedGraphic) {
    for (const Pending& p : m_pending) {
      if (m_known.size() >= kMaxEntries) break;
      m_known[p.key] = Known{m_nBase + stop, p.terminator};
    }
  }
  m_pending.clear();
  m_nChainFrom = 0;
}
