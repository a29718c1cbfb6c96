/*
 * Tests the line mode of TNetSocket against scripted loopback servers: how incoming bytes are
 * split at a configurable line end, limited, edited and echoed, what happens when a handler
 * switches modes or reads nothing, and how SendLine and the synchronous waits behave. Each test
 * builds a socket and attaches handlers, mostly through TLines, which logs each Receive as one
 * entry. It then pumps this thread's message queue until an expected event and compares the log.
 * The fixture records the open socket handle count in SetUp and waits in TearDown for it to return
 * there, so every test must leave its sockets closed or released.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "net/NetSocket.h"
#include "support/LoopbackServers.h"
#include "support/PumpUntil.h"
#include "support/ScriptedResolver.h"

namespace quarrion {
namespace {

using testsupport::PumpFor;
using testsupport::PumpUntil;
using testsupport::TScript;
using testsupport::TScriptedServer;

// Renders received bytes so line ends stay visible in expectations: CR, LF and backspace become
// their backslash spellings, other bytes below a space become a \x prefix followed by
// std::to_string of the byte, and the rest pass through unchanged. For example the bytes "ab\r\n"
// give the text ab\r\n with literal backslashes.
std::string Printable(const std::string& s) {
  std::string r;
  for (unsigned char c : s) {
    if (c == '\r')
      r += "\\r";
    else if (c == '\n')
      r += "\\n";
    else if (c == '\b')
      r += "\\b";
    else if (c < ' ')
      r += "\\x" + std::to_string(c);
    else
      r += static_cast<char>(c);
  }
  return r;
}

// Records every delivery as one entry of what a single Receive returned.
struct TLines {
  // One entry per Receive that returned bytes; in line mode that is one delivered line, or the
  // final partial line left when the peer closes.
  std::vector<std::string> reads;
  // Every received byte in arrival order, however the reads were split.
  std::string all;
  bool closed = false;
  // Stays -1 until OnSessionClosed reports its code; 0 is a clean close.
  int closedCode = -1;
  std::function<void(TCustomLineNetSocket&, const std::string&)> after;  // runs after each read

  // The 4096-byte buffer is larger than any line these tests send, so each OnDataAvailable yields
  // exactly one read; a Receive returning zero or less is ignored and not logged. The handler
  // captures both this and s by reference, so the TLines and the socket must outlive every pumped
  // event.
  void Attach(TNetSocket& s) {
    s.OnDataAvailable = [this, &s](TCustomNetSocket*, uint16_t) {
      char buf[4096];
      const int n = s.Receive(buf, sizeof(buf));
      if (n <= 0) return;
      const std::string got(buf, static_cast<size_t>(n));
      reads.push_back(got);
      all += got;
      if (after) after(s, got);
    };
    s.OnSessionClosed = [this](TCustomNetSocket*, uint16_t e) {
      closed = true;
      closedCode = e;
    };
  }
  // Puts a "|" after each printable read, so reads "ab\r\n" and "cd" give ab\r\n|cd| (with literal
  // backslashes), which shows where each Receive ended as well as the bytes.
  std::string Joined() const {
    std::string r;
    for (const auto& l : reads) r += Printable(l) + "|";
    return r;
  }
};

// Unlike the helper in NetSocketTest, leaves Proto at the socket's default.
void Target(TCustomNetSocket& s, uint16_t port) {
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(port));
}

class NetLineSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears a quit left by an earlier test so PumpUntil can wait again.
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

struct TLineCase {
  const char* name;
  TScript script;
  std::string lineEnd;
  std::string expected;
};

// Each case runs its own server and socket; the expected text is the reads joined by "|", so it
// checks both the bytes and the boundary of every delivered line.
TEST_F(NetLineSocketTest, LinesAreDeliveredOneReceiveEach) {
  // A line end cut across packets (SendSplit at offset 3, or one byte at a time) must still be
  // matched whole; bytes left without a line end at the peer's close arrive as one last read, and
  // an empty line is delivered as just its line end.
  const std::vector<TLineCase> cases = {
      {"two lines in one packet", TScript().Send("ab\r\ncd\r\n").Close(), "\r\n", "ab\\r\\n|cd\\r\\n|"},
      {"CR and LF in separate packets", TScript().SendSplit("ab\r\ncd\r\n", {3}, 30).Close(), "\r\n",
       "ab\\r\\n|cd\\r\\n|"},
      {"byte by byte", TScript().SendBytewise("one\r\ntwo\r\n", 2).Close(), "\r\n", "one\\r\\n|two\\r\\n|"},
      {"final partial line", TScript().Send("ab\r\ncd").Close(), "\r\n", "ab\\r\\n|cd|"},
      {"only a partial line", TScript().Send("ab").Close(), "\r\n", "ab|"},
      {"other line end", TScript().SendSplit("x;;y;;z", {3}, 30).Close(), ";;", "x;;|y;;|z|"},
      {"empty lines", TScript().Send("\r\n\r\nq\r\n").Close(), "\r\n", "\\r\\n|\\r\\n|q\\r\\n|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedServer server(c.script);
    TNetSocket s;
    TLines lines;
    lines.Attach(s);
    // Line mode is on before Connect so even the first packet is split.
    s.SetLineMode(true);
    s.LineEnd = c.lineEnd;
    Target(s, server.Port());
    s.Connect();
    ASSERT_TRUE(PumpUntil([&] { return lines.closed; }));
    EXPECT_EQ(lines.Joined(), c.expected);
    EXPECT_EQ(lines.closedCode, 0);
  }
}

// The server sends 11 bytes with no line end, above the limit of 10, then waits for "go" before
// sending the line end and closing; the run is made once with the handler dropping the bytes and
// once keeping them.
TEST_F(NetLineSocketTest, LineLimitDropsTheBytesUnlessTheHandlerKeepsThem) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    TScriptedServer server(TScript().Send("0123456789A").Expect("go").Send("x\r\n").Close());
    TNetSocket s;
    TLines lines;
    lines.Attach(s);
    std::vector<int> limits;
    s.OnLineLimitExceeded = [&](TCustomNetSocket*, int length, bool& clear) {
      limits.push_back(length);
      // clear arrives true, so dropping the buffered bytes is the default; setting it false keeps
      // them.
      EXPECT_TRUE(clear);
      if (keep) clear = false;
    };
    s.SetLineMode(true);
    s.LineLimit = 10;
    Target(s, server.Port());
    s.Connect();
    ASSERT_TRUE(PumpUntil([&] { return !limits.empty(); }));
    // The reported length is the whole buffered count, 11, not the limit.
    EXPECT_EQ(limits.front(), 11);
    // Only after this does the server send the line end, so kept bytes wait in the buffer until
    // then.
    s.SendStr("go");
    ASSERT_TRUE(PumpUntil([&] { return lines.closed; }));
    if (keep) {
      // Kept bytes stay buffered and become part of the line once its end comes.
      EXPECT_EQ(lines.Joined(), "0123456789Ax\\r\\n|");
      EXPECT_EQ(limits.size(), 1u);
    } else {
      // Dropped bytes are gone for good: only the line sent after "go" arrives.
      EXPECT_EQ(lines.Joined(), "x\\r\\n|");
      EXPECT_EQ(limits.size(), 1u);
    }
  }
}

TEST_F(NetLineSocketTest, LineEditingAndEcho) {
  struct Case {
    const char* name;
    std::string sent;
    bool echo;
    std::string echoed;
    std::string expected;
  };
  // With LineEdit a backspace removes the previous byte and does nothing at the start of a line,
  // and a tab pads with spaces to the next multiple of 8: "abc" fills 3 columns, so 5 spaces bring
  // it to 8 before "d". With echo on, the backspace goes back as backspace, space, backspace,
  // which erases the character on the peer's display.
  const std::vector<Case> cases = {
      {"backspace", "ab\bc\r\n", false, "", "ac\\r\\n|"},
      {"tab at column 3 fills to 8", "abc\td\r\n", false, "", "abc     d\\r\\n|"},
      {"backspace at the start", "\bx\r\n", false, "", "x\\r\\n|"},
      {"echo of edited input", "ab\bc\r\n", true, "ab\b \bc\r\n", "ac\\r\\n|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScript script = TScript().Send(c.sent);
    if (c.echo) script.Expect(c.echoed);
    TScriptedServer server(script.Close());
    TNetSocket s;
    TLines lines;
    lines.Attach(s);
    s.SetLineMode(true);
    s.LineEdit = true;
    s.LineEcho = c.echo;
    Target(s, server.Port());
    s.Connect();
    ASSERT_TRUE(PumpUntil([&] { return lines.closed; }));
    EXPECT_EQ(lines.Joined(), c.expected);
    // The server script checks the echo: finishing with no failures means it received exactly the
    // echoed bytes.
    ASSERT_TRUE(server.WaitForFinished(1));
    EXPECT_EQ(server.Failures(), "");
  }
}

// Without LineEdit, LineEcho sends the received line back unchanged, line end included.
TEST_F(NetLineSocketTest, EchoWithoutEditingSendsTheBytesBack) {
  TScriptedServer server(TScript().Send("hi\r\n").Expect("hi\r\n").Close());
  TNetSocket s;
  TLines lines;
  lines.Attach(s);
  s.SetLineMode(true);
  s.LineEcho = true;
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return lines.closed; }));
  ASSERT_TRUE(server.WaitForFinished(1));
  EXPECT_EQ(server.Failures(), "");
}

TEST_F(NetLineSocketTest, SwitchingModeInsideTheHandlerKeepsTheOrderOfTheBytes) {
  // Line mode off after reading part of the first line: the rest of that line
  // and the later bytes come raw, in order. Then on again after one raw byte:
  // what is left is split into lines again from its first byte.
  const std::string stream = "L1xx\r\nb\r\nc\r\n";
  TScriptedServer server(TScript().Send(stream).Close());
  TNetSocket s;
  std::vector<std::string> reads;
  std::string all;
  bool closed = false;
  s.OnDataAvailable = [&](TCustomNetSocket*, uint16_t) {
    char buf[64];
    // The first read asks for 2 bytes, the second for 1, later ones for the whole buffer:
    // "L1xx\r\n" thus yields "L1" in line mode, "x" raw after the switch, then "x\r\n" as a line
    // once line mode is back on.
    const int want = reads.empty() ? 2 : reads.size() == 1 ? 1 : static_cast<int>(sizeof(buf));
    const int n = s.Receive(buf, want);
    if (n <= 0) return;
    reads.emplace_back(buf, static_cast<size_t>(n));
    all.append(buf, static_cast<size_t>(n));
    // The switch applies to the bytes still buffered from the same packet, not only to later
    // packets.
    if (reads.size() == 1) s.SetLineMode(false);
    if (reads.size() == 2) s.SetLineMode(true);
  };
  s.OnSessionClosed = [&](TCustomNetSocket*, uint16_t) { closed = true; };
  s.SetLineMode(true);
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return closed; }));
  // Every byte arrives exactly once and in order across both switches.
  EXPECT_EQ(all, stream);
  std::string joined;
  for (const auto& r : reads) joined += Printable(r) + "|";
  EXPECT_EQ(joined, "L1|x|x\\r\\n|b\\r\\n|c\\r\\n|");
}

// The server sends 7 bytes, more than the limit of 3, and the handler keeps them buffered; no
// OnDataAvailable is set, so nothing reads them until the raw Receive below.
TEST_F(NetLineSocketTest, RawReadInLineModeTakesBufferedBytesBeforeLaterOnes) {
  TScriptedServer server(TScript().Send("partial").Expect("go").Send("LATER").Silence());
  TNetSocket s;
  bool buffered = false;
  s.OnLineLimitExceeded = [&](TCustomNetSocket*, int, bool& clear) {
    buffered = true;
    clear = false;
  };
  s.SetLineMode(true);
  s.LineLimit = 3;
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return buffered; }));
  s.SendStr("go");
  // Read raw while the later bytes come in (and get buffered behind the first
  // ones): whatever the timing, the bytes come out in their order.
  std::string got;
  ASSERT_TRUE(PumpUntil([&] {
    char buf[64];
    const int n = s.Receive(buf, sizeof(buf));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    // 12 is the length of "partial" plus "LATER".
    return got.size() >= 12;
  })) << got;
  EXPECT_EQ(got, "partialLATER");
  // Closed explicitly because the server stays silent instead of closing.
  s.Close();
}

// Same buffered start as the previous test, but line mode is switched off while no OnDataAvailable
// exists to take the re-offered bytes.
TEST_F(NetLineSocketTest, ModeOffWithBytesBufferedAndNoHandlerDoesNotSpin) {
  TScriptedServer server(TScript().Send("partial").Expect("go").Send("more").Silence());
  TNetSocket s;
  bool buffered = false;
  s.OnLineLimitExceeded = [&](TCustomNetSocket*, int, bool& clear) {
    buffered = true;
    clear = false;
  };
  s.SetLineMode(true);
  s.LineLimit = 3;
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return buffered; }));
  // Nobody reads: the re-offer after the switch must end, not loop.
  s.SetLineMode(false);
  // After 30 ms of pumping with nobody reading, a handler is attached; the buffered bytes must
  // still be there for it.
  PumpFor(30);
  std::string all;
  s.OnDataAvailable = [&](TCustomNetSocket* sender, uint16_t) {
    char buf[64];
    const int n = sender->Receive(buf, sizeof(buf));
    if (n > 0) all.append(buf, static_cast<size_t>(n));
  };
  s.SendStr("go");
  // The bytes buffered before the switch come first, then the ones sent after "go".
  ASSERT_TRUE(PumpUntil([&] { return all == "partialmore"; })) << all;
  s.Close();
}

// Two complete lines and a handler that never calls Receive: each line is offered once and
// delivery moves on, so calls is exactly 2 and the first line is not offered again and again.
TEST_F(NetLineSocketTest, HandlerThatReadsNothingDoesNotHangTheDelivery) {
  TScriptedServer server(TScript().Send("a\r\nb\r\n").Close());
  TNetSocket s;
  int calls = 0;
  bool closed = false;
  s.OnDataAvailable = [&](TCustomNetSocket*, uint16_t) { ++calls; };
  s.OnSessionClosed = [&](TCustomNetSocket*, uint16_t) { closed = true; };
  s.SetLineMode(true);
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return closed; }));
  EXPECT_EQ(calls, 2);
}

// The first call reads "ab\r\n" and turns line mode off, which re-offers the buffered "cd" raw;
// the second call throws from inside that re-offer. The close code 10053 is the one
// WinsockErrorTexts maps to Connection aborted, not a clean 0.
TEST_F(NetLineSocketTest, ExceptionDuringTheReofferAbortsTheConnection) {
  TScriptedServer server(TScript().Send("ab\r\ncd").Silence());
  TNetSocket s;
  int lines = 0;
  int closedCode = -1;
  s.OnDataAvailable = [&](TCustomNetSocket*, uint16_t) {
    char buf[64];
    s.Receive(buf, sizeof(buf));
    if (++lines == 1) {
      s.SetLineMode(false);
      return;
    }
    throw ESocketException("raw handler failed");
  };
  s.OnSessionClosed = [&](TCustomNetSocket*, uint16_t e) { closedCode = e; };
  s.SetLineMode(true);
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return closedCode >= 0; }));
  EXPECT_EQ(closedCode, 10053);
}

// SendLine returns the bytes sent including the line end, 6 + 2 = 8; an empty text sends nothing
// and returns 0, which is why the server expects a single line. On a socket never connected it
// returns -1, and with OnError set it reports there instead of throwing.
TEST_F(NetLineSocketTest, SendLineAddsTheLineEnd) {
  TScriptedServer server(TScript().Expect("abcdef\r\n").Close());
  TNetSocket s;
  bool closed = false;
  s.OnSessionClosed = [&](TCustomNetSocket*, uint16_t) { closed = true; };
  Target(s, server.Port());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected; }));
  EXPECT_EQ(s.SendLine(""), 0);
  EXPECT_EQ(s.SendLine("abcdef"), 8);
  ASSERT_TRUE(PumpUntil([&] { return closed; }));
  EXPECT_EQ(server.Failures(), "");
  TNetSocket idle;
  idle.OnError = [](TCustomNetSocket*) {};
  EXPECT_EQ(idle.SendLine("x"), -1);
}

// --- Synchronous wait ------------------------------------------------------------------------------

TEST_F(NetLineSocketTest, WaitUntilReadyAndSynchronize) {
  TNetSocket s;
  bool done = true;
  // With the flag already true, WaitUntilReady returns 0 without waiting.
  EXPECT_EQ(s.WaitUntilReady(done), 0);

  testsupport::TResolverScope resolver;
  // The resolver answers after 20 ms, so Synchronize has to pump the queue until OnDnsLookupDone
  // sets the flag.
  resolver->Set("sync.test", testsupport::TScriptedResolver::Delayed(
                                 testsupport::TScriptedResolver::Found({"10.4.4.4"}), 20));
  bool lookupDone = true;
  s.OnDnsLookupDone = [&](TCustomNetSocket*, uint16_t) { lookupDone = true; };
  EXPECT_EQ(s.Synchronize([&] { s.DnsLookup("sync.test"); }, lookupDone), 0);
  EXPECT_EQ(s.DnsResult(), "10.4.4.4");

  // A quit ends the wait with the abandon code.
  bool never = false;
  s.MultiThreaded = true;
  platform::PostQuit();
  EXPECT_EQ(s.WaitUntilReady(never), kWaitAbandoned);
  // The quit is reset so TearDown's PumpUntil and later tests can pump again.
  platform::MessageQueue::Current().ResetQuit();
}

}  // namespace
}  // namespace quarrion
