// What an examiner keeps of a run: each image with its source, offset, length, kind, size and
// digests, which images are written (kinds, sizes, copies), and the DFXML report beside them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/afx/cstring.h"
#include "base/afx/input_view.h"
#include "base/bytes/image_kind.h"
#include "base/bytes/kind_counts.h"
#include "base/evidence/evidence_source.h"
#include "carve/walk.h"
#include "output/file_writer.h"
#include "output/output_folder.h"

enum DigestKind : unsigned { kDigestMd5 = 1, kDigestSha1 = 2, kDigestSha256 = 4 };

// "md5,sha1,sha256" (any of them, any order) as DigestKind bits; 0 for a name it does not know.
unsigned ParseDigestKinds(const std::string& list);

struct ImageRecord {
  CString source;  // what the image came from: a file, a device, EWF media, standard input
  uint64_t offset = 0;
  uint64_t length = 0;
  ImageKind kind = IMAGE_NONE;
  int32_t width = 0;  // 0 where the bytes do not say
  int32_t height = 0;
  std::string md5, sha1, sha256;  // lowercase hex, the ones asked for
  CString name;                   // the file it was written to; empty when not written
  CString duplicateOf;            // not written: the same bytes were written before under this name
};

// What the record keeps of one source (a file, a device, EWF media, standard input): how much
// of it was walked and the digests of those bytes, its counts, and why it was skipped or where
// its bytes were not all the input's.
struct SourceRecord {
  CString path;
  bool walkedKnown = false;  // carved (a skipped source has no size or digests)
  uint64_t size = 0;
  uint64_t walked = 0;            // from offset 0 on: all of it unless the run stopped
  std::string md5, sha1, sha256;  // of the bytes walked, the ones asked for
  KindCounts<uint64_t> images;    // written, by kind
  uint64_t notWritten = 0;        // candidates not measured included
  // The first candidates not measured for lack of memory (each counted in notWritten).
  static constexpr size_t kMaxNotMeasured = 1000;
  std::vector<RefusedCandidate> notMeasured;
  uint64_t refused = 0;
  std::string skipped;  // why it was skipped, when it was
  std::vector<EvidenceFault> faults;
  StoredAcquisition stored;  // what an EWF set stores of its acquisition
};

// The digests asked for (DigestKind bits) of bytes: true when each was taken. stopped, when
// given, is asked between pieces: once it says so, the digests are given up (left empty).
bool DigestBytes(unsigned digests, const InputView& bytes, std::string& md5, std::string& sha1,
                 std::string& sha256, const std::function<bool()>& stopped = {});

// Sets up the digests before any thread takes them; false (with the reason) when it fails.
bool SetUpDigests(std::string* error);

// The digests asked for (DigestKind bits) of the image's bytes.
// bytes: the image's (its record.length first are read).
void FillDigests(ImageRecord& record, unsigned digests, const InputView& bytes);

// Records handed on in the order they come, each once its digests are filled. The digests are
// taken on a thread of the queue's own, so the thread that numbers and writes the images does
// not also pass over every image's bytes a second time; but the thread is woken only once
// enough work waits (wakeBytes of images, or 64 records): for a few small images, waking it and
// waiting for it at the next Drain costs more than their digests, so Drain takes what is left on
// the calling thread. The bytes of a record must stay valid until Drain has returned.
class DigestQueue {
 public:
  static constexpr uint64_t kWakeBytes = uint64_t{1} << 20;
  static constexpr size_t kWakeRecords = 64;

  // keep runs one record at a time, in the order of Push, on the queue's thread or on the one
  // that drains.
  DigestQueue(unsigned digests, std::function<void(const ImageRecord&)> keep,
              uint64_t wakeBytes = kWakeBytes);
  ~DigestQueue();  // drains
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // bytes: the image's, whose digests the record still lacks; no bytes (data null): the record
  // has them.
  void Push(ImageRecord record, const InputView& bytes);
  // Returns once every record pushed has been kept.
  void Drain();
  // Records that could not be kept for lack of memory.
  uint64_t lost() const { return m_nLost; }

 private:
  struct Item {
    ImageRecord record;
    InputView bytes;
  };
  void Work();
  // Takes the oldest record (the lock held, nobody keeping), keeps it unlocked, and locks again.
  void KeepOldest(std::unique_lock<std::mutex>& lock);

  const unsigned m_digests;
  const std::function<void(const ImageRecord&)> m_keep;
  const uint64_t m_nWakeBytes;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Item> m_items;
  uint64_t m_nWaitingBytes = 0;  // bytes of the records waiting to be digested
  bool m_busy = false;           // a record is being kept (by either thread)
  bool m_awake = false;          // the queue's thread keeps records until none is left
  int m_nDraining = 0;           // threads waiting in Drain for the record being kept
  bool m_stop = false;
  std::atomic<uint64_t> m_nLost{0};
  std::thread m_thread;
};

