#include "commands/folder_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "base/afx/mapped_file.h"
#include "base/evidence/evidence_source.h"
#include "carve/run_ledger.h"
#include "commands/file_scan.h"
#include "output/paths.h"

namespace {

// Files held open ahead of the one being written, at most: each holds a mapping (and a slot of
// the guard that survives a file shrinking under its mapping).
constexpr size_t kFilesAhead = 16;

// A source up to this size has its digests waited for before its images are committed: an image
// that is the whole file then takes them instead of a pass of its own. A larger one's are told
// after its walk, so that its images are not held back behind a pass over all of it.
constexpr uint64_t kDigestsBeforeImages = uint64_t{64} << 20;

}  // namespace

struct FolderScan::Opened {
  size_t entry = 0;
  MappedFile file;          // a file met in a folder
  EvidenceSource evidence;  // an input named by the user
  bool named = false;
  bool open = false;
  std::string error;
  SourceDigestJob digests;  // last: ends before the bytes it reads

  bool Open(const ScanEntry& e, const StopToken* stop) {
    named = e.named;
    if (!named) return file.Open(e.path, &error);
    EvidenceOptions options;
    options.allowDevice = true;  // named explicitly
    options.stop = stop;
    return evidence.Open(e.path.str(), options, &error);
  }
  InputView view() const { return named ? evidence.view() : file.view(); }
  uint64_t size() const { return named ? evidence.size() : file.size(); }
};

void FileTakenUp(StatusSink& sink, const CString& path) {
  CString status;
  status.Format("正在扫描文件 %s", path.c_str());
  sink.SetStatus(status);
}

void FilePassedOver(StatusSink& sink, FolderScanStats& stats, const CString& path,
                    const std::string& reason, bool noted) {
  if (noted) {
    ++stats.noted;
    sink.FileNoted(path, reason);
    return;
  }
  ++stats.skipped;
  sink.FileSkipped(path, reason);
}

void FileDone(StatusSink& sink, FolderScanStats& stats, const RunLedger& ledger,
              const CString& path, const InputView& bytes, const CarveOutcome& outcome,
              const EvidenceFault& fault, const StoredAcquisition* stored, const uint64_t* walked) {
  const uint64_t size = bytes.size;
  if (outcome.stopped) {
    stats.stoppedInFile = true;
    stats.stoppedAt = path;
    stats.stoppedOffset = outcome.position;
  }
  if (!fault.none()) {
    ++stats.faulted;
    sink.FileFaulted(path, fault);
  }
  if (outcome.outOfMemory) {
    FilePassedOver(sink, stats, path, OutOfMemoryText(outcome.position));
  } else {
    ++stats.files;
    const uint64_t carved = walked ? *walked : outcome.stopped ? outcome.position : size;
    stats.bytes += carved;
    sink.SourceWalked(path, bytes, outcome.stopped ? outcome.position : size, stored);
    sink.FileCarved(path, walked ? carved : size);
  }
  sink.SetStatus(ledger.CountLine());
}

FolderScan::FolderScan(StatusSink& sink, CString base, RunLedger& ledger, const StopToken* stop)
    : m_sink(sink),
      m_base(std::move(base)),
      m_ledger(ledger),
      m_pStop(stop),
      m_imagesFolder(JoinPath(m_base, ImagesSuffix())) {}

FolderScanResult FolderScan::Prepare() {
  OutputFolder base;
  struct stat st {};
  const std::string unusable = "cannot write to the output folder '" + m_imagesFolder.str() + "': ";
  if (!base.Open(m_base, &m_error) || !m_out.OpenInside(base, "Images", &m_error)) {
    m_error = unusable + m_error;
    return FolderScanResult::kOutputUnusable;
  }
  if (::fstat(m_out.fd(), &st) != 0 || ::faccessat(m_out.fd(), ".", W_OK | X_OK, 0) != 0) {
    m_error = unusable + std::strerror(errno);
    m_out = OutputFolder();
    return FolderScanResult::kOutputUnusable;
  }
  m_outIdentity = {st.st_dev, st.st_ino};
  if (!m_ledger.ContinueAfterExisting(m_imagesFolder)) {
    m_error = NumbersUsedUpText(m_imagesFolder);
    return FolderScanResult::kOutputUnusable;
  }
  m_sink.OutputReady(m_out);
  return FolderScanResult::kDone;
}

