/*
 * Drives the FTP session component against scripted peers on loopback and checks how each request
 * ends. Reply parsers are tested as plain functions. In the other tests a TScriptedServer plays
 * the control connection, and often a second one plays the data connection, while a THarness
 * starts one request, pumps this thread's queue until OnRequestDone fires, and records the end
 * code, the displayed lines and the received data. Most tests run StartConnect first and then
 * further requests on the same session. The script's Expect and Send steps must therefore follow
 * the exact order of the commands the session sends, and server.Failures() reports any step that
 * did not match.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/NetFtp.h"
#include "platform/TickClock.h"
#include "support/LoopbackServers.h"
#include "support/PeerProcess.h"
#include "support/PumpUntil.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

using testsupport::TConn;
using testsupport::TLoopbackServer;
using testsupport::TScript;
using testsupport::TScriptedServer;

// Builds a 227 reply that names host and port as bytes: port 50000 becomes 195,80, since 195 * 256
// + 80 = 50000.
std::string Pasv(uint16_t port, const std::string& host = "127,0,0,1") {
  return "227 Entering Passive Mode (" + host + "," + std::to_string(port >> 8) + "," +
         std::to_string(port & 0xFF) + ").\r\n";
}

// Greeting and login as user "u" with password "p".
TScript Login() {
  // Tests append their own Expect and Send steps to this script, so those steps start after the
  // 230.
  TScript s;
  s.Send("220 ready\r\n")
      .Expect("USER u\r\n")
      .Send("331 password\r\n")
      .Expect("PASS p\r\n")
      .Send("230 in\r\n");
  return s;
}

// One component, its events recorded, driven by this thread's queue.
struct THarness {
  TCustomFtpSession ftp;
  // Counts every OnRequestDone. Run compares the count before and after a starter to learn that
  // its request ended, and kind and error hold the request and code of the last end.
  int doneCount = 0;
  TFtpRequest kind = ftpRqNone;
  int error = -1;
  // Holds each line OnDisplay shows, such as commands sent, marked "> ", and notes, marked "! ".
  // The data field gathers all OnDataDisplay text.
  std::vector<std::string> trace;
  std::string data;

  explicit THarness(uint16_t port) {
    ftp.HostName = "127.0.0.1";
    ftp.Port = std::to_string(port);
    ftp.UserName = "u";
    ftp.Password = "p";
    ftp.SetPassive(true);
    // Sends received listing or file data to OnDataDisplay so tests see it in data. Tests that
    // write to a file or stream turn it off.
    ftp.DataToDisplay = true;
    ftp.SetDataDisplayMode(1);
    ftp.OnRequestDone = [this](TCustomFtpSession*, TFtpRequest k, uint16_t e) {
      ++doneCount;
      kind = k;
      error = e;
    };
    ftp.OnDisplay = [this](TCustomFtpSession*, std::string& t) { trace.push_back(t); };
    ftp.OnDataDisplay = [this](TCustomFtpSession*, std::string& t) { data += t; };
  }
  // Starts a request and pumps until it has ended; false at the deadline.
  bool Run(void (TCustomFtpSession::*starter)(), int timeoutMs = 8000) {
    // Taken before the starter runs, so a request that ends inside the starter itself still
    // counts.
    const int before = doneCount;
    (ftp.*starter)();
    return testsupport::PumpUntil([&] { return doneCount > before; }, timeoutMs);
  }
  // Matches a whole displayed line exactly, not a substring.
  bool Traced(const std::string& text) const {
    for (const std::string& t : trace)
      if (t == text) return true;
    return false;
  }
};

// A stream of ours whose writes or reads fail after some bytes, like a full disk.
class TFailingStream : public TStream {
 public:
  // failAfter is the byte position where the stream breaks; content is what reads return up to
  // that point.
  explicit TFailingStream(int64_t failAfter, std::string content = "")
      : failAfter_(failAfter), content_(std::move(content)) {}
  int64_t Read(void* buffer, int64_t count) override {
    // Reads give content up to failAfter and then -1. With failAfter 2000 over 5000 bytes, 2000
    // bytes come back and then a failure; with content shorter than failAfter, the end gives 0.
    if (pos_ >= failAfter_) return -1;
    const int64_t n =
        std::min<int64_t>({count, static_cast<int64_t>(content_.size()) - pos_, failAfter_ - pos_});
    std::memcpy(buffer, content_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t count) override {
    // A write that would cross failAfter fails whole and takes nothing. With failAfter 1000, the
    // first write that reaches past byte 1000 returns -1.
    if (pos_ + count > failAfter_) return -1;
    pos_ += count;
    return count;
  }
  // Seek only sets the position, whatever the origin, and SetSize reports success without changing
  // anything, so any positioning the session asks for succeeds.
  int64_t Seek(int64_t offset, TSeekOrigin) override { return pos_ = offset; }
  int64_t Size() override { return static_cast<int64_t>(content_.size()); }
  bool SetSize(int64_t) override { return true; }

 private:
  int64_t failAfter_;
  std::string content_;
  int64_t pos_ = 0;
};

using testsupport::ReadFile;

void WriteFile(const std::string& path, const std::string& bytes) {
  // Opened in binary mode and truncated, so the file holds exactly these bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// --- Reply syntax ----------------------------------------------------------------------------

TEST(FtpReplySyntax, CodesAreExactlyThreeDigitsFollowedBySpaceDashOrEnd) {
  // A reply code is exactly three digits at the start of the line, followed by a space, a dash or
  // the end of the line. Only the dash marks a continued line. Anything else, including a tab or a
  // fourth digit, gives -1.
  struct Case {
    const char* line;
    int code;
    bool continued;
  } cases[] = {
      {"200 ok", 200, false}, {"200", 200, false},   {"230-Welcome", 230, true}, {"2000 x", -1, false},
      {"20 x", -1, false},    {"+200 x", -1, false}, {" 200 x", -1, false},      {"20a x", -1, false},
      {"", -1, false},        {"200\tx", -1, false}, {"999 x", 999, false},
  };
  for (const Case& c : cases) {
    // Reset for every case, so a parser that leaves it untouched is compared against false.
    bool continued = false;
    EXPECT_EQ(TCustomFtpSession::ReplyCode(c.line, &continued), c.code) << c.line;
    EXPECT_EQ(continued, c.continued) << c.line;
  }
}

TEST(FtpReplySyntax, PassiveReplyIsReadStrictly) {
  // ParsePasvReply returns the port, or 0 on failure. It wants code 227, six comma-separated
  // numbers from 0 to 255 with no blanks, signs or leading zeros, and a closing bracket if one was
  // opened. The bytes 4,1 give 4 * 256 + 1 = 1025. A port of 0 also comes out as 0, so it cannot
  // be told apart from a failure.
  struct Case {
    const char* line;
    int port;
  } cases[] = {
      {"227 Entering Passive Mode (10,0,0,5,195,80)", 50000},
      {"227 Entering Passive Mode (127,0,0,1,4,1).", 1025},
      {"227 =127,0,0,1,0,21", 21},
      {"227 Entering Passive Mode (127,0,0,1,0,0)", 0},
      {"227 Entering Passive Mode (127,0,0,1,256,1)", 0},
      {"227 Entering Passive Mode (127,0,0,1,1,256)", 0},
      {"227 Entering Passive Mode (300,0,0,1,1,1)", 0},
      {"227 Entering Passive Mode (127,0,0,1,1)", 0},
      {"227 Entering Passive Mode (127,0,0,1,1,1,1)", 0},
      {"227 Entering Passive Mode (127,0,0,1,-1,1)", 0},
      {"227 Entering Passive Mode (127,0,0,1,0001,1)", 0},
      {"227 Entering Passive Mode (127,0,0,1,1,1", 0},
      {"227 Entering Passive Mode ()", 0},
      {"227 Entering Passive Mode", 0},
      {"200 Entering Passive Mode (127,0,0,1,4,1)", 0},
      {"227 (127, 0, 0, 1, 4, 1)", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TCustomFtpSession::ParsePasvReply(c.line), c.port) << c.line;
}

// --- Control connection -------------------------------------------------------------------

TEST(FtpEngine, MultiLineRepliesAreCheckedOnceOnTheirFinalLine) {
  struct Case {
    const char* name;
    bool bytewise;
    bool lfOnly;
  } cases[] = {{"whole", false, false}, {"bytewise", true, false}, {"lf only", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns each CRLF into a lone LF, to act as a server that ends its lines with LF. The client's
    // own commands still end in CRLF.
    auto eol = [&](std::string s) {
      if (c.lfOnly)
        for (size_t p; (p = s.find("\r\n")) != std::string::npos;) s.erase(p, 1);
      return s;
    };
    // Lines beginning "220-200", " 220" or "200 " do not end a reply. Only a line with the opening
    // code followed by a space does.
    const std::string greeting =
        eol("220-Welcome\r\n220-200 looks like a reply\r\n 220 indented\r\n220 ready\r\n");
    const std::string user = eol("230-Hello\r\n200 not the end\r\n230-still\r\n230 logged in\r\n");
    TScript s;
    // Bytewise sends one byte at a time, so each line arrives in pieces over many reads.
    if (c.bytewise)
      s.SendBytewise(greeting, 1);
    else
      s.Send(greeting);
    s.Expect("USER u\r\n");
    if (c.bytewise)
      s.SendBytewise(user, 1);
    else
      s.Send(user);
    // Silence keeps the connection open with nothing more to send, so no close ends the session.
    s.Expect("SYST\r\n").Send(eol("215 UNIX\r\n")).Silence();
    TScriptedServer server(s);
    THarness h(server.Port());
    ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
    // USER answered 230: PASS is not sent, and the next command gets its own reply.
    EXPECT_EQ(h.kind, ftpRqConnect);
    EXPECT_EQ(h.error, 0);
    EXPECT_EQ(h.ftp.LastResponse(), "230 logged in");
    ASSERT_TRUE(h.Run(&TCustomFtpSession::StartSyst));
    EXPECT_EQ(h.error, 0);
    EXPECT_EQ(h.ftp.StatusCode(), 215);
    EXPECT_EQ(server.Failures(), "");
  }
}

TEST(FtpEngine, CrLfLinesWaitForTheirEndWhenLfAloneIsNotAccepted) {
  // The first greeting line ends in a lone LF; 200 ms later the CRLF line follows.
  TScriptedServer server(TScript().Send("220 ready\n").Delay(200).Send("220 really\r\n").Silence());
  THarness h(server.Port());
  // Clearing Options turns off the acceptance of a lone LF, which the lf-only case above relies
  // on. The first line is then not complete until the CRLF arrives, and both lines end up in
  // LastResponse joined by the LF.
  h.ftp.Options = 0;
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartOpen));
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(h.ftp.LastResponse(), "220 ready\n220 really");
}

TEST(FtpEngine, FailuresOfTheControlConnectionEndTheRequestWithACode) {
  struct Case {
    const char* name;
    TScript script;
  } cases[] = {
      {"close before greeting", TScript().Close()},
      {"close while USER waits", TScript().Send("220 ready\r\n").Expect("USER u\r\n").Close()},
      {"close inside a multi-line reply",
       TScript().Send("220 ready\r\n").Expect("USER u\r\n").Send("331-a\r\n").Close()},
      {"reply line of 5000 bytes", TScript()
                                       .Send("220 ready\r\n")
                                       .Expect("USER u\r\n")
                                       .Send("331 " + std::string(5000, 'x') + "\r\n")
                                       .Silence()},
      {"greeting refused", TScript().Send("421 busy\r\n").Silence()},
  };
  // Each script breaks the login in a different way: a close at three points, a reply line too
  // long to accept, and a refusing greeting. Every one must end the request with a code, a status
  // and a message rather than hang.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedServer server(c.script);
    THarness h(server.Port());
    h.ftp.Password = "p";
    ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
    EXPECT_NE(h.error, 0);
    EXPECT_NE(h.ftp.StatusCode(), 0);
    EXPECT_FALSE(h.ftp.ErrorMessage().empty());
  }
}

TEST(FtpEngine, RefusedStepInsideARequestEndsItWithAFailure) {
  TScriptedServer server(TScript().Send("220 ready\r\n").Silence());
  THarness h(server.Port());
  // An empty user name fails the step locally before USER is sent; the script offers only the
  // greeting.
  h.ftp.UserName.clear();
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  EXPECT_EQ(h.kind, ftpRqConnect);
  EXPECT_EQ(h.error, 500);
  EXPECT_EQ(h.ftp.ErrorMessage(), "500 UserName emtpy");
}

TEST(FtpEngine, LineBreaksOrNulInArgumentsAreRefusedLocally) {
  struct Case {
    const char* name;
    std::string user, password, dir;
  } cases[] = {
      {"user", "u\r\nDELE x", "p", "/d"},
      {"password", "u", std::string("p\0DELE x", 8), "/d"},
      {"directory", "u", "p", "/d\nDELE x"},
  };
  // Each case hides a second command behind a CR, LF or NUL in one field. The request must end
  // with 500, and no displayed line may show DELE.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedServer server(Login().Silence());
    THarness h(server.Port());
    h.ftp.UserName = c.user;
    h.ftp.Password = c.password;
    h.ftp.HostDirName = c.dir;
    ASSERT_TRUE(h.Run(&TCustomFtpSession::StartDirSession));
    EXPECT_EQ(h.error, 500);
    for (const std::string& t : h.trace) EXPECT_EQ(t.find("DELE"), std::string::npos) << t;
  }
  // Outside a request the starter raises at once and sends nothing.
  TScriptedServer server(Login().Silence());
  THarness h(server.Port());
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  // A lone CR is refused as well.
  h.ftp.HostFileName = "a\rb";
  // The state stays ftpReady after the raise, so the session can still take the next request.
  EXPECT_THROW(h.ftp.StartSize(), FtpException);
  EXPECT_EQ(h.ftp.State(), ftpReady);
}

TEST(FtpEngine, RequestEndingInQuitReportsTheReplyBeforeIt) {
  // SystSession connects, asks SYST and quits. The reply it reports is SYST's 215, not QUIT's 221,
  // and the request ends once.
  TScriptedServer server(Login()
                             .Expect("SYST\r\n")
                             .Send("215 UNIX Type: L8\r\n")
                             .Expect("QUIT\r\n")
                             .Send("221 bye\r\n")
                             .Close());
  THarness h(server.Port());
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartSystSession));
  EXPECT_EQ(h.kind, ftpRqSystSession);
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(h.ftp.StatusCode(), 215);
  EXPECT_EQ(h.ftp.LastResponse(), "215 UNIX Type: L8");
  EXPECT_EQ(h.doneCount, 1);
}

TEST(FtpEngine, PassRefusedEndsConnectWithItsCodeAndKeepsTheConnection) {
  TScriptedServer server(TScript()
                             .Send("220 ready\r\n")
                             .Expect("USER u\r\n")
                             .Send("331 password\r\n")
                             .Expect("PASS p\r\n")
                             .Send("530 Login incorrect.\r\n")
                             .Silence());
  THarness h(server.Port());
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  EXPECT_EQ(h.kind, ftpRqConnect);
  EXPECT_EQ(h.error, 530);
  EXPECT_EQ(h.ftp.ErrorMessage(), "530 Login incorrect.");
  // A refused password ends only the request; the control connection stays open.
  EXPECT_TRUE(h.ftp.ControlConnected());
}

TEST(FtpEngine, ReadsSizeAndQuotedDirectoryResults) {
  // 5000000000 is above 2^32, so the SIZE reply must be read into 64 bits. The PWD reply quotes
  // the path and doubles its inner quotes, which DirResult turns back into single quotes.
  TScriptedServer server(Login()
                             .Expect("SIZE big\r\n")
                             .Send("213 5000000000\r\n")
                             .Expect("PWD\r\n")
                             .Send("257 \"/a \"\"b\"\"\" is current\r\n")
                             .Silence());
  THarness h(server.Port());
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  h.ftp.HostFileName = "big";
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartSize));
  EXPECT_EQ(h.ftp.SizeResult(), 5000000000LL);
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartPwd));
  EXPECT_EQ(h.ftp.DirResult(), "/a \"b\"");
}

TEST(FtpEngine, RestTakesItsOffsetFromTheLocalFile) {
  testsupport::TScratchDir dir;
  // The script holds only one REST. A command sent for the missing file would break that order and
  // show up in Failures.
  TScriptedServer server(Login().Expect("REST 7\r\n").Send("350 Restarting at 7\r\n").Silence());
  THarness h(server.Port());
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  // No local file: nothing is sent and the step succeeds.
  h.ftp.SetLocalFileName(dir.Path() + "/missing");
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartRest));
  EXPECT_EQ(h.kind, ftpRqRest);
  EXPECT_EQ(h.error, 0);
  // -1 stands for no offset when the file is missing; the seven-byte file then gives REST 7.
  EXPECT_EQ(h.ftp.ResumeAt, -1);
  WriteFile(dir.Path() + "/part", "1234567");
  h.ftp.SetLocalFileName(dir.Path() + "/part");
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartRest));
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(h.ftp.ResumeAt, 7);
  EXPECT_EQ(server.Failures(), "");
}

TEST(FtpEngine, UserThroughAnFtpProxyNamesTheHost) {
  struct Case {
    const char* port;
    const char* expected;
  } cases[] = {{"21", "USER u@target.example\r\n"}, {"2121", "USER u@target.example:2121\r\n"}};
  for (const Case& c : cases) {
    // Through an FTP proxy, USER carries user@host, with :port added only when the target port is
    // not 21.
    TScriptedServer server(TScript().Send("220 proxy\r\n").Expect(c.expected).Send("230 ok\r\n").Silence());
    // Port 0 here because the session connects to ProxyServer and ProxyPort rather than HostName
    // and Port.
    THarness h(0);
    h.ftp.SetConnectionType(ftpProxy);
    h.ftp.ProxyServer = "127.0.0.1";
    h.ftp.ProxyPort = std::to_string(server.Port());
    h.ftp.HostName = "target.example";
    h.ftp.Port = c.port;
    ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
    EXPECT_EQ(h.error, 0) << c.port;
    EXPECT_TRUE(h.ftp.Passive());
    EXPECT_EQ(server.Failures(), "");
  }
}

TEST(FtpEngine, AbortInsideAMultiStepRequestReports426) {
  TScriptedServer server(Login().Expect("SYST\r\n").Silence());
  THarness h(server.Port());
  // Aborts mid-request, from the state change to waiting for SYST's reply. The request must end
  // with 426, and the session must be ready again.
  h.ftp.OnStateChange = [&](TCustomFtpSession* s) {
    if (s->State() == ftpWaitingResponse && s->CurrentStep() == ftpFctSyst) s->Abort();
  };
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartSystSession));
  EXPECT_EQ(h.error, 426);
  EXPECT_EQ(h.ftp.ErrorMessage(), "426 Operation aborted.");
  EXPECT_EQ(h.ftp.State(), ftpReady);
}

// --- Data connection ---------------------------------------------------------------------

TEST(FtpData, PassiveListingGoesToTheControlPeerWhateverTheReplyNames) {
  TScriptedServer data(TScript().Send("line one\r\nline two\r\n").Close());
  // The reply names 127.0.0.3, where nothing listens; only the control
  // connection's peer has the data.
  TScriptedServer server(Login()
                             .Expect("PASV\r\n")
                             .Send(Pasv(data.Port(), "127,0,0,3"))
                             .Expect("LIST\r\n")
                             .Send("150 here it comes\r\n")
                             .Delay(100)
                             .Send("226 done\r\n")
                             .Silence());
  THarness h(server.Port());
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartDir));
  EXPECT_EQ(h.kind, ftpRqDir);
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(h.data, "line one\r\nline two\r\n");
  // Two lines of ten bytes each.
  EXPECT_EQ(h.ftp.ByteCount(), 20);
}

TEST(FtpData, SecondPreliminaryReplyDoesNotEndTheTransfer) {
  // Both 150 and 125 are preliminary replies, so the transfer waits for 226. The TYPE command that
  // follows must get its own 200, not a reply left over from the transfer.
  TScriptedServer data(TScript().Send("payload").Close());
  TScriptedServer server(Login()
                             .Expect("PASV\r\n")
                             .Send(Pasv(data.Port()))
                             .Expect("RETR f\r\n")
                             .Send("150 opening\r\n125 transfer starting\r\n")
                             .Delay(200)
                             .Send("226 done\r\n")
                             .Expect("TYPE I\r\n")
                             .Send("200 ok\r\n")
                             .Silence());
  THarness h(server.Port());
  h.ftp.HostFileName = "f";
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartGet));
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(h.ftp.LastResponse(), "226 done");
  EXPECT_EQ(h.data, "payload");
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartType));
  EXPECT_EQ(h.error, 0);
}

TEST(FtpData, StatisticsShowARateOnlyWhenTimePassed) {
  struct Case {
    uint32_t advanceMs;
    const char* expected;
  } cases[] = {
      {0, "! 20 bytes received/sent in 0 seconds"},
      {2000, "! 20 bytes received/sent in 2 seconds (10 Bytes/sec)"},
  };
  for (const Case& c : cases) {
    TScriptedServer data(TScript().Send("line one\r\nline two\r\n").Close());
    TScriptedServer server(Login()
                               .Expect("PASV\r\n")
                               .Send(Pasv(data.Port()))
                               .Expect("LIST\r\n")
                               .Send("150 here\r\n")
                               .Delay(100)
                               .Send("226 done\r\n")
                               .Silence());
    THarness h(server.Port());
    // The clock is installed only after login, so only the listing is timed, and the callback
    // moves it forward while data arrives. 20 bytes over 2000 ms gives 10 Bytes/sec; with no time
    // passed, the line shows no rate.
    platform::TManualTickClock clock(1000);
    h.ftp.OnDataDisplay = [&](TCustomFtpSession*, std::string&) { clock.Advance(c.advanceMs); };
    ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
    platform::SetTickClock(&clock);
    const bool ran = h.Run(&TCustomFtpSession::StartDir);
    // Restored before the ASSERT, which would otherwise return with the test's clock still
    // installed.
    platform::SetTickClock(nullptr);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(h.Traced(c.expected)) << c.expected;
  }
}

TEST(FtpData, LinesModeCutsBlocksAtLineBreaks) {
  // Mode 0 delivers the data cut at line breaks. The leading break gives an empty piece, the
  // doubled break between ab and cd gives no piece of its own, and cd comes out even though no
  // break follows it.
  TScriptedServer data(TScript().Send("\r\nab\r\n\r\ncd").Close());
  TScriptedServer server(Login()
                             .Expect("PASV\r\n")
                             .Send(Pasv(data.Port()))
                             .Expect("LIST\r\n")
                             .Send("150 here\r\n226 done\r\n")
                             .Silence());
  THarness h(server.Port());
  h.ftp.SetDataDisplayMode(0);
  std::vector<std::string> pieces;
  h.ftp.OnDataDisplay = [&](TCustomFtpSession*, std::string& t) { pieces.push_back(t); };
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartDir));
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(pieces, (std::vector<std::string>{"", "ab", "cd"}));
}

TEST(FtpData, UnusablePassiveRepliesFailThePortStep) {
  // Port 0, a byte above 255, no numbers at all, and the right numbers under code 200: each must
  // fail the request before LIST is sent.
  const std::string bad[] = {
      "227 Entering Passive Mode (127,0,0,1,0,0)\r\n", "227 Entering Passive Mode (127,0,0,1,999,1)\r\n",
      "227 nothing here\r\n",
      "200 PASV ok (127,0,0,1,4,1)\r\n",  // only 227 answers PASV
  };
  for (const std::string& reply : bad) {
    SCOPED_TRACE(reply);
    TScriptedServer server(Login().Expect("PASV\r\n").Send(reply).Silence());
    THarness h(server.Port());
    ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
    ASSERT_TRUE(h.Run(&TCustomFtpSession::StartDir));
    EXPECT_NE(h.error, 0);
    EXPECT_FALSE(h.Traced("> LIST"));
  }
}

TEST(FtpData, PortAnsweredWithAnythingBut200Fails) {
  // ExpectLine takes whatever line comes, here the PORT command. The 227 answer must fail the
  // request with that code.
  TScriptedServer server(
      Login().ExpectLine().Send("227 Entering Passive Mode (127,0,0,1,4,1)\r\n").Silence());
  THarness h(server.Port());
  h.ftp.SetPassive(false);
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartDir));
  EXPECT_EQ(h.error, 227);
  EXPECT_FALSE(h.Traced("> LIST"));
}

TEST(FtpData, LateRefusalOfAFailedPassiveConnectDoesNotAnswerTheNextCommand) {
  const uint16_t dead = testsupport::FreeLoopbackPort();
  TScriptedServer server(Login()
                             .Expect("PASV\r\n")
                             .Send(Pasv(dead))
                             .Expect("RETR f\r\n")
                             .Delay(300)
                             .Send("425 Can't open data connection.\r\n")
                             .Expect("TYPE I\r\n")
                             .Send("200 Type set to I.\r\n")
                             .Silence());
  THarness h(server.Port());
  h.ftp.HostFileName = "f";
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartGet));
  EXPECT_EQ(h.error, 550);
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartType));
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(h.ftp.LastResponse(), "200 Type set to I.");
  EXPECT_EQ(server.Failures(), "");
}

// Parses "PORT a,b,c,d,p1,p2" into the port.
int PortOf(const std::string& line) {
  // Returns 0 when the line does not match. "PORT 127,0,0,1,195,80" gives 195 * 256 + 80 = 50000.
  unsigned a, b, c, d, p1, p2;
  if (std::sscanf(line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &a, &b, &c, &d, &p1, &p2) != 6) return 0;
  return static_cast<int>(p1 * 256 + p2);
}

// Connects from `source` to 127.0.0.1:port; the descriptor, or -1.
int ConnectFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so its port is 0 and the system picks one; only the source address is fixed.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(FtpData, ActiveModeTakesDataOnlyFromTheControlPeer) {
  std::string failure;
  // One thread plays the control server and both data clients. It records each mismatch in
  // failure, which is checked at the end.
  TLoopbackServer server([&](TConn& conn) {
    std::string line;
    auto expect = [&](const std::string& text) {
      line.clear();
      // rfind at position 0 is a prefix test: the line must start with text.
      if (!conn.ReadUntil("\r\n", line) || line.rfind(text, 0) != 0)
        failure += "expected " + text + " got " + line;
    };
    conn.Send("220 ready\r\n");
    expect("USER u");
    conn.Send("230 in\r\n");
    expect("PORT 127,0,0,1,");
    const int port = PortOf(line);
    conn.Send("200 PORT ok\r\n");
    expect("RETR f");
    conn.Send("150 opening\r\n");
    // Someone else connects first and offers false data.
    const int intruder = ConnectFrom("127.0.0.2", port);
    if (intruder < 0) failure += "intruder could not connect";
    if (intruder >= 0) {
      (void)!::write(intruder, "EVIL", 4);
    }
    const int genuine = ConnectFrom("127.0.0.1", port);
    if (genuine < 0) failure += "genuine could not connect";
    if (genuine >= 0) {
      (void)!::write(genuine, "good data", 9);
      ::close(genuine);
    }
    conn.Send("226 done\r\n");
    conn.WaitForEof();
    if (intruder >= 0) ::close(intruder);
  });
  THarness h(server.Port());
  h.ftp.SetPassive(false);
  h.ftp.HostFileName = "f";
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartGet));
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(h.data, "good data");
  // The refused source address appears in the trace, and none of its bytes appear in data.
  EXPECT_TRUE(h.Traced("! Data connection from 127.0.0.2 refused"));
  EXPECT_EQ(failure, "");
}

TEST(FtpData, LocalWriteFailureFailsTheTransferWhateverTheServerSays) {
  TScriptedServer data(TScript().Send(std::string(3000, 'x')).Close());
  TScriptedServer server(Login()
                             .Expect("PASV\r\n")
                             .Send(Pasv(data.Port()))
                             .Expect("RETR f\r\n")
                             .Send("150 here\r\n")
                             .Delay(200)
                             .Send("226 done\r\n")
                             .Silence());
  THarness h(server.Port());
  // Writes past byte 1000 fail while 3000 bytes arrive, and the server still answers 226. The
  // error must still be 550 with the local message.
  TFailingStream disk(1000);
  h.ftp.DataToDisplay = false;
  h.ftp.SetLocalStream(&disk);
  h.ftp.HostFileName = "f";
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartGet));
  EXPECT_EQ(h.error, 550);
  EXPECT_EQ(h.ftp.ErrorMessage().rfind("550 Error writing local file", 0), 0u) << h.ftp.ErrorMessage();
}

TEST(FtpData, ResetOfTheDataConnectionFailsTheTransfer) {
  // Reset ends the data connection abruptly after 50000 bytes, before the server's 226 comes.
  TScriptedServer data(TScript().Send(std::string(50000, 'r')).Delay(100).Reset());
  TScriptedServer server(Login()
                             .Expect("PASV\r\n")
                             .Send(Pasv(data.Port()))
                             .Expect("RETR f\r\n")
                             .Send("150 here\r\n")
                             .Delay(300)
                             .Send("226 done\r\n")
                             .Silence());
  THarness h(server.Port());
  h.ftp.HostFileName = "f";
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartGet));
  EXPECT_NE(h.error, 0);
}

TEST(FtpData, RetrievalIntoAFileAndResumeAtAnOffset) {
  testsupport::TScratchDir dir;
  const std::string path = dir.Path() + "/f.bin";
  std::string content;
  // 20000 bytes. The data peer sends only the bytes after the first 1000, so a correct file needs
  // the kept head and the new tail written at offset 1000.
  for (int i = 0; i < 20000; ++i) content += static_cast<char>(i % 251);
  TScriptedServer data(TScript().Send(content.substr(1000)).Close());
  TScriptedServer server(Login()
                             .Expect("PASV\r\n")
                             .Send(Pasv(data.Port()))
                             .Expect("REST 1000\r\n")
                             .Send("350 Restarting at 1000\r\n")
                             .Expect("RETR f.bin\r\n")
                             .Send("150 here\r\n")
                             .Delay(100)
                             .Send("226 done\r\n")
                             .Silence());
  // What an earlier run left: the first 1000 bytes right, then garbage.
  WriteFile(path, content.substr(0, 1000) + "GARBAGE");
  THarness h(server.Port());
  h.ftp.DataToDisplay = false;
  h.ftp.SetLocalFileName(path);
  h.ftp.HostFileName = "f.bin";
  // The flag keeps ResumeAt at the set 1000, so REST 1000 is sent rather than the 1007-byte file's
  // length. The GARBAGE bytes past 1000 must be overwritten.
  h.ftp.Options |= ftpNoAutoResumeAt;
  h.ftp.ResumeAt = 1000;
  std::vector<int64_t> progress;
  h.ftp.OnProgress = [&](TCustomFtpSession*, int64_t n, bool&) { progress.push_back(n); };
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartRestGet));
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(ReadFile(path), content);
  ASSERT_FALSE(progress.empty());
  // Progress counts from the resume offset, not from 0.
  EXPECT_EQ(progress.front(), 1000);
}

TEST(FtpData, ResumeBeyondThePartialFileIsRefused) {
  testsupport::TScratchDir dir;
  const std::string path = dir.Path() + "/f.bin";
  // A five-byte partial file cannot resume at 1000. After the 350 the session must fail with 550,
  // send no RETR, and leave the file as it was.
  WriteFile(path, "short");
  TScriptedServer server(Login()
                             .Expect("PASV\r\n")
                             .Send(Pasv(testsupport::FreeLoopbackPort()))
                             .Expect("REST 1000\r\n")
                             .Send("350 Restarting at 1000\r\n")
                             .Silence());
  THarness h(server.Port());
  h.ftp.DataToDisplay = false;
  h.ftp.SetLocalFileName(path);
  h.ftp.HostFileName = "f.bin";
  h.ftp.Options |= ftpNoAutoResumeAt;
  h.ftp.ResumeAt = 1000;
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartRestGet));
  EXPECT_EQ(h.error, 550);
  EXPECT_FALSE(h.Traced("> RETR f.bin"));
  EXPECT_EQ(ReadFile(path), "short");
}

TEST(FtpData, PassiveUploadsSendTheWholeFileAndEndOnce) {
  // Both an empty file and one of 100000 bytes.
  for (size_t size : {size_t{0}, size_t{100000}}) {
    SCOPED_TRACE(size);
    testsupport::TScratchDir dir;
    const std::string path = dir.Path() + "/up.bin";
    std::string content;
    for (size_t i = 0; i < size; ++i) content += static_cast<char>('a' + i % 26);
    WriteFile(path, content);
    std::string received;
    bool eof = false;
    // Collects what the data connection carries until the client closes it; eof is true only if
    // that close came.
    TLoopbackServer data([&](TConn& conn) { eof = conn.WaitForEof(10000, &received); });
    TScriptedServer server(Login()
                               .Expect("PASV\r\n")
                               .Send(Pasv(data.Port()))
                               .Expect("STOR up.bin\r\n")
                               .Send("150 go\r\n226 stored\r\n")
                               .Silence());
    THarness h(server.Port());
    h.ftp.DataToDisplay = false;
    h.ftp.SetLocalFileName(path);
    h.ftp.HostFileName = "up.bin";
    ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
    // The final reply comes before the data connection is done: the request
    // still ends only once, after both.
    ASSERT_TRUE(h.Run(&TCustomFtpSession::StartPut));
    EXPECT_EQ(h.error, 0);
    EXPECT_EQ(h.kind, ftpRqPut);
    ASSERT_TRUE(data.WaitForFinished(1));
    EXPECT_TRUE(eof);
    EXPECT_EQ(received, content);
    testsupport::PumpFor(100);
    // One end comes from StartConnect and one from StartPut. After 100 ms more of pumping, no
    // second end of the upload has come.
    EXPECT_EQ(h.doneCount, 2);
  }
}

TEST(FtpData, UploadReadFailureFailsTheRequest) {
  std::string received;
  TLoopbackServer data([&](TConn& conn) { conn.WaitForEof(10000, &received); });
  TScriptedServer server(Login()
                             .Expect("PASV\r\n")
                             .Send(Pasv(data.Port()))
                             .Expect("STOR up.bin\r\n")
                             .Send("150 go\r\n")
                             .Delay(300)
                             .Send("226 stored\r\n")
                             .Silence());
  THarness h(server.Port());
  // Reads give 2000 of the 5000 bytes and then fail. The upload must end with 426, with the read
  // error noted in the trace.
  TFailingStream disk(2000, std::string(5000, 'z'));
  h.ftp.DataToDisplay = false;
  h.ftp.SetLocalStream(&disk);
  h.ftp.HostFileName = "up.bin";
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartConnect));
  ASSERT_TRUE(h.Run(&TCustomFtpSession::StartPut));
  EXPECT_EQ(h.kind, ftpRqPut);
  EXPECT_EQ(h.error, 426);
  EXPECT_TRUE(h.Traced("! Error reading file"));
}

}  // namespace
}  // namespace quarrion
