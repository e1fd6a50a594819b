// The folder scan without a window: walks a folder tree depth-first, pre-order, in the file
// system's order, and carves every file into <base>/Images/.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/afx/cstring.h"
#include "carve/carve_buffer.h"
#include "commands/medium_selection.h"
#include "commands/scan_list.h"
#include "commands/status_sink.h"
#include "output/output_folder.h"

class RunLedger;

struct FolderScanStats {
  uint64_t files = 0;       // files read and carved
  uint64_t bytes = 0;       // their total size
  uint64_t skipped = 0;     // files that could not be read
  uint64_t noted = 0;       // entries left alone by design (ScanEntry::noted)
  uint64_t faulted = 0;     // files carved whose bytes were not all the input's
  uint64_t notWritten = 0;  // images found whose file could not be written
  // Set when the carving was told to stop inside a file: the file, and its first byte not
  // walked. The images before it are all written.
  bool stoppedInFile = false;
  CString stoppedAt;
  uint64_t stoppedOffset = 0;
};

// How the scan tells and counts each entry, for whatever carves its files in its order (the scan,
// a cluster's commit): "正在扫描文件 <path>" as a file is taken up; a file passed over, with the
// reason (skipped, or noted when left alone by design); a file carved, with its fault when its
// bytes were not all the input's (it is carved as read all the same, and counted), or passed over
// after its images when memory ran out; the count line after it.
void FileTakenUp(StatusSink& sink, const CString& path);
void FilePassedOver(StatusSink& sink, FolderScanStats& stats, const CString& path,
                    const std::string& reason, bool noted = false);
// walked: the bytes carved, when not the whole size (runs selected of a medium).
void FileDone(StatusSink& sink, FolderScanStats& stats, const RunLedger& ledger,
              const CString& path, const InputView& bytes, const CarveOutcome& outcome,
              const EvidenceFault& fault, const StoredAcquisition* stored = nullptr,
              const uint64_t* walked = nullptr);

enum class FolderScanResult {
  kDone,
  kIsOutputFolder,  // the folder to scan is the output folder itself: nothing walked
  kOutputUnusable,  // <base>/Images/ cannot be made or written (see error()): nothing walked
};

class FolderScan {
 public:
  // base: the folder that receives Images/ (the program directory in the dialog); ledger
  // numbers and counts the images; a stop requested ends the listing, an evidence copy and the
  // walk before the next directory entry (the carving inside a file stops where its options say).
  FolderScan(StatusSink& sink, CString base, RunLedger& ledger, const StopToken* stop = nullptr);
  // How each file is carved: the workers that walk its shards, their size, the prompt stop.
  void SetCarveOptions(const CarveOptions& options) { m_options = options; }
  // What of each input named (not met in a folder) is carved.
  void SetSelection(const MediumSelection& selection) { m_selection = selection; }

  // Creates the output folder, numbers after what it already holds, and walks folder (the
  // text as typed, no trailing separator needed). The caller resets the counts first.
  FolderScanResult Run(const CString& folder);

  // The two halves of Run. Prepare makes the output folder ready; List gives what Run would
  // carve (the output folder and virtual file systems such as /proc are never entered); Carve
  // carves entries in order: status text, file read whole, carved, count line. Each file's
  // shards and the next files' are walked on the workers while the one before is written.
  FolderScanResult Prepare();
  // With listed, files listed before are noted instead (see ListScanOrder).
  std::vector<ScanEntry> List(const CString& folder, ListedFiles* listed = nullptr) const;
  void Carve(const std::vector<ScanEntry>& entries);

  // Whether folder is the output folder (after Prepare).
  bool IsOutputFolder(const CString& folder) const { return IsSameFolder(folder, m_outIdentity); }

  const CString& imagesFolder() const { return m_imagesFolder; }
  const FolderScanStats& stats() const { return m_stats; }
  // Why the output folder is unusable.
  const std::string& error() const { return m_error; }

 private:
  struct Opened;
  bool Selected(const ScanEntry& entry) const;
  void CarveOpened(const ScanEntry& entry, Opened& file, CarvePipeline& pipeline);

  StatusSink& m_sink;
  CString m_base;
  RunLedger& m_ledger;
  const StopToken* m_pStop;
  CString m_imagesFolder;  // ends with the separator
  OutputFolder m_out;
  FolderIdentity m_outIdentity;
  FolderScanStats m_stats;
  std::string m_error;
  CarveOptions m_options;
  MediumSelection m_selection;
};
