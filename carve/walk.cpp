#include "carve/walk.h"

#include <algorithm>

#include "base/afx/input_view.h"
#include "carve/decode_budget.h"
#include "carve/detect.h"

namespace {

// How far an accepted image moves a walk: a zero-length one still moves it on.
uint64_t After(const FoundImage& image) {
  return image.offset + std::max<uint64_t>(image.length, 1);
}

FoundImage Found(uint64_t offset, const Measurement& m) {
  return {offset, m.length, m.kind, m.width, m.height};
}

// A read block starts small (after a lead the walk usually measures and jumps, and what the
// block held beyond would be read for nothing) and doubles while no lead turns up.
constexpr uint64_t kFirstChunk = 16 * 1024;
constexpr uint64_t kMaxChunk = 4 * 1024 * 1024;
// FindSignatureLead never tests the last 7 positions of what it is given: the next block
// starts that far back.
constexpr uint64_t kUntested = kMinSignatureBytes - 1;

ThreadBlockBuffer& Window() {
  thread_local ThreadBlockBuffer window(kMaxChunk);
  return window;
}

}  // namespace

const uint8_t* LeadSearch::Held(uint64_t p, uint64_t& held) const {
  if (!Window().Holds(this, m_pWindow) || p < m_nStart || p >= m_nEnd) {
    return nullptr;
  }
  held = m_nEnd - p;
  return m_pWindow + (p - m_nStart);
}

namespace {

// The candidate at p, measured from the search's copy where its first bytes decide it.
Measurement MeasureLead(const LeadSearch& leads, const InputView& data, uint64_t p,
                        const MeasureRules& rules, MeasureMemo& memo) {
  uint64_t held = 0;
  if (const uint8_t* head = leads.Held(p, held)) {
    if (const auto m = MeasureFromHead(head, held, data.size - p, rules.set)) return *m;
  }
  return MeasureCandidate(data.data + p, data.size - p, rules, &memo);
}

}  // namespace

uint64_t LeadSearch::InPlace(uint64_t from, uint64_t limit) const {
  const uint8_t* lead = FindSignatureLead(m_data.data + from, m_data.data + m_data.size);
  return std::min(static_cast<uint64_t>(lead - m_data.data), limit);
}

uint64_t LeadSearch::Next(uint64_t from, uint64_t limit) {
  if (m_bInPlace) return InPlace(from, limit);
  // Positions before limit need their bytes up to 4 beyond; kUntested covers that.
  const uint64_t size = m_data.size;
  const uint64_t need = std::min(size, limit + kUntested);
  uint64_t p = from;
  while (p < limit) {
    // The window tests positions before its end less kUntested, or all of them at data's end.
    const uint64_t tested = m_nEnd == size ? m_nEnd : m_nEnd - std::min(m_nEnd, kUntested);
    // The window is this search's only while the thread's buffer still holds its block.
    if (!Window().Holds(this, m_pWindow) || p < m_nStart || p >= tested) {
      if (need <= p || need - p <= kUntested) return std::min(size, limit);  // none testable
      m_nChunk =
          m_pWindow != nullptr && p == tested ? std::min(m_nChunk * 2, kMaxChunk) : kFirstChunk;
      const uint64_t n = std::min(m_nChunk, need - p);
      m_pWindow = Window().Read(this, m_data, p, n);
      if (m_pWindow == nullptr) {
        m_bInPlace = true;  // no file's bytes, or the file shrank
        return InPlace(p, limit);
      }
      m_nStart = p;
      m_nEnd = p + n;
      continue;
    }
    const uint8_t* end = m_pWindow + (m_nEnd - m_nStart);
    const uint8_t* lead = FindSignatureLead(m_pWindow + (p - m_nStart), end);
    if (lead != end) return std::min(m_nStart + static_cast<uint64_t>(lead - m_pWindow), limit);
    if (m_nEnd == size) return std::min(size, limit);
    p = tested;
  }
  return limit;
}

WalkResult WalkRange(const InputView& data, uint64_t from, uint64_t to, const MeasureRules& rules,
                     MeasureMemo& memo, const StopToken* stop) {
  WalkResult result;
  to = std::min(to, data.size);
  LeadSearch leads(data);
  uint64_t p = from;
  while ((p = leads.Next(p, to)) < to) {
    if (StopRequested(stop)) {
      result.stopped = true;
      break;
    }
    const Measurement m = MeasureLead(leads, data, p, rules, memo);
    // The true walk decides these, alone if it must.
    if (m.verdict == Verdict::kRetryAlone || m.verdict == Verdict::kOutOfMemory) {
      result.stopped = true;
      break;
    }
    if (m.verdict == Verdict::kImage) {
      result.images.push_back(Found(p, m));
      p = After(result.images.back());
      continue;
    }
    if (m.reason != Refusal::kNoSignature) result.refusals.push_back({p, m.kind, m.reason});
    ++p;
    if (result.refusals.size() >= kMaxWalkRefusals) {
      result.stopped = true;
      break;
    }
  }
  result.exit = std::max(p, from);
  return result;
}

