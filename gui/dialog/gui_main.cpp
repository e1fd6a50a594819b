// picsifter-gui: the desktop dialog.
#include <csignal>

#include "gui/dialog/carvex_app.h"

CCarvexApp theApp;

int main(int argc, char** argv) {
  // A file-size limit fails an image's write, which is reported, instead of ending the program.
  ::signal(SIGXFSZ, SIG_IGN);
  return AfxWinMain(argc, argv);
}
