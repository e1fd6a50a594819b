#include "gui/window/cwinapp.h"

#include <QApplication>

#include "gui/window/worker_thread.h"

namespace {
CWinApp* g_pApp = nullptr;
}

CWinApp::CWinApp(const char* appName) : m_strAppName(appName) {
  g_pApp = this;
}

CWinApp::~CWinApp() {
  if (g_pApp == this) g_pApp = nullptr;
}

CWinApp* AfxGetApp() {
  return g_pApp;
}

int AfxWinMain(int argc, char** argv) {
  int result = 0;
  {
    QApplication qapp(argc, argv);
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->InitInstance()) result = QApplication::exec();
  }
  // A worker that outlived its window's bounded wait finishes its current file (the stop flag
  // is up) rather than being cut off mid-write by the process end.
  WaitForAllWorkers();
  return result;
}
