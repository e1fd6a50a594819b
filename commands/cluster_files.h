// The files a cluster run keeps on shared storage: the plan (the scan's files and their shards,
// grouped into tasks), each task's result (its shards' walks), and the commit's record. Each is
// a small versioned text format, one record a line, paths percent-encoded; every parser reads
// only the bytes it is given, bounds each line and each count, and refuses anything malformed
// with the line and the reason, since others can write to the storage they come from.
//
// Plan ("picsifter-cluster-plan 2"), lines in this order:
//   id HEX32                  the plan's identity; results and the commit name it
//   shard-size N
//   tasks N
//   rules NAME                what the tasks and the commit carve: dialog or complete (a plan
//                               of version 1 has no such line: it carves under dialog)
//   cwd PATH                  where the plan ran: relative paths are opened from there
//   input PATH                one per input, in the order given
//   file SIZE MTIME_NS PATH   the scan's entries in walk order, each an input or inside one: a
//   unreadable PATH REASON      file with its size and modification time, a file that could
//   skip PATH REASON            not be opened, or a folder that could not be walked, each with
//                               the reason
//   shard FILE FROM TO TASK   every shard in walk order: FILE indexes the file/skip lines
//   end
// Result ("picsifter-cluster-result 1"):
//   plan HEX32
//   task K
//   walk FILE FROM TO EXIT STOPPED COUNT   one per shard of task K, in walk order, each
//   image OFFSET LENGTH KIND WIDTH HEIGHT STORED   followed by COUNT images (KIND: a kind's
//   end                                            extension; STORED: 1 when the task kept
//                                                  the image's bytes as <FILE>-<OFFSET>.<ext>)
// Done marker ("picsifter-cluster-done 1"): plan HEX32, task K, end.
// Commit record ("picsifter-cluster-commit 1"): plan HEX32, status N, files N, bytes N,
//   skipped N, not-written N, counts N... (one per kind, in the kinds' table order: bmp jpg png
//   gif, then the later kinds; a record of fewer kinds has their first four), first N (the
//   first image number), then "image NAME" for every image written, end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/afx/cstring.h"
#include "base/bytes/kind_counts.h"
#include "carve/walk.h"

// Bytes a path or text may hold, except NUL, in the token form the files use: '%', spaces,
// control bytes and bytes from 0x7F up are written as %HH.
std::string PercentEncode(std::string_view text);
// The text back; nothing when the token is malformed or holds %00.
std::optional<std::string> PercentDecode(std::string_view token);

struct PlanFile {
  CString path;            // as listed, and as reported
  std::string skipReason;  // non-empty: not carved, reported as skipped in its place
  bool folder = false;     // skipped: a folder not walked (else a file that did not open)
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  bool noted = false;  // not carved by design (ScanEntry::noted), no failure
};

struct PlanShard {
  uint32_t file = 0;  // index into ClusterPlan::files
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t task = 0;
};

struct ClusterPlan {
  std::string id;  // 32 lowercase hex digits
  uint64_t shardSize = 0;
  uint32_t tasks = 0;
  RuleSet rules = RuleSet::kDialog;
  std::string cwd;
  std::vector<std::string> inputs;
  std::vector<PlanFile> files;
  std::vector<PlanShard> shards;  // in walk order; a task's shards are consecutive

  // [first, last) of the shards of task.
  std::pair<size_t, size_t> TaskShards(uint32_t task) const;
};

// A shard's walk as a task recorded it; stored[i] tells whether images[i] was kept.
struct ShardWalkRecord {
  WalkResult walk;
  std::vector<bool> stored;
};

struct TaskResult {
  std::string plan;
  uint32_t task = 0;
  std::vector<ShardWalkRecord> walks;  // the task's shards, in order
};

struct CommitRecord {
  std::string plan;
  int status = 0;
  uint64_t files = 0, bytes = 0, skipped = 0, notWritten = 0;
  KindCounts<int32_t> counts;
  int64_t first = 0;
  std::vector<std::string> images;
};

// Limits of what the parsers accept.
constexpr uint32_t kMaxTasks = 1000000;
constexpr size_t kMaxLine = 65536;
// The largest plan and result file read.
constexpr uint64_t kMaxPlanBytes = uint64_t{4} << 30;
constexpr uint64_t kMaxResultBytes = uint64_t{1} << 30;

std::string WritePlan(const ClusterPlan& plan);
// The plan, checked whole: every file's shards cut at the shard size from 0 to its size, tasks
// in walk order. Nothing, with *error set, when the text is not such a plan.
std::optional<ClusterPlan> ParsePlan(std::string_view text, std::string* error);

// The name of a stored image in its task's folder: "<file>-<offset>.<ext>".
std::string StoredImageName(uint32_t file, const FoundImage& image);
// The images a WalkRange found on a shard, and whether each was stored.
std::string WriteTaskResult(const ClusterPlan& plan, uint32_t task,
                            const std::vector<ShardWalkRecord>& walks);
// Task task's result for plan, checked against it: its walks are the task's shards; images
// begin in their shard's range and end inside the file, in order, never overlapping; a walk
// that stopped did so behind its images, one that did not reached its shard's end. A result that
// passes cannot lead a join outside the file or into a loop.
std::optional<TaskResult> ParseTaskResult(std::string_view text, const ClusterPlan& plan,
                                          uint32_t task, std::string* error);

std::string WriteDoneMarker(const std::string& plan, uint32_t task);
bool ParseDoneMarker(std::string_view text, const std::string& plan, uint32_t task,
                     std::string* error);

std::string WriteCommitRecord(const CommitRecord& record);
std::optional<CommitRecord> ParseCommitRecord(std::string_view text, std::string* error);
