#include "support/LoopbackServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps a passed deadline to 0, so poll returns at once instead of blocking forever. For example,
// a deadline 30 ms ago gives -30, which becomes 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// --- TConn ---------------------------------------------------------------------------------

TConn::TConn(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}

TConn::~TConn() {
  Close();
}

// Returns false on a closed connection. The stop descriptor is checked before the socket, so
// stopping wins when both are ready. POLLHUP or POLLERR on the socket also count as ready, which
// leaves the following send or recv to report the error. EINTR retries with whatever time is left.
bool TConn::WaitFor(short events, int timeoutMs) {
  if (fd_ < 0) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    const int n = ::poll(p, 2, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

// One deadline covers all partial sends. MSG_NOSIGNAL turns a write to a closed peer into a failed
// send rather than SIGPIPE. MSG_DONTWAIT means EAGAIN goes back to poll instead of blocking.
bool TConn::Send(std::string_view bytes, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < bytes.size()) {
    if (!WaitFor(POLLOUT, RemainingMs(deadline))) return false;
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Skips cuts that are not strictly above the previous cut or that fall at or past the end. For
// size 10 with splits {3,3,12,7}, it sends [0,3), pauses, sends [3,7), pauses, then sends [7,10).
bool TConn::SendSplit(std::string_view bytes, const std::vector<size_t>& splits, int pauseMs) {
  size_t from = 0;
  for (size_t cut : splits) {
    if (cut <= from || cut >= bytes.size()) continue;
    if (!Send(bytes.substr(from, cut - from)) || !Pause(pauseMs)) return false;
    from = cut;
  }
  return Send(bytes.substr(from));
}

// There is no pause after the last byte. Empty input sends nothing and returns true.
bool TConn::SendBytewise(std::string_view bytes, int pauseMs) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!Send(bytes.substr(i, 1))) return false;
    if (i + 1 < bytes.size() && !Pause(pauseMs)) return false;
  }
  return true;
}

// Appends to `out` without clearing it, and n = 0 succeeds at once. Each recv asks for at most the
// bytes still wanted, so bytes of a following request stay in the socket. On failure, the bytes
// already read remain in `out`.
bool TConn::ReadExactly(size_t n, std::string& out, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (n > 0) {
    if (!WaitFor(POLLIN, RemainingMs(deadline))) return false;
    const ssize_t got = ::recv(fd_, buf, std::min(n, sizeof buf), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    out.append(buf, static_cast<size_t>(got));
    bytesRead_ += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Reads one byte at a time so nothing past the delimiter is consumed, with one deadline for the
// whole call. On failure, the partial bytes still go to `out` so failure messages can show them.
bool TConn::ReadUntil(std::string_view delim, std::string& out, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string got;
  while (got.size() < delim.size() || got.compare(got.size() - delim.size(), delim.size(), delim) != 0) {
    if (!ReadExactly(1, got, RemainingMs(deadline))) {
      out += got;
      return false;
    }
  }
  out += got;
  return true;
}

// Does a single recv of up to 64 KiB after readiness. A result of zero or below is reported as
// false, whether it is end of stream or an error.
bool TConn::ReadSome(std::string& out, int timeoutMs) {
  if (!WaitFor(POLLIN, timeoutMs)) return false;
  char buf[65536];
  const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (got <= 0) return false;
  out.append(buf, static_cast<size_t>(got));
  bytesRead_ += static_cast<uint64_t>(got);
  return true;
}

// Received data is counted and either appended to `rest` or dropped. End of stream and hard errors
// both return true. Only the deadline or stopping returns false.
bool TConn::WaitForEof(int timeoutMs, std::string* rest) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  for (;;) {
    if (!WaitFor(POLLIN, RemainingMs(deadline))) return false;
    const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return true;  // reset: the peer is gone as well
    }
    bytesRead_ += static_cast<uint64_t>(got);
    if (rest != nullptr) rest->append(buf, static_cast<size_t>(got));
  }
}

// Polls only the stop descriptor. A timeout means the full pause passed and gives true. Stop
// readiness or a poll error gives false. With ms = 0 it returns true at once, unless stop was
// already signalled.
bool TConn::Pause(int ms) {
  pollfd p{stopFd_, POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

void TConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Linger on with a zero time makes close send RST and drop unsent data instead of a FIN.
void TConn::Reset() {
  if (fd_ < 0) return;
  struct linger l {
    1, 0
  };
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Marks the connection closed, so a later Close, including the destructor's, does nothing.
  fd_ = -1;
}

// Idempotent. The destructor also calls it, so a handler that just returns still closes its
// socket.
void TConn::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

// --- TLoopbackServer ------------------------------------------------------------------------

TLoopbackServer::TLoopbackServer(Handler handler, int rcvbuf) : handler_(std::move(handler)) {
  // One stop eventfd is shared by the accept loop and every TConn this server creates.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (rcvbuf > 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back. If bind or listen
  // fails, port_ stays 0 and the accept thread is still started.
  a.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listenFd_, 16) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Started last because AcceptLoop reads listenFd_ and stopFd_.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TLoopbackServer::~TLoopbackServer() {
  Stop();
}

// stopped_ makes repeated calls, such as an explicit Stop followed by the destructor, return
// early.
void TLoopbackServer::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopped_) return;
    stopped_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  // The accept thread is joined before threads_ is swapped out, so no handler thread can be added
  // afterwards and missed by the joins.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(lock_);
    threads.swap(threads_);
  }
  // Descriptors are closed only after all threads are joined, so no poll can still be using them.
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

void TLoopbackServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int n = ::poll(p, 2, -1);  // the stop descriptor ends this wait
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    // Threads are appended under lock_ because Stop swaps the vector under the same lock.
    std::lock_guard<std::mutex> g(lock_);
    threads_.emplace_back([this, fd] {
      {
        // Scoped so the socket is closed before the handler is counted as finished.
        TConn conn(fd, stopFd_);
        handler_(conn);
      }
      {
        // Incremented under lock_ so WaitForFinished cannot check its predicate and then miss this
        // notify.
        std::lock_guard<std::mutex> g2(lock_);
        finished_.fetch_add(1);
      }
      finishedCv_.notify_all();
    });
  }
}

