#include "gui/dialog/carvex_app.h"

#include "gui/dialog/carvex_dlg.h"

bool CCarvexApp::InitInstance() {
  CWinApp::InitInstance();
  SetRegistryKey("应用程序向导生成的本地应用程序");
  CCarvexDlg dialog;
  m_pMainWnd = &dialog;
  dialog.DoModal();
  m_pMainWnd = nullptr;
  // No message loop: the application ends with its dialog.
  return false;
}
