// CCarvexDlg: the main dialog. The folder path box and "提取资源" are its visible face; the
// status line and the buttons 1002, 1003 (keyboard only) and 1004 (hidden) lie outside.
#pragma once

#include <QIcon>
#include <memory>

#include "base/afx/cstring.h"
#include "base/bytes/stop_token.h"
#include "carve/run_ledger.h"
#include "gui/window/cdialog.h"
#include "gui/window/worker_thread.h"

class QueuedStatusSink;
class StatusReceiver;
class StatusSink;

class CCarvexDlg : public CDialog {
 public:
  explicit CCarvexDlg(CWnd* parent = nullptr);
  ~CCarvexDlg() override;

  // The icon shown while the window is dragged minimised. Nothing here asks for it (Qt drags
  // no minimised windows); the program keeps it for its callers.
  QIcon OnQueryDragIcon() const { return m_hIcon; }
  // True from the press of "提取资源" until its worker has ended.
  bool IsScanning() const { return m_bScanning; }
  // The numbers and counts of the dialog's commands.
  RunLedger& ledger() { return *m_pLedger; }

 protected:
  bool OnInitDialog() override;
  void OnPaint() override;
  void OnDestroy() override;
  void ConnectCommands() override;

  void OnExtractModuleResources();
  void OnExtractFile();
  void OnMergeImages();
  void OnExtractFolder();

  // What the folder-scan worker reports to; tests wrap it to hold the worker at a point (until
  // stop, the scan's stop, is requested).
  virtual std::shared_ptr<StatusSink> MakeScanSink(std::shared_ptr<QueuedStatusSink> toDialog,
                                                   std::shared_ptr<const StopToken> stop);

 private:
  void SetStatusText(const CString& text);
  // The scan's worker has ended; failure says what could not be written, if anything.
  void OnScanEnded(const std::string& failure);

  QIcon m_hIcon;
  std::unique_ptr<WorkerThread> m_hScanThread;
  CString m_strFolder;
  bool m_bScanning = false;  // GUI thread only: raised before the worker starts
  CString m_strModuleDir;
  std::unique_ptr<StatusReceiver> m_pStatusReceiver;
  std::shared_ptr<QueuedStatusSink> m_pScanStatus;
  // Numbers and counts for the dialog's life, so numbering continues across its commands; the
  // folder-scan worker shares it, and may outlive the dialog.
  std::shared_ptr<RunLedger> m_pLedger = std::make_shared<RunLedger>();
  // Raised when the dialog goes: the running scan ends before its next directory entry.
  std::shared_ptr<StopToken> m_pStopScan;
};
