// The real FTP servers the FTP tests talk to, each started on a free
// 127.0.0.1 port and stopped when the returned object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/PeerProcess.h"

namespace testsupport {

struct TFtpPeer {
  std::unique_ptr<TPeerProcess> process;
  std::string error;  // why it did not start
  uint16_t Port() const { return process ? process->Port() : 0; }
};

// python3-pyftpdlib serving `root` anonymously and read-only, with its own
// passive port range; `natAddress` makes it name another address in its
// passive replies. It runs through tests/support/pyftpd.py, which mends a fault
// of its active mode that loses other connections under load.
TFtpPeer StartPyFtpd(const std::string& root, const std::string& natAddress = "");

// pure-ftpd with one virtual user "tester" / "secret" whose home is `root`,
// its user database in `configDir`. It answers with multi-line greetings,
// transfer ends and goodbyes.
TFtpPeer StartPureFtpd(const std::string& root, const std::string& configDir);

}  // namespace testsupport