// True once at least n handlers have returned; false on timeout.
bool TLoopbackServer::WaitForFinished(int n, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return finishedCv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return finished_.load() >= n; });
}

// --- Scripts -------------------------------------------------------------------------------

TScript& TScript::Add(Step step) {
  // Returns the script so calls chain, as in TScript().Expect(a).Send(b).
  steps_.push_back(std::move(step));
  return *this;
}
TScript& TScript::Expect(std::string bytes) {
  // Fields in declaration order: kind, bytes, count, splits, ms.
  return Add({Step::kExpect, std::move(bytes), 0, {}, 0});
}
TScript& TScript::ExpectCount(size_t n) {
  return Add({Step::kExpectCount, {}, n, {}, 0});
}
TScript& TScript::ExpectLine() {
  return Add({Step::kExpectLine, {}, 0, {}, 0});
}
TScript& TScript::Send(std::string bytes) {
  return Add({Step::kSend, std::move(bytes), 0, {}, 0});
}
TScript& TScript::SendSplit(std::string bytes, std::vector<size_t> splits, int pauseMs) {
  return Add({Step::kSendSplit, std::move(bytes), 0, std::move(splits), pauseMs});
}
TScript& TScript::SendBytewise(std::string bytes, int pauseMs) {
  return Add({Step::kSendBytewise, std::move(bytes), 0, {}, pauseMs});
}
TScript& TScript::Delay(int ms) {
  return Add({Step::kDelay, {}, 0, {}, ms});
}
TScript& TScript::Fin() {
  return Add({Step::kFin, {}, 0, {}, 0});
}
TScript& TScript::Reset() {
  return Add({Step::kReset, {}, 0, {}, 0});
}
TScript& TScript::Close() {
  return Add({Step::kClose, {}, 0, {}, 0});
}
TScript& TScript::Silence() {
  return Add({Step::kSilence, {}, 0, {}, 0});
}
TScript& TScript::Echo() {
  return Add({Step::kEcho, {}, 0, {}, 0});
}

