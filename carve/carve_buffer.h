// The carving loop: finds every image in a block of bytes and writes each one out.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/afx/cstring.h"
#include "base/bytes/byte_runs.h"
#include "carve/walk.h"

class ImageCommitter;
class OutputFolder;
class RunLedger;
class WorkerPool;

// What the loop tells its caller besides the counts, image by image in walk order.
class CarveObserver {
 public:
  virtual ~CarveObserver() = default;
  // An accepted image whose file could not be written (name: the name it would have had, or
  // empty when no number was left); it is not counted.
  virtual void ImageNotWritten(const CString& name, const std::string& reason) = 0;
  // Asked before an accepted image is numbered (bytes: its image.length bytes). False keeps it
  // out: no number, no file, no count; the walk steps over it all the same.
  virtual bool ShouldWrite(const FoundImage& image, const InputView& bytes);
  // An image written and counted under name (a zero-length one is numbered, with no file).
  virtual void ImageWritten(const FoundImage& image, const InputView& bytes, const CString& name);
  // A candidate the walk measured and refused, in walk order among the images (the same at any
  // number of workers and shard size).
  virtual void CandidateRefused(const RefusedCandidate& candidate);
  // A candidate whose measurement ran out of memory, then again when measured alone (reason
  // kOutOfMemory), in walk order: whatever it held is not written, and nothing says it was no
  // image. The walk goes on one byte behind it. By default told as an image not written,
  // without a name.
  virtual void CandidateNotMeasured(const RefusedCandidate& candidate);
};

// "the jpg candidate at offset 123: out of memory while measuring it, alone too".
std::string NotMeasuredText(const RefusedCandidate& candidate);

struct CarveOptions {
  // Workers that walk the shards of a buffer; none: the one-thread walk.
  WorkerPool* pool = nullptr;
  // A buffer larger than this is cut into shards of this size, walked at once on the workers.
  uint64_t shardSize = kDefaultShardSize;
  // Ends the walk at its next step once requested; what was written by then is complete.
  const StopToken* stop = nullptr;
  // When given, follows how far the walk of the buffer being committed has come, for a display.
  std::atomic<uint64_t>* walked = nullptr;
  // Which images are carved: the dialog's rules unless a command asks for the complete ones.
  RuleSet rules = RuleSet::kDialog;
  // Where the workers write each image their walks find, under a temporary name, ahead of its
  // commit into this same folder, which then only names it (an image the join or the observer
  // does not take is removed). Null: each image is written as it is committed. Worth it only
  // where nearly every image found is kept.
  const OutputFolder* writeAhead = nullptr;
};

struct CarveOutcome {
  bool stopped = false;   // ended by the stop before the buffer's end
  uint64_t position = 0;  // the first position not walked: the length unless ended early
  // Ended early by an allocation that failed (in the join, a shard's walk, a commit).
  bool outOfMemory = false;
};

// Numbers, writes and counts each image of the one-thread walk that the join of data's shard
// walks rebuilds (starts, walk: see ShardJoin; options: its stop and progress), in walk order;
// the walk re-enters one byte behind a PNG whose file could not be written. An allocation that
// fails ends the walk where it is, every image before it written whole. The one way a file's
// walks are committed: the engine's and a cluster's alike.
CarveOutcome CommitJoin(const InputView& data, std::vector<uint64_t> starts,
                        const ShardJoin::ShardWalk& walk, const CarveOptions& options,
                        ImageCommitter& committer);

// Walks the shards of consecutive buffers on the workers ahead of their commit, so the workers
// stay busy across many small buffers as within one large one; the shards walked but not yet
// committed are bounded. Used from one thread.
class CarvePipeline {
 public:
  explicit CarvePipeline(const CarveOptions& options);
  // Waits for the walks still running.
  ~CarvePipeline();
  CarvePipeline(const CarvePipeline&) = delete;
  CarvePipeline& operator=(const CarvePipeline&) = delete;

  // Queues data for walking; its bytes (and its file) must stay unchanged until it has been
  // committed. origin: where data begins in its medium (a run of it), so that the images and
  // the outcome's position are told at the medium's offsets.
  void Add(const InputView& data, uint64_t origin = 0);
  // Whether a further buffer would be walked at once: the workers have room ahead.
  bool HasRoom() const;
  // Joins the oldest buffer not yet committed into the one-thread walk, and numbers, writes and
  // counts its images in ledger.
  CarveOutcome CommitOldest(const OutputFolder& folder, RunLedger& ledger, CarveObserver* observer);

 private:
  struct Buffer;
  void SubmitAhead();
  // The bytes of the shards from the join's on, before shard upTo (numbered across buffers).
  uint64_t BytesAhead(uint64_t upTo) const;
  const WalkResult& Walk(Buffer& buffer, size_t shard);
  // Waits for every walk running, removes every file written ahead and not yet named, and
  // writes no more ahead; false when it had already.
  bool ReleaseWrittenAhead();

  CarveOptions m_options;
  uint64_t m_nShardSize;
  size_t m_nLimit;                                // shards walked ahead of the join at most
  uint64_t m_nBytesLimit;                         // and their bytes at most
  std::deque<std::unique_ptr<Buffer>> m_buffers;  // from the oldest not committed
  uint64_t m_nShardsAdded = 0;  // shards are numbered across buffers in walk order
  uint64_t m_nNextSubmit = 0;
  uint64_t m_nJoinedUpTo = 0;  // the join has asked for no shard before this one
  // Set once the disk was found full: workers then write nothing more ahead.
  std::atomic<bool> m_bAheadReleased{false};
};

// Accepted images are numbered from the ledger, written into folder as image_NNN.<ext> under
// a name no other file has, and counted once written; the walk resumes behind each, and moves
// on one byte after every refusal. A write that fails keeps its number (a gap), except a PNG's,
// which is given back as for a refused PNG. Names, files, counts and reports are the same at
// any number of workers and any shard size.
CarveOutcome CarveBuffer(const InputView& data, const OutputFolder& folder, RunLedger& ledger,
                         CarveObserver* observer, const CarveOptions& options = {});
// The same over the runs of medium that runs gives, each walked apart from the others (an image
// never reaches past its run's end: a gap in the medium ends it), in order, the next runs walked
// on the workers while one is written. Images and the outcome's position are at the medium's
// offsets; walked: the bytes of the runs walked.
CarveOutcome CarveRuns(const InputView& medium, ByteRuns& runs, const OutputFolder& folder,
                       RunLedger& ledger, CarveObserver* observer, const CarveOptions& options,
                       uint64_t* walked = nullptr);
// The same over bytes that are no file's.
CarveOutcome CarveBuffer(const uint8_t* data, uint64_t length, const OutputFolder& folder,
                         RunLedger& ledger, CarveObserver* observer,
                         const CarveOptions& options = {});
// The same into outputFolder (ending with the separator), which must exist.
void CarveBuffer(const uint8_t* data, uint64_t length, const CString& outputFolder,
                 RunLedger& ledger);
