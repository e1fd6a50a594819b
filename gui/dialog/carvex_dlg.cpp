#include "gui/dialog/carvex_dlg.h"

#include <QPainter>
#include <algorithm>
#include <thread>
#include <vector>

#include "carve/worker_pool.h"
#include "commands/file_scan.h"
#include "commands/folder_scan.h"
#include "commands/merge.h"
#include "commands/module_resources.h"
#include "gui/dialog/dialog_template.h"
#include "gui/dialog/program_icon.h"
#include "gui/dialog/program_paths.h"
#include "gui/dialog/queued_status.h"
#include "gui/dialog/resource.h"
#include "gui/window/cfiledialog.h"
#include "output/paths.h"

namespace {

constexpr auto kStopWait = std::chrono::milliseconds(2000);
constexpr int kIconSize = 32;

// Sets the status line directly: for the commands that run on the GUI thread.
class DialogStatusSink : public StatusSink {
 public:
  explicit DialogStatusSink(CWnd& dialog) : m_dialog(dialog) {}
  void SetStatus(const CString& text) override {
    if (CWnd* status = m_dialog.GetDlgItem(IDC_STATUS)) status->SetWindowText(text);
  }

 private:
  CWnd& m_dialog;
};

// The folder-scan worker. It owns copies of all it needs and reaches the dialog only through
// the queued sink, so the dialog may be destroyed while it runs.
// Passes every report on, and keeps the first reason an image could not be written.
class FirstWriteFailure : public StatusSink {
 public:
  explicit FirstWriteFailure(StatusSink& next) : m_next(next) {}
  void SetStatus(const CString& text) override { m_next.SetStatus(text); }
  void FileSkipped(const CString& path, const std::string& reason) override {
    m_next.FileSkipped(path, reason);
  }
  void FileNotWritten(const CString& name, const std::string& reason) override {
    if (m_first.empty()) m_first = name.str() + ": " + reason;
    m_next.FileNotWritten(name, reason);
  }
  const std::string& first() const { return m_first; }

 private:
  StatusSink& m_next;
  std::string m_first;
};

// The message shown when images were found but could not all be written.
std::string UnwrittenImagesText(uint64_t count, const std::string& first) {
  CString text;
  text.Format("%llu image(s) could not be written.\n%s", static_cast<unsigned long long>(count),
              first.c_str());
  return text.str();
}

void ScanFolderThread(const std::shared_ptr<StatusSink>& sink,
                      const std::shared_ptr<QueuedStatusSink>& toDialog,
                      const std::shared_ptr<RunLedger>& ledger,
                      const std::shared_ptr<const StopToken>& stop, const CString& folder,
                      const CString& moduleDir) {
  FirstWriteFailure watched(*sink);
  FolderScan scan(watched, moduleDir, *ledger, stop.get());
  // Every core carves; the images are the same as with one.
  WorkerPool pool(std::max(1u, std::thread::hardware_concurrency()));
  scan.SetCarveOptions({&pool, CarveOptions{}.shardSize});
  std::string failure;
  if (scan.Run(folder) == FolderScanResult::kOutputUnusable) {
    failure = scan.error();
  } else if (scan.stats().notWritten > 0) {
    failure = UnwrittenImagesText(scan.stats().notWritten, watched.first());
  }
  toDialog->ScanEnded(failure);
}

}  // namespace

CCarvexDlg::CCarvexDlg(CWnd* parent)
    : CDialog(g_mainDialogTemplate, parent), m_hIcon(LoadProgramIcon()) {}

CCarvexDlg::~CCarvexDlg() {
  DestroyWindow();  // a window still up runs our OnDestroy, not just the base's
}

void CCarvexDlg::ConnectCommands() {
  static constexpr CommandEntry<CCarvexDlg> kMessageMap[] = {
      {IDOK, &CCarvexDlg::OnOK},
      {IDC_EXTRACT_RC, &CCarvexDlg::OnExtractModuleResources},
      {IDC_EXTRACT_FILE, &CCarvexDlg::OnExtractFile},
      {IDC_MERGE_IMAGES, &CCarvexDlg::OnMergeImages},
      {IDC_EXTRACT_FOLDER, &CCarvexDlg::OnExtractFolder},
  };
  BindCommands<CCarvexDlg>(this, kMessageMap);
}

bool CCarvexDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetIcon(m_hIcon, true);
  SetIcon(m_hIcon, false);
  SetStatusText("");
  g_strProgramDir = GetModuleDir();
  m_pStatusReceiver = std::make_unique<StatusReceiver>(
      [this](const CString& text) { SetStatusText(text); },
      [this](const std::string& failure) { OnScanEnded(failure); });
  return true;
}

void CCarvexDlg::OnPaint() {
  if (!IsIconic()) {
    CDialog::OnPaint();
    return;
  }
  QWidget* window = GetSafeWidget();
  QPainter painter(window);
  painter.fillRect(window->rect(), window->palette().window());
  const int x = (window->width() - kIconSize + 1) / 2;
  const int y = (window->height() - kIconSize + 1) / 2;
  painter.drawPixmap(x, y, m_hIcon.pixmap(kIconSize, kIconSize));
}