namespace {
// Keeps printable ASCII except backslash and writes all other bytes as \xHH, so "\r\n" shows as
// \x0D\x0A and nothing is ambiguous.
std::string Printable(std::string_view bytes) {
  std::string out;
  char hex[8];
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}
}  // namespace

// Steps run in order and are numbered from 1 in messages. Reset and Close end the script
// successfully. A Delay cut short by stopping also counts as success, not failure.
bool TScript::Run(TConn& conn, std::string& failure) const {
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    const std::string where = "step " + std::to_string(i + 1) + ": ";
    std::string got;
    switch (s.kind) {
      case Step::kExpect:
        // A short read and a mismatch both fail, and the message shows whatever bytes did arrive.
        if (!conn.ReadExactly(s.bytes.size(), got) || got != s.bytes) {
          failure = where + "expected \"" + Printable(s.bytes) + "\", got \"" + Printable(got) + "\"";
          return false;
        }
        break;
      case Step::kExpectCount:
        if (!conn.ReadExactly(s.count, got)) {
          failure =
              where + "expected " + std::to_string(s.count) + " bytes, got " + std::to_string(got.size());
          return false;
        }
        break;
      case Step::kExpectLine:
        if (!conn.ReadUntil("\r\n", got)) {
          failure = where + "expected a line, got \"" + Printable(got) + "\"";
          return false;
        }
        break;
      case Step::kSend:
        if (!conn.Send(s.bytes)) {
          failure = where + "send failed";
          return false;
        }
        break;
      case Step::kSendSplit:
        if (!conn.SendSplit(s.bytes, s.splits, s.ms)) {
          failure = where + "split send failed";
          return false;
        }
        break;
      case Step::kSendBytewise:
        if (!conn.SendBytewise(s.bytes, s.ms)) {
          failure = where + "byte-wise send failed";
          return false;
        }
        break;
      case Step::kDelay:
        if (!conn.Pause(s.ms)) return true;  // stopping
        break;
      case Step::kFin:
        conn.ShutdownWrite();
        break;
      case Step::kReset:
        conn.Reset();
        return true;
      case Step::kClose:
        conn.Close();
        return true;
      case Step::kSilence:
        // Its result is ignored; the script moves on either way.
        conn.WaitForEof();
        break;
      case Step::kEcho:
        // Echoes until a read or send fails, then continues with the next step.
        for (;;) {
          std::string chunk;
          if (!conn.ReadSome(chunk)) break;
          if (!conn.Send(chunk)) break;
        }
        break;
    }
  }
  return true;
}

TScriptedServer::TScriptedServer(TScript script) : TScriptedServer(std::vector<TScript>{std::move(script)}) {}

TScriptedServer::TScriptedServer(std::vector<TScript> scripts) : scripts_(std::move(scripts)) {
  // The shared atomic gives each connection a distinct 0-based index even when connections arrive
  // at once.
  auto counter = std::make_shared<std::atomic<size_t>>(0);
  server_ = std::make_unique<TLoopbackServer>([this, counter](TConn& conn) {
    const size_t index = counter->fetch_add(1);
    // With no scripts, the handler returns and the TConn destructor closes the connection.
    if (scripts_.empty()) return;
    // The index is clamped, so with 3 scripts the fifth connection (index 4) runs scripts_[2].
    const TScript& script = scripts_[std::min(index, scripts_.size() - 1)];
    std::string failure;
    if (!script.Run(conn, failure)) {
      std::lock_guard<std::mutex> g(lock_);
      failures_ += "connection " + std::to_string(index + 1) + ", " + failure + "\n";
    }
  });
}

TScriptedServer::~TScriptedServer() {
  // Joins every handler thread before scripts_, lock_ and failures_ are destroyed.
  server_.reset();
}

std::string TScriptedServer::Failures() const {
  std::lock_guard<std::mutex> g(lock_);
  return failures_;
}

std::unique_ptr<TLoopbackServer> MakeEchoServer() {
  return std::make_unique<TLoopbackServer>([](TConn& conn) {
    for (;;) {
      std::string chunk;
      // Ends when the peer closes, on an error, after a full server wait with no data, or when a
      // send fails.
      if (!conn.ReadSome(chunk) || !conn.Send(chunk)) return;
    }
  });
}

