// CWinApp: the application object. One global instance, constructed before main; AfxWinMain
// creates the Qt application and calls its InitInstance.
#pragma once

#include "base/afx/cstring.h"

class CWnd;

class CWinApp {
 public:
  explicit CWinApp(const char* appName = nullptr);
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;
  virtual ~CWinApp();

  // FALSE ends the application without a message loop.
  virtual bool InitInstance() { return true; }
  // Names where settings would live; nothing is read or written through it.
  void SetRegistryKey(const char* key) { m_strRegistryKey = key; }

  CWnd* m_pMainWnd = nullptr;

 private:
  CString m_strAppName;
  CString m_strRegistryKey;
};

CWinApp* AfxGetApp();

// The program's entry: Qt application, InitInstance, and at the end a wait for any worker
// still finishing its file. Returns the exit code.
int AfxWinMain(int argc, char** argv);
