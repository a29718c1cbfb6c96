// squid as an authenticating HTTP proxy for the tests: on a free 127.0.0.1 port,
// configured in a scratch folder of its own, every request wanting a proxy login
// checked by one of the helpers squid ships (which accept any user and password)
// or by a small scripted helper that misbehaves on purpose. Its request log
// records the client's source port of every request, so a test can tell which
// requests shared one connection. Stopped by process id when dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace testsupport {

enum class TSquidAuth {
  kNtlm,              // the NTLM handshake, any login accepted
  kBasic,             // Basic, any login accepted
  kNtlmNoChallenge,   // the answer to the negotiate message offers NTLM with no challenge
  kNtlmBadChallenge,  // the answer to the negotiate message carries a challenge that is no type 2 message
  kNtlmRefusing,      // a sound challenge, then every authenticate message refused
};

// One line of squid's request log.
struct TSquidRequest {
  uint16_t clientPort = 0;  // the client's source port: one per connection
  std::string method;
  std::string uri;
  int status = 0;
  std::string user;  // "-" when the request carried no accepted login
};

struct TSquid {
  std::unique_ptr<TScratchDir> dir;
  std::unique_ptr<TPeerProcess> process;
  std::string error;
  uint16_t Port() const { return process ? process->Port() : 0; }
  std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  // The requests logged so far (connections that sent no request left out).
  std::vector<TSquidRequest> Requests() const;
  // The requests for `uri`, in the order logged.
  std::vector<TSquidRequest> RequestsFor(const std::string& uri) const;
  // The same, once at least `count` of them are logged (squid logs a request
  // when it has finished with it, which may be just after the client has the
  // whole answer) or at the deadline.
  std::vector<TSquidRequest> AwaitRequestsFor(const std::string& uri, std::size_t count,
                                              int timeoutMs = 10000) const;
};

// squid with the given login check. Start-up can be slow on a loaded machine:
// the wait for the port is generous.
TSquid StartSquid(TSquidAuth auth);

}  // namespace testsupport
