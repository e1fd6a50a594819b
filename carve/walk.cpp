#include "carve/walk.h"

#include <algorithm>

#include "carve/detect.h"

namespace {

// How far an accepted image moves a walk: a zero-length one still moves it on.
uint64_t After(const FoundImage& image) {
  return image.offset + std::max<uint64_t>(image.length, 1);
}

FoundImage Found(uint64_t offset, const Measurement& m) {
  return {offset, m.length, m.kind, m.width, m.height};
}

// The first position in [from, limit) that may start a candidate, or limit.
uint64_t NextLead(const uint8_t* data, uint64_t size, uint64_t from, uint64_t limit) {
  const uint8_t* lead = FindSignatureLead(data + from, data + size);
  return std::min(static_cast<uint64_t>(lead - data), limit);
}

bool StopRequested(const std::atomic<int32_t>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed) != 0;
}

}  // namespace

WalkResult WalkRange(const uint8_t* data, uint64_t size, uint64_t from, uint64_t to,
                     const MeasureRules& rules, MeasureMemo& memo,
                     const std::atomic<int32_t>* stop) {
  WalkResult result;
  to = std::min(to, size);
  uint64_t p = from;
  while ((p = NextLead(data, size, p, to)) < to) {
    if (StopRequested(stop)) {
      result.stopped = true;
      break;
    }
    const Measurement m = MeasureCandidate(data + p, size - p, rules, &memo);
    if (m.verdict == Verdict::kRetryAlone) {
      result.stopped = true;
      break;
    }
    if (m.verdict == Verdict::kImage) {
      result.images.push_back(Found(p, m));
      p = After(result.images.back());
    } else {
      ++p;
    }
  }
  result.exit = std::max(p, from);
  return result;
}

ShardJoin::ShardJoin(const uint8_t* data, uint64_t size, std::vector<uint64_t> starts,
                     ShardWalk walk, const MeasureRules& rules, const std::atomic<int32_t>* stop,
                     std::atomic<uint64_t>* progress)
    : m_pData(data),
      m_nSize(size),
      m_starts(std::move(starts)),
      m_walk(std::move(walk)),
      m_rules(rules),
      m_memo(data, data + size),
      m_pStop(stop),
      m_pProgress(progress) {}

std::optional<FoundImage> ShardJoin::StepAlone(uint64_t limit) {
  const uint64_t lead = NextLead(m_pData, m_nSize, m_nPosition, limit);
  if (lead >= limit) {
    m_nPosition = limit;
    return std::nullopt;
  }
  Measurement m;
  do {
    // The true walk must decide; alone, it waits for memory rather than give up.
    m = MeasureCandidate(m_pData + lead, m_nSize - lead, m_rules, &m_memo);
  } while (m.verdict == Verdict::kRetryAlone);
  if (m.verdict != Verdict::kImage) {
    m_nPosition = lead + 1;
    return std::nullopt;
  }
  const FoundImage image = Found(lead, m);
  m_nPosition = After(image);
  return image;
}

std::optional<FoundImage> ShardJoin::Next() {
  while (m_nPosition < m_nSize) {
    if (m_pProgress) m_pProgress->store(m_nPosition, std::memory_order_relaxed);
    if (StopRequested(m_pStop)) {
      m_bStopped = true;
      return std::nullopt;
    }
    const auto at = std::upper_bound(m_starts.begin(), m_starts.end(), m_nPosition);
    const auto shard = static_cast<size_t>(at - m_starts.begin()) - 1;
    const uint64_t shardEnd = at == m_starts.end() ? m_nSize : *at;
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
      m_nPosition = walk.exit;
      continue;
    }
    m_nPosition = After(*next);
    return *next;
  }
  if (m_pProgress) m_pProgress->store(m_nPosition, std::memory_order_relaxed);
  return std::nullopt;
}