// Which images are written: kinds, sizes, and copies of one already written in this run.
struct ImageSelection {
  unsigned kinds = ~0u;  // bit (1 << ImageKind) for each kind written
  uint64_t minSize = 0;
  uint64_t maxSize = UINT64_MAX;
  bool dedupe = false;    // by SHA-256
  bool listOnly = false;  // nothing written

  // "jpg,png,gif,bmp" (jpeg accepted) as kind bits; 0 for a name it does not know.
  static unsigned ParseKinds(const std::string& list);
  bool KindAndSizeAllowed(const FoundImage& image) const;
  // Whether a kind or size is left out at all.
  bool Filters() const { return kinds != ~0u || minSize > 0 || maxSize < UINT64_MAX; }
};

// Tracks the copies: the name the first of equal bytes was written under.
class CopyIndex {
 public:
  const CString* Find(const std::string& sha256) const;
  void Add(const std::string& sha256, const CString& name);

 private:
  std::unordered_map<std::string, CString> m_first;
};

// What the walks of a run refused: counts per kind and reason, and the first candidates whose
// headers were sound (HeaderWasSound), which an examiner may want to look at, with the total of
// them (the list is bounded, the counts are not).
class RefusalTally {
 public:
  static constexpr size_t kMaxListed = 1000;
  struct Listed {
    CString source;
    RefusedCandidate candidate;
  };

  void Add(const CString& source, const RefusedCandidate& candidate);
  uint64_t total() const { return m_total; }
  uint64_t count(ImageKind kind, Refusal reason) const;
  // Of the kind, for any reason.
  uint64_t count(ImageKind kind) const;
  // Refused with sound headers, listed or not.
  uint64_t sound() const { return m_sound; }
  const std::vector<Listed>& listed() const { return m_listed; }

 private:
  KindCounts<std::array<uint64_t, kRefusalCount>> m_counts;
  uint64_t m_total = 0;
  uint64_t m_sound = 0;
  std::vector<Listed> m_listed;
};

// A reason's text without the kind in front ("no IEND chunk" for "png: no IEND chunk").
std::string ReasonText(Refusal reason);

// Paths and names as report text: UTF-8 as it stands; bytes that are no valid UTF-8, control
// bytes and '%' as %XX, so every source path can be told back exactly.
std::string ReportText(const std::string& bytes);

// The DFXML report, written as the run goes into a hidden file of its folder and given
// its name at the end, a stopped run's too: report_<UTC time>.xml (a later run never replaces
// it: a taken name gets a suffix).
class DfxmlReport {
 public:
  DfxmlReport() = default;
  DfxmlReport(const DfxmlReport&) = delete;
  DfxmlReport& operator=(const DfxmlReport&) = delete;

  // The case, the examiner and notes, as given, for the report's metadata: before Begin.
  void SetCase(const std::string& caseName, const std::string& examiner,
               const std::vector<std::string>& notes) {
    m_case = caseName;
    m_examiner = examiner;
    m_notes = notes;
  }
  // 0 or errno. rules: the rule set the run carved under, named in the metadata's configuration;
  // ranges: what of each medium was carved ("unallocated", or byte ranges), when not all.
  int Begin(const OutputFolder& folder, const std::string& commandLine,
            const std::vector<std::string>& sources, unsigned digests, RuleSet rules,
            const std::string& ranges = {});
  void Add(const ImageRecord& record);
  // Where the bytes of source were not all the input's.
  void AddFault(const CString& source, const EvidenceFault& fault);
  // A source's record, once its images are in the report.
  void AddSource(const SourceRecord& source);
  // The run's counts (once, at the end): sources carved and skipped, faults, images written by
  // kind, images not written.
  void AddCounts(uint64_t carved, uint64_t skipped, uint64_t faulted,
                 const KindCounts<uint64_t>& images, uint64_t notWritten);
  // What the run's walks refused (once, at the end).
  void AddRefusals(const RefusalTally& refusals);
  // Ends the document (with where the run stopped, when it did) and names it; 0 or errno.
  int Finish(const std::string& stoppedAt);
  // The file name given by Finish.
  const std::string& name() const { return m_name; }

 private:
  void Put(const std::string& text);
  void Flush();

  OutputFolder m_folder;
  std::unique_ptr<FileWriter> m_writer;
  std::string m_name;
  std::string m_buffer;
  int m_error = 0;
  unsigned m_digests = 0;
  std::string m_case;
  std::string m_examiner;
  std::vector<std::string> m_notes;
};
