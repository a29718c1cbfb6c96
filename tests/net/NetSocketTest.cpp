/*
 * Tests TNetSocket's event-driven TCP and UDP behaviour against loopback peers: the order of
 * state, connect, data and close events, queued sending, reuse of one object, handlers that
 * delete, release or throw, failed openings, listening and adopting handles with Dup, property
 * guards, waits, lifetime with lookups pending, asynchronous DNS lookups and their cancellation,
 * and the free conversion functions. Most tests attach a TRecorder, which logs each event as a
 * text entry, pump this thread's queue until an expected state and compare the joined log. Several
 * calls throw ESocketException when OnError is unset and, once it is set, report through it and
 * return -1 or INVALID_SOCKET instead.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/NetSocket.h"
#include "platform/Thread.h"
#include "support/LoopbackServers.h"
#include "support/PeerProcess.h"
#include "support/PumpUntil.h"
#include "support/ScriptedResolver.h"

namespace quarrion {
namespace {

using testsupport::PumpFor;
using testsupport::PumpUntil;
using testsupport::TConn;
using testsupport::TLoopbackServer;
using testsupport::TScript;
using testsupport::TScriptedServer;

// Names each state for the log; a value outside the listed enumerators gives "?".
const char* StateName(TSocketState s) {
  switch (s) {
    case wsInvalidState:
      return "invalid";
    case wsOpened:
      return "opened";
    case wsBound:
      return "bound";
    case wsConnecting:
      return "connecting";
    case wsSocksConnected:
      return "socksconnected";
    case wsConnected:
      return "connected";
    case wsAccepting:
      return "accepting";
    case wsListening:
      return "listening";
    case wsClosed:
      return "closed";
  }
  return "?";
}

// Writes every event of a socket into one log line per event; data events read
// what is there (unless told not to) and log it.
struct TRecorder {
  // Entries such as "state closed>opened", "connected 10061" or "data hello", in event order.
  std::vector<std::string> log;
  std::string data;
  int dataSent = 0;
  int errors = 0;
  bool closed = false;
  // When false, data events return without reading, leaving the bytes with the socket.
  bool readData = true;

  void Attach(TCustomNetSocket& s) {
    s.OnChangeState = [this](TCustomNetSocket*, TSocketState o, TSocketState n) {
      log.push_back(std::string("state ") + StateName(o) + ">" + StateName(n));
    };
    s.OnSessionConnected = [this](TCustomNetSocket*, uint16_t e) {
      log.push_back("connected " + std::to_string(e));
    };
    s.OnSessionClosed = [this](TCustomNetSocket*, uint16_t e) {
      log.push_back("closed " + std::to_string(e));
      closed = true;
    };
    // A read that returns nothing is logged only when the event carries a nonzero code, so an
    // empty notification leaves no entry.
    s.OnDataAvailable = [this](TCustomNetSocket* sender, uint16_t e) {
      if (!readData) return;
      char buf[4096];
      const int n = sender->Receive(buf, sizeof(buf));
      if (n > 0) {
        data.append(buf, static_cast<size_t>(n));
        log.push_back("data " + std::string(buf, static_cast<size_t>(n)));
      } else if (e != 0) {
        log.push_back("data error " + std::to_string(e));
      }
    };
    s.OnDataSent = [this](TCustomNetSocket*, uint16_t) { ++dataSent; };
    s.OnError = [this](TCustomNetSocket*) { ++errors; };
  }
  std::string Joined() const {
    std::string r;
    for (const auto& l : log) r += l + "|";
    return r;
  }
};

// Lets a test reach the handle to shrink its send buffer: the loopback buffers
// would otherwise take a whole megabyte at once and nothing would ever wait.
class TProbeSocket : public TNetSocket {
 public:
  // Uses the protected SocketHandle, so it only has effect once the socket is open; the tests call
  // it after the connection exists.
  void ShrinkSendBuffer() {
    const int size = 16384;
    platform::setsockopt(SocketHandle, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
                         sizeof(size));
  }
};

void Target(TCustomNetSocket& s, uint16_t port, const std::string& addr = "127.0.0.1") {
  s.SetAddr(addr);
  s.SetPort(std::to_string(port));
  // Unlike the line tests' helper, also fixes the protocol to TCP.
  s.SetProto("tcp");
}

class NetSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MessageQueue::Current().ResetQuit();
    openBefore_ = platform::WSAOpenSocketCount();
  }
  void TearDown() override {
    // A released socket frees its handle from a posted message.
    PumpUntil([&] { return platform::WSAOpenSocketCount() == openBefore_; }, 2000);
    EXPECT_EQ(platform::WSAOpenSocketCount(), openBefore_) << "a socket handle leaked";
  }
  size_t openBefore_ = 0;
};

// --- Event sequences ----------------------------------------------------------------------

TEST_F(NetSocketTest, RefusedConnectShowsConnectedWithErrorThenCleanClose) {
  // Nothing listens on FreeLoopbackPort's port, so the connect is refused; the failure arrives as
  // OnSessionConnected with 10061 (Connection refused in WinsockErrorTexts) after the state has
  // already moved to connected, and the close that follows reports 0.
  TNetSocket s;
  TRecorder r;
  r.Attach(s);
  Target(s, testsupport::FreeLoopbackPort());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return r.closed; }));
  EXPECT_EQ(r.Joined(),
            "state closed>opened|state opened>connecting|state connecting>connected|connected 10061|"
            "state connected>closed|closed 0|");
  EXPECT_EQ(s.State(), wsClosed);
}

struct TSequenceCase {
  const char* name;
  std::function<TScript()> script;
  std::string expected;
};

TEST_F(NetSocketTest, EventSequencesForServerBehaviours) {
  // In every case OnSessionClosed comes before the state change to closed; a reset ends with
  // 10054, Connection reset by peer, instead of 0.
  const std::vector<TSequenceCase> cases = {
      {"peer closes right after accept", [] { return TScript().Close(); },
       "connected 0|closed 0|state connected>closed|"},
      // The data before the close is delivered first; the owner hears of the
      // close while the socket still stands, then it is closed.
      {"data and FIN in one burst", [] { return TScript().Send("hello").Close(); },
       "connected 0|data hello|closed 0|state connected>closed|"},
      {"reset after data", [] { return TScript().Send("xy").Delay(50).Reset(); },
       "connected 0|data xy|closed 10054|state connected>closed|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedServer server(c.script());
    TNetSocket s;
    TRecorder r;
    r.Attach(s);
    // Replaces the OnChangeState that Attach set; the recorder's other handlers stay in place.
    s.OnChangeState = [&r](TCustomNetSocket*, TSocketState o, TSocketState n) {
      // Only the states from "connected" on: the opening is covered above.
      if (o == wsConnected || n == wsClosed)
        r.log.push_back(std::string("state ") + StateName(o) + ">" + StateName(n));
    };
    Target(s, server.Port());
    s.Connect();
    ASSERT_TRUE(PumpUntil([&] { return r.closed; }));
    EXPECT_EQ(r.Joined(), c.expected);
    EXPECT_EQ(s.State(), wsClosed);
    EXPECT_EQ(server.Failures(), "");
  }
}

TEST_F(NetSocketTest, DataWithoutHandlerIsDroppedAndCloseStillFollows) {
  // 5000 bytes arrive with no OnDataAvailable: nothing reads them, ReadCount stays 0, and the
  // close is still reported.
  TScriptedServer server(TScript().Send(std::string(5000, 'z')).Close());
  TNetSocket s;
  bool closed = false;
  s.OnSessionClosed = [&](TCustomNetSocket*, uint16_t) { closed = true; };
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return closed; }));
  EXPECT_EQ(s.ReadCount(), 0);
}

TEST_F(NetSocketTest, AfterCloseTheAddressingIsResetAndConnectNeedsTargetAgain) {
  TScriptedServer server(TScript().Close());
  TNetSocket s;
  TRecorder r;
  r.Attach(s);
  Target(s, server.Port());
  // Port "0" lets the system choose the local port.
  s.SetLocalPort("0");
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return r.closed; }));
  EXPECT_EQ(s.Proto(), "tcp");
  EXPECT_EQ(s.LocalAddr(), "0.0.0.0");
  EXPECT_EQ(s.LocalPort(), "0");
  // With no OnError handler the refusal is thrown instead of reported.
  s.OnError = nullptr;
  try {
    s.Connect();
    FAIL() << "Connect without a target must be refused";
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Connect: No Port Specified");
  }
}

TEST_F(NetSocketTest, SendOnUnconnectedSocketReportsSocketErrorText) {
  TNetSocket s;
  // With no OnError, Send on a never-connected socket throws; the text joins the function name and
  // the code's WinsockErrorText with CR LF.
  try {
    s.Send("x", 1);
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_EQ(std::string(e.what()), "Error 10057 in function Send\r\nSocket is not connected");
  }
  int errors = 0;
  // With OnError set, the same failure returns -1, calls the handler once and leaves the code in
  // LastError.
  s.OnError = [&](TCustomNetSocket*) { ++errors; };
  EXPECT_EQ(s.Send("x", 1), -1);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(s.LastError(), 10057);
}

// --- Sending ---------------------------------------------------------------------------------

TEST_F(NetSocketTest, MegabyteSendArrivesWholeWithOneDataSent) {
  // TSlowReaderServer stops reading until Release, so the kernel buffers fill and the rest of the
  // payload waits in the socket's own send queue.
  testsupport::TSlowReaderServer server;
  std::string payload(1 << 20, '\0');
  // A position-dependent byte pattern, so the checksum catches reordered or repeated blocks as
  // well as lost ones; for example i = 2 gives 262 & 0xFF = 6.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  TProbeSocket s;
  int dataSent = 0;
  int64_t reported = 0;
  bool closed = false;
  // The buffer is shrunk and the whole megabyte queued as soon as the connection exists; Send
  // returns the full length even though most of it is still waiting.
  s.OnSessionConnected = [&](TCustomNetSocket* sender, uint16_t e) {
    ASSERT_EQ(e, 0);
    s.ShrinkSendBuffer();
    EXPECT_EQ(sender->Send(payload.data(), static_cast<int>(payload.size())),
              static_cast<int>(payload.size()));
  };
  // OnSendData reports each piece actually handed to the system, so reported counts sent bytes,
  // not queued ones.
  s.OnSendData = [&](TCustomNetSocket*, int n) { reported += n; };
  s.OnDataSent = [&](TCustomNetSocket*, uint16_t) { ++dataSent; };
  s.OnSessionClosed = [&](TCustomNetSocket*, uint16_t) { closed = true; };
  Target(s, server.Port());
  s.LingerOnOff = wsLingerOff;  // a graceful close: the reader gets everything
  s.Connect();
  // Pumping stops at the first reported send, while the reader is still stalled.
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected && reported > 0; }));
  EXPECT_LT(reported, static_cast<int64_t>(payload.size()))
      << "the slow reader should have stalled the sender";
  // OnDataSent comes only once the send queue is empty.
  EXPECT_EQ(dataSent, 0);
  server.Release();
  // Flush pushes out the queue now that the reader drains; OnDataSent follows when all 1 MiB is
  // out.
  s.Flush();
  ASSERT_TRUE(PumpUntil([&] { return dataSent >= 1; }));
  EXPECT_EQ(reported, static_cast<int64_t>(payload.size()));
  // With linger off the close is graceful, so the reader still gets every byte before the end of
  // stream.
  s.Close();
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.BytesRead(), payload.size());
  EXPECT_EQ(server.Checksum(), testsupport::Adler32(payload));
  // Further pumping checks that OnDataSent came exactly once and the session closed.
  PumpFor(30);
  EXPECT_EQ(dataSent, 1);
  EXPECT_TRUE(closed);
}

TEST_F(NetSocketTest, EmptySendStrPostsNothingButZeroLengthSendLeadsToDataSent) {
  TScriptedServer server(TScript().Silence());
  TNetSocket s;
  TRecorder r;
  r.Attach(s);
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  // The connection's own write-ready notification comes first.
  PumpUntil([&] { return r.dataSent > 0; });
  const int base = r.dataSent;
  // An empty SendStr returns 0 and posts no notification at all.
  EXPECT_EQ(s.SendStr(""), 0);
  PumpFor(30);
  EXPECT_EQ(r.dataSent, base);
  // A null buffer with zero length also returns 0 but does post a write-ready notification, which
  // arrives later from the message loop.
  EXPECT_EQ(s.Send(nullptr, 0), 0);
  EXPECT_EQ(r.dataSent, base) << "OnDataSent must come from the message loop, not from inside Send";
  ASSERT_TRUE(PumpUntil([&] { return r.dataSent == base + 1; }));
  s.Close();
}

TEST_F(NetSocketTest, PauseHoldsDataAndFinUntilResume) {
  TScriptedServer server(TScript().Expect("go").Send("late data").Close());
  TNetSocket s;
  TRecorder r;
  r.Attach(s);
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  // While paused the socket handles no incoming notifications: the server gets "go", sends its
  // data and closes, yet neither reaches the handlers until Resume.
  s.Pause();
  s.SendStr("go");
  ASSERT_TRUE(server.WaitForFinished(1));
  PumpFor(50);
  EXPECT_EQ(r.data, "");
  EXPECT_FALSE(r.closed);
  s.Resume();
  ASSERT_TRUE(PumpUntil([&] { return r.closed; }));
  EXPECT_EQ(r.data, "late data");
  // The data comes first, and the state change to closed is the last event.
  EXPECT_EQ(r.log.back(), "state connected>closed");
}

// --- Reuse of one object ----------------------------------------------------------------------

TEST_F(NetSocketTest, CloseAndReconnectIgnoresStaleNotificationsOfTheOldConnection) {
  TScriptedServer first(TScript().Expect("abc").Send("old").Close());
  auto echo = testsupport::MakeEchoServer();
  TNetSocket s;
  TRecorder r;
  r.Attach(s);
  Target(s, first.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  s.SendStr("abc");
  // Let the old connection's data and close arrive (and be posted) without
  // handling them, then close and reconnect with all of it still queued.
  ASSERT_TRUE(first.WaitForFinished(1));
  // Close runs while the old connection's data and close notifications are still queued; the new
  // connection opened at once must not receive them.
  s.Close();
  Target(s, echo->Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  s.SendStr("new");
  ASSERT_TRUE(PumpUntil([&] { return r.data == "new"; }));
  int closedEvents = 0;
  // Counts entries starting with "closed "; the only one comes from the explicit Close, so the
  // stale close was dropped, and r.data reaching exactly "new" shows the stale "old" was dropped
  // too.
  for (const auto& l : r.log) closedEvents += l.rfind("closed ", 0) == 0;
  EXPECT_EQ(closedEvents, 1);
  s.Close();
}

TEST_F(NetSocketTest, ReconnectFromInsideSessionClosedKeepsTheNewConnection) {
  TScriptedServer first(TScript().Silence());
  auto echo = testsupport::MakeEchoServer();
  TNetSocket s;
  TRecorder r;
  r.Attach(s);
  bool reconnected = false;
  // Runs inside the Close below and opens a new connection to the echo server from there.
  s.OnSessionClosed = [&](TCustomNetSocket* sender, uint16_t) {
    if (reconnected) return;
    reconnected = true;
    Target(*sender, echo->Port());
    sender->Connect();
  };
  Target(s, first.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  s.Close();
  // Close calls OnSessionClosed synchronously, so the flag is already set when it returns.
  EXPECT_TRUE(reconnected);
  EXPECT_EQ(s.State(), wsConnecting) << "the close must not reset the connection its handler opened";
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  s.SendStr("ping");
  ASSERT_TRUE(PumpUntil([&] { return r.data == "ping"; }));
  s.OnSessionClosed = nullptr;
  s.Close();
}

TEST_F(NetSocketTest, SessionClosedFiresOnceWhenHandlerClosesDuringPeerClose) {
  TScriptedServer server(TScript().Close());
  TNetSocket s;
  int closedEvents = 0;
  // The handler closes the socket while the peer's close is being handled; the count stays 1 after
  // more pumping, so the nested Close reports no second close.
  s.OnSessionClosed = [&](TCustomNetSocket* sender, uint16_t) {
    ++closedEvents;
    sender->Close();
  };
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsClosed && closedEvents > 0; }));
  PumpFor(30);
  EXPECT_EQ(closedEvents, 1);
}

// --- Handlers that free their socket ------------------------------------------------------------

class TCountedSocket : public TNetSocket {
 public:
  // Counts destruction through a reference to the test's counter, so the test sees the delete
  // without touching the freed object.
  explicit TCountedSocket(int& destroyed) : Destroyed_(destroyed) {}
  ~TCountedSocket() override { ++Destroyed_; }
  // Exposes the hidden window so a test can post a message to it directly.
  platform::HWND Window() const { return HiddenWindow; }

 private:
  int& Destroyed_;
};

TEST_F(NetSocketTest, HandlerMayDeleteItsSocketInAnyEvent) {
  // Each pass deletes the socket from within one handler while the server's two chunks and close
  // may still produce notifications for it.
  enum Where { kConnected, kData, kClosed, kChangeToClosed };
  for (Where where : {kConnected, kData, kClosed, kChangeToClosed}) {
    SCOPED_TRACE(static_cast<int>(where));
    TScriptedServer server(TScript().Send("one").Send("two").Close());
    int destroyed = 0;
    auto* s = new TCountedSocket(destroyed);
    // Every handler deletes through the sender pointer it was given.
    auto kill = [&](TCustomNetSocket* sender) { delete static_cast<TCountedSocket*>(sender); };
    s->OnSessionConnected = [&, where](TCustomNetSocket* sender, uint16_t) {
      if (where == kConnected) kill(sender);
    };
    s->OnDataAvailable = [&, where](TCustomNetSocket* sender, uint16_t) {
      char buf[16];
      // Each chunk is read in every case, so only the place of the deletion differs.
      sender->Receive(buf, sizeof(buf));
      if (where == kData) kill(sender);
    };
    s->OnSessionClosed = [&, where](TCustomNetSocket* sender, uint16_t) {
      if (where == kClosed) kill(sender);
    };
    s->OnChangeState = [&, where](TCustomNetSocket* sender, TSocketState, TSocketState n) {
      if (where == kChangeToClosed && n == wsClosed) kill(sender);
    };
    Target(*s, server.Port());
    s->Connect();
    ASSERT_TRUE(PumpUntil([&] { return destroyed == 1; }));
    // Messages still queued for the deleted socket are handled here and must not reach the freed
    // object; TearDown then checks its handle was released.
    PumpFor(30);
  }
}

TEST_F(NetSocketTest, ReleaseFromSessionClosedFreesAfterTheHandler) {
  TScriptedServer server(TScript().Close());
  int destroyed = 0;
  auto* s = new TCountedSocket(destroyed);
  int destroyedInHandler = -1;
  s->OnSessionClosed = [&](TCustomNetSocket* sender, uint16_t) {
    // Release defers the deletion: the counter is still 0 when the handler continues and becomes 1
    // later from the message loop.
    sender->Release();
    destroyedInHandler = destroyed;
  };
  Target(*s, server.Port());
  s->Connect();
  ASSERT_TRUE(PumpUntil([&] { return destroyed == 1; }));
  EXPECT_EQ(destroyedInHandler, 0);
}

// --- Exceptions in handlers --------------------------------------------------------------------

TEST_F(NetSocketTest, ExceptionInDataHandlerAbortsAsConnectionAbortedAndStopsTheStream) {
  // "second" comes 50 ms after "first", so it would arrive as a separate event if the stream went
  // on.
  TScriptedServer server(TScript().Send("first").Delay(50).Send("second").Silence());
  TNetSocket s;
  std::vector<std::string> seen;
  std::string bgMessage;
  int closedCode = -1;
  s.OnDataAvailable = [&](TCustomNetSocket* sender, uint16_t) {
    char buf[64];
    const int n = sender->Receive(buf, sizeof(buf));
    if (n > 0) seen.emplace_back(buf, static_cast<size_t>(n));
    // The first throw is caught by the socket, passed to OnBgException with its message, and turns
    // into an abort.
    throw ESocketException("handler failed");
  };
  s.OnBgException = [&](TCustomNetSocket*, const std::exception& e, bool&) { bgMessage = e.what(); };
  s.OnSessionClosed = [&](TCustomNetSocket*, uint16_t e) { closedCode = e; };
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return closedCode >= 0; }));
  EXPECT_EQ(bgMessage, "handler failed");
  EXPECT_EQ(closedCode, 10053) << "an abort after a failure must not look like a clean close";
  // Pumping 100 ms, longer than the server's delay, shows "second" was never delivered.
  PumpFor(100);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "first");
  EXPECT_EQ(s.State(), wsClosed);
}

TEST_F(NetSocketTest, ExceptionInConnectedHandlerAbortsUnlessCanCloseIsCleared) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    TScriptedServer server(TScript().Silence());
    TNetSocket s;
    bool connected = false;
    s.OnSessionConnected = [&](TCustomNetSocket*, uint16_t) {
      connected = true;
      throw ESocketException("connected handler failed");
    };
    // Clearing canClose lets the connection survive the failure; leaving it true closes the
    // socket.
    s.OnBgException = [&](TCustomNetSocket*, const std::exception&, bool& canClose) { canClose = !keep; };
    Target(s, server.Port());
    s.Connect();
    ASSERT_TRUE(PumpUntil([&] { return connected; }));
    PumpFor(20);
    EXPECT_EQ(s.State(), keep ? wsConnected : wsClosed);
    // Closed explicitly because in the kept case the socket is still connected.
    s.Close();
  }
}

TEST_F(NetSocketTest, TestExceptionMessageReachesBackgroundHandler) {
  int destroyed = 0;
  TCountedSocket s(destroyed);
  std::string message;
  s.OnBgException = [&](TCustomNetSocket*, const std::exception& e, bool&) { message = e.what(); };
  // Posting WM_SOCKET_TEST_EXCEPTION to the socket's window makes it raise a fixed test exception,
  // which reaches OnBgException like a handler's exception.
  ASSERT_TRUE(platform::PostMessage(s.Window(), WM_SOCKET_TEST_EXCEPTION, 0, 0));
  ASSERT_TRUE(PumpUntil([&] { return !message.empty(); }));
  EXPECT_EQ(message, "Test exception in NetSocket");
}

// --- Failed openings ---------------------------------------------------------------------------

TEST_F(NetSocketTest, ConnectStepFailuresReachOnErrorOwnerAsConnectAndCloseEvents) {
  struct Case {
    const char* name;
    std::function<void(TNetSocket&)> setup;
    std::string expected;
  };
  // A port nobody listens on; neither case gets as far as connecting to it.
  const uint16_t port = testsupport::FreeLoopbackPort();
  const std::vector<Case> cases = {
      // Binding to an address this host does not have fails after the handle exists:
      // the failure arrives like a failed connect's completion.
      {"bind failure",
       [port](TNetSocket& s) {
         Target(s, port);
         s.SetLocalAddr("192.0.2.1");
       },
       "state closed>opened|error|state opened>connected|connected 10049|state connected>closed|closed 0|"},
      // An unknown service name fails before any handle exists.
      {"resolution failure",
       [](TNetSocket& s) {
         s.SetAddr("127.0.0.1");
         s.SetPort("no-such-service-here");
       },
       "error|connected 11004|closed 0|"},
  };
  // Both failures reach the owner as OnError, then OnSessionConnected with the code (10049 for the
  // bind, 11004 No Data for the unknown service), then a clean close; only the bind case passes
  // through opened, since only it created a handle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TNetSocket s;
    TRecorder r;
    r.Attach(s);
    // Overrides the recorder's OnError so errors appear in the log in their order among the other
    // events.
    s.OnError = [&r](TCustomNetSocket*) { r.log.push_back("error"); };
    c.setup(s);
    s.Connect();
    ASSERT_TRUE(PumpUntil([&] { return r.closed; }));
    EXPECT_EQ(r.Joined(), c.expected);
    EXPECT_EQ(s.State(), wsClosed);
  }
}

TEST_F(NetSocketTest, ListenFailureClosesTheHandleItMade) {
  // A raw socket binds the loopback on a system-chosen port and listens, so the port is taken when
  // TNetSocket tries to listen there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  TNetSocket s;
  int errors = 0;
  s.OnError = [&](TCustomNetSocket*) { ++errors; };
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(ntohs(a.sin_port)));
  // Listen fails with 10048, the address-in-use code, reports once through OnError, and must close
  // the handle it made, which the unchanged open handle count checks.
  s.Listen();
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(s.LastError(), 10048);
  EXPECT_EQ(s.State(), wsClosed);
  EXPECT_EQ(platform::WSAOpenSocketCount(), openBefore_);
  ::close(fd);
}

// --- Listening, accepting, adopting ----------------------------------------------------------------

TEST_F(NetSocketTest, AcceptedConnectionAdoptedWithDupLikeAnFtpDataConnection) {
  // The listener plays an FTP-style data port on a system-chosen port.
  TNetSocket data;
  TRecorder r;
  r.Attach(data);
  data.SetAddr("127.0.0.1");
  data.SetPort("0");
  data.Listen();
  ASSERT_EQ(data.State(), wsListening);
  const std::string port = data.GetLocalPortText();
  ASSERT_NE(port, "0");
  // On the incoming connection the handler accepts, closes the listener and adopts the accepted
  // handle into the same object with Dup.
  data.OnSessionAvailable = [&](TCustomNetSocket* sender, uint16_t) {
    const SOCKET h = sender->Accept();
    ASSERT_NE(h, INVALID_SOCKET);
    sender->Close();
    sender->Dup(h);
  };
  TScriptedServer dummy(TScript().Silence());  // keeps the shim's user count honest in the peer below
  TNetSocket peer;
  TRecorder pr;
  pr.Attach(peer);
  Target(peer, static_cast<uint16_t>(std::stoi(port)));
  peer.Connect();
  ASSERT_TRUE(PumpUntil([&] { return data.State() == wsConnected && peer.State() == wsConnected; }));
  const std::string log = r.Joined();
  EXPECT_EQ(log.find("connected 0"), std::string::npos) << "Dup must not fire OnSessionConnected: " << log;
  peer.SendStr("listing");
  ASSERT_TRUE(PumpUntil([&] { return r.data == "listing"; }));
  // The peer's close reaches the adopted socket as an ordinary session close.
  peer.Close();
  ASSERT_TRUE(PumpUntil([&] { return r.closed; }));
}

TEST_F(NetSocketTest, DupOfAnOpenSocketDropsItsOldSendQueue) {
  // The first connection's 1 MiB send stalls on the slow reader, so the socket's send queue holds
  // data when Dup runs.
  testsupport::TSlowReaderServer slow;
  TProbeSocket s;
  bool stalled = false;
  int64_t reported = 0;
  s.OnSendData = [&](TCustomNetSocket*, int n) { reported += n; };
  Target(s, slow.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  std::string big(1 << 20, 'o');
  s.ShrinkSendBuffer();
  s.Send(big.data(), static_cast<int>(big.size()));
  // Send queues what the system does not take; reported below the total proves part of it is still
  // queued.
  stalled = reported < static_cast<int64_t>(big.size());
  ASSERT_TRUE(stalled);
  // A second connection to adopt, from a listener of our own.
  TNetSocket listener;
  listener.SetAddr("127.0.0.1");
  listener.SetPort("0");
  listener.Listen();
  SOCKET accepted = INVALID_SOCKET;
  listener.OnSessionAvailable = [&](TCustomNetSocket* sender, uint16_t) { accepted = sender->Accept(); };
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(listener.GetLocalPortText())));
  // A 5 s receive timeout bounds the read loop below if the end of stream never came.
  timeval deadline{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_TRUE(PumpUntil([&] { return accepted != INVALID_SOCKET; }));
  // Adopting the new handle replaces the stalled connection; the new peer must then receive only
  // "x", none of the 'o' bytes still queued from before.
  s.Dup(accepted);
  EXPECT_EQ(s.State(), wsConnected);
  s.SendStr("x");
  // Linger off before Close so the queued "x" still goes out and the peer sees end of stream after
  // it.
  s.LingerOnOff = wsLingerOff;
  s.SetLingerOption();
  s.Close();
  std::string got;
  char buf[4096];
  // Reads until end of stream, an error or the timeout.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, "x");
}

TEST_F(NetSocketTest, DatagramConnectFiresConnectedAtOnceAndSendsToTarget) {
  TNetSocket rx;
  bool rxConnected = false;
  std::string received;
  rx.OnSessionConnected = [&](TCustomNetSocket*, uint16_t e) { rxConnected = e == 0; };
  rx.OnDataAvailable = [&](TCustomNetSocket* sender, uint16_t) {
    char buf[256];
    sockaddr_in from{};
    int fromLen = sizeof(from);
    // ReceiveFrom also fills the sender's address; only the payload is checked.
    const int n = sender->ReceiveFrom(buf, sizeof(buf), reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
  };
  // For UDP, Listen binds and moves straight to connected, firing OnSessionConnected during the
  // call.
  rx.SetProto("udp");
  rx.SetAddr("127.0.0.1");
  rx.SetPort("0");
  rx.Listen();
  EXPECT_TRUE(rxConnected);
  ASSERT_EQ(rx.State(), wsConnected);
  TNetSocket tx;
  bool txConnected = false;
  tx.OnSessionConnected = [&](TCustomNetSocket*, uint16_t e) { txConnected = e == 0; };
  tx.SetProto("udp");
  tx.SetAddr("127.0.0.1");
  tx.SetPort(rx.GetLocalPortText());
  tx.Connect();
  EXPECT_TRUE(txConnected) << "a datagram connect completes inside Connect";
  // One datagram carries all 4 bytes, and SendStr returns that count.
  EXPECT_EQ(tx.SendStr("ping"), 4);
  ASSERT_TRUE(PumpUntil([&] { return received == "ping"; }));
  tx.Close();
  rx.Close();
}

// A multicast sender gets its time to live and its interface on the handle
// before the datagram connect completes; its datagrams still reach the target.
TEST_F(NetSocketTest, MulticastDatagramConnectSetsTtlAndInterface) {
  // Exposes the protected handle so the test can read socket options back.
  struct THandleSocket : TNetSocket {
    SOCKET Handle() const { return SocketHandle; }
  };
  TNetSocket rx;
  std::string received;
  rx.OnDataAvailable = [&](TCustomNetSocket* sender, uint16_t) {
    char buf[256];
    const int n = sender->Receive(buf, sizeof(buf));
    if (n > 0) received.append(buf, static_cast<size_t>(n));
  };
  rx.SetProto("udp");
  rx.SetAddr("127.0.0.1");
  rx.SetPort("0");
  rx.Listen();
  ASSERT_EQ(rx.State(), wsConnected);
  THandleSocket tx;
  bool txConnected = false;
  tx.OnSessionConnected = [&](TCustomNetSocket*, uint16_t e) { txConnected = e == 0; };
  tx.SetProto("udp");
  tx.SetAddr("127.0.0.1");
  tx.SetPort(rx.GetLocalPortText());
  // The local address is the interface the multicast option is set to.
  tx.SetLocalAddr("127.0.0.1");
  tx.MultiCast = true;
  tx.MultiCastIpTTL = 3;
  tx.Connect();
  ASSERT_TRUE(txConnected);
  int ttl = 0;
  int ttlLen = sizeof(ttl);
  ASSERT_EQ(
      winsock::getsockopt(tx.Handle(), IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&ttl), &ttlLen),
      0);
  EXPECT_EQ(ttl, 3);
  in_addr iface{};
  int ifaceLen = sizeof(iface);
  ASSERT_EQ(winsock::getsockopt(tx.Handle(), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<char*>(&iface),
                                &ifaceLen),
            0);
  EXPECT_EQ(iface.s_addr, htonl(INADDR_LOOPBACK));
  // With the multicast options set, the target is still the unicast loopback address, so the
  // datagram reaches rx.
  EXPECT_EQ(tx.SendStr("ping"), 4);
  ASSERT_TRUE(PumpUntil([&] { return received == "ping"; }));
  tx.Close();
  rx.Close();
}

// --- Properties -----------------------------------------------------------------------------------

TEST_F(NetSocketTest, AddressingTextsCannotChangeWhileOpenButSameValuePasses) {
  TScriptedServer server(TScript().Silence());
  TNetSocket s;
  std::vector<std::string> messages;
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  s.SetPort(std::to_string(server.Port()));  // same value: accepted silently
  struct Case {
    std::function<void()> change;
    const char* text;
  };
  // Each change of an addressing text while connected throws with a text naming the property, and
  // Connect on a socket in use is refused the same way.
  const std::vector<Case> cases = {
      {[&] { s.SetPort("1"); }, "Cannot change Port if not closed"},
      {[&] { s.SetAddr("127.0.0.2"); }, "Cannot change Addr if not closed"},
      {[&] { s.SetProto("udp"); }, "Cannot change Proto if not closed"},
      {[&] { s.SetLocalPort("1"); }, "Cannot change LocalPort if not closed"},
      {[&] { s.SetLocalAddr("127.0.0.1"); }, "Cannot change LocalAddr if not closed"},
      {[&] { s.Connect(); }, "Connect: Socket already in use"},
  };
  for (const auto& c : cases) {
    try {
      c.change();
      ADD_FAILURE() << "not refused: " << c.text;
    } catch (const ESocketException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // The refused SetPort left the old value in place.
  EXPECT_EQ(s.Port(), std::to_string(server.Port()));
  s.Close();
}

TEST_F(NetSocketTest, SendFlagsMapToNormalAndUrgent) {
  TNetSocket s;
  // A new socket sends with normal flags.
  EXPECT_EQ(s.SendFlags(), wsSendNormal);
  s.SetSendFlags(wsSendUrgent);
  EXPECT_EQ(s.SendFlags(), wsSendUrgent);
  try {
    // An integer that is neither of the two flags is refused with an exception.
    s.SetSendFlags(static_cast<TSocketSendFlags>(7));
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Invalid SendFlags");
  }
}

// --- Waiting ------------------------------------------------------------------------------------------

TEST_F(NetSocketTest, WaitForCloseReturnsOnceThePeerClosedWithDataDelivered) {
  // The server waits 30 ms before sending, so the data and close come only while WaitForClose is
  // waiting.
  TScriptedServer server(TScript().Delay(30).Send("tail").Close());
  TNetSocket s;
  TRecorder r;
  r.Attach(s);
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  // WaitForClose pumps until the socket is closed, delivering the pending data to OnDataAvailable
  // on the way.
  s.WaitForClose();
  EXPECT_EQ(s.State(), wsClosed);
  EXPECT_EQ(r.data, "tail");
  EXPECT_TRUE(r.closed);
}

// --- Lifetime ------------------------------------------------------------------------------------------

TEST_F(NetSocketTest, DestroyWithQueuedMessagesAndPendingLookupLeavesNothingBehind) {
  // Replaces the resolver for this scope; "slow.test" stays unanswered until the gate opens.
  testsupport::TResolverScope resolver;
  auto gate = std::make_shared<testsupport::TGate>();
  resolver->Set("slow.test", testsupport::TScriptedResolver::Held(
                                 testsupport::TScriptedResolver::Found({"10.9.9.9"}), gate));
  TScriptedServer server(TScript().Expect("abc").Send("reply").Close());
  bool fired = false;
  {
    // The socket dies at the end of this block with the server's reply and close already sent but
    // unhandled, and its lookup still held.
    auto s = std::make_unique<TNetSocket>();
    s->OnDnsLookupDone = [&](TCustomNetSocket*, uint16_t) { fired = true; };
    s->OnDataAvailable = [&](TCustomNetSocket*, uint16_t) { fired = true; };
    s->OnSessionClosed = [&](TCustomNetSocket*, uint16_t) { fired = true; };
    Target(*s, server.Port());
    s->Connect();
    ASSERT_TRUE(PumpUntil([&] { return s->State() == wsConnected; }));
    s->SendStr("abc");
    s->DnsLookup("slow.test");
    // Waiting on the server instead of pumping leaves the reply and close in the queue.
    ASSERT_TRUE(server.WaitForFinished(1));
  }
  // Opening the gate lets the resolver answer a lookup whose socket is gone.
  gate->Open();
  PumpFor(50);
  // No handler may run for the destroyed socket, and no lookup may stay pending.
  EXPECT_FALSE(fired);
  EXPECT_EQ(platform::WSAPendingLookupCount(), 0u);
}

// --- Blocks, names and refusals of the opening calls ------------------------------------------------

TEST_F(NetSocketTest, LargeSendGoesOutOneBlockPerCall) {
  TScriptedServer server(TScript().ExpectCount(4000).Close());
  TNetSocket s;
  std::vector<int> sends;
  bool closed = false;
  s.OnSendData = [&](TCustomNetSocket*, int n) { sends.push_back(n); };
  s.OnSessionClosed = [&](TCustomNetSocket*, uint16_t) { closed = true; };
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  const std::string data(4000, 'b');
  EXPECT_EQ(s.Send(data.data(), 4000), 4000);
  // Send hands the 4000 bytes to the system in pieces of at most 1460 and reports each through
  // OnSendData before returning: 1460 + 1460 + 1080 = 4000.
  EXPECT_EQ(sends, (std::vector<int>{1460, 1460, 1080}));
  ASSERT_TRUE(PumpUntil([&] { return closed; }));
  EXPECT_EQ(server.Failures(), "");
}

TEST_F(NetSocketTest, PeerAndLocalNamesOfAConnection) {
  TScriptedServer server(TScript().Silence());
  TNetSocket s;
  // Before any connection both report the text "error".
  EXPECT_EQ(s.GetPeerAddr(), "error");
  EXPECT_EQ(s.GetLocalPortText(), "error");
  Target(s, server.Port());
  // A local address other than 0.0.0.0 binds before connecting and reports the
  // port the system chose.
  s.SetLocalAddr("127.0.0.1");
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  EXPECT_EQ(s.PeerAddr(), "127.0.0.1");
  EXPECT_EQ(s.PeerPort(), std::to_string(server.Port()));
  EXPECT_EQ(s.GetLocalAddrText(), "127.0.0.1");
  // The system chose a port during the bind, so LocalPort no longer reads "0".
  EXPECT_NE(s.LocalPort(), "0");
  EXPECT_EQ(s.GetLocalPortText(), s.LocalPort());
  sockaddr_in peer{};
  int len = sizeof(peer);
  // GetPeerName gives 0 and the peer's address while connected, and -1 after the close.
  EXPECT_EQ(s.GetPeerName(reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), server.Port());
  EXPECT_EQ(s.ReceiveStr(), "") << "nothing pending reads as an empty text";
  s.Close();
  EXPECT_EQ(s.GetPeerName(reinterpret_cast<sockaddr*>(&peer), &len), -1);
}

TEST_F(NetSocketTest, ClosingFromOnChangeStateDuringConnectIsReported) {
  TNetSocket s;
  std::vector<std::string> errors;
  // Closing from the state change to opened happens inside Connect, so Connect throws and the
  // socket ends closed.
  s.OnChangeState = [&](TCustomNetSocket* sender, TSocketState, TSocketState n) {
    if (n == wsOpened) sender->Close();
  };
  Target(s, testsupport::FreeLoopbackPort());
  try {
    s.Connect();
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error 10022 in function Connect (Invalid operation in OnChangeState)\r\nInvalid argument");
  }
  EXPECT_EQ(s.State(), wsClosed);
}

TEST_F(NetSocketTest, AcceptAndDupRefuseWhatTheyCannotTake) {
  TNetSocket s;
  try {
    // Accept on a socket that is not listening throws when no OnError is set.
    s.Accept();
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_EQ(std::string(e.what()), "Error 10022 in function not a listening socket\r\nInvalid argument");
  }
  int errors = 0;
  s.OnError = [&](TCustomNetSocket*) { ++errors; };
  // With OnError set, Accept returns INVALID_SOCKET, and Dup of an invalid handle or of 0 each
  // report an error, three in all, while the socket stays closed.
  EXPECT_EQ(s.Accept(), INVALID_SOCKET);
  s.Dup(INVALID_SOCKET);
  s.Dup(0);
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(s.State(), wsClosed);
}

TEST_F(NetSocketTest, CloseOfANeverOpenedSocketDoesNothing) {
  TNetSocket s;
  TRecorder r;
  r.Attach(s);
  // Close and Abort on a socket that never opened fire no event.
  s.Close();
  s.Abort();
  EXPECT_TRUE(r.log.empty());
}

// A socket living in a worker thread pumps that thread's own queue.
class TSocketWorker : public platform::TThread {
 public:
  explicit TSocketWorker(uint16_t port) : Port_(port) {}
  std::string Echoed;
  int WaitResult = -1;

 protected:
  // Runs on the worker thread, so the socket and all its events belong to that thread's queue.
  void Execute() override {
    TNetSocket s;
    s.MultiThreaded = true;
    bool connected = false;
    s.OnSessionConnected = [&](TCustomNetSocket*, uint16_t e) { connected = e == 0; };
    s.OnDataAvailable = [&](TCustomNetSocket* sender, uint16_t) { Echoed += sender->ReceiveStr(); };
    Target(s, Port_);
    // Synchronize runs Connect and waits until OnSessionConnected sets connected; a nonzero result
    // leaves WaitResult at -1.
    if (s.Synchronize([&] { s.Connect(); }, connected) != 0) return;
    s.SendStr("from the worker");
    bool echoed = false;
    s.OnDataAvailable = [&](TCustomNetSocket* sender, uint16_t) {
      Echoed += sender->ReceiveStr();
      // 15 is the length of "from the worker", so the flag is set once the whole echo has arrived.
      echoed = Echoed.size() >= 15;
    };
    // Returns 0 once echoed becomes true.
    WaitResult = s.WaitUntilReady(echoed);
    s.Close();
  }

 private:
  uint16_t Port_;
};

TEST_F(NetSocketTest, SocketInAWorkerThreadRunsOnThatThreadsQueue) {
  auto echo = testsupport::MakeEchoServer();
  TSocketWorker worker(echo->Port());
  worker.Start();
  // Waits up to 10 s for the thread to finish.
  ASSERT_TRUE(worker.WaitFor(10000));
  EXPECT_EQ(worker.WaitResult, 0);
  EXPECT_EQ(worker.Echoed, "from the worker");
}

// A server that speaks first, dialled hundreds of times from several threads at
// once, each thread with a few connections open together: every connection gets
// its whole greeting, its answer to QUIT and its close, in that order. A lost or
// late notification leaves one waiting until the deadline.
TEST_F(NetSocketTest, HundredsOfConnectionsToAServerThatSpeaksFirstEachGetGreetingAnswerAndClose) {
  // For each connection the server sends its greeting, reads one line and answers only QUIT with
  // 221 before closing.
  TLoopbackServer server([](TConn& conn) {
    std::string line;
    if (!conn.Send("220 ready\r\n") || !conn.ReadUntil("\r\n", line)) return;
    if (line == "QUIT\r\n") conn.Send("221 bye\r\n");
    conn.Close();
  });
  // 4 threads each make 100 connections, at most 6 open at once, all within 60 s.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  constexpr int kAtOnce = 6;
  constexpr int kDeadlineMs = 60000;
  struct TClient {
    TNetSocket socket;
    std::string got;
    bool closed = false;
  };
  std::mutex failuresLock;
  std::vector<std::string> failures;
  std::atomic<int> completed{0};
  // Each thread owns its clients and pumps only its own queue.
  auto run = [&] {
    std::vector<std::unique_ptr<TClient>> live;
    int started = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while ((started < kPerThread || !live.empty()) && std::chrono::steady_clock::now() < deadline) {
      // Tops the live set up to kAtOnce while connections remain to be started.
      while (started < kPerThread && static_cast<int>(live.size()) < kAtOnce) {
        auto c = std::make_unique<TClient>();
        // The handlers capture the raw pointer; the unique_ptr in live keeps the client alive
        // until it is erased after its close.
        TClient* raw = c.get();
        raw->socket.OnDataAvailable = [raw](TCustomNetSocket* s, uint16_t) {
          char buf[256];
          const int n = s->Receive(buf, sizeof buf);
          if (n <= 0) return;
          // Checked before appending, so QUIT goes out exactly once, on the chunk that completes
          // the greeting, even if the greeting arrives split.
          const bool greeted = raw->got.find("\r\n") != std::string::npos;
          raw->got.append(buf, static_cast<size_t>(n));
          if (!greeted && raw->got.find("\r\n") != std::string::npos) s->SendStr("QUIT\r\n");
        };
        raw->socket.OnSessionClosed = [raw](TCustomNetSocket*, uint16_t) { raw->closed = true; };
        Target(raw->socket, server.Port());
        raw->socket.Connect();
        live.push_back(std::move(c));
        ++started;
      }
      // Handles at most one queued message, waiting up to 10 ms, then checks the clients.
      platform::WaitAndProcessOne(10);
      for (auto it = live.begin(); it != live.end();) {
        if (!(*it)->closed) {
          ++it;
          continue;
        }
        // A closed client must hold the greeting then the answer, in that order and nothing more.
        if ((*it)->got != "220 ready\r\n221 bye\r\n") {
          std::lock_guard<std::mutex> g(failuresLock);
          failures.push_back("closed after \"" + (*it)->got + "\"");
        }
        ++completed;
        it = live.erase(it);
      }
    }
    std::lock_guard<std::mutex> g(failuresLock);
    // Whatever is still live at the deadline counts as a failure.
    for (const auto& c : live) failures.push_back("still waiting after \"" + c->got + "\"");
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(run);
  for (auto& t : threads) t.join();
  EXPECT_EQ(completed.load(), kThreads * kPerThread);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

// --- Lookups ----------------------------------------------------------------------------------------

using testsupport::TScriptedResolver;

// Waits until something is queued for this thread without handling it, so a
// lookup's answer can be left waiting in the queue.
bool WaitForQueuedMessage(int timeoutMs = 5000) {
  // Polls the queue's descriptor for readability without taking the message off the queue.
  pollfd p{platform::GetQueueFd(), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

struct TLookupLog {
  std::vector<int> codes;
  void Attach(TCustomNetSocket& s) {
    // Keeps every OnDnsLookupDone code in order, so a second or late completion shows as an extra
    // entry.
    s.OnDnsLookupDone = [this](TCustomNetSocket*, uint16_t e) { codes.push_back(e); };
  }
};

TEST_F(NetSocketTest, DottedLookupCompletesInsideTheCallAsInetNtoaPrintsIt) {
  // Dotted text needs no resolver, so the lookup completes inside DnsLookup with code 0; "010"
  // reads as octal 8, and the trailing space is dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.1", "10.0.0.1"}, {"010.0.0.1", "8.0.0.1"}, {"1.2.3.4 ", "1.2.3.4"}};
  for (const auto& [text, result] : cases) {
    TNetSocket s;
    TLookupLog log;
    log.Attach(s);
    s.DnsLookup(text);
    ASSERT_EQ(log.codes, std::vector<int>{0}) << text;
    EXPECT_EQ(s.DnsResult(), result);
    EXPECT_EQ(s.DnsResultList(), std::vector<std::string>{result});
  }
}

TEST_F(NetSocketTest, LookupKeepsTheOrderOfTheHostEntry) {
  testsupport::TResolverScope resolver;
  resolver->Set("multi.test", TScriptedResolver::Found({"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  TNetSocket s;
  TLookupLog log;
  log.Attach(s);
  s.DnsLookup("multi.test");
  // A named lookup completes only from the message loop, never inside the call.
  EXPECT_TRUE(log.codes.empty());
  ASSERT_TRUE(PumpUntil([&] { return !log.codes.empty(); }));
  EXPECT_EQ(log.codes, std::vector<int>{0});
  // The list keeps the resolver's order, and DnsResult is its first entry.
  EXPECT_EQ(s.DnsResultList(), (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(s.DnsResult(), "10.0.0.3");
}

TEST_F(NetSocketTest, LookupFailureComesOnlyAsTheDoneCode) {
  testsupport::TResolverScope resolver;
  resolver->Set("missing.test", TScriptedResolver::Failing(platform::WSAHOST_NOT_FOUND));
  TNetSocket s;
  TLookupLog log;
  log.Attach(s);
  s.DnsLookup("missing.test");
  ASSERT_TRUE(PumpUntil([&] { return !log.codes.empty(); }));
  // The failure comes only as the done code 11001, Host not found, with no OnError and no throw,
  // and leaves DnsResult empty.
  EXPECT_EQ(log.codes, std::vector<int>{11001});
  EXPECT_EQ(s.DnsResult(), "");
}

TEST_F(NetSocketTest, SecondLookupCancelsTheFirstSilently) {
  testsupport::TResolverScope resolver;
  auto gate = std::make_shared<testsupport::TGate>();
  resolver->Set("first.test", TScriptedResolver::Held(TScriptedResolver::Found({"10.0.0.1"}), gate));
  resolver->Set("second.test", TScriptedResolver::Found({"10.0.0.2"}));
  TNetSocket s;
  TLookupLog log;
  log.Attach(s);
  s.DnsLookup("first.test");
  // The second lookup replaces the held first one.
  s.DnsLookup("second.test");
  ASSERT_TRUE(PumpUntil([&] { return !log.codes.empty(); }));
  gate->Open();
  // Waits until every first.test call was answered, then pumps more, so a late completion of the
  // replaced lookup would show.
  ASSERT_TRUE(PumpUntil([&] { return resolver->Answered("first.test") == resolver->Calls("first.test"); }));
  PumpFor(30);
  // Only the second lookup's completion arrives.
  EXPECT_EQ(log.codes, std::vector<int>{0});
  EXPECT_EQ(s.DnsResult(), "10.0.0.2");
}

TEST_F(NetSocketTest, CancelGivesOneInterruptedCompletionAndNothingAfter) {
  testsupport::TResolverScope resolver;
  auto gate = std::make_shared<testsupport::TGate>();
  resolver->Set("held.test", TScriptedResolver::Held(TScriptedResolver::Found({"10.0.0.1"}), gate));
  resolver->Set("quick.test", TScriptedResolver::Found({"10.0.0.7"}));
  // Pending on the resolver; answered but not yet dispatched; already finished.
  {
    TNetSocket s;
    TLookupLog log;
    log.Attach(s);
    s.DnsLookup("held.test");
    // Cancelling a lookup still pending at the resolver reports 10004, Interrupted system call, at
    // once inside the call.
    s.CancelDnsLookup();
    EXPECT_EQ(log.codes, std::vector<int>{10004});
    gate->Open();
    ASSERT_TRUE(PumpUntil([&] { return resolver->Answered("held.test") == resolver->Calls("held.test"); }));
    PumpFor(30);
    // The answer arriving later for the cancelled lookup adds nothing.
    EXPECT_EQ(log.codes, std::vector<int>{10004});
  }
  {
    TNetSocket s;
    TLookupLog log;
    log.Attach(s);
    s.DnsLookup("quick.test");
    // The answer is queued but not handled when the cancel comes; it too ends as a single 10004.
    ASSERT_TRUE(WaitForQueuedMessage());
    s.CancelDnsLookup();
    PumpFor(30);
    EXPECT_EQ(log.codes, std::vector<int>{10004});
  }
  {
    TNetSocket s;
    TLookupLog log;
    log.Attach(s);
    s.DnsLookup("quick.test");
    ASSERT_TRUE(PumpUntil([&] { return !log.codes.empty(); }));
    // A lookup that already completed is not cancelled again: no throw and no new code.
    EXPECT_NO_THROW(s.CancelDnsLookup());
    EXPECT_EQ(log.codes, std::vector<int>{0});
  }
}

TEST_F(NetSocketTest, AbortWithAFinishedLookupStillClosesTheSocket) {
  testsupport::TResolverScope resolver;
  resolver->Set("done.test", TScriptedResolver::Found({"10.0.0.5"}));
  TScriptedServer server(TScript().Silence());
  TNetSocket s;
  TLookupLog log;
  log.Attach(s);
  bool writable = false;
  // Used only to know when the connection's write-ready notification has been handled.
  s.OnDataSent = [&](TCustomNetSocket*, uint16_t) { writable = true; };
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  // The connection's own notifications are out of the way, so the message
  // waited for below is the lookup's answer.
  PumpUntil([&] { return writable; });
  // Handles whatever else is queued, so the next queued message is the lookup's answer.
  platform::PumpPending();
  s.DnsLookup("done.test");
  ASSERT_TRUE(WaitForQueuedMessage());
  // Abort with that answer queued still closes; the lookup ends as one 10004 and its answer is not
  // delivered afterwards.
  EXPECT_NO_THROW(s.Abort());
  EXPECT_EQ(s.State(), wsClosed);
  PumpFor(30);
  EXPECT_EQ(log.codes, std::vector<int>{10004});
}

TEST_F(NetSocketTest, ReverseLookupGivesTheOfficialName) {
  testsupport::TResolverScope resolver;
  // A reverse lookup takes the entry's official name; the address list is empty.
  resolver->SetReverse("10.1.2.3", TScriptedResolver::Found({}, "host.example"));
  TNetSocket s;
  TLookupLog log;
  log.Attach(s);
  s.ReverseDnsLookup("10.1.2.3");
  ASSERT_TRUE(PumpUntil([&] { return !log.codes.empty(); }));
  EXPECT_EQ(log.codes, std::vector<int>{0});
  EXPECT_EQ(s.DnsResult(), "host.example");
  EXPECT_EQ(s.DnsResultList(), std::vector<std::string>{"host.example"});
}

TEST_F(NetSocketTest, EmptyLookupNameIsRefusedThenReportedAsInvalid) {
  TNetSocket s;
  TLookupLog log;
  log.Attach(s);
  // Without OnError an empty name throws and no completion is reported.
  EXPECT_THROW(s.DnsLookup(""), ESocketException);
  EXPECT_TRUE(log.codes.empty());
  int errors = 0;
  s.OnError = [&](TCustomNetSocket*) { ++errors; };
  // With OnError set, both empty lookups report the error and a completion with 10022 each.
  s.DnsLookup("");
  s.ReverseDnsLookup("");
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(log.codes, (std::vector<int>{10022, 10022}));
}

// --- Plain functions ----------------------------------------------------------------------------------

TEST(NetSocketFunctionsTest, IsDottedIPv4) {
  // Accepts exactly four dot-separated numbers of at most 255, with spaces around the whole text
  // allowed but nothing else; leading zeros are accepted, as the last case shows.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.2.3.4", true},
      {"1.2.3.4 ", true},
      {"  10.0.0.1", true},
      {"255.255.255.255", true},
      {"1.2.3", false},
      {"1..2.3.4", false},
      {"1.2.3.256", false},
      {"1.2.3.4x", false},
      {".1.2.3.4", false},
      {"1.2.3.4.5", false},
      {"1.2.3.", false},
      {"256.1.1.1", false},
      {"", false},
      {"1.2.3.4 x", false},
      {"300.1.1.1", false},
      // Long digit runs must neither overflow nor wrap back into range.
      {"1.2.3.99999999999999999999999", false},
      {"4294967297.1.1.1", false},
      {"1.2.3.0000000000004", true},
  };
  for (const auto& [text, dotted] : cases) EXPECT_EQ(IsDottedIPv4(text), dotted) << "'" << text << "'";
}

TEST(NetSocketFunctionsTest, AtoiReadsLeadingDigitsOnly) {
  // Skips leading spaces and stops at the first non-digit; a minus sign gives 0, and a value past
  // INT_MAX is clamped to it.
  EXPECT_EQ(atoi("  80abc"), 80);
  EXPECT_EQ(atoi("-5"), 0);
  EXPECT_EQ(atoi(""), 0);
  EXPECT_EQ(atoi("99999999999999999999"), INT_MAX);
}

TEST(NetSocketFunctionsTest, ResolvePortAndProto) {
  // A numeric port is used as it stands, whatever the protocol; a service name is looked up for
  // the given protocol.
  EXPECT_EQ(NetSocketResolvePort("80", ""), 80);
  EXPECT_EQ(NetSocketResolvePort("ftp", "tcp"), 21) << "needs the services list (netbase)";
  // Protocol names match case-insensitively with surrounding spaces dropped; a number is taken as
  // given.
  EXPECT_EQ(NetSocketResolveProto(" UDP "), 17);
  EXPECT_EQ(NetSocketResolveProto("tcp"), 6);
  EXPECT_EQ(NetSocketResolveProto("raw"), 255);
  EXPECT_EQ(NetSocketResolveProto("17"), 17);
  // Empty or 32-character port and protocol texts and unknown names are refused; the unknown
  // protocol's message shows the name lower-cased, and host names that are empty or 257 characters
  // long are refused too.
  const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
      {[] { NetSocketResolvePort("", "tcp"); }, "NetSocketResolvePort: Invalid Port."},
      {[] { NetSocketResolvePort(std::string(32, '1'), "tcp"); }, "NetSocketResolvePort: Invalid Port."},
      {[] { NetSocketResolvePort("80", std::string(32, 't')); }, "NetSocketResolvePort: Invalid Proto."},
      {[] { NetSocketResolvePort("nosuchsvc", "tcp"); },
       "NetSocketResolvePort: Cannot convert port 'nosuchsvc', Error #11004"},
      {[] { NetSocketResolveProto(""); }, "NetSocketResolveProto: Invalid Protocol."},
      {[] { NetSocketResolveProto("NoSuchProto"); },
       "NetSocketResolveProto: Cannot convert protocol 'nosuchproto', Error #11004"},
      {[] { NetSocketResolveHost(""); }, "NetSocketResolveHost: '' Invalid Hostname."},
      {[] { NetSocketResolveHost(std::string(257, 'a')); },
       "NetSocketResolveHost: '" + std::string(257, 'a') + "' Invalid Hostname."},
  };
  for (const auto& [call, text] : refusals) {
    try {
      call();
      ADD_FAILURE() << "not refused: " << text;
    } catch (const ESocketException& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

TEST(NetSocketFunctionsTest, ResolveHost) {
  testsupport::TResolverScope resolver;
  resolver->Set("named.test", TScriptedResolver::Found({"10.20.30.40", "10.0.0.1"}));
  resolver->Set("300.1.1.1", TScriptedResolver::Failing(platform::WSAHOST_NOT_FOUND));
  // Results are in network byte order; dotted text is converted directly, with spaces around it
  // dropped.
  EXPECT_EQ(NetSocketResolveHost("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(NetSocketResolveHost(" 127.0.0.1 "), htonl(0x7F000001));
  EXPECT_EQ(NetSocketResolveHost("named.test"), htonl(0x0A141E28));
  try {
    NetSocketResolveHost("300.1.1.1");
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "NetSocketResolveHost: Cannot convert host address '300.1.1.1', Error #11001");
  }
}

TEST(NetSocketFunctionsTest, WinsockErrorTexts) {
  // Codes with no text, 10072 among them despite lying inside the listed range, give "Not a
  // WinSock error".
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "No Error"},
      {10004, "Interrupted system call"},
      {10035, "Operation would block"},
      {10053, "Connection aborted"},
      {10054, "Connection reset by peer"},
      {10061, "Connection refused"},
      {10092, "WinSock DLL cannot support this application"},
      {11001, "Host not found"},
      {11004, "No Data"},
      {12345, "Not a WinSock error"},
      {10072, "Not a WinSock error"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(WinsockErrorText(code), text) << code;
}

TEST(NetSocketFunctionsTest, LocalHostNameIsNotEmpty) {
  EXPECT_FALSE(GetLocalHostName().empty());
}

TEST(NetSocketFunctionsTest, TimerHelpers) {
  timeval a{0, 0}, b{1, 0};
  EXPECT_FALSE(TCustomNetSocket::TimerIsSet(a));
  EXPECT_TRUE(TCustomNetSocket::TimerIsSet(b));
  // With the flag false, 0 s against 1 s compares true; with it true the same pair compares false,
  // and once TimerClear zeroes b, two zero times compare true.
  EXPECT_TRUE(TCustomNetSocket::TimerCmp(a, b, false));
  EXPECT_FALSE(TCustomNetSocket::TimerCmp(a, b, true));
  TCustomNetSocket::TimerClear(b);
  EXPECT_TRUE(TCustomNetSocket::TimerCmp(a, b, true));
}

}  // namespace
}  // namespace quarrion
