// What the command line shows and keeps while `scan` or `file` carves: a progress line redrawn
// from a timer on a terminal, the images chosen for writing (kinds, sizes, copies, list only),
// their digests, the DFXML report and the JSON lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "carve/run_ledger.h"
#include "commands/image_report.h"
#include "commands/status_sink.h"
#include "output/output_folder.h"

struct CarveRunSettings {
  bool quiet = false;    // nothing while running
  bool verbose = false;  // a line per file, also when standard error is no terminal
  bool json = false;     // a JSON object per image on standard output
  bool report = true;    // the DFXML report beside the images
  unsigned digests = kDigestSha256;
  ImageSelection selection;
  std::string commandLine;
  std::vector<std::string> sources;
  bool sourcesAreMedia = false;  // offsets are in a disk image, device or evidence file
};

class CarveRun : public StatusSink {
 public:
  // ledger: the counts the display shows.
  CarveRun(const CarveRunSettings& settings, std::FILE* err, std::FILE* out,
           const RunLedger& ledger);
  ~CarveRun() override;
  CarveRun(const CarveRun&) = delete;
  CarveRun& operator=(const CarveRun&) = delete;

  // The redrawn line, on a terminal and when not quiet; total: the bytes to carve.
  void StartDisplay(uint64_t total);
  // The position inside the file being carved, which the carving keeps up to date.
  std::atomic<uint64_t>* walked() { return &m_walked; }
  // Ends the display and the report (stoppedAt: where the run stopped, when it did). False when
  // the report could not be written (said on standard error).
  bool Finish(const std::string& stoppedAt);

  const std::string& reportPath() const { return m_reportPath; }
  uint64_t listed() const { return m_listed; }
  uint64_t duplicates() const { return m_duplicates; }
  uint64_t bytesDone() const { return m_done.load(); }

  void SetStatus(const CString& text) override;
  void OutputReady(const OutputFolder& images) override;
  void FileStarted(const CString& path, uint64_t bytes) override;
  void FileSkipped(const CString& path, const std::string& reason) override;
  void FileCarved(const CString& path, uint64_t bytes) override;
  void FileNotWritten(const CString& name, const std::string& reason) override;
  void Note(const std::string& text) override;
  bool ShouldWrite(const CString& source, const FoundImage& image, const uint8_t* bytes) override;
  void ImageWritten(const CString& source, const FoundImage& image, const uint8_t* bytes,
                    const CString& name) override;

 private:
  ImageRecord Record(const CString& source, const FoundImage& image, const uint8_t* bytes) const;
  // Into the report and the JSON lines, in order; bytes: the image's, when the record still
  // lacks its digests.
  void Keep(const ImageRecord& record, const uint8_t* bytes);
  void KeepNow(const ImageRecord& record);
  // Waits for the records of the file being carved, whose bytes are about to go.
  void DrainRecords();
  void Say(const std::string& line);
  void ClearLine();
  void DrawLine();
  void Display();

  CarveRunSettings m_settings;
  const RunLedger& m_ledger;
  std::FILE* m_err;
  std::FILE* m_out;
  bool m_tty;
  CString m_imagesFolder;
  DfxmlReport m_report;
  bool m_reportOpen = false;
  std::string m_reportPath;
  CopyIndex m_copies;
  ImageRecord m_pending;  // the image asked about last, written next unless its write fails
  // The digests the records take (for the report, the JSON lines or the copies), and the queue
  // that takes them apart from the thread that writes the images once enough bytes wait (not
  // for copies, which need them to decide).
  unsigned m_digests = 0;
  std::unique_ptr<DigestQueue> m_queue;
  uint64_t m_listed = 0;
  uint64_t m_duplicates = 0;

  // The display, drawn by its own thread.
  std::mutex m_mutex;  // standard error, m_current, m_stopDisplay
  std::condition_variable m_wake;
  std::thread m_display;
  bool m_stopDisplay = false;
  bool m_lineOpen = false;
  std::string m_current;
  uint64_t m_total = 0;
  std::atomic<uint64_t> m_done{0};  // bytes of the files finished
  std::atomic<uint64_t> m_walked{0};
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// 1536 → "1.5 KiB".
std::string HumanSize(uint64_t bytes);