std::vector<ScanEntry> FolderScan::List(const CString& folder, ListedFiles* listed) const {
  return ListScanOrder(folder, m_outIdentity, m_pStop, listed);
}

FolderScanResult FolderScan::Run(const CString& folder) {
  const FolderScanResult prepared = Prepare();
  if (prepared != FolderScanResult::kDone) return prepared;
  if (IsSameFolder(folder, m_outIdentity)) return FolderScanResult::kIsOutputFolder;
  Carve(List(folder));
  return FolderScanResult::kDone;
}

void FolderScan::Carve(const std::vector<ScanEntry>& entries) {
  // Declared first, so the walks on the files' bytes end before the files close.
  std::deque<std::unique_ptr<Opened>> ahead;
  CarveOptions options = m_options;
  if (m_sink.KeepsEveryImage()) options.writeAhead = &m_out;
  CarvePipeline pipeline(options);
  const unsigned digests = m_sink.SourceDigestsKept();
  size_t next = 0;  // the next entry to open
  for (size_t i = 0; i < entries.size() && !StopRequested(m_pStop); ++i) {
    // Open the following files while the workers have room for their walks; always this one.
    // A medium of which runs are selected is walked apart, never ahead: it is opened in turn.
    while (next < entries.size() && ahead.size() < kFilesAhead &&
           (next == i || (pipeline.HasRoom() && !Selected(entries[next])))) {
      auto opened = std::make_unique<Opened>();
      opened->entry = next;
      if (!entries[next].passedOver()) {
        opened->open = opened->Open(entries[next], m_pStop);
        // Files are added and committed in the same order: the oldest is always this one's.
        // A medium of which runs are selected is carved apart when its turn comes.
        if (opened->open && !Selected(entries[next])) {
          pipeline.Add(opened->view());
          opened->digests.Start(m_options.pool, digests, opened->view(), m_pStop);
        }
      }
      ahead.push_back(std::move(opened));
      ++next;
    }
    const std::unique_ptr<Opened> current = std::move(ahead.front());
    ahead.pop_front();
    const ScanEntry& entry = entries[i];
    if (entry.passedOver()) {
      FilePassedOver(m_sink, m_stats, entry.path, entry.reason, entry.noted);
      continue;
    }
    CarveOpened(entry, *current, pipeline);
    if (m_stats.stoppedInFile) break;
  }
}

bool FolderScan::Selected(const ScanEntry& entry) const {
  return entry.named && m_selection.any();
}

void FolderScan::CarveOpened(const ScanEntry& entry, Opened& opened, CarvePipeline& pipeline) {
  FileTakenUp(m_sink, entry.path);
  if (!opened.open) {
    FilePassedOver(m_sink, m_stats, entry.path, opened.error);
    return;
  }
  m_sink.FileStarted(entry.path, opened.size());
  CarveEvents events(m_sink, entry.path, m_imagesFolder, m_stats.notWritten);
  if (Selected(entry)) {
    const SelectedCarve selected =
        CarveSelected(opened.view(), m_selection, m_out, m_ledger, &events, m_options);
    if (!selected.refused.empty()) {
      FilePassedOver(m_sink, m_stats, entry.path, selected.refused);
      return;
    }
    for (const std::string& note : selected.notes) m_sink.Note(entry.path.str() + ": " + note);
    FileDone(m_sink, m_stats, m_ledger, entry.path, opened.view(), selected.outcome,
             opened.evidence.Fault(), &opened.evidence.stored(), &selected.walked);
    if (!selected.cutShort.empty()) {
      FilePassedOver(m_sink, m_stats, entry.path, "not carved to its end: " + selected.cutShort);
    }
    return;
  }
  const auto tellDigests = [&] {
    if (const TakenDigests* taken = opened.digests.Wait())
      m_sink.SourceDigested(entry.path, *taken);
  };
  const bool digestsFirst = opened.size() <= kDigestsBeforeImages;
  if (digestsFirst) tellDigests();
  const CarveOutcome outcome = pipeline.CommitOldest(m_out, m_ledger, &events);
  if (!digestsFirst) tellDigests();
  // Carved as read: what may differ from the input is said, with where, whether the file was
  // named or met in a folder.
  FileDone(m_sink, m_stats, m_ledger, entry.path, opened.view(), outcome,
           opened.named ? opened.evidence.Fault() : MappingFault(opened.file, false),
           opened.named ? &opened.evidence.stored() : nullptr);
}
