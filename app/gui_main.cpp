// picsifter-gui: the desktop dialog.
#include "app/carvex_app.h"

CCarvexApp theApp;

int main(int argc, char** argv) {
  return AfxWinMain(argc, argv);
}