void CCarvexDlg::OnDestroy() {
  if (m_pStopScan) m_pStopScan->Request();
  // Nothing the worker sends from here on reaches the dialog.
  if (m_pScanStatus) m_pScanStatus->Detach();
  if (m_hScanThread) {
    m_hScanThread->Wait(kStopWait);
    m_hScanThread.reset();
  }
  m_pStatusReceiver.reset();
  m_bScanning = false;
  CDialog::OnDestroy();
}

void CCarvexDlg::SetStatusText(const CString& text) {
  if (CWnd* status = GetDlgItem(IDC_STATUS)) status->SetWindowText(text);
}

std::shared_ptr<StatusSink> CCarvexDlg::MakeScanSink(std::shared_ptr<QueuedStatusSink> toDialog,
                                                     std::shared_ptr<const StopToken>) {
  return toDialog;
}

void CCarvexDlg::OnExtractFolder() {
  if (m_bScanning) return;
  m_hScanThread.reset();  // the previous worker has ended
  GetDlgItem(IDC_FOLDER_PATH)->GetWindowText(m_strFolder);
  if (m_strFolder.IsEmpty()) {
    MessageBox("目录路径为空", "提示", MB_ICONWARNING);
    return;
  }
  m_pLedger->ResetCounts();
  m_pStopScan = std::make_shared<StopToken>();
  m_strModuleDir = g_strProgramDir;

  if (m_pScanStatus) m_pScanStatus->Detach();
  m_pScanStatus = std::make_shared<QueuedStatusSink>(m_pStatusReceiver.get());
  m_pStatusReceiver->Listen(m_pScanStatus);
  m_bScanning = true;  // before the worker exists, so no second press slips through
  m_hScanThread = WorkerThread::Start([sink = MakeScanSink(m_pScanStatus, m_pStopScan),
                                       toDialog = m_pScanStatus, ledger = m_pLedger,
                                       stop = std::shared_ptr<const StopToken>(m_pStopScan),
                                       folder = m_strFolder, moduleDir = m_strModuleDir] {
    ScanFolderThread(sink, toDialog, ledger, stop, folder, moduleDir);
  });
  if (!m_hScanThread) m_bScanning = false;
}

void CCarvexDlg::OnScanEnded(const std::string& failure) {
  m_bScanning = false;
  // The scan shows nothing at its end; a loss of images must not go unseen.
  if (!failure.empty()) MessageBox(failure.c_str(), kErrorCaption, MB_ICONERROR);
}

void CCarvexDlg::OnExtractModuleResources() {
  if (m_bScanning) return;  // it shares the counters with the running folder scan
  CFileDialog dialog(true, "Select Files", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                     "Exe Files(*.exe)|*.exe|dll Files(*.dll)|*.dll|All files(*.*)|*.*||");
  if (dialog.DoModal() != IDOK) return;
  DialogStatusSink status(*this);
  ModuleResources command(status, g_strProgramDir, *m_pLedger);
  const ModuleResourcesResult result = command.Run(dialog.GetPathName());
  if (result != ModuleResourcesResult::kNotAModule) g_strSourceName = command.sourceName();
  switch (result) {
    case ModuleResourcesResult::kNotAModule:
      MessageBox(kCouldNotLoadLibraryText, kErrorCaption, MB_OK);
      break;
    case ModuleResourcesResult::kReportNotOpened:
    case ModuleResourcesResult::kFolderUnusable:
      MessageBox(kCouldNotOpenFileText, kErrorCaption, MB_OK);
      break;
    case ModuleResourcesResult::kDone:
      break;
  }
}

void CCarvexDlg::OnExtractFile() {
  if (m_bScanning) return;  // it shares the counters and image numbers with the folder scan
  CFileDialog dialog(true, "Select Files", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                     "Exe Files(*.exe)|*.exe|dll Files(*.dll)|*.dll|All files(*.*)|*.*||");
  if (dialog.DoModal() != IDOK) return;
  DialogStatusSink status(*this);
  FirstWriteFailure watched(status);
  const FileScanOutcome outcome =
      ScanSingleFile(watched, dialog.GetPathName(), g_strProgramDir, *m_pLedger);
  if (!outcome.opened) return;
  g_strSourceName = dialog.GetFileName();
  if (!outcome.folderReady) {
    CString text;
    text.Format("Could not create the output folder.\n%s", outcome.error.c_str());
    MessageBox(text, "Error", MB_ICONERROR);
  } else if (outcome.notWritten > 0) {
    MessageBox(UnwrittenImagesText(outcome.notWritten, watched.first()).c_str(), kErrorCaption,
               MB_ICONERROR);
  }
}

void CCarvexDlg::OnMergeImages() {
  CFileDialog dialog(true, nullptr, nullptr,
                     OFN_HIDEREADONLY | OFN_ALLOWMULTISELECT | OFN_PATHMUSTEXIST,
                     "Image Files (*.jpg);(*.png);(*.bmp);(*.gif)|*.jpg;*.png;*.bmp;*.gif|", this);
  if (dialog.DoModal() != IDOK) return;
  std::vector<CString> paths;
  POSITION pos = dialog.GetStartPosition();
  while (pos != 0) paths.push_back(dialog.GetNextPathName(pos));
  // File errors leave as exceptions: the failed-command report shows them.
  WriteMergedFile(paths, MergedFilePath(g_strProgramDir));
}
