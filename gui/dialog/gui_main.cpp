// picsifter-gui: the desktop dialog.
#include "gui/dialog/carvex_app.h"

CCarvexApp theApp;

int main(int argc, char** argv) {
  return AfxWinMain(argc, argv);
}
