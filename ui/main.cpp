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

namespace {

// The arguments the toolkit and the web engine see: the program's name and
// nothing the person (or a browser handing over an address) typed. Both read
// options from their arguments ("-reverse", "-stylesheet=FILE", switches that
// start other programs), so an address must never reach them; switches of
// the program's own for them go here, as fixed texts (the web engine takes
// those that follow "--webEngineArgs", and none while
// QTWEBENGINE_CHROMIUM_FLAGS is set).
std::vector<std::string> ToolkitArguments(const char* programName) {
  return {programName != nullptr && *programName != '\0' ? programName : "quarrion"};
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetMainThread();
  quarrion::InitDefaults();
  // QApplication keeps the count and the vector for its whole life.
  std::vector<std::string> toolkitArgs = ToolkitArguments(argc > 0 ? argv[0] : nullptr);
  std::vector<char*> toolkitArgv;
  for (std::string& a : toolkitArgs) toolkitArgv.push_back(a.data());
  toolkitArgv.push_back(nullptr);
  int toolkitArgc = static_cast<int>(toolkitArgs.size());
  QApplication app(toolkitArgc, toolkitArgv.data());
  platform::LoadRasApi();
  // The program's own arguments, from the untouched vector: the value after
  // "/ie" or "/zjx" is taken as it stands, whatever it starts with.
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
