#include "support/SquidPeer.h"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

constexpr const char* kHelperDir = "/usr/lib/squid";

// A valid type 2 message (as squid's own fake helper builds it), for the helper
// that challenges soundly and then refuses.
constexpr const char* kSoundChallenge =
    "TlRMTVNTUAACAAAACQAJAK6qqqoHgggAd0dedi01jBwAAAAAAAA6AFdPUktHUk9VUA==";
// Base64 of "NTLMSSP" and a zero byte: the signature and nothing after it.
constexpr const char* kTruncatedChallenge = "TlRMTVNTUAA=";

// A stateful NTLM helper speaking squid's line protocol: "YR <negotiate>" is
// answered with `challengeReply`, "KK <authenticate>" with `authenticateReply`.
std::string ScriptedNtlmHelper(const std::string& challengeReply, const std::string& authenticateReply) {
  return "#!/bin/sh\n"
         "while read -r cmd blob; do\n"
         "  case \"$cmd\" in\n"
         "    YR) echo '" +
         challengeReply +
         "' ;;\n"
         "    KK) echo '" +
         authenticateReply +
         "' ;;\n"
         "    *) echo 'BH unexpected' ;;\n"
         "  esac\n"
         "done\n";
}

}  // namespace

std::vector<TSquidRequest> TSquid::Requests() const {
  std::vector<TSquidRequest> out;
  if (!dir) return out;
  std::ifstream in(dir->Path() + "/access.log");
  for (std::string line; std::getline(in, line);) {
    // "127.0.0.1:<port> <method> <uri> <status> <user>"
    std::istringstream fields(line);
    std::string peer;
    TSquidRequest r;
    if (!(fields >> peer >> r.method >> r.uri >> r.status >> r.user)) continue;
    if (r.method == "-") continue;  // a connection that sent no request (the start-up probe)
    const size_t colon = peer.rfind(':');
    if (colon == std::string::npos) continue;
    r.clientPort = static_cast<uint16_t>(std::stoi(peer.substr(colon + 1)));
    out.push_back(r);
  }
  return out;
}

std::vector<TSquidRequest> TSquid::AwaitRequestsFor(const std::string& uri, std::size_t count,
                                                    int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<TSquidRequest> seen = RequestsFor(uri);
    if (seen.size() >= count || std::chrono::steady_clock::now() >= deadline) return seen;
    ::poll(nullptr, 0, 10);
  }
}

std::vector<TSquidRequest> TSquid::RequestsFor(const std::string& uri) const {
  std::vector<TSquidRequest> out;
  for (const TSquidRequest& r : Requests())
    if (r.uri == uri) out.push_back(r);
  return out;
}

TSquid StartSquid(TSquidAuth auth) {
  TSquid s;
  s.dir = std::make_unique<TScratchDir>();
  const std::string dir = s.dir->Path();
  if (FindProgram("squid").empty()) {
    s.error = "squid is not installed (Debian package squid)";
    return s;
  }
  // Started by root, squid runs as its own user, which must be able to write
  // its logs into the scratch folder and run a scripted helper from it.
  std::string effectiveUser;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("proxy");
    if (pw == nullptr) {
      s.error = "squid's user \"proxy\" does not exist";
      return s;
    }
    if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      s.error = "cannot hand the scratch folder to squid's user";
      return s;
    }
    effectiveUser = pw->pw_name;
  }

  std::string scheme = "ntlm";
  std::string program;
  switch (auth) {
    case TSquidAuth::kNtlm:
      program = std::string(kHelperDir) + "/ntlm_fake_auth";
      break;
    case TSquidAuth::kBasic:
      scheme = "basic";
      program = std::string(kHelperDir) + "/basic_fake_auth";
      break;
    case TSquidAuth::kNtlmNoChallenge:
    case TSquidAuth::kNtlmBadChallenge:
    case TSquidAuth::kNtlmRefusing: {
      const std::string challenge = auth == TSquidAuth::kNtlmNoChallenge ? std::string("TT")
                                    : auth == TSquidAuth::kNtlmBadChallenge
                                        ? std::string("TT ") + kTruncatedChallenge
                                        : std::string("TT ") + kSoundChallenge;
      program = dir + "/ntlm_helper.sh";
      std::ofstream(program, std::ios::trunc) << ScriptedNtlmHelper(challenge, "NA refused");
      ::chmod(program.c_str(), 0755);
      break;
    }
  }
  if (::access(program.c_str(), X_OK) != 0) {
    s.error = "squid's login helper " + program + " is missing";
    return s;
  }

  for (int attempt = 0; attempt < 3 && !s.process; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    const std::string conf = dir + "/squid.conf";
    {
      std::ofstream out(conf, std::ios::trunc);
      out << "http_port 127.0.0.1:" << port << "\n"
          << "pid_filename " << dir << "/squid.pid\n"
          << "cache_log " << dir << "/cache.log\n"
          << "logformat conn %>a:%>p %rm %ru %>Hs %un\n"
          << "access_log stdio:" << dir << "/access.log conn\n"
          << "cache deny all\n"
          << "coredump_dir " << dir << "\n"
          << "shutdown_lifetime 0 seconds\n"
          << "strip_query_terms off\n";
      if (!effectiveUser.empty()) out << "cache_effective_user " << effectiveUser << "\n";
      out << "auth_param " << scheme << " program " << program << "\n"
          << "auth_param " << scheme << " children 2\n";
      if (scheme == "basic") out << "auth_param basic realm quarrion\n";
      out << "acl localnet src 127.0.0.0/8\n"
          << "acl authed proxy_auth REQUIRED\n"
          << "http_access allow localnet authed\n"
          << "http_access deny all\n";
    }
    // The service name keeps the shared-memory segments of squids running at the
    // same time apart.
    s.process = TPeerProcess::Start({"squid", "-N", "-n", "qtest" + std::to_string(port), "-f", conf}, port,
                                    &s.error, dir + "/squid.out", 60000);
  }
  return s;
}

}  // namespace testsupport
