// The walk over start positions, and how walks of consecutive ranges join into the one-thread
// walk. A walk only measures: it returns the images it accepted, and where it left its range.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/afx/input_view.h"
#include "base/bytes/stop_token.h"
#include "carve/measure.h"

struct FoundImage {
  uint64_t offset = 0;
  uint64_t length = 0;
  ImageKind kind = IMAGE_NONE;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const FoundImage&, const FoundImage&) = default;
};

// A candidate the walk measured and refused: a signature there, no image.
struct RefusedCandidate {
  uint64_t offset = 0;
  ImageKind kind = IMAGE_NONE;  // whose signature it has
  Refusal reason = Refusal::kNone;
  friend bool operator==(const RefusedCandidate&, const RefusedCandidate&) = default;
};

// The refusals a walk keeps at most: one that reaches them stops there (the join walks on from
// there itself), so a shard of candidates packed byte by byte costs bounded memory.
inline constexpr size_t kMaxWalkRefusals = size_t{1} << 16;

struct WalkResult {
  std::vector<FoundImage> images;          // in offset order, never overlapping
  std::vector<RefusedCandidate> refusals;  // in offset order, before exit
  // The first position at or past the range's end that the walk reached, or, when stopped,
  // the position it could not decide.
  uint64_t exit = 0;
  // A measurement said kRetryAlone or kOutOfMemory, the walk was told to stop, or it kept
  // kMaxWalkRefusals: nothing is known from exit on.
  bool stopped = false;
};

// The search for the next position that may start a candidate (FindSignatureLead's), over the
// bytes of data. Where they are a file's, it reads them in growing blocks into a buffer of the
// thread's and searches there: a search through the mapping itself touches every page of it, and
// the faults and page-table entries cost several times the search on data with few leads.
// Elsewhere, and where a read falls short, it searches in place. Either way the same bytes are
// searched, so the result is the same.
class LeadSearch {
 public:
  explicit LeadSearch(const InputView& data) : m_data(data) {}
  // The first position in [from, limit) that may start a candidate, or limit.
  uint64_t Next(uint64_t from, uint64_t limit);
  // The bytes from position p to the end of the last block read (held of them), when that block
  // is still in the thread's buffer and holds p; else null. A walk measures from here what the
  // first bytes of a candidate decide, so that the candidates of random data leave the data
  // untouched too.
  const uint8_t* Held(uint64_t p, uint64_t& held) const;

 private:
  uint64_t InPlace(uint64_t from, uint64_t limit) const;

  InputView m_data;
  const uint8_t* m_pWindow = nullptr;  // bytes [m_nStart, m_nEnd) of data, read
  uint64_t m_nStart = 0;
  uint64_t m_nEnd = 0;
  uint64_t m_nChunk = 0;  // the next read's length
  bool m_bInPlace = false;
};

// The walk's rule over start positions [from, to) of data: an image moves it behind
// the image (a zero-length one by one byte), anything else by one byte. Candidates are always
// measured to the end of data, never to the end of the range. A stop requested ends the walk
// before its next candidate.
// memo is over the same bytes.
WalkResult WalkRange(const InputView& data, uint64_t from, uint64_t to, const MeasureRules& rules,
                     MeasureMemo& memo, const StopToken* stop = nullptr);

// The size files are cut into to be walked at once unless asked otherwise, and the bounds a user
// may ask for.
inline constexpr uint64_t kDefaultShardSize = uint64_t{16} << 20;
inline constexpr uint64_t kMinShardSize = 4096;
inline constexpr uint64_t kMaxShardSize = uint64_t{1} << 40;

// Where the shards of length bytes begin: 0, shardSize, 2 * shardSize, ... (none for 0 bytes).
std::vector<uint64_t> ShardStarts(uint64_t length, uint64_t shardSize);

// The walk of the shard [from, to) of data with a memo of its own, as the engine and a cluster's
// task walk one, carving under the rule set given. speculative: ahead of the true walk (see
// MeasureMemo).
WalkResult WalkShard(const InputView& data, uint64_t from, uint64_t to, bool speculative,
                     RuleSet set, const StopToken* stop = nullptr);

// The one-thread walk of a whole buffer, rebuilt from walks of consecutive ranges (shards)
// that started at each range's first byte. The next position of a walk depends only on the
// position and the bytes behind it, and a shard's walk has visited every position of its range
// that is not strictly inside one of its own images: where the true walk reaches such a
// position, the rest of that shard's list holds as it is; inside one of them, it measures for
// itself until it leaves them.
class ShardJoin {
 public:
  // The walk of shard i, which covers [starts[i], starts[i + 1]) (the last one to size); may
  // block until that walk is done. starts[0] is 0.
  using ShardWalk = std::function<const WalkResult&(size_t shard)>;

  // A stop requested ends the join before its next step; *progress (when given) follows the
  // join's position, for a display.
  ShardJoin(const InputView& data, std::vector<uint64_t> starts, ShardWalk walk,
            const MeasureRules& rules, const StopToken* stop = nullptr,
            std::atomic<uint64_t>* progress = nullptr);

  // Told each candidate the one-thread walk refuses, in offset order, before the next image.
  using Refused = std::function<void(const RefusedCandidate&)>;
  void SetRefused(Refused refused) { m_refused = std::move(refused); }
  // Told, in walk order among the refusals, each candidate whose measurement ran out of memory
  // again when it was measured once more with no other decode beside it (reason kOutOfMemory):
  // undecided, and the walk goes on one byte behind it, as behind a refusal.
  void SetNotMeasured(Refused notMeasured) { m_notMeasured = std::move(notMeasured); }

  // The next image of the one-thread walk, or nothing at the end of the buffer or once told
  // to stop.
  std::optional<FoundImage> Next();
  // Told to stop before the end; position() is then the first position not walked.
  bool stopped() const { return m_bStopped; }
  uint64_t position() const { return m_nPosition; }
  // The walk goes on from position (one byte behind a PNG whose file could not be written).
  void ResumeAt(uint64_t position) { m_nPosition = position; }

 private:
  // One step of a walk of our own from m_nPosition, over leads before limit.
  std::optional<FoundImage> StepAlone(
      uint64_t limit);  // The measurement of the candidate at lead that the true walk takes: it
                        // waits for memory
  // rather than give up, and one that runs out of memory is measured again alone.
  Measurement MeasureHere(uint64_t lead);
  // The shard walk's refusals in [from, to), told.
  void TellRefusals(const WalkResult& walk, uint64_t from, uint64_t to);

  InputView m_data;
  std::vector<uint64_t> m_starts;
  ShardWalk m_walk;
  MeasureRules m_rules;
  std::optional<MeasureMemo> m_memo;  // made again after a measurement ran out of memory
  const StopToken* m_pStop;
  std::atomic<uint64_t>* m_pProgress;
  LeadSearch m_leads;
  Refused m_refused;
  Refused m_notMeasured;
  uint64_t m_nPosition = 0;
  bool m_bStopped = false;
};
