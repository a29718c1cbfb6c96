/*
 * Opens a target by building an xdg-open command and handing it to a launcher that tests can
 * replace, or else to StartWatched. StartWatched starts the opener as a process and waits up to
 * ten seconds for it to begin. It then keeps the process in a set that is never freed until the
 * process ends. Failure to start and a crash or nonzero exit are both passed, with a worded
 * reason, to a report function that can be replaced. The opener's error output goes into the
 * failure reason.
 */
#include "ui/views/ShellOpen.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <set>
#include <utility>

namespace quarrion {

namespace {

// How long the opener may take to start; it is a local program.
constexpr int kStartTimeoutMs = 10000;
// At most this much of what the opener wrote to its error stream is shown.
constexpr qsizetype kMaxReasonLength = 500;

// The default report writes one line per failure, with the target in quotes, to standard error.
void WriteToErrorStream(const std::string& target, const std::string& reason) {
  std::fprintf(stderr, "quarrion: can not open \"%s\": %s\n", target.c_str(), reason.c_str());
}

// The report lives in a function-local static so that SetShellFailureReport can swap it while Fail
// always calls the current one.
TShellFailureReport& Report() {
  static TShellFailureReport report = WriteToErrorStream;
  return report;
}

void Fail(const std::string& target, const std::string& reason) {
  Report()(target, reason);
}

// The openers under way. Never freed: an opener may wait for the application
// it started, and deleting its process object at exit would kill both.
std::set<QProcess*>& Running() {
  static auto* running = new std::set<QProcess*>;
  return *running;
}

// The program is looked up on the search path to tell a missing opener from one that is present
// but failed to start.
std::string NotStartedReason(const TShellCommand& command, const QProcess& process) {
  const QString program = QString::fromStdString(command.Program);
  if (QStandardPaths::findExecutable(program).isEmpty())
    return "The desktop opener \"" + command.Program + "\" is not installed or not on the program path.";
  return "The desktop opener \"" + command.Program +
         "\" could not be started: " + process.errorString().toStdString();
}

// Only the last 500 characters of the error output are kept. Example: exit code 4 with the error
// text "no method" gives the failed message with "(exit code 4)", then a new line and "no method".
std::string FailedReason(const TShellCommand& command, QProcess& process, int exitCode,
                         QProcess::ExitStatus status) {
  QString said = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
  if (said.size() > kMaxReasonLength) said = said.right(kMaxReasonLength);
  std::string reason = status == QProcess::CrashExit
                           ? "The desktop opener \"" + command.Program + "\" crashed."
                           : "The desktop opener \"" + command.Program + "\" failed (exit code " +
                                 std::to_string(exitCode) + ").";
  if (!said.isEmpty()) reason += "\n" + said.toStdString();
  return reason;
}

// The real launcher: the opener as a child of its own, watched until it ends.
bool StartWatched(const TShellCommand& command, const std::string& target) {
  auto* process = new QProcess;
  QStringList arguments;
  for (const std::string& a : command.Arguments) arguments << QString::fromStdString(a);
  process->setProgram(QString::fromStdString(command.Program));
  process->setArguments(arguments);
  // Input and output go to the null device, while the error stream stays a pipe so that
  // FailedReason can read it.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->start();
  if (!process->waitForStarted(kStartTimeoutMs)) {
    const std::string reason = NotStartedReason(command, *process);
    // A process that did not start is killed and waited for before it is deleted, and the failure
    // is reported only after that.
    process->kill();
    process->waitForFinished(kStartTimeoutMs);
    delete process;
    Fail(target, reason);
    return false;
  }
  Running().insert(process);
  // With the process itself as context, the handler goes away with the process. The lambda keeps
  // its own copies of the command and target, which outlive this call. It removes the process from
  // the set before deleteLater frees it.
  QObject::connect(process, &QProcess::finished, process,
                   [process, command, target](int exitCode, QProcess::ExitStatus status) {
                     Running().erase(process);
                     if (status != QProcess::NormalExit || exitCode != 0)
                       Fail(target, FailedReason(command, *process, exitCode, status));
                     process->deleteLater();
                   });
  return true;
}

TShellLauncher& Launcher() {
  static TShellLauncher launcher;
  return launcher;
}

}  // namespace

TShellCommand ShellOpenCommand(std::string_view target) {
  std::string argument(target);
  // Example: "-x" becomes "./-x", while an empty target stays empty.
  if (!argument.empty() && argument.front() == '-') argument.insert(0, "./");
  return {"xdg-open", {std::move(argument)}};
}

TShellLauncher SetShellLauncher(TShellLauncher launcher) {
  return std::exchange(Launcher(), std::move(launcher));
}

TShellFailureReport SetShellFailureReport(TShellFailureReport report) {
  // An empty report puts back the default writer to standard error rather than leaving nothing to
  // call.
  return std::exchange(Report(), report ? std::move(report) : TShellFailureReport(WriteToErrorStream));
}

bool ShellOpen(std::string_view target) {
  // An empty target returns false without any report.
  if (target.empty()) return false;
  const TShellCommand command = ShellOpenCommand(target);
  // A replaced launcher decides the result alone: nothing is reported through Fail and nothing is
  // added to the running set.
  if (Launcher()) return Launcher()(command);
  return StartWatched(command, std::string(target));
}

// Only openers started by StartWatched are counted, from the start until their finished handler
// runs.
std::size_t ShellOpenersRunning() {
  return Running().size();
}

}  // namespace quarrion
