// Small servers on 127.0.0.1 with ephemeral ports for the network tests: echo,
// scripted byte sequences (expected requests, canned replies, split points, delays,
// FIN, RST, silence), close after N bytes, reset, a slow reader and a scripted SOCKS
// server. Plain POSIX sockets, so they test the socket shim rather than lean on it.
// Each server owns its threads; the destructor wakes every wait and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// Default deadline of a server-side wait.
constexpr int kServerWaitMs = 10000;

// One accepted connection as the server's handler sees it. Every wait ends at its
// deadline or when the server is stopping (then the call returns false).
class TConn {
 public:
  TConn(int fd, int stopFd);
  ~TConn();
  TConn(const TConn&) = delete;
  TConn& operator=(const TConn&) = delete;

  int Fd() const { return fd_; }
  // All of `bytes`; false when the peer is gone, the deadline passed or stopping.
  bool Send(std::string_view bytes, int timeoutMs = kServerWaitMs);
  // The bytes in pieces cut at `splits` (offsets, ascending), pausing between pieces.
  bool SendSplit(std::string_view bytes, const std::vector<size_t>& splits, int pauseMs);
  // One byte at a time with a pause between them.
  bool SendBytewise(std::string_view bytes, int pauseMs);
  // Exactly n bytes (appended to out); false on end of stream, deadline or stop.
  bool ReadExactly(size_t n, std::string& out, int timeoutMs = kServerWaitMs);
  // Up to and including `delim`.
  bool ReadUntil(std::string_view delim, std::string& out, int timeoutMs = kServerWaitMs);
  // Whatever arrives within the deadline once something has arrived (at least one
  // byte); false on end of stream with nothing read, deadline or stop.
  bool ReadSome(std::string& out, int timeoutMs = kServerWaitMs);
  // Reads and discards until the peer closes; true when it did within the deadline.
  bool WaitForEof(int timeoutMs = kServerWaitMs, std::string* rest = nullptr);
  // Waits `ms` (scripted timing, not a condition); false when stopping.
  bool Pause(int ms);
  void ShutdownWrite();  // FIN
  void Reset();          // RST: linger 0, then close
  void Close();          // graceful close
  bool Closed() const { return fd_ < 0; }
  // Total bytes read on this connection.
  uint64_t BytesRead() const { return bytesRead_; }

 private:
  // Waits for `events` on the connection; false on deadline or stop.
  bool WaitFor(short events, int timeoutMs);
  int fd_;
  int stopFd_;
  uint64_t bytesRead_ = 0;
};

// A listening socket on 127.0.0.1:0 and a thread that accepts connections and runs
// the handler for each, every connection on its own thread.
class TLoopbackServer {
 public:
  using Handler = std::function<void(TConn&)>;
  // `rcvbuf` > 0 sets SO_RCVBUF on the listening socket (accepted ones inherit it).
  explicit TLoopbackServer(Handler handler, int rcvbuf = 0);
  ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  uint16_t Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Handlers that have returned.
  int Finished() const { return finished_.load(); }
  bool WaitForFinished(int n, int timeoutMs = kServerWaitMs);
  // Stops accepting, wakes every wait, joins all threads (the destructor does it too).
  void Stop();

 private:
  void AcceptLoop();
  Handler handler_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::mutex lock_;
  std::condition_variable finishedCv_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
  bool stopped_ = false;
};

// --- Scripts ------------------------------------------------------------------------------

// A per-connection script of steps. The first mismatch stops the script, is recorded
// in Failures() and closes the connection.
class TScript {
 public:
  TScript& Expect(std::string bytes);  // read exactly these bytes
  TScript& ExpectCount(size_t n);      // read n bytes, any content
  TScript& ExpectLine();               // read up to and including CR LF
  TScript& Send(std::string bytes);    // send at once
  TScript& SendSplit(std::string bytes, std::vector<size_t> splits, int pauseMs = 20);
  TScript& SendBytewise(std::string bytes, int pauseMs = 5);
  TScript& Delay(int ms);
  TScript& Fin();      // shutdown for sending
  TScript& Reset();    // RST
  TScript& Close();    // graceful close
  TScript& Silence();  // say nothing until the peer closes
  TScript& Echo();     // echo until the peer closes

  // Runs the script on a connection; returns false on the first failed step.
  bool Run(TConn& conn, std::string& failure) const;

