#include "ui/views/ShellOpen.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <utility>

namespace quarrion {

namespace {

bool StartDetached(const TShellCommand& command) {
  QStringList arguments;
  for (const std::string& a : command.Arguments) arguments << QString::fromStdString(a);
  return QProcess::startDetached(QString::fromStdString(command.Program), arguments);
}

TShellLauncher& Launcher() {
  static TShellLauncher launcher = StartDetached;
  return launcher;
}

}  // namespace

TShellCommand ShellOpenCommand(std::string_view target) {
  std::string argument(target);
  if (!argument.empty() && argument.front() == '-') argument.insert(0, "./");
  return {"xdg-open", {std::move(argument)}};
}

TShellLauncher SetShellLauncher(TShellLauncher launcher) {
  TShellLauncher previous = std::move(Launcher());
  Launcher() = launcher ? std::move(launcher) : TShellLauncher(StartDetached);
  return previous;
}

bool ShellOpen(std::string_view target) {
  if (target.empty()) return false;
  return Launcher()(ShellOpenCommand(target));
}

}  // namespace quarrion