std::unique_ptr<TLoopbackServer> MakeCloseAfterServer(size_t n, bool reset) {
  return std::make_unique<TLoopbackServer>([n, reset](TConn& conn) {
    std::string got;
    // The result is ignored, so it closes or resets even if fewer than n bytes arrived before the
    // deadline.
    conn.ReadExactly(n, got);
    if (reset) {
      conn.Reset();
    } else {
      conn.Close();
    }
  });
}

std::unique_ptr<TLoopbackServer> MakeResetServer() {
  return std::make_unique<TLoopbackServer>([](TConn& conn) { conn.Reset(); });
}

// --- Slow reader ----------------------------------------------------------------------------

TSlowReaderServer::TSlowReaderServer(int rcvbuf) {
  // The handler first waits on cv_ for up to three server waits, reading nothing, so data backs up
  // in the small buffer and the sender stalls.
  server_ = std::make_unique<TLoopbackServer>(
      [this](TConn& conn) {
        {
          std::unique_lock<std::mutex> g(lock_);
          // Holds the data back until the test lets it through (or gives up).
          cv_.wait_for(g, std::chrono::milliseconds(kServerWaitMs * 3), [this] { return released_; });
        }
        // Seeded with 1 and carried from chunk to chunk, so the stored value equals Adler32 of the
        // whole stream read so far.
        uint32_t sum = 1;
        for (;;) {
          std::string chunk;
          if (!conn.ReadSome(chunk)) break;
          sum = Adler32(chunk, sum);
          checksum_.store(sum);
          bytes_.fetch_add(chunk.size());
        }
        {
          std::lock_guard<std::mutex> g(lock_);
          done_ = true;
        }
        cv_.notify_all();
      },
      rcvbuf);
}

TSlowReaderServer::~TSlowReaderServer() {
  // Release comes first so the handler leaves its cv_ wait; otherwise the join in reset could
  // block for the full timeout.
  Release();
  server_.reset();
}

void TSlowReaderServer::Release() {
  {
    std::lock_guard<std::mutex> g(lock_);
    released_ = true;
  }
  cv_.notify_all();
}

