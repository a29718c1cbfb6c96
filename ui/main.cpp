// The program `quarrion`: the defaults completed, the application object, the
// main window with the command line, and Qt's event loop (the engine's queue
// runs inside it).
#include <QApplication>
#include <string>
#include <vector>

#include "foundation/JX_const.h"
#include "platform/MessageQueue.h"
#include "platform/RasApi.h"
#include "ui/LeakSuppressions.h"
#include "ui/frmMain.h"

int main(int argc, char** argv) {
  platform::SetMainThread();
  quarrion::InitDefaults();
  QApplication app(argc, argv);
  platform::LoadRasApi();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int rc = 0;
  {
    quarrion::TfrmMain window(args);
    window.show();
    rc = QApplication::exec();
  }
  platform::UnloadRasApi();
  platform::SetApplicationTerminating(true);
  return rc;
}
