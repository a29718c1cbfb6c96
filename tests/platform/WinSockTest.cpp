/*
 * Exercises the platform WinSock shim on Linux: error and address translation, start-up counting
 * and socket ids. It also covers WSAAsyncSelect notifications posted to a window, socket options,
 * blocking sockets against SOCKS servers, and blocking and asynchronous host lookups. TEventWindow
 * records every socket notification and lookup reply its window receives and can react through
 * OnEvent. Tests drive delivery with PumpUntil, PumpFor and PumpPending, then compare Describe
 * strings of what one socket saw. The WinSockTest fixture starts the interface for each test and
 * tracks the sockets it created so TearDown can close them before a final WSACleanup that must
 * succeed. THookScope and TFlag let a test hold the shim at a chosen watch point to force a race.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/WinSock.h"
#include "support/LoopbackServers.h"
#include "support/PeerProcess.h"
#include "support/PumpUntil.h"
#include "support/ScriptedResolver.h"

namespace {

using namespace testsupport;
namespace p = platform;
using R = TScriptedResolver;

// Two ids above WM_USER, so the window procedure can tell socket notifications from lookup
// replies.
constexpr p::UINT kSockMsg = p::WM_USER + 1;
constexpr p::UINT kLookupMsg = p::WM_USER + 2;

struct TEvent {
  // Unpacked from one kSockMsg: the socket comes from wParam, the event and its error from lParam.
  p::SOCKET Socket;
  uint16_t Event;
  uint16_t Error;
};

std::string Name(uint16_t event) {
  switch (event) {
    case p::FD_READ:
      return "READ";
    case p::FD_WRITE:
      return "WRITE";
    case p::FD_OOB:
      return "OOB";
    case p::FD_ACCEPT:
      return "ACCEPT";
    case p::FD_CONNECT:
      return "CONNECT";
    case p::FD_CLOSE:
      return "CLOSE";
  }
  // An unknown event code shows as "?" and its number, so an unexpected bit still appears in a
  // Describe string.
  return "?" + std::to_string(event);
}

// "CONNECT WRITE CLOSE(10054)": the order the window saw, errors where non-zero.
std::string Describe(const std::vector<TEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ' ';
    out += Name(e.Event);
    if (e.Error != 0) out += "(" + std::to_string(e.Error) + ")";
  }
  return out;
}

// A window that records network events and lookup replies, and can react to each.
class TEventWindow {
 public:
  TEventWindow() {
    // The procedure captures this, so the window must go before the object, which the destructor
    // ensures. Each socket message is recorded before OnEvent runs, so a handler that calls recv
    // or send finds its own event already in events.
    hwnd_ = p::CreateWindow([this](p::HWND, p::UINT msg, p::WPARAM w, p::LPARAM l) -> p::LRESULT {
      if (msg == kSockMsg) {
        TEvent e{w, p::WSAGETSELECTEVENT(l), p::WSAGETSELECTERROR(l)};
        events.push_back(e);
        if (OnEvent) OnEvent(e);
      } else if (msg == kLookupMsg) {
        // Kept raw: the lookup handle from wParam and the packed error and buffer length from
        // lParam, for WSAGETASYNCERROR and WSAGETASYNCBUFLEN.
        lookups.push_back({w, l});
      }
      return 0;
    });
  }
  // Destroying the window is what leaves a pending lookup without a target in
  // LookupForADestroyedWindowIsDroppedSafely.
  ~TEventWindow() { p::DestroyWindow(hwnd_); }
  p::HWND Hwnd() const { return hwnd_; }

  // Keeps delivery order, so Describe of the result is the order this one socket saw.
  std::vector<TEvent> EventsOf(p::SOCKET s) const {
    std::vector<TEvent> out;
    for (const auto& e : events)
      if (e.Socket == s) out.push_back(e);
    return out;
  }
  bool Saw(p::SOCKET s, uint16_t event) const {
    for (const auto& e : events)
      if (e.Socket == s && e.Event == event) return true;
    return false;
  }

  std::vector<TEvent> events;
  std::vector<std::pair<p::WPARAM, p::LPARAM>> lookups;
  // Runs inside the pump on the test thread; tests clear or replace it when its captured locals
  // are about to end.
  std::function<void(const TEvent&)> OnEvent;

 private:
  p::HWND hwnd_ = 0;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Built with the shim's own byte-order functions, so those are exercised as well.
  a.sin_addr.s_addr = p::htonl(INADDR_LOOPBACK);
  a.sin_port = p::htons(port);
  return a;
}

const sockaddr* Sa(const sockaddr_in& a) {
  return reinterpret_cast<const sockaddr*>(&a);
}

// Waits, without handling anything, until something is queued for this thread (the
// watcher posts from its own thread, so this looks every millisecond).
bool WaitUntilQueued(int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Counts what is queued and dispatches nothing, so the test can act while a notification is
  // posted but not yet delivered; returns false after timeoutMs.
  while (p::MessageQueue::Current().PendingCount() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 1);
  }
  return true;
}

class WinSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p::WSADATA data;
    // Requests version 1.1, so each fixture test runs with one start-up held.
    ASSERT_EQ(p::WSAStartup(0x0101, &data), 0);
  }
  void TearDown() override {
    // Closes what the test left open and dispatches what is still queued before the last cleanup.
    // That cleanup must return 0, which shows the start-up count was balanced.
    for (p::SOCKET s : open_) p::closesocket(s);
    p::PumpPending();
    EXPECT_EQ(p::WSACleanup(), 0);
  }

  p::SOCKET NewSocket(int type = SOCK_STREAM) {
    p::SOCKET s = p::socket(AF_INET, type, 0);
    // Recorded even if creation failed. A test that closes a socket itself calls Forget, so that
    // TearDown does not close the same id a second time.
    EXPECT_NE(s, p::INVALID_SOCKET) << p::WSAGetLastError();
    open_.push_back(s);
    return s;
  }
  // A selected stream socket connecting to 127.0.0.1:port; returns connect's WinSock error.
  int StartConnect(p::SOCKET s, uint16_t port, long mask = p::FD_ALL_EVENTS) {
    // Selecting before connect makes the completion arrive as FD_CONNECT. A selected socket is
    // non-blocking, so connect normally fails and the returned error is WSAEWOULDBLOCK.
    EXPECT_EQ(p::WSAAsyncSelect(s, window_.Hwnd(), kSockMsg, mask), 0);
    const sockaddr_in a = Loopback(port);
    if (p::connect(s, Sa(a), sizeof a) == 0) return 0;
    return p::WSAGetLastError();
  }
  void Forget(p::SOCKET s) { open_.erase(std::remove(open_.begin(), open_.end(), s), open_.end()); }

  TEventWindow window_;
  std::vector<p::SOCKET> open_;
};

// --- Tables ---------------------------------------------------------------------------------

TEST(WinSockErrors, ErrnoTranslatesToWinSockNumbers) {
  // ECONNRESET and EPIPE share one number. EIO has no counterpart and falls back to the same
  // number as EINVAL.
  const struct {
    int err;
    int wsa;
  } cases[] = {
      {0, 0},
      {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10036},
      {EALREADY, 10037},
      {ENOTSOCK, 10038},
      {EMSGSIZE, 10040},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENETUNREACH, 10051},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {ENOBUFS, 10055},
      {EISCONN, 10056},
      {ENOTCONN, 10057},
      {ESHUTDOWN, 10058},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {EHOSTUNREACH, 10065},
      {EINVAL, 10022},
      {EIO, 10022},  // no counterpart
  };
  for (const auto& c : cases) EXPECT_EQ(p::WSAErrorFromErrno(c.err), c.wsa) << "errno " << c.err;
  // getaddrinfo codes become the host-lookup errors.
  EXPECT_EQ(p::WSAErrorFromEai(EAI_NONAME), p::WSAHOST_NOT_FOUND);
  EXPECT_EQ(p::WSAErrorFromEai(EAI_AGAIN), p::WSATRY_AGAIN);
  EXPECT_EQ(p::WSAErrorFromEai(EAI_FAIL), p::WSANO_RECOVERY);
}

TEST(WinSockErrors, LastErrorIsPerThread) {
  // A new thread starts with error 0 whatever this thread set, and this thread keeps its own value
  // after the join.
  p::WSASetLastError(10061);
  int other = -1;
  std::thread t([&] { other = p::WSAGetLastError(); });
  t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(p::WSAGetLastError(), 10061);
}

TEST(WinSockInetAddr, ClassicNotation) {
  // Classic notation: each part may be decimal, octal with a leading 0, or hex with 0x, and the
  // last part fills all remaining bytes. "1.2.300" puts 300 = 1 * 256 + 44 into the low 16 bits,
  // giving 1.2.1.44. "0x7f.1" gives 127 and then 1 in the low 24 bits, so 127.0.0.1. "08" is not
  // valid octal and fails.
  const struct {
    const char* text;
    const char* expected;  // dotted result, nullptr = INADDR_NONE
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.01", "127.0.0.1"},
      {"0x7F000001", "127.0.0.1"},
      {"10", "0.0.0.10"},
      {"1.2.300", "1.2.1.44"},
      {"1.16777215", "1.255.255.255"},
      {"010.0.0.1", "8.0.0.1"},
      {"0", "0.0.0.0"},
      {"1.2.3.4 trailing words", "1.2.3.4"},
      {"1.2.3.4\t", "1.2.3.4"},
      {"1.2.3.256", nullptr},
      {"1.16777216", nullptr},
      {"1.2.65536", nullptr},
      {"256.1.1.1", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.4.", nullptr},
      {"1.2.3.4.5", nullptr},
      {".1.2.3", nullptr},
      {"1.2.3.4x", nullptr},
      {"08.1.1.1", nullptr},
      {"0x", nullptr},
      {"0xg", nullptr},
      {"4294967296", nullptr},
      {"99999999999999999999", nullptr},
      {" 1.2.3.4", nullptr},
      {"", nullptr},
      {"-1", nullptr},
      {"host.example", nullptr},
      {"255.255.255.255", nullptr},  // all ones is INADDR_NONE as well
      {"4294967295", nullptr},
  };
  for (const auto& c : cases) {
    const in_addr_t got = p::inet_addr(c.text);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, INADDR_NONE) << c.text;
    } else {
      in_addr a{got};
      EXPECT_STREQ(p::inet_ntoa(a), c.expected) << c.text;
    }
  }
  // A null string also yields INADDR_NONE.
  EXPECT_EQ(p::inet_addr(nullptr), INADDR_NONE);
}

TEST(WinSockStartup, VersionRequestAndRefusal) {
  // A version word holds the major version in its low byte and the minor in its high byte. 0x0501
  // asks for 1.5 and is granted 1.1, while 0x0902 (2.9) and 0x0003 (3.0) get the highest, 2.2. A
  // major of 0 is refused with WSAVERNOTSUPPORTED.
  const struct {
    uint16_t requested;
    int result;
    uint16_t granted;
  } cases[] = {
      {0x0000, p::WSAVERNOTSUPPORTED, 0},
      {0x0100, p::WSAVERNOTSUPPORTED, 0},
      {0x0001, 0, 0x0001},
      {0x0101, 0, 0x0101},
      {0x0501, 0, 0x0101},
      {0x0102, 0, 0x0102},
      {0x0202, 0, 0x0202},
      {0x0902, 0, 0x0202},
      {0x0003, 0, 0x0202},
  };
  for (const auto& c : cases) {
    p::WSADATA data;
    ASSERT_EQ(p::WSAStartup(c.requested, &data), c.result) << std::hex << c.requested;
    if (c.result == 0) {
      EXPECT_EQ(data.wVersion, c.granted) << std::hex << c.requested;
      EXPECT_EQ(data.wHighVersion, 0x0202);
      EXPECT_EQ(p::WSACleanup(), 0);
    }
  }
  // Each granted start-up was matched by one cleanup, so the count is back to 0.
  EXPECT_EQ(p::WSAStartupCount(), 0);
}

TEST(WinSockStartup, CallsNeedAStartedInterfaceAndCleanupIsCounted) {
  // A plain TEST has no fixture start-up, so the count must begin at 0.
  ASSERT_EQ(p::WSAStartupCount(), 0);
  EXPECT_EQ(p::socket(AF_INET, SOCK_STREAM, 0), p::INVALID_SOCKET);
  EXPECT_EQ(p::WSAGetLastError(), p::WSANOTINITIALISED);
  EXPECT_EQ(p::WSACleanup(), p::SOCKET_ERROR);
  EXPECT_EQ(p::WSAGetLastError(), p::WSANOTINITIALISED);
  EXPECT_NE(p::inet_addr("1.2.3.4"), INADDR_NONE);  // conversions work always

  // A null WSADATA is accepted, and two start-ups need two cleanups before the interface stops.
  ASSERT_EQ(p::WSAStartup(0x0101, nullptr), 0);
  ASSERT_EQ(p::WSAStartup(0x0202, nullptr), 0);
  p::SOCKET s = p::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, p::INVALID_SOCKET);
  EXPECT_EQ(p::WSACleanup(), 0);
  EXPECT_EQ(p::WSAOpenSocketCount(), 1u);  // one start-up still holds it
  EXPECT_EQ(p::WSACleanup(), 0);
  EXPECT_EQ(p::WSAOpenSocketCount(), 0u);  // the last cleanup closes what is left
  ASSERT_EQ(p::WSAStartup(0x0101, nullptr), 0);
  // The last cleanup closed s, so its id stays unknown even after a new start-up.
  EXPECT_EQ(p::closesocket(s), p::SOCKET_ERROR);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAENOTSOCK);
  EXPECT_EQ(p::WSACleanup(), 0);
}

// --- Ids ------------------------------------------------------------------------------------

TEST_F(WinSockTest, SocketIdsAreNeverReusedAlthoughDescriptorsAre) {
  // Creates and closes 50 sockets, alternating stream and datagram. Each id must be new and larger
  // than the last, although closed descriptors are free for reuse. A closed id fails with
  // WSAENOTSOCK for closesocket and recv alike.
  std::set<p::SOCKET> seen;
  p::SOCKET previous = 0;
  for (int i = 0; i < 50; ++i) {
    p::SOCKET s = p::socket(AF_INET, i % 2 ? SOCK_DGRAM : SOCK_STREAM, 0);
    ASSERT_NE(s, p::INVALID_SOCKET);
    EXPECT_TRUE(seen.insert(s).second);
    EXPECT_GT(s, previous);
    previous = s;
    ASSERT_EQ(p::closesocket(s), 0);
    EXPECT_EQ(p::closesocket(s), p::SOCKET_ERROR);
    EXPECT_EQ(p::WSAGetLastError(), p::WSAENOTSOCK);
    char c;
    EXPECT_EQ(p::recv(s, &c, 1, 0), p::SOCKET_ERROR);
    EXPECT_EQ(p::WSAGetLastError(), p::WSAENOTSOCK);
  }
  EXPECT_EQ(p::WSAOpenSocketCount(), 0u);
}

// --- Event order over loopback ----------------------------------------------------------------

TEST_F(WinSockTest, RefusedConnectArrivesAsConnectWithItsError) {
  // connect must return WSAEWOULDBLOCK and report the refusal only later, through the pump; 10061
  // is ECONNREFUSED in the table above. PumpFor gives any further event time to arrive, so the
  // exact string proves there is none.
  const uint16_t port = FreeLoopbackPort();  // nobody listens there
  p::SOCKET s = NewSocket();
  EXPECT_EQ(StartConnect(s, port), p::WSAEWOULDBLOCK);  // also when Linux refuses at once
  EXPECT_TRUE(window_.events.empty());                  // never from inside connect
  ASSERT_TRUE(PumpUntil([&] { return !window_.events.empty(); }));
  PumpFor(50);
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT(10061)");
}

TEST_F(WinSockTest, PeerClosingRightAfterAcceptGivesConnectThenClose) {
  // The server accepts and closes at once; the close is graceful, so CLOSE carries no error.
  TScriptedServer server(TScript().Close());
  p::SOCKET s = NewSocket();
  EXPECT_EQ(StartConnect(s, server.Port()), p::WSAEWOULDBLOCK);
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(s, p::FD_CLOSE); }));
  PumpFor(30);
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT WRITE CLOSE");
}

TEST_F(WinSockTest, DataAndFinInOneBurstAreReadBeforeClose) {
  // Ten bytes and the end of stream arrive together. Reads of 4 bytes take 4, 4 and 2, one READ
  // each, and CLOSE is reported only once the data is drained.
  TScriptedServer server(TScript().Send("0123456789").Close());
  p::SOCKET s = NewSocket();
  std::string got;
  window_.OnEvent = [&](const TEvent& e) {
    if (e.Event == p::FD_READ) {
      char buf[4];
      const int n = p::recv(s, buf, sizeof buf, 0);  // small reads: several FD_READs
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  };
  StartConnect(s, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(s, p::FD_CLOSE); }));
  PumpFor(30);
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT WRITE READ READ READ CLOSE");
  char c;
  // With the data drained and the end reached, recv returns 0 rather than an error.
  EXPECT_EQ(p::recv(s, &c, 1, 0), 0);  // graceful end
}

TEST_F(WinSockTest, ResetArrivesAsCloseWithConnectionReset) {
  const struct {
    const char* name;
    TScript script;
    std::string data;
  } cases[] = {
      {"reset at once", TScript().Reset(), ""},
      {"reset after data", TScript().Send("abc").Delay(50).Reset(), "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedServer server(c.script);
    p::SOCKET s = NewSocket();
    std::string got;
    window_.OnEvent = [&](const TEvent& e) {
      char buf[64];
      if (e.Event == p::FD_READ && e.Socket == s) {
        const int n = p::recv(s, buf, sizeof buf, 0);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      }
    };
    StartConnect(s, server.Port());
    ASSERT_TRUE(PumpUntil([&] { return window_.Saw(s, p::FD_CLOSE); }));
    const auto events = window_.EventsOf(s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Event, p::FD_CLOSE);
    // 10054 is ECONNRESET, which is also what EPIPE becomes.
    EXPECT_EQ(events.back().Error, p::WSAECONNRESET) << Describe(events);
    EXPECT_EQ(got, c.data);
    char buf[8];
    EXPECT_EQ(p::recv(s, buf, sizeof buf, 0), p::SOCKET_ERROR);
    EXPECT_EQ(p::WSAGetLastError(), p::WSAECONNRESET);
    // Sending into the reset connection fails with an error, never with SIGPIPE.
    EXPECT_EQ(p::send(s, "x", 1, 0), p::SOCKET_ERROR);
    EXPECT_EQ(p::WSAGetLastError(), p::WSAECONNRESET);
    // Clears this case's events, since the handler and got belong to this iteration.
    window_.events.clear();
  }
}

TEST_F(WinSockTest, WriteIsReportedAgainOnlyAfterASendWouldBlock) {
  // An SO_SNDBUF of 4096 keeps the send side small, so sends block soon against a reader that
  // holds back until Release.
  TSlowReaderServer reader(4096);
  p::SOCKET s = NewSocket();
  int small = 4096;
  ASSERT_EQ(p::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof small), 0);
  StartConnect(s, reader.Port());
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(s, p::FD_WRITE); }));
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT WRITE");

  // Fill everything until the shim says "would block"; no FD_WRITE meanwhile.
  std::string block(8192, '\0');
  // Position-dependent bytes, so the Adler-32 checksum, which starts at 1, catches reordered data
  // that a byte count alone would miss.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  uint64_t sent = 0;
  uint32_t sum = 1;
  for (;;) {
    const int n = p::send(s, block.data(), static_cast<int>(block.size()), 0);
    if (n == p::SOCKET_ERROR) {
      ASSERT_EQ(p::WSAGetLastError(), p::WSAEWOULDBLOCK);
      break;
    }
    sum = Adler32(std::string_view(block.data(), static_cast<size_t>(n)), sum);
    sent += static_cast<uint64_t>(n);
    // Stops the test at 64 MiB if the sends never block.
    ASSERT_LT(sent, 64u << 20) << "the reader's buffer never filled";
  }
  p::PumpPending();
  // Filling the buffer must not produce another WRITE by itself.
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT WRITE");

  reader.Release();
  // Once the reader drains, the blocked send earns exactly one more WRITE, the third event.
  ASSERT_TRUE(PumpUntil([&] { return window_.EventsOf(s).size() == 3; }));
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT WRITE WRITE");

  const int n = p::send(s, "tail", 4, 0);
  ASSERT_EQ(n, 4);
  sum = Adler32("tail", sum);
  sent += 4;
  // Shutting down the send side gives the reader its end of stream, so WaitDone returns. The count
  // and checksum then cover every byte sent.
  p::shutdown(s, p::SD_SEND);
  ASSERT_TRUE(reader.WaitDone());
  EXPECT_EQ(reader.BytesRead(), sent);
  EXPECT_EQ(reader.Checksum(), sum);
}

TEST_F(WinSockTest, OneMegabyteRoundTripDrivenOnlyByNotifications) {
  auto echo = MakeEchoServer();
  // One megabyte from a linear congruential generator, keeping the top byte of each state, so a
  // shifted or repeated block would not compare equal.
  std::string payload(1 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : payload) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  p::SOCKET s = NewSocket();
  int small = 16384;  // so that sends block long before the megabyte is through
  ASSERT_EQ(p::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof small), 0);
  size_t sent = 0;
  std::string got;
  int writes = 0;
  window_.OnEvent = [&](const TEvent& e) {
    // Each FD_WRITE sends chunks of up to 60000 bytes until WSAEWOULDBLOCK, and the next FD_WRITE
    // resumes at sent. Each FD_READ takes at most 3000 bytes and relies on a further READ for the
    // rest.
    if (e.Event == p::FD_WRITE) {
      ++writes;
      while (sent < payload.size()) {
        const int n = p::send(s, payload.data() + sent,
                              static_cast<int>(std::min<size_t>(payload.size() - sent, 60000)), 0);
        if (n == p::SOCKET_ERROR) {
          ASSERT_EQ(p::WSAGetLastError(), p::WSAEWOULDBLOCK);
          break;
        }
        sent += static_cast<size_t>(n);
      }
    } else if (e.Event == p::FD_READ) {
      char buf[3000];
      const int n = p::recv(s, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  };
  StartConnect(s, echo->Port());
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= payload.size(); }, 20000))
      << "sent " << sent << ", received " << got.size();
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print a megabyte.
  EXPECT_TRUE(got == payload);
  EXPECT_GT(writes, 1);  // the echo's pace made sends block, and FD_WRITE resumed them
}

TEST_F(WinSockTest, AcceptIsReportedAgainOnlyAfterAccept) {
  p::SOCKET listener = NewSocket();
  // Port 0 lets the system choose; getsockname writes the chosen port back into a, which the
  // clients then use.
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(p::bind(listener, Sa(a), sizeof a), 0);
  ASSERT_EQ(p::listen(listener, 5), 0);
  int len = sizeof a;
  ASSERT_EQ(p::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(p::WSAAsyncSelect(listener, window_.Hwnd(), kSockMsg,
                              p::FD_ACCEPT | p::FD_READ | p::FD_WRITE | p::FD_CLOSE),
            0);

  // Two clients (plain sockets) connect and send a byte each.
  int clients[2];
  for (int& fd : clients) {
    // Plain Linux sockets outside the shim; each connect completes against the backlog before any
    // accept.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
  }
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(listener, p::FD_ACCEPT); }));
  PumpFor(30);
  // Two connections wait, yet only one ACCEPT is posted until accept is called.
  EXPECT_EQ(Describe(window_.EventsOf(listener)), "ACCEPT");

  sockaddr_in peer{};
  int peerLen = sizeof peer;
  p::SOCKET first = p::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
  ASSERT_NE(first, p::INVALID_SOCKET);
  open_.push_back(first);
  EXPECT_EQ(peer.sin_addr.s_addr, p::htonl(INADDR_LOOPBACK));
  // One connection still waits, so the accept re-enables FD_ACCEPT and a second one arrives.
  ASSERT_TRUE(PumpUntil([&] { return window_.EventsOf(listener).size() == 2; }));
  EXPECT_EQ(Describe(window_.EventsOf(listener)), "ACCEPT ACCEPT");

  // The accepted socket took over the listener's selection: writable, then its byte.
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(first, p::FD_READ); }));
  EXPECT_EQ(Describe(window_.EventsOf(first)), "WRITE READ");

  // Null address arguments are accepted.
  p::SOCKET second = p::accept(listener, nullptr, nullptr);
  ASSERT_NE(second, p::INVALID_SOCKET);
  open_.push_back(second);
  EXPECT_NE(first, second);
  // Nothing is left to accept, so the call fails with WSAEWOULDBLOCK instead of blocking.
  EXPECT_EQ(p::accept(listener, nullptr, nullptr), p::INVALID_SOCKET);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEWOULDBLOCK);
  for (int fd : clients) ::close(fd);
}

TEST_F(WinSockTest, ReadIsReportedAgainOnlyAfterRecvWhileDataRemains) {
  // Six bytes, then the server keeps the connection open without sending.
  TScriptedServer server(TScript().Send("abcdef").Silence());
  p::SOCKET s = NewSocket();
  StartConnect(s, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(s, p::FD_READ); }));
  PumpFor(30);
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT WRITE READ");  // one, however long we wait

  char buf[2];
  // Taking 2 of the 6 bytes re-enables FD_READ while 4 remain, which gives the fourth event.
  ASSERT_EQ(p::recv(s, buf, 2, 0), 2);
  ASSERT_TRUE(PumpUntil([&] { return window_.EventsOf(s).size() == 4; }));
  unsigned long avail = 0;
  ASSERT_EQ(p::ioctlsocket(s, FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 4u);
  char rest[8];
  ASSERT_EQ(p::recv(s, rest, sizeof rest, 0), 4);
  PumpFor(30);
  // The second READ was taken care of by that recv; nothing more is reported.
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT WRITE READ READ");
  // Everything has been read and nothing more is coming yet.
  EXPECT_EQ(p::recv(s, rest, sizeof rest, 0), p::SOCKET_ERROR);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEWOULDBLOCK);
}

// Removes the watch hook when the test ends, whatever way it ends.
struct THookScope {
  // Installs the hook for the shim's watch points, and the destructor installs an empty one. The
  // hook may run on another thread, so what it captures must outlive this scope; that is why
  // TState below lives in a shared_ptr.
  explicit THookScope(p::TWatchHook hook) { p::SetWatchHook(std::move(hook)); }
  ~THookScope() { p::SetWatchHook({}); }
};

// A flag one thread raises and another waits for, at most `timeoutMs`.
struct TFlag {
  // Sets the flag under the mutex before notifying, so a waiter cannot miss it between checking
  // and sleeping.
  void Raise() {
    {
      std::lock_guard<std::mutex> g(m);
      up = true;
    }
    cv.notify_all();
  }
  // Returns true once raised and false after timeoutMs. The flag stays up, so later waits return
  // at once.
  bool Wait(int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return up; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool up = false;
};

// A server that speaks first: its greeting comes with or right after the connect
// completion. Held at each point where the shim handles that completion, the peer
// sends the rest of its greeting right then; the window still sees the connect
// first and then reads every byte. A lost or late read notification leaves the
// greeting waiting, and the wait runs out.
// The watcher is woken for the socket only for what connect's own look left to come.
// Should that look already find the connection made and the first part there, the
// window reads it without the watcher ever being woken, and a peer waiting for the
// watcher's hold would never send the rest. So where the hold is the watcher's
// wake-up, the first part goes out only once connect has returned: the completion or
// that first part then necessarily wakes the watcher, and the rest lands while it is
// held.
TEST_F(WinSockTest, GreetingArrivingWhileTheConnectCompletionIsHandledIsAlwaysRead) {
  // One case per watch point. Only at kWoken must the first part wait for connect to return, as
  // the comment above explains.
  const struct {
    const char* name;
    p::TWatchPoint point;
    bool firstAfterConnect;  // the first part waits until connect has returned
  } cases[] = {
      {"watcher woken, shim not yet locked", p::TWatchPoint::kWoken, true},
      {"readiness read, nothing posted yet", p::TWatchPoint::kPolled, false},
      {"connect posted, watch not yet re-armed", p::TWatchPoint::kEvaluated, false},
  };
  // Sent in two parts, so the rest can arrive while the hook holds the shim.
  const std::string first = "220 the first part of the greeting,";
  const std::string rest = " the rest\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the hook, which another thread may still be leaving when the case ends.
    struct TState {
      TFlag connectReturned, speak, spoken;
      std::atomic<bool> held{false};
    };
    // Shared by the server thread and the hook, either of which may outlive this iteration.
    auto st = std::make_shared<TState>();
    // Where the first part may go at once, its gate opens now.
    if (!c.firstAfterConnect) st->connectReturned.Raise();
    // The first part goes out the instant the connection is accepted (or connect has
    // returned, whichever is later).
    TLoopbackServer server([st, &first, &rest](TConn& conn) {
      // A timed-out wait ends the server without sending the rest, which makes the PumpUntil below
      // fail.
      if (!st->connectReturned.Wait() || !conn.Send(first) || !st->speak.Wait()) return;
      conn.Send(rest);
      st->spoken.Raise();
      conn.WaitForEof();
    });
    p::SOCKET s = NewSocket();
    const size_t total = first.size() + rest.size();
    THookScope hook([st, s, total, point = c.point](p::TWatchPoint at, p::SOCKET id, int fd) {
      // Acts only at this case's point, for this socket, and only once; held is set before speak,
      // so a second visit returns here.
      if (at != point || id != s || st->held) return;
      if (fd >= 0) {
        // Only once the connection is made (a socket never connected polls as hung up).
        pollfd pf{fd, POLLOUT, 0};
        if (::poll(&pf, 1, 0) != 1 || (pf.revents & POLLHUP) || !(pf.revents & POLLOUT)) return;
      }
      st->held = true;
      st->speak.Raise();
      // Keeps the shim blocked at this point until the server has sent the rest.
      st->spoken.Wait();
      if (fd < 0) return;
      // Hold on until the rest has landed, so it is there before this point is passed.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int avail = 0;
      // FIONREAD counts the bytes waiting; the loop ends when both parts are there, ioctl fails,
      // or 5 seconds pass.
      while (::ioctl(fd, FIONREAD, &avail) == 0 && avail < static_cast<int>(total) &&
             std::chrono::steady_clock::now() < deadline)
        ::poll(nullptr, 0, 1);
    });
    std::string got;
    window_.OnEvent = [&](const TEvent& e) {
      if (e.Socket != s || e.Event != p::FD_READ) return;
      char buf[256];
      const int n = p::recv(s, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    };
    // The connect must not complete inside the call; only after it returns may the first part go
    // in the kWoken case.
    EXPECT_EQ(StartConnect(s, server.Port()), p::WSAEWOULDBLOCK);
    st->connectReturned.Raise();
    EXPECT_TRUE(PumpUntil([&] { return got == first + rest; })) << got;
    PumpFor(30);
    // Proves the hook really held the shim, so the race was exercised.
    EXPECT_TRUE(st->held);
    const std::string seen = Describe(window_.EventsOf(s));
    // The number of READs depends on how the parts split, so only the shape is checked.
    EXPECT_TRUE(std::regex_match(seen, std::regex("CONNECT WRITE( READ)+"))) << seen;
    // got and this handler belong to this iteration, so they are detached before the next case.
    window_.OnEvent = nullptr;
    window_.events.clear();
  }
}

// Reads that fill the buffer while a read notification still waits in the queue
// re-enable FD_READ without piling up messages: the one waiting reports the rest.
TEST_F(WinSockTest, FullReadsWhileAReadNotificationWaitsQueueNoSecondOne) {
  const std::string bytes(65536, 'x');
  TScriptedServer server(TScript().Send(bytes).Silence());
  p::SOCKET s = NewSocket();
  StartConnect(s, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(s, p::FD_READ); }));
  unsigned long avail = 0;
  // Waits until all 65536 bytes are buffered, so each recv below is full.
  ASSERT_TRUE(PumpUntil([&] { return p::ioctlsocket(s, FIONREAD, &avail) == 0 && avail == bytes.size(); }));
  PumpFor(20);
  // The first READ was delivered while no handler was set, leaving the queue empty.
  ASSERT_EQ(p::MessageQueue::Current().PendingCount(), 0u);
  std::string got;
  char buf[1024];
  // Ten full 1024-byte reads each re-enable FD_READ, with 55296 bytes still there after the last,
  // yet only one notification is queued.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(p::recv(s, buf, sizeof buf, 0), static_cast<int>(sizeof buf));
    got.append(buf, sizeof buf);
  }
  EXPECT_EQ(p::MessageQueue::Current().PendingCount(), 1u);
  window_.OnEvent = [&](const TEvent& e) {
    if (e.Event != p::FD_READ) return;
    // Drains everything at once; recv stops being positive when it would block.
    for (int n; (n = p::recv(s, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  };
  ASSERT_TRUE(PumpUntil([&] { return got.size() == bytes.size(); }));
  PumpFor(30);
  // Only two READs in all: the first one and the one queued during the reads.
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT WRITE READ READ");
}

// A read that took exactly what was there still re-enables FD_READ; that
// notification finds nothing and is dropped, and the next data is reported afresh.
TEST_F(WinSockTest, ReadThatTookExactlyEverythingLeavesNoEmptyNotification) {
  TFlag more;
  TLoopbackServer server([&](TConn& conn) {
    if (!conn.Send(std::string(1024, 'a')) || !more.Wait()) return;
    conn.Send("bc");
    conn.WaitForEof();
  });
  p::SOCKET s = NewSocket();
  StartConnect(s, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(s, p::FD_READ); }));
  unsigned long avail = 0;
  ASSERT_TRUE(PumpUntil([&] { return p::ioctlsocket(s, FIONREAD, &avail) == 0 && avail == 1024; }));
  char buf[1024];
  // Takes exactly the 1024 bytes there. The READ this re-enables finds nothing and is not
  // delivered, so the count stays at three.
  ASSERT_EQ(p::recv(s, buf, sizeof buf, 0), 1024);
  PumpFor(30);
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT WRITE READ");
  more.Raise();
  // "bc" then arrives and is reported as a new READ.
  ASSERT_TRUE(PumpUntil([&] { return window_.EventsOf(s).size() == 4; }));
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT WRITE READ READ");
  EXPECT_EQ(p::recv(s, buf, sizeof buf, 0), 2);
}

TEST_F(WinSockTest, ReselectingAfterAPauseReportsWhatAlreadyHolds) {
  TScriptedServer server(TScript().Send("hello").Close());
  p::SOCKET s = NewSocket();
  StartConnect(s, server.Port());
  // A mask of 0 pauses selection right after connect, before any notification is delivered.
  ASSERT_EQ(p::WSAAsyncSelect(s, window_.Hwnd(), 0, 0), 0);  // paused before anything was seen
  // Waits until the server has sent "hello" and closed; nothing may be reported while selection is
  // paused.
  ASSERT_TRUE(server.WaitForFinished(1));
  PumpFor(30);
  EXPECT_TRUE(window_.EventsOf(s).empty()) << Describe(window_.EventsOf(s));

  std::string got;
  window_.OnEvent = [&](const TEvent& e) {
    char buf[16];
    if (e.Event == p::FD_READ) {
      const int n = p::recv(s, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  };
  // Reselecting reports each state that already holds (connected, writable, readable, closed) in
  // that order.
  ASSERT_EQ(p::WSAAsyncSelect(s, window_.Hwnd(), kSockMsg, p::FD_ALL_EVENTS), 0);
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(s, p::FD_CLOSE); }));
  EXPECT_EQ(Describe(window_.EventsOf(s)), "CONNECT WRITE READ CLOSE");
  EXPECT_EQ(got, "hello");
}

TEST_F(WinSockTest, PausingDropsUndeliveredNotificationsAndResumeReportsThemAgain) {
  TScriptedServer server(TScript().Expect("go").Send("data").Silence());
  p::SOCKET s = NewSocket();
  StartConnect(s, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(s, p::FD_WRITE); }));
  p::PumpPending();
  // Counts the events delivered so far; the new READ is measured against this.
  const size_t before = window_.EventsOf(s).size();
  ASSERT_EQ(p::send(s, "go", 2, 0), 2);
  ASSERT_TRUE(WaitUntilQueued());  // the READ is posted, not yet delivered
  // Pausing while the READ waits in the queue must drop it undelivered.
  ASSERT_EQ(p::WSAAsyncSelect(s, window_.Hwnd(), 0, 0), 0);
  PumpFor(30);
  EXPECT_EQ(window_.EventsOf(s).size(), before) << Describe(window_.EventsOf(s));
  // Resuming with FD_READ reports the data still waiting, exactly once.
  ASSERT_EQ(p::WSAAsyncSelect(s, window_.Hwnd(), kSockMsg, p::FD_READ | p::FD_CLOSE), 0);
  ASSERT_TRUE(PumpUntil([&] { return window_.EventsOf(s).size() > before; }));
  PumpFor(30);
  EXPECT_EQ(Name(window_.EventsOf(s).back().Event), "READ");
  EXPECT_EQ(window_.EventsOf(s).size(), before + 1);
}

TEST_F(WinSockTest, ClosingDropsPendingNotificationsAndANewSocketNeverSeesThem) {
  TScriptedServer server(TScript().Expect("go").Send("stale").Close());
  p::SOCKET s = NewSocket();
  StartConnect(s, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(s, p::FD_WRITE); }));
  p::PumpPending();
  const size_t before = window_.EventsOf(s).size();
  ASSERT_EQ(p::send(s, "go", 2, 0), 2);
  ASSERT_TRUE(WaitUntilQueued());  // a READ waits in the queue
  // Closing while a READ is queued must drop that READ.
  ASSERT_EQ(p::closesocket(s), 0);
  Forget(s);
  p::SOCKET fresh = NewSocket();  // very likely on the same descriptor
  // The id differs even if the descriptor does not, so a queued message for the old id cannot
  // reach the new socket.
  EXPECT_NE(fresh, s);
  PumpFor(50);
  // PumpFor runs the queue, and neither the old id nor the new one receives anything.
  EXPECT_EQ(window_.EventsOf(s).size(), before) << Describe(window_.EventsOf(s));
  EXPECT_TRUE(window_.EventsOf(fresh).empty());
}

TEST_F(WinSockTest, DatagramSocketsReportWriteAndRead) {
  p::SOCKET a = NewSocket(SOCK_DGRAM);
  p::SOCKET b = NewSocket(SOCK_DGRAM);
  sockaddr_in addr = Loopback(0);
  // b is bound to a port the system picks, and getsockname writes that port back into addr for a
  // to send to.
  ASSERT_EQ(p::bind(b, Sa(addr), sizeof addr), 0);
  int len = sizeof addr;
  ASSERT_EQ(p::getsockname(b, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(p::WSAAsyncSelect(b, window_.Hwnd(), kSockMsg, p::FD_READ | p::FD_WRITE), 0);
  // A datagram socket is writable at once, so WRITE comes without any connection.
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(b, p::FD_WRITE); }));
  // a is not selected; only b's notifications are checked.
  ASSERT_EQ(p::sendto(a, "ping", 4, 0, Sa(addr), sizeof addr), 4);
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(b, p::FD_READ); }));
  char buf[16];
  sockaddr_in from{};
  int fromLen = sizeof from;
  ASSERT_EQ(p::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(from.sin_addr.s_addr, p::htonl(INADDR_LOOPBACK));
}

// --- Options and controls -------------------------------------------------------------------

TEST_F(WinSockTest, OptionsKeepWinSockShapes) {
  p::SOCKET s = NewSocket();
  // LINGER round-trips field for field, with l_onoff 1 and l_linger 7.
  p::LINGER in{1, 7};
  ASSERT_EQ(p::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&in), sizeof in), 0);
  p::LINGER out{};
  int len = sizeof out;
  ASSERT_EQ(p::getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&out), &len), 0);
  EXPECT_EQ(out.l_onoff, 1);
  EXPECT_EQ(out.l_linger, 7);

  const int yes = -1;  // WinSock's TRUE as the component passes it
  for (int opt : {SO_REUSEADDR, SO_KEEPALIVE}) {
    ASSERT_EQ(p::setsockopt(s, SOL_SOCKET, opt, reinterpret_cast<const char*>(&yes), sizeof yes), 0);
    int v = 0;
    len = sizeof v;
    ASSERT_EQ(p::getsockopt(s, SOL_SOCKET, opt, reinterpret_cast<char*>(&v), &len), 0);
    // Only a non-zero value is required, not the -1 passed in.
    EXPECT_NE(v, 0);
  }
  ASSERT_EQ(p::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes), 0);
  int size = 0;
  len = sizeof size;
  ASSERT_EQ(p::getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &len), 0);
  EXPECT_GT(size, 0);
  // An option length of 2, shorter than LINGER, is refused with WSAEFAULT.
  EXPECT_EQ(p::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&in), 2), p::SOCKET_ERROR);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEFAULT);

  p::SOCKET d = NewSocket(SOCK_DGRAM);
  const int ttl = 4;
  // Options for datagram sockets are accepted on a datagram socket.
  EXPECT_EQ(p::setsockopt(d, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl),
            0);
  EXPECT_EQ(p::setsockopt(d, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&yes), sizeof yes), 0);
}

TEST_F(WinSockTest, ControlsAndUnsupportedRequests) {
  p::SOCKET s = NewSocket();
  uint32_t in = 1, out = 0, returned = 99;
  // The unsupported request fails with WSAEOPNOTSUPP and sets the returned count to 0 rather than
  // leaving 99.
  EXPECT_EQ(p::WSAIoctl(s, p::SIO_RCVALL, &in, sizeof in, &out, sizeof out, &returned), p::SOCKET_ERROR);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEOPNOTSUPP);
  EXPECT_EQ(returned, 0u);

  unsigned long arg = 1;
  // Switching to non-blocking is allowed; switching back to blocking is refused while the socket
  // is selected.
  EXPECT_EQ(p::ioctlsocket(s, FIONBIO, &arg), 0);
  ASSERT_EQ(p::WSAAsyncSelect(s, window_.Hwnd(), kSockMsg, p::FD_READ), 0);
  arg = 0;
  EXPECT_EQ(p::ioctlsocket(s, FIONBIO, &arg), p::SOCKET_ERROR);  // not while selected
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEINVAL);
  // 0x40 is not a mask this WSAAsyncSelect accepts.
  EXPECT_EQ(p::WSAAsyncSelect(s, window_.Hwnd(), kSockMsg, 0x40), p::SOCKET_ERROR);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEINVAL);
  // IPv6 sockets are refused with WSAEAFNOSUPPORT.
  EXPECT_EQ(p::socket(AF_INET6, SOCK_STREAM, 0), p::INVALID_SOCKET);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEAFNOSUPPORT);

  p::SOCKET busy = NewSocket();
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(p::bind(busy, Sa(a), sizeof a), 0);
  int len = sizeof a;
  ASSERT_EQ(p::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(p::listen(busy, 1), 0);
  p::SOCKET clash = NewSocket();
  // Binding to the listening socket's address and port is refused.
  EXPECT_EQ(p::bind(clash, Sa(a), sizeof a), p::SOCKET_ERROR);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEADDRINUSE);
  char c;
  // clash never connected, so recv and send both fail with WSAENOTCONN.
  EXPECT_EQ(p::recv(clash, &c, 1, 0), p::SOCKET_ERROR);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAENOTCONN);
  EXPECT_EQ(p::send(clash, "x", 1, 0), p::SOCKET_ERROR);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAENOTCONN);
}

TEST_F(WinSockTest, CloseWithLingerTimeoutNeverBlocksAndStillDeliversTheData) {
  TSlowReaderServer reader(4096);
  p::SOCKET s = NewSocket();
  // Only CONNECT and WRITE are selected, so reads and the close post no messages.
  StartConnect(s, reader.Port(), p::FD_CONNECT | p::FD_WRITE);
  ASSERT_TRUE(PumpUntil([&] { return window_.Saw(s, p::FD_WRITE); }));
  std::string chunk(4096, 'z');
  uint64_t sent = 0;
  // Sends 4096-byte chunks until one would block, at most 10000 of them; sent counts what was
  // accepted.
  for (int i = 0; i < 10000; ++i) {
    const int n = p::send(s, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (n == p::SOCKET_ERROR) break;
    sent += static_cast<uint64_t>(n);
  }
  ASSERT_EQ(p::WSAGetLastError(), p::WSAEWOULDBLOCK);
  p::LINGER l{1, 60};
  // A 60-second linger with unsent data would keep a blocking close waiting.
  ASSERT_EQ(p::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), sizeof l), 0);
  // closesocket runs on another thread, so a close that blocks fails the 5-second wait instead of
  // hanging the test.
  auto closing = std::async(std::launch::async, [s] { return p::closesocket(s); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "closesocket blocked";
  EXPECT_EQ(closing.get(), 0);
  Forget(s);
  reader.Release();
  ASSERT_TRUE(reader.WaitDone());
  // After Release the reader still receives every accepted byte, so the close kept what was
  // queued.
  EXPECT_EQ(reader.BytesRead(), sent);
}

// --- Blocking sockets against real peers -------------------------------------------------------

// A blocking shim socket connected to 127.0.0.1:port, with a receive deadline.
p::SOCKET BlockingConnect(uint16_t port) {
  // Not selected, so connect and recv block; SO_RCVTIMEO, given as a 5-second timeval, bounds each
  // recv.
  p::SOCKET s = p::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  p::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
  const sockaddr_in a = Loopback(port);
  if (p::connect(s, Sa(a), sizeof a) != 0) {
    // On failure the socket is closed here and INVALID_SOCKET is returned.
    p::closesocket(s);
    return p::INVALID_SOCKET;
  }
  return s;
}

std::string RecvExactly(p::SOCKET s, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    // Asks for no more than is still missing, so bytes after n stay unread. A return of 0 or an
    // error ends the loop early with a short result.
    const int got = p::recv(s, buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool SendAll(p::SOCKET s, const std::string& bytes) {
  // A single send call; true only if it took every byte.
  return p::send(s, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
}

TEST_F(WinSockTest, BlockingSocketsTalkToRealSocksServers) {
  auto echo = MakeEchoServer();
  // The echo server is the final target, reached through each SOCKS server in turn.
  const std::string target = Socks5ConnectRequest("127.0.0.1", echo->Port());

  TMicrosocks open = StartMicrosocks();
  ASSERT_TRUE(open.process) << open.error;
  p::SOCKET s = BlockingConnect(open.Port());
  ASSERT_NE(s, p::INVALID_SOCKET);
  // A greeting offering only method 0, no authentication, which the open server accepts.
  ASSERT_TRUE(SendAll(s, Socks5Greeting(std::string(1, '\0'))));
  EXPECT_EQ(RecvExactly(s, 2), Socks5MethodReply(0));
  ASSERT_TRUE(SendAll(s, target));
  const std::string reply = RecvExactly(s, 10);
  ASSERT_EQ(reply.size(), 10u);
  // Byte 1 of the 10-byte reply is the reply code, and 0 grants the connection.
  EXPECT_EQ(reply[1], 0) << "reply code";
  ASSERT_TRUE(SendAll(s, "through"));
  EXPECT_EQ(RecvExactly(s, 7), "through");
  p::closesocket(s);

  TMicrosocks guarded = StartMicrosocks("bob", "pw");
  ASSERT_TRUE(guarded.process) << guarded.error;
  s = BlockingConnect(guarded.Port());
  ASSERT_NE(s, p::INVALID_SOCKET);
  ASSERT_TRUE(SendAll(s, Socks5Greeting(std::string(1, '\0'))));
  // The server with credentials refuses the no-authentication offer with method 0xFF.
  EXPECT_EQ(RecvExactly(s, 2), Socks5MethodReply(0xFF));
  p::closesocket(s);

  // The scripted SOCKS server answers byte by byte.
  TScriptedServer scripted(Socks5AuthScript("bob", "pw", 0, "target.test", 8080, 0));
  // The scripted server expects username and password authentication as method 2, and it answers
  // byte by byte. Failures lists any step it did not see.
  s = BlockingConnect(scripted.Port());
  ASSERT_NE(s, p::INVALID_SOCKET);
  ASSERT_TRUE(SendAll(s, Socks5Greeting("\x02")));
  EXPECT_EQ(RecvExactly(s, 2), Socks5MethodReply(2));
  ASSERT_TRUE(SendAll(s, Socks5AuthRequest("bob", "pw")));
  EXPECT_EQ(RecvExactly(s, 2), Socks5AuthReply(0));
  ASSERT_TRUE(SendAll(s, Socks5ConnectRequest("target.test", 8080)));
  EXPECT_EQ(RecvExactly(s, 10), Socks5Reply(0));
  ASSERT_TRUE(SendAll(s, "after"));
  EXPECT_EQ(RecvExactly(s, 5), "after");
  p::closesocket(s);
  ASSERT_TRUE(scripted.WaitForFinished(1));
  EXPECT_EQ(scripted.Failures(), "");

  TDanted dante = StartDanted();
  ASSERT_TRUE(dante.process) << dante.error;
  s = BlockingConnect(dante.Port());
  ASSERT_NE(s, p::INVALID_SOCKET);
  // A SOCKS4 request for the loopback echo port; byte 1 of the 8-byte answer is 90 when the
  // request is granted.
  ASSERT_TRUE(SendAll(s, Socks4Request(INADDR_LOOPBACK, echo->Port(), "tester")));
  const std::string granted = RecvExactly(s, 8);
  ASSERT_EQ(granted.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(granted[1]), 90);
  ASSERT_TRUE(SendAll(s, "socks4"));
  EXPECT_EQ(RecvExactly(s, 6), "socks4");
  p::closesocket(s);
}

// --- Blocking lookups -----------------------------------------------------------------------

TEST_F(WinSockTest, BlockingLookups) {
  // Lookups made within this scope go to the scripted resolver.
  TResolverScope resolver;
  resolver->Set("three.test", R::Found({"10.0.0.3", "10.0.0.1", "10.0.0.2"}, "three.canonical"));
  resolver->Set("later.test", R::Failing(p::WSATRY_AGAIN));

  const p::HOSTENT* e = p::gethostbyname("three.test");
  ASSERT_NE(e, nullptr);
  // The canonical name from the script becomes h_name, and the addresses keep the scripted order.
  EXPECT_EQ(e->h_name, "three.canonical");
  ASSERT_EQ(e->h_addr_list.size(), 3u);
  EXPECT_STREQ(p::inet_ntoa(e->h_addr_list[0]), "10.0.0.3");
  EXPECT_STREQ(p::inet_ntoa(e->h_addr_list[2]), "10.0.0.2");

  e = p::gethostbyname("010.0.0.1");  // dotted: no resolver
  ASSERT_NE(e, nullptr);
  // The leading 0 makes 010 octal, which is 8.
  EXPECT_STREQ(p::inet_ntoa(e->h_addr_list[0]), "8.0.0.1");
  EXPECT_EQ(resolver->Calls("010.0.0.1"), 0);

  EXPECT_EQ(p::gethostbyname("missing.test"), nullptr);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAHOST_NOT_FOUND);
  // A scripted WSATRY_AGAIN failure is passed through unchanged.
  EXPECT_EQ(p::gethostbyname("later.test"), nullptr);
  EXPECT_EQ(p::WSAGetLastError(), p::WSATRY_AGAIN);

  const p::SERVENT* se = p::getservbyname("ftp", "tcp");
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(p::ntohs(se->s_port), 21);
  // A null protocol matches any protocol.
  se = p::getservbyname("http", nullptr);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(p::ntohs(se->s_port), 80);
  EXPECT_EQ(p::getservbyname("no-such-service", "tcp"), nullptr);
  EXPECT_EQ(p::WSAGetLastError(), p::WSANO_DATA);

  const p::PROTOENT* pe = p::getprotobyname("udp");
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->p_proto, 17);
  EXPECT_EQ(p::getprotobyname("no-such-protocol"), nullptr);
  EXPECT_EQ(p::WSAGetLastError(), p::WSANO_DATA);

  char name[256];
  ASSERT_EQ(p::gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  // A one-byte buffer cannot hold a name and its terminator, so the call fails with WSAEFAULT.
  EXPECT_EQ(p::gethostname(name, 1), p::SOCKET_ERROR);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEFAULT);
}

TEST_F(WinSockTest, SystemResolverFindsLocalhostFromTheHostsFile) {
  // No scripted resolver is installed, so this goes to the system resolver and depends on its
  // entry for localhost.
  const p::HOSTENT* e = p::gethostbyname("localhost");
  ASSERT_NE(e, nullptr) << p::WSAGetLastError();
  ASSERT_FALSE(e->h_addr_list.empty());
  EXPECT_STREQ(p::inet_ntoa(e->h_addr_list[0]), "127.0.0.1");
}

// --- Asynchronous lookups ---------------------------------------------------------------------

TEST_F(WinSockTest, AsyncLookupDeliversEntryInOrderWithItsHandle) {
  TResolverScope resolver;
  resolver->Set("many.test", R::Found({"192.0.2.7", "192.0.2.1", "192.0.2.9"}));
  auto buffer = std::make_shared<p::HOSTENT>();
  const p::ASYNCHANDLE h = p::WSAAsyncGetHostByName(window_.Hwnd(), kLookupMsg, "many.test", buffer);
  // A non-zero handle means the request was accepted; a refused request returns 0.
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(PumpUntil([&] { return !window_.lookups.empty(); }));
  // The reply's wParam is the handle that started it, and its lParam packs error 0 and a positive
  // buffer length.
  EXPECT_EQ(window_.lookups[0].first, h);
  EXPECT_EQ(p::WSAGETASYNCERROR(window_.lookups[0].second), 0);
  EXPECT_GT(p::WSAGETASYNCBUFLEN(window_.lookups[0].second), 0);
  ASSERT_EQ(buffer->h_addr_list.size(), 3u);
  EXPECT_STREQ(p::inet_ntoa(buffer->h_addr_list[0]), "192.0.2.7");
  EXPECT_STREQ(p::inet_ntoa(buffer->h_addr_list[1]), "192.0.2.1");
  EXPECT_STREQ(p::inet_ntoa(buffer->h_addr_list[2]), "192.0.2.9");
  // A delivered lookup no longer counts as pending.
  EXPECT_EQ(p::WSAPendingLookupCount(), 0u);
}

TEST_F(WinSockTest, AsyncLookupOutcomes) {
  TResolverScope resolver;
  resolver->Set("down.test", R::Failing(p::WSANO_RECOVERY));
  resolver->Set("slow.test", R::Delayed(R::Found({"192.0.2.5"}), 30));
  resolver->SetReverse("192.0.2.8", R::Found({}, "eight.test"));
  std::vector<std::string> big;
  // 200 addresses end in WSAENOBUFS; i % 250 only keeps each last octet valid.
  for (int i = 0; i < 200; ++i) big.push_back("192.0.2." + std::to_string(i % 250));
  resolver->Set("big.test", R::Found(big));

  const struct {
    const char* name;
    bool reverse;
    int error;
    const char* first;  // first address, or for reverse lookups the name
  } cases[] = {
      {"10.0.0.1", false, 0, "10.0.0.1"},
      {"010.0.0.1", false, 0, "8.0.0.1"},
      {"missing.test", false, p::WSAHOST_NOT_FOUND, nullptr},
      {"down.test", false, p::WSANO_RECOVERY, nullptr},
      {"slow.test", false, 0, "192.0.2.5"},
      {"big.test", false, p::WSAENOBUFS, nullptr},
      {"192.0.2.8", true, 0, "eight.test"},
      {"192.0.2.99", true, p::WSAHOST_NOT_FOUND, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_.lookups.clear();
    auto buffer = std::make_shared<p::HOSTENT>();
    // A marker showing that a failed lookup leaves the buffer untouched.
    buffer->h_name = "untouched";
    p::ASYNCHANDLE h;
    if (c.reverse) {
      const in_addr_t a = p::inet_addr(c.name);
      // A reverse lookup passes the 4-byte address in network order with AF_INET.
      h = p::WSAAsyncGetHostByAddr(window_.Hwnd(), kLookupMsg, reinterpret_cast<const char*>(&a), 4, AF_INET,
                                   buffer);
    } else {
      h = p::WSAAsyncGetHostByName(window_.Hwnd(), kLookupMsg, c.name, buffer);
    }
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(window_.lookups.empty());  // never from inside the call
    ASSERT_TRUE(PumpUntil([&] { return !window_.lookups.empty(); }));
    EXPECT_EQ(window_.lookups[0].first, h);
    EXPECT_EQ(p::WSAGETASYNCERROR(window_.lookups[0].second), c.error);
    if (c.first == nullptr) {
      EXPECT_EQ(buffer->h_name, "untouched");
    } else if (c.reverse) {
      EXPECT_EQ(buffer->h_name, c.first);
    } else {
      ASSERT_FALSE(buffer->h_addr_list.empty());
      EXPECT_STREQ(p::inet_ntoa(buffer->h_addr_list[0]), c.first);
    }
  }
  EXPECT_EQ(resolver->Calls("10.0.0.1"), 0);  // dotted names never reach the resolver
}

TEST_F(WinSockTest, CancelAlwaysSucceedsAndNothingArrivesAfterIt) {
  TResolverScope resolver;
  auto gate = std::make_shared<TGate>();
  // Held keeps the scripted answer back until the gate opens.
  resolver->Set("held.test", R::Held(R::Found({"192.0.2.1"}), gate));
  auto buffer = std::make_shared<p::HOSTENT>();

  // Cancelled while the resolver still works on it.
  const p::ASYNCHANDLE running = p::WSAAsyncGetHostByName(window_.Hwnd(), kLookupMsg, "held.test", buffer);
  ASSERT_NE(running, 0u);
  // The cancel comes only once the resolver has the request.
  ASSERT_TRUE(PumpUntil([&] { return resolver->Calls("held.test") == 1; }));
  EXPECT_EQ(p::WSACancelAsyncRequest(running), 0);
  // Cancelling removes the request from the pending count at once, although the resolver has not
  // yet answered.
  EXPECT_EQ(p::WSAPendingLookupCount(), 0u);

  // Finished, its reply already queued, then cancelled before the queue ran.
  const p::ASYNCHANDLE finished = p::WSAAsyncGetHostByName(window_.Hwnd(), kLookupMsg, "10.1.2.3", buffer);
  // A dotted name needs no resolver, so its reply can already be queued before the cancel below.
  ASSERT_NE(finished, 0u);
  EXPECT_EQ(p::WSACancelAsyncRequest(finished), 0);
  EXPECT_EQ(p::WSACancelAsyncRequest(finished), 0);  // again: still fine

  gate->Open();
  // A later lookup proves the queue ran past both.
  const p::ASYNCHANDLE last = p::WSAAsyncGetHostByName(window_.Hwnd(), kLookupMsg, "10.9.9.9", buffer);
  ASSERT_TRUE(PumpUntil([&] { return !window_.lookups.empty(); }));
  // Also waits for the held lookup to be answered, so a late reply from it would show within the
  // following PumpFor.
  ASSERT_TRUE(PumpUntil([&] { return resolver->Answered("held.test") == 1; }));
  PumpFor(50);
  // Only the last reply arrives, and the buffer holds its address.
  ASSERT_EQ(window_.lookups.size(), 1u);
  EXPECT_EQ(window_.lookups[0].first, last);
  EXPECT_STREQ(p::inet_ntoa(buffer->h_addr_list[0]), "10.9.9.9");

  // A delivered one can be cancelled too; a handle never issued cannot.
  EXPECT_EQ(p::WSACancelAsyncRequest(last), 0);
  // last + 1000 and 0 were never issued, so they fail with WSAEINVAL.
  EXPECT_EQ(p::WSACancelAsyncRequest(last + 1000), p::SOCKET_ERROR);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEINVAL);
  EXPECT_EQ(p::WSACancelAsyncRequest(0), p::SOCKET_ERROR);
}

TEST_F(WinSockTest, LookupForADestroyedWindowIsDroppedSafely) {
  TResolverScope resolver;
  auto gate = std::make_shared<TGate>();
  resolver->Set("held.test", R::Held(R::Found({"192.0.2.1"}), gate));
  std::weak_ptr<p::HOSTENT> watch;
  {
    // The window and this reference to the buffer end with this block while the lookup is still
    // held.
    auto temp = std::make_unique<TEventWindow>();
    auto buffer = std::make_shared<p::HOSTENT>();
    watch = buffer;
    ASSERT_NE(p::WSAAsyncGetHostByName(temp->Hwnd(), kLookupMsg, "held.test", buffer), 0u);
  }
  gate->Open();
  // Once the lookup has finished, PumpPending dispatches anything still queued for the destroyed
  // window.
  ASSERT_TRUE(PumpUntil([&] { return p::WSAPendingLookupCount() == 0; }));
  p::PumpPending();
  EXPECT_TRUE(watch.expired());  // nobody holds the buffer any more
}

TEST_F(WinSockTest, LookupRequestsAreChecked) {
  auto buffer = std::make_shared<p::HOSTENT>();
  // Each refused request returns handle 0 and sets an error. An empty name or window 0 gives
  // WSAEINVAL, a null buffer gives WSAEFAULT and AF_INET6 gives WSAEAFNOSUPPORT.
  EXPECT_EQ(p::WSAAsyncGetHostByName(window_.Hwnd(), kLookupMsg, "", buffer), 0u);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEINVAL);
  EXPECT_EQ(p::WSAAsyncGetHostByName(0, kLookupMsg, "x.test", buffer), 0u);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEINVAL);
  EXPECT_EQ(p::WSAAsyncGetHostByName(window_.Hwnd(), kLookupMsg, "x.test", nullptr), 0u);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEFAULT);
  const in_addr_t a = p::inet_addr("1.2.3.4");
  EXPECT_EQ(p::WSAAsyncGetHostByAddr(window_.Hwnd(), kLookupMsg, reinterpret_cast<const char*>(&a), 4,
                                     AF_INET6, buffer),
            0u);
  EXPECT_EQ(p::WSAGetLastError(), p::WSAEAFNOSUPPORT);
}

}  // namespace