bool TSlowReaderServer::WaitDone(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

// The low half of `start` seeds `a` and the high half seeds `b`, so passing a previous result
// continues over concatenated data. For "a" (97) from 1: a = 98 and b = 98, which gives
// 0x00620062.
uint32_t Adler32(std::string_view bytes, uint32_t start) {
  uint32_t a = start & 0xFFFF, b = start >> 16;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// --- SOCKS bytes --------------------------------------------------------------------------

namespace {
// Big-endian: 1080 (0x0438) gives the bytes 04 38.
std::string Port16(uint16_t port) {
  return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}
// Big-endian bytes of a host-order value: 0x7F000001 gives 7F 00 00 01.
std::string Ip32(uint32_t a) {
  return std::string{static_cast<char>(a >> 24), static_cast<char>((a >> 16) & 0xFF),
                     static_cast<char>((a >> 8) & 0xFF), static_cast<char>(a & 0xFF)};
}
}  // namespace

// Version 5, then a one-byte method count, then the methods. Passing "\0" gives 05 01 00.
std::string Socks5Greeting(std::string_view methods) {
  return std::string{'\x05', static_cast<char>(methods.size())} + std::string(methods);
}
std::string Socks5MethodReply(uint8_t method) {
  return std::string{'\x05', static_cast<char>(method)};
}
// Version 1 of the sub-negotiation, then the user and the password, each with a one-byte length.
std::string Socks5AuthRequest(std::string_view user, std::string_view password) {
  return std::string{'\x01', static_cast<char>(user.size())} + std::string(user) +
         static_cast<char>(password.size()) + std::string(password);
}
std::string Socks5AuthReply(uint8_t status) {
  return std::string{'\x01', static_cast<char>(status)};
}
// Version 5, command 1, a zero reserved byte and address type 3, then the length-prefixed host and
// the port.
std::string Socks5ConnectRequest(std::string_view host, uint16_t port) {
  return std::string{'\x05', '\x01', '\x00', '\x03', static_cast<char>(host.size())} + std::string(host) +
         Port16(port);
}
std::string Socks5Reply(uint8_t code) {
  return std::string{'\x05', static_cast<char>(code), '\x00', '\x01'} + Ip32(0) + Port16(0);
}
std::string Socks5ReplyIPv6(uint8_t code) {
  return std::string{'\x05', static_cast<char>(code), '\x00', '\x04'} + std::string(16, '\0') + Port16(0);
}
std::string Socks5ReplyDomain(uint8_t code, std::string_view host, uint16_t port) {
  return std::string{'\x05', static_cast<char>(code), '\x00', '\x03', static_cast<char>(host.size())} +
         std::string(host) + Port16(port);
}
// Version 4, command 1, the port, the address, then the user ended by NUL.
std::string Socks4Request(uint32_t ipv4HostOrder, uint16_t port, std::string_view user) {
  return std::string{'\x04', '\x01'} + Port16(port) + Ip32(ipv4HostOrder) + std::string(user) + '\0';
}
std::string Socks4aRequest(std::string_view host, uint16_t port, std::string_view user) {
  return std::string{'\x04', '\x01'} + Port16(port) + Ip32(1) + std::string(user) + '\0' + std::string(host) +
         '\0';
}
// The reply starts with version byte 0, then the code, then a zero port and address.
std::string Socks4Reply(uint8_t code) {
  return std::string{'\x00', static_cast<char>(code)} + Port16(0) + Ip32(0);
}

namespace {
// After the reply, a grant switches the script to echo and a refusal closes the connection.
TScript& Answer(TScript& s, std::string reply, bool bytewise, bool granted) {
  if (bytewise) {
    s.SendBytewise(std::move(reply));
  } else {
    s.Send(std::move(reply));
  }
  if (granted) {
    s.Echo();
  } else {
    s.Close();
  }
  return s;
}
}  // namespace

TScript Socks5Script(std::string_view host, uint16_t port, uint8_t code, bool bytewise) {
  TScript s;
  // Expects a greeting that offers only method 0.
  s.Expect(Socks5Greeting(std::string(1, '\0')));
  if (bytewise) {
    s.SendBytewise(Socks5MethodReply(0));
  } else {
    s.Send(Socks5MethodReply(0));
  }
  s.Expect(Socks5ConnectRequest(host, port));
  Answer(s, Socks5Reply(code), bytewise, code == 0);
  return s;
}

TScript Socks5AuthScript(std::string_view user, std::string_view password, uint8_t authStatus,
                         std::string_view host, uint16_t port, uint8_t code, bool bytewise) {
  TScript s;
  // Captures s by reference so each reply honours `bytewise`.
  auto say = [&](std::string bytes) {
    if (bytewise) {
      s.SendBytewise(std::move(bytes));
    } else {
      s.Send(std::move(bytes));
    }
  };
  s.Expect(Socks5Greeting(std::string(1, '\x02')));
  say(Socks5MethodReply(2));
  s.Expect(Socks5AuthRequest(user, password));
  say(Socks5AuthReply(authStatus));
  // A refused login closes right after the status, and no connect request is expected.
  if (authStatus != 0) {
    s.Close();
    return s;
  }
  s.Expect(Socks5ConnectRequest(host, port));
  Answer(s, Socks5Reply(code), bytewise, code == 0);
  return s;
}

TScript Socks4Script(uint32_t ipv4HostOrder, uint16_t port, std::string_view user, uint8_t code,
                     bool bytewise) {
  TScript s;
  s.Expect(Socks4Request(ipv4HostOrder, port, user));
  // 90 is the SOCKS 4 grant code; any other code ends with a close.
  Answer(s, Socks4Reply(code), bytewise, code == 90);
  return s;
}

TScript Socks4aScript(std::string_view host, uint16_t port, std::string_view user, uint8_t code,
                      bool bytewise) {
  TScript s;
  s.Expect(Socks4aRequest(host, port, user));
  Answer(s, Socks4Reply(code), bytewise, code == 90);
  return s;
}

}  // namespace testsupport