 private:
  struct Step {
    enum Kind {
      kExpect,
      kExpectCount,
      kExpectLine,
      kSend,
      kSendSplit,
      kSendBytewise,
      kDelay,
      kFin,
      kReset,
      kClose,
      kSilence,
      kEcho
    } kind;
    std::string bytes;
    size_t count = 0;
    std::vector<size_t> splits;
    int ms = 0;
  };
  TScript& Add(Step step);
  std::vector<Step> steps_;
};

// A server that runs one script per connection: the first connection runs scripts[0],
// the second scripts[1] ..., later ones the last script. Records what it read and
// every failure.
class TScriptedServer {
 public:
  explicit TScriptedServer(TScript script);
  explicit TScriptedServer(std::vector<TScript> scripts);
  ~TScriptedServer();
  uint16_t Port() const { return server_->Port(); }
  int Accepted() const { return server_->Accepted(); }
  bool WaitForFinished(int n, int timeoutMs = kServerWaitMs) {
    return server_->WaitForFinished(n, timeoutMs);
  }
  // Failures of all connections so far ("" when every step matched).
  std::string Failures() const;

 private:
  std::vector<TScript> scripts_;
  mutable std::mutex lock_;
  std::string failures_;
  std::unique_ptr<TLoopbackServer> server_;
};

// Echoes everything back until the peer closes.
std::unique_ptr<TLoopbackServer> MakeEchoServer();
// Reads `n` bytes, then closes gracefully (or resets with `reset`).
std::unique_ptr<TLoopbackServer> MakeCloseAfterServer(size_t n, bool reset = false);
// Accepts and resets the connection at once.
std::unique_ptr<TLoopbackServer> MakeResetServer();

// Accepts one connection with a small receive buffer and reads nothing until
// Release(); then reads everything until the peer closes, keeping count and checksum.
class TSlowReaderServer {
 public:
  explicit TSlowReaderServer(int rcvbuf = 4096);
  ~TSlowReaderServer();
  uint16_t Port() const { return server_->Port(); }
  void Release();
  // Waits until the peer has closed and everything was read.
  bool WaitDone(int timeoutMs = kServerWaitMs);
  uint64_t BytesRead() const { return bytes_.load(); }
  uint32_t Checksum() const { return checksum_.load(); }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool released_ = false;
  bool done_ = false;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint32_t> checksum_{0};
  std::unique_ptr<TLoopbackServer> server_;
};

// Adler-32 of a byte string, the checksum the slow reader keeps.
uint32_t Adler32(std::string_view bytes, uint32_t start = 1);

// --- SOCKS bytes ----------------------------------------------------------------------------

// The bytes of SOCKS messages, for scripts of a scripted SOCKS server.
std::string Socks5Greeting(std::string_view methods);  // 05, count, methods
std::string Socks5MethodReply(uint8_t method);         // 05 method
std::string Socks5AuthRequest(std::string_view user, std::string_view password);
std::string Socks5AuthReply(uint8_t status);                             // 01 status
std::string Socks5ConnectRequest(std::string_view host, uint16_t port);  // address type 3
// Replies with a bound address of type 1 (IPv4 0.0.0.0:0), 4 (IPv6 ::, port 0) or 3.
std::string Socks5Reply(uint8_t code);
std::string Socks5ReplyIPv6(uint8_t code);
std::string Socks5ReplyDomain(uint8_t code, std::string_view host, uint16_t port);
std::string Socks4Request(uint32_t ipv4HostOrder, uint16_t port, std::string_view user);
std::string Socks4aRequest(std::string_view host, uint16_t port, std::string_view user);
std::string Socks4Reply(uint8_t code);  // 00 code port(2) address(4)

// A whole SOCKS 5 exchange without authentication: greeting, method 0, the connect
// request for host:port, then the reply with `code` (byte by byte when `bytewise`);
// after a grant (code 0) the server echoes, otherwise it closes.
TScript Socks5Script(std::string_view host, uint16_t port, uint8_t code, bool bytewise = true);
// SOCKS 5 with user-name/password authentication: greeting offering method 2, reply
// method 2, the authentication request, `authStatus` (0 = accepted); only then the
// connect request and the reply with `code`.
TScript Socks5AuthScript(std::string_view user, std::string_view password, uint8_t authStatus,
                         std::string_view host, uint16_t port, uint8_t code, bool bytewise = true);
// The same for SOCKS 4 (`ipv4HostOrder` the expected target) and 4A (`host`), with
// reply code 90 = granted.
TScript Socks4Script(uint32_t ipv4HostOrder, uint16_t port, std::string_view user, uint8_t code,
                     bool bytewise = true);
TScript Socks4aScript(std::string_view host, uint16_t port, std::string_view user, uint8_t code,
                      bool bytewise = true);

}  // namespace testsupport
