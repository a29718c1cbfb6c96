// A scripted HTTP server for the HTTP client tests: it reads each request (header
// and Content-Length body), records it, and answers with the next canned answer of
// its script, sent whole, split, byte by byte, then keeping the connection, closing
// it, resetting it or falling silent. Built on TLoopbackServer (127.0.0.1 only).
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServers.h"

namespace testsupport {

// One request: the header up to the empty line and a body of its Content-Length.
inline bool ReadHttpRequest(TConn& conn, std::string& request, int timeoutMs = kServerWaitMs) {
  request.clear();
  if (!conn.ReadUntil("\r\n\r\n", request, timeoutMs)) return false;
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t p = lower.find("\r\ncontent-length:");
  if (p == std::string::npos) return true;
  const long long n = std::atoll(lower.c_str() + p + 17);
  if (n <= 0) return true;
  return conn.ReadExactly(static_cast<size_t>(n), request, timeoutMs);
}

// The target of a request line ("GET /a.html HTTP/1.1" gives "/a.html").
inline std::string RequestTarget(const std::string& request) {
  const std::size_t sp = request.find(' ');
  if (sp == std::string::npos) return "";
  return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

struct THttpStep {
  enum TEnd { kKeep, kClose, kReset, kSilence };
  std::string answer;
  TEnd end = kKeep;
  bool bytewise = false;       // one byte at a time
  std::vector<size_t> splits;  // else pieces cut here
  int pauseMs = 5;
};

class THttpScriptServer {
 public:
  explicit THttpScriptServer(std::vector<THttpStep> steps)
      : steps_(std::move(steps)),
        server_(std::make_unique<TLoopbackServer>([this](TConn& c) { Serve(c); })) {}
  ~THttpScriptServer() { server_->Stop(); }

  uint16_t Port() const { return server_->Port(); }
  int Accepted() const { return server_->Accepted(); }
  // Connections that ended (the client closed them, or the script did).
  int Finished() const { return server_->Finished(); }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
  }
  // Connection number (0-based) each request came on.
  std::vector<int> Connections() const {
    std::lock_guard<std::mutex> lock(lock_);
    return connections_;
  }

 private:
  void Serve(TConn& conn) {
    int connection;
    {
      std::lock_guard<std::mutex> lock(lock_);
      connection = nextConnection_++;
    }
    for (;;) {
      std::string request;
      if (!ReadHttpRequest(conn, request)) return;
      THttpStep step;
      {
        std::lock_guard<std::mutex> lock(lock_);
        requests_.push_back(request);
        connections_.push_back(connection);
        if (next_ >= steps_.size()) {
          conn.Close();
          return;
        }
        step = steps_[next_++];
      }
      bool sent = step.bytewise          ? conn.SendBytewise(step.answer, step.pauseMs)
                  : !step.splits.empty() ? conn.SendSplit(step.answer, step.splits, step.pauseMs)
                                         : conn.Send(step.answer);
      if (!sent) return;
      switch (step.end) {
        case THttpStep::kKeep:
          break;
        case THttpStep::kClose:
          conn.Close();
          return;
        case THttpStep::kReset:
          conn.Reset();
          return;
        case THttpStep::kSilence:
          conn.WaitForEof();
          return;
      }
    }
  }

  std::vector<THttpStep> steps_;
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<int> connections_;
  size_t next_ = 0;
  int nextConnection_ = 0;
  std::unique_ptr<TLoopbackServer> server_;
};

}  // namespace testsupport
