// CCarvexApp: the application. It runs the main dialog once and ends when it closes.
#pragma once

#include "gui/window/cwinapp.h"

class CCarvexApp : public CWinApp {
 public:
  CCarvexApp() : CWinApp(nullptr) {}
  bool InitInstance() override;
};