ShardJoin::ShardJoin(const InputView& data, std::vector<uint64_t> starts, ShardWalk walk,
                     const MeasureRules& rules, const StopToken* stop,
                     std::atomic<uint64_t>* progress)
    : m_data(data),
      m_starts(std::move(starts)),
      m_walk(std::move(walk)),
      m_rules(rules),
      m_memo(std::in_place, data),
      m_pStop(stop),
      m_pProgress(progress),
      m_leads(data) {}

Measurement ShardJoin::MeasureHere(uint64_t lead) {
  Measurement m;
  do {
    // The true walk must decide; alone, it waits for memory rather than give up.
    m = MeasureLead(m_leads, m_data, lead, m_rules, *m_memo);
  } while (m.verdict == Verdict::kRetryAlone);
  if (m.verdict != Verdict::kOutOfMemory) return m;
  // What the memo held when an allocation failed may be half made; a new one changes no result.
  m_memo.emplace(m_data);
  {
    // Once more with every other decode of the budget held off while it runs (no candidate's
    // size is at issue: a refusal by the budget is not this).
    const BudgetGate::Alone alone(m_memo->decodeGate());
    m = MeasureLead(m_leads, m_data, lead, m_rules, *m_memo);
  }
  if (m.verdict == Verdict::kOutOfMemory) m_memo.emplace(m_data);
  return m;
}

std::optional<FoundImage> ShardJoin::StepAlone(uint64_t limit) {
  const uint64_t lead = m_leads.Next(m_nPosition, limit);
  if (lead >= limit) {
    m_nPosition = limit;
    return std::nullopt;
  }
  const Measurement m = MeasureHere(lead);
  if (m.verdict == Verdict::kOutOfMemory) {
    if (m_notMeasured) m_notMeasured({lead, m.kind, m.reason});
    m_nPosition = lead + 1;
    return std::nullopt;
  }
  if (m.verdict != Verdict::kImage) {
    if (m_refused && m.reason != Refusal::kNoSignature) m_refused({lead, m.kind, m.reason});
    m_nPosition = lead + 1;
    return std::nullopt;
  }
  const FoundImage image = Found(lead, m);
  m_nPosition = After(image);
  return image;
}

std::optional<FoundImage> ShardJoin::Next() {
  while (m_nPosition < m_data.size) {
    if (m_pProgress) m_pProgress->store(m_nPosition, std::memory_order_relaxed);
    if (StopRequested(m_pStop)) {
      m_bStopped = true;
      return std::nullopt;
    }
    const auto at = std::upper_bound(m_starts.begin(), m_starts.end(), m_nPosition);
    const auto shard = static_cast<size_t>(at - m_starts.begin()) - 1;
    const uint64_t shardEnd = at == m_starts.end() ? m_data.size : *at;
    const WalkResult& walk = m_walk(shard);

    if (walk.stopped && m_nPosition >= walk.exit) {
      // Past where the shard's walk could decide: walk alone to the shard's end.
      if (auto image = StepAlone(shardEnd)) return image;
      continue;
    }
    // The first of the shard's images that does not lie wholly before the position.
    const auto next = std::lower_bound(
        walk.images.begin(), walk.images.end(), m_nPosition,
        [](const FoundImage& image, uint64_t position) { return After(image) <= position; });
    if (next != walk.images.end() && next->offset < m_nPosition) {
      // Strictly inside one of the shard's images, which the shard's walk never visited.
      if (auto image = StepAlone(After(*next))) return image;
      continue;
    }
    if (next == walk.images.end()) {
      // The shard's walk went on from here to its exit without an image.
      TellRefusals(walk, m_nPosition, walk.exit);
      m_nPosition = walk.exit;
      continue;
    }
    TellRefusals(walk, m_nPosition, next->offset);
    m_nPosition = After(*next);
    return *next;
  }
  if (m_pProgress) m_pProgress->store(m_nPosition, std::memory_order_relaxed);
  return std::nullopt;
}

void ShardJoin::TellRefusals(const WalkResult& walk, uint64_t from, uint64_t to) {
  if (!m_refused) return;
  // The shard's walk visited every position here: its refusals are the true walk's.
  auto at = std::lower_bound(
      walk.refusals.begin(), walk.refusals.end(), from,
      [](const RefusedCandidate& r, uint64_t position) { return r.offset < position; });
  for (; at != walk.refusals.end() && at->offset < to; ++at) m_refused(*at);
}

std::vector<uint64_t> ShardStarts(uint64_t length, uint64_t shardSize) {
  std::vector<uint64_t> starts;
  const uint64_t step = std::max<uint64_t>(shardSize, 1);
  for (uint64_t at = 0; at < length; at += step) starts.push_back(at);
  return starts;
}

WalkResult WalkShard(const InputView& data, uint64_t from, uint64_t to, bool speculative,
                     RuleSet set, const StopToken* stop) {
  MeasureMemo memo(data, speculative);
  return WalkRange(data, from, to, MeasureRules::Carving(set), memo, stop);
}
