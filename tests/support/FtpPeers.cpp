#include "support/FtpPeers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace testsupport {

namespace {

// Runs a setup program with `input` on its standard input and its output
// dropped; its exit status, or -1.
int RunWithInput(const std::vector<std::string>& argv, const std::string& input) {
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) return -1;
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::close(quiet);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return -1;
  }
  (void)!::write(fds[1], input.data(), input.size());
  ::close(fds[1]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A first port of a free range for passive data connections.
std::string PassiveRange(char separator) {
  const uint16_t low = FreeLoopbackPort();
  return std::to_string(low) + separator + std::to_string(std::min(65535, low + 50));
}

}  // namespace

TFtpPeer StartPyFtpd(const std::string& root, const std::string& natAddress) {
  TFtpPeer d;
  // The free port is only free when it is picked: another test's server may
  // take it before this one binds, and then the server ends at once. A server
  // that ended that way is started again on a new port, a few times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    // Through our starter, which mends the server's active-mode fault (see the script).
    const std::string starter = std::string(QUARRION_TEST_SUPPORT_DIR) + "/pyftpd.py";
    std::vector<std::string> argv = {"/usr/bin/python3",   starter, "-i", "127.0.0.1", "-p",
                                     std::to_string(port), "-d",    root, "-r",        PassiveRange('-')};
    if (!natAddress.empty()) {
      argv.push_back("-n");
      argv.push_back(natAddress);
    }
    d.error.clear();
    d.process = TPeerProcess::Start(argv, port, &d.error, root + "/../pyftpd.log");
    if (d.process || d.error.find("exited before opening port") == std::string::npos) break;
  }
  return d;
}

TFtpPeer StartPureFtpd(const std::string& root, const std::string& configDir) {
  TFtpPeer d;
  if (FindProgram("pure-ftpd").empty() || FindProgram("pure-pw").empty()) {
    d.error = "pure-ftpd and pure-pw are not installed";
    return d;
  }
  const std::string passwd = configDir + "/p.passwd";
  const std::string db = configDir + "/p.pdb";
  // The user line is written here rather than by "pure-pw useradd", whose default password hash
  // costs seconds of CPU per login: under a loaded test run that alone passed the client's
  // time-out. This is SHA-512 crypt of "secret", checked in a millisecond.
  const std::string userLine =
      "tester:$6$quarrion$jLYwUvYzz4zPejp3MBSVxcDBLeEa5JawY.iBi1RuPS6HJK7W4Ee2.CYrTOcAWadguwz/"
      "z1cjBsJIWhgEhbfch0:1:1::" +
      root + "/./::::::::::::\n";
  bool written = false;
  {
    std::ofstream out(passwd, std::ios::trunc);
    written = static_cast<bool>(out << userLine << std::flush);
  }
  if (!written || RunWithInput({"pure-pw", "mkdb", db, "-f", passwd}, "") != 0) {
    d.error = "pure-pw could not make the user database";
    return d;
  }
  const uint16_t port = FreeLoopbackPort();
  d.process = TPeerProcess::Start({"pure-ftpd", "-S", "127.0.0.1," + std::to_string(port), "-p",
                                   PassiveRange(':'), "-l", "puredb:" + db, "-E", "-u", "1", "-H", "-A"},
                                  port, &d.error, configDir + "/pure-ftpd.log");
  return d;
}

}  // namespace testsupport
