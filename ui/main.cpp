// The program `quarrion`: the application object and the main window.
#include <QApplication>

#include "ui/LeakSuppressions.h"
#include "ui/frmMain.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  quarrion::TfrmMain window;
  window.show();
  return QApplication::exec();
}
