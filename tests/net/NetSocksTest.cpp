#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/NetSocket.h"
#include "support/LoopbackServers.h"
#include "support/PeerProcess.h"
#include "support/PumpUntil.h"
#include "support/ScriptedResolver.h"

namespace quarrion {
namespace {

using testsupport::PumpFor;
using testsupport::PumpUntil;
using testsupport::TScript;
using testsupport::TScriptedServer;

constexpr uint16_t kTargetPort = 8080;
const std::string kTargetHost = "target.test";

// Logs the SOCKS events and the connection's events in one line each.
struct TSocksLog {
  std::vector<std::string> log;
  std::string data;
  bool closed = false;
  int rcvdAtConnect = -1;

  void Attach(TNetSocket& s) {
    s.OnSocksConnected = [this](TCustomNetSocket*, uint16_t e) {
      log.push_back("socks " + std::to_string(e));
    };
    s.OnSocksError = [this](TCustomNetSocket*, int e, const std::string& msg) {
      log.push_back("error " + std::to_string(e) + " " + msg);
    };
    s.OnSocksAuthState = [this](TCustomNetSocket*, TSocksAuthState state) {
      static const char* names[] = {"start", "success", "failure", "notrequired"};
      log.push_back(std::string("auth ") + names[state]);
    };
    s.OnSessionConnected = [this](TCustomNetSocket* sender, uint16_t e) {
      log.push_back("connected " + std::to_string(e));
      if (e == 0) rcvdAtConnect = sender->RcvdCount();
    };
    s.OnSessionClosed = [this](TCustomNetSocket*, uint16_t e) {
      log.push_back("closed " + std::to_string(e));
      closed = true;
    };
    s.OnDataAvailable = [this](TCustomNetSocket* sender, uint16_t) {
      char buf[4096];
      const int n = sender->Receive(buf, sizeof(buf));
      if (n > 0) {
        data.append(buf, static_cast<size_t>(n));
        log.push_back("data " + std::string(buf, static_cast<size_t>(n)));
      }
    };
  }
  std::string Joined() const {
    std::string r;
    for (const auto& l : log) r += l + "|";
    return r;
  }
};

void Through(TNetSocket& s, uint16_t proxyPort, const std::string& level,
             const std::string& host = kTargetHost, uint16_t port = kTargetPort) {
  s.SetAddr(host);
  s.SetPort(std::to_string(port));
  s.SetProto("tcp");
  s.SetSocksServer("127.0.0.1");
  s.SetSocksPort(std::to_string(proxyPort));
  s.SetSocksLevel(level);
}

class NetSocksTest : public ::testing::Test {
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

std::string Greeting(char method) {
  return testsupport::Socks5Greeting(std::string(1, method));
}

// --- Refusals: each code with its text --------------------------------------------------------------

struct TRefusalCase {
  const char* name;
  std::string level;
  bool authenticate;
  TScript script;
  std::string expected;
};

TEST_F(NetSocksTest, EveryRefusalReachesTheOwnerWithItsCodeAndText) {
  using namespace testsupport;
  const std::string request = Socks5ConnectRequest(kTargetHost, kTargetPort);
  const std::string v4request = Socks4Request(0x0A010203, kTargetPort, "");
  auto s5 = [&](uint8_t code) {
    return Socks5Script(kTargetHost, kTargetPort, code, /*bytewise=*/code % 2 == 0);
  };
  auto s4 = [&](uint8_t code) { return Socks4Script(0x0A010203, kTargetPort, "", code, code % 2 == 0); };
  auto ends = [](int code, const std::string& text) {
    return "error " + std::to_string(code) + " " + text + "|connected " + std::to_string(code) + "|closed " +
           std::to_string(code) + "|";
  };
  const std::vector<TRefusalCase> cases = {
      {"5: code 1", "5", false, s5(1), "socks 0|" + ends(20004, "general SOCKS server failure")},
      {"5: code 2", "5", false, s5(2), "socks 0|" + ends(20005, "connection not allowed by ruleset")},
      {"5: code 3", "5", false, s5(3), "socks 0|" + ends(20006, "network unreachable")},
      {"5: code 4", "5", false, s5(4), "socks 0|" + ends(20007, "host unreachable")},
      {"5: code 5", "5", false, s5(5), "socks 0|" + ends(20008, "connection refused")},
      {"5: code 6", "5", false, s5(6), "socks 0|" + ends(20009, "time to live expired")},
      {"5: code 7", "5", false, s5(7), "socks 0|" + ends(20010, "command not supported")},
      {"5: code 8", "5", false, s5(8), "socks 0|" + ends(20011, "address type not supported")},
      {"5: code 9", "5", false, s5(9), "socks 0|" + ends(20012, "unassigned error #9")},
      {"5: method not acceptable", "5", false, TScript().Expect(Greeting('\0')).Send("\x05\xFF").Close(),
       "socks 0|" + ends(20003, "authentification method not acceptable")},
      {"5: method reply version", "5", false,
       TScript().Expect(Greeting('\0')).Send(std::string("\x04\x00", 2)).Close(),
       "socks 0|" + ends(20002, "socks version error")},
      {"5: reply version", "5", false,
       TScript().Expect(Greeting('\0')).Send(Socks5MethodReply(0)).Expect(request).Send("\x04").Close(),
       "socks 0|" + ends(20002, "socks version error")},
      {"5: unknown bound address type", "5", false,
       TScript()
           .Expect(Greeting('\0'))
           .Send(Socks5MethodReply(0))
           .Expect(request)
           .Send(std::string("\x05\x00\x00\x05\x00\x00", 6))
           .Close(),
       "socks 0|" + ends(20011, "address type not supported")},
      {"5: authentication refused", "5", true, Socks5AuthScript("bob", "pw", 1, kTargetHost, kTargetPort, 0),
       "socks 0|auth start|" + ends(20015, "socks authentication failed")},
      {"5: authentication reply version", "5", true,
       TScript()
           .Expect(Greeting('\x02'))
           .Send(Socks5MethodReply(2))
           .Expect(Socks5AuthRequest("bob", "pw"))
           .Send(std::string("\x05\x00", 2))
           .Close(),
       "socks 0|auth start|" + ends(20002, "socks version error")},
      {"5: authentication reply too long", "5", true,
       TScript()
           .Expect(Greeting('\x02'))
           .Send(Socks5MethodReply(2))
           .Expect(Socks5AuthRequest("bob", "pw"))
           .Send(std::string("\x01\x00\x00", 3))
           .Close(),
       "socks 0|auth start|" + ends(20001, "too much data availaible")},
      {"4: code 91", "4", false, s4(91), "socks 0|" + ends(20016, "request rejected or failed")},
      {"4: code 92", "4", false, s4(92), "socks 0|" + ends(20008, "connection refused")},
      {"4: code 93", "4", false, s4(93), "socks 0|" + ends(20015, "authentification failed")},
      {"4: code 94", "4", false, s4(94), "socks 0|" + ends(20012, "unassigned error #94")},
      {"4: reply version", "4", false,
       TScript().Expect(v4request).Send(std::string("\x01\x5A\x00\x00\x00\x00\x00\x00", 8)).Close(),
       "socks 0|" + ends(20002, "socks version error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedServer proxy(c.script);
    TNetSocket s;
    TSocksLog log;
    log.Attach(s);
    Through(s, proxy.Port(), c.level, c.level == "4" ? "10.1.2.3" : kTargetHost);
    if (c.authenticate) {
      s.SocksAuthentication = socksAuthenticateUsercode;
      s.SocksUsercode = "bob";
      s.SocksPassword = "pw";
    }
    s.Connect();
    ASSERT_TRUE(PumpUntil([&] { return log.closed; }));
    EXPECT_EQ(log.Joined(), c.expected);
    EXPECT_EQ(s.State(), wsClosed);
    ASSERT_TRUE(proxy.WaitForFinished(1));
    // Every request was as expected; the proxy may fail to send the rest of a
    // refusal that was already judged by its first bytes.
    EXPECT_EQ(proxy.Failures().find("expected"), std::string::npos) << proxy.Failures();
  }
}

TEST_F(NetSocksTest, UnresolvableSocks4TargetClosesWithoutConnectedEvent) {
  testsupport::TResolverScope resolver;
  resolver->Set("nowhere.test", testsupport::TScriptedResolver::Failing(platform::WSAHOST_NOT_FOUND));
  TScriptedServer proxy(TScript().Silence());
  TNetSocket s;
  TSocksLog log;
  log.Attach(s);
  Through(s, proxy.Port(), "4", "nowhere.test");
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return log.closed; }));
  EXPECT_EQ(log.Joined(),
            "socks 0|error 20017 ESocketException NetSocketResolveHost: Cannot convert host address "
            "'nowhere.test', Error #11001|closed 20017|");
}

TEST_F(NetSocksTest, ProxyClosingDuringAuthenticationReportsAuthFailure) {
  using namespace testsupport;
  TScriptedServer proxy(TScript()
                            .Expect(Greeting('\x02'))
                            .Send(Socks5MethodReply(2))
                            .Expect(Socks5AuthRequest("bob", "pw"))
                            .Close());
  TNetSocket s;
  TSocksLog log;
  log.Attach(s);
  Through(s, proxy.Port(), "5");
  s.SocksAuthentication = socksAuthenticateUsercode;
  s.SocksUsercode = "bob";
  s.SocksPassword = "pw";
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return log.closed; }));
  EXPECT_EQ(log.Joined(), "socks 0|auth start|auth failure|closed 0|");
}

// --- Grants ---------------------------------------------------------------------------------------

struct TGrantCase {
  const char* name;
  std::string level;
  std::string host;
  TScript script;
  std::string expected;
};

TEST_F(NetSocksTest, GrantsOfEveryShapeConnectAndCarryData) {
  using namespace testsupport;
  const std::string longName(255, 'n');
  auto s5 = [&](std::string reply) {
    return TScript()
        .Expect(Greeting('\0'))
        .Send(Socks5MethodReply(0))
        .Expect(Socks5ConnectRequest(kTargetHost, kTargetPort))
        .Send(std::move(reply))
        .Echo();
  };
  const std::vector<TGrantCase> cases = {
      {"5: IPv4 bound address, byte by byte", "5", kTargetHost,
       Socks5Script(kTargetHost, kTargetPort, 0, true), "socks 0|connected 0|data ping|"},
      // A grant with an IPv6 bound address is 22 bytes long, and a grant nonetheless.
      {"5: IPv6 bound address", "5", kTargetHost, s5(Socks5ReplyIPv6(0)), "socks 0|connected 0|data ping|"},
      // 262 bytes: longer than the classic 128-byte reply buffer.
      {"5: longest bound host name", "5", kTargetHost, s5(Socks5ReplyDomain(0, longName, 1080)),
       "socks 0|connected 0|data ping|"},
      {"4", "4", "10.1.2.3", Socks4Script(0x0A010203, kTargetPort, "", 90, true),
       "socks 0|connected 0|data ping|"},
      {"4A", "4A", kTargetHost, Socks4aScript(kTargetHost, kTargetPort, "", 90, false),
       "socks 0|connected 0|data ping|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedServer proxy(c.script);
    TNetSocket s;
    TSocksLog log;
    log.Attach(s);
    Through(s, proxy.Port(), c.level, c.host);
    s.Connect();
    ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected && log.log.size() >= 2; }));
    s.SendStr("ping");
    ASSERT_TRUE(PumpUntil([&] { return log.data == "ping"; }));
    EXPECT_EQ(log.Joined(), c.expected);
    s.Close();
    ASSERT_TRUE(proxy.WaitForFinished(1));
    EXPECT_EQ(proxy.Failures(), "");
  }
}

TEST_F(NetSocksTest, BytesAfterTheGrantAreWaitingWhenConnectedFires) {
  using namespace testsupport;
  const std::string early(20, 'E');
  TScriptedServer proxy(TScript()
                            .Expect(Greeting('\0'))
                            .Send(Socks5MethodReply(0))
                            .Expect(Socks5ConnectRequest(kTargetHost, kTargetPort))
                            .Send(Socks5Reply(0) + early)
                            .Echo());
  TNetSocket s;
  TSocksLog log;
  log.Attach(s);
  Through(s, proxy.Port(), "5");
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return log.data.size() >= early.size(); }));
  EXPECT_EQ(log.rcvdAtConnect, 20);
  EXPECT_EQ(log.Joined(), "socks 0|connected 0|data " + early + "|");
  s.SendStr("more");
  ASSERT_TRUE(PumpUntil([&] { return log.data == early + "more"; }));
  s.Close();
}

TEST_F(NetSocksTest, AuthenticationOfferedButNotRequiredGoesStraightToTheRequest) {
  using namespace testsupport;
  TScriptedServer proxy(TScript()
                            .Expect(Greeting('\x02'))
                            .Send(Socks5MethodReply(0))
                            .Expect(Socks5ConnectRequest(kTargetHost, kTargetPort))
                            .Send(Socks5Reply(0))
                            .Echo());
  TNetSocket s;
  TSocksLog log;
  log.Attach(s);
  Through(s, proxy.Port(), "5");
  s.SocksAuthentication = socksAuthenticateUsercode;
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected && log.log.size() >= 3; }));
  EXPECT_EQ(log.Joined(), "socks 0|auth notrequired|connected 0|");
  s.Close();
}

TEST_F(NetSocksTest, OneByteLengthFieldsRefuseLongerValuesInsteadOfCuttingThem) {
  using namespace testsupport;
  const std::string name255(255, 'u');
  struct Case {
    const char* name;
    std::string user;
    std::string host;
    TScript script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"user name of 256 bytes", std::string(256, 'u'), kTargetHost,
       TScript().Expect(Greeting('\x02')).Send(Socks5MethodReply(2)).Silence(),
       "socks 0|auth start|error 20014 user name or password longer than 255 bytes|connected 20014|closed "
       "20014|"},
      {"host name of 256 bytes", "", std::string(256, 'h'),
       TScript().Expect(Greeting('\x02')).Send(Socks5MethodReply(0)).Silence(),
       "socks 0|auth notrequired|error 20014 host name longer than 255 bytes|connected 20014|closed 20014|"},
      {"user name of 255 bytes", name255, kTargetHost,
       Socks5AuthScript(name255, "pw", 0, kTargetHost, kTargetPort, 0, false),
       "socks 0|auth start|auth success|connected 0|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedServer proxy(c.script);
    TNetSocket s;
    TSocksLog log;
    log.Attach(s);
    Through(s, proxy.Port(), "5", c.host);
    s.SocksAuthentication = socksAuthenticateUsercode;
    s.SocksUsercode = c.user;
    s.SocksPassword = "pw";
    s.Connect();
    ASSERT_TRUE(PumpUntil([&] {
      return log.closed || (s.State() == wsConnected && !log.log.empty() && log.log.back() == "connected 0");
    }));
    EXPECT_EQ(log.Joined(), c.expected);
    s.Close();
  }
}

// --- Settings ----------------------------------------------------------------------------------------

TEST_F(NetSocksTest, SocksSettingsAndTheirRefusals) {
  TNetSocket s;
  s.SetSocksLevel("4a");
  EXPECT_EQ(s.SocksLevel(), "4A");
  try {
    s.SetSocksLevel("6");
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Invalid socks level. Must be 4, 4A or 5.");
  }
  s.SetSocksServer(" 127.0.0.1 ");
  EXPECT_EQ(s.SocksServer(), "127.0.0.1");
  s.SetAddr("127.0.0.1");
  s.SetPort("0");
  try {
    s.Listen();
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Listening is not supported thru socks server");
  }
  s.SetProto("udp");
  try {
    s.Connect();
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "tcp is the only protocol supported thru socks server");
  }
}

TEST_F(NetSocksTest, SettingsCannotChangeWhileOpenAndAreResetByTheClose) {
  TScriptedServer proxy(testsupport::Socks5Script(kTargetHost, kTargetPort, 0, false));
  TNetSocket s;
  TSocksLog log;
  log.Attach(s);
  Through(s, proxy.Port(), "5");
  s.SocksUsercode = "kept";
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return s.State() == wsConnected && log.log.size() >= 2; }));
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { s.SetSocksServer("127.0.0.2"); }, "Can't change socks server if not closed"},
      {[&] { s.SetSocksPort("1"); }, "Can't change socks port if not closed"},
      {[&] { s.SetSocksLevel("4"); }, "Can't change socks level if not closed"},
  };
  for (const auto& [change, text] : cases) {
    try {
      change();
      ADD_FAILURE() << text;
    } catch (const ESocketException& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  s.Close();
  EXPECT_EQ(s.SocksServer(), "");
  EXPECT_EQ(s.SocksPort(), "");
  EXPECT_EQ(s.SocksLevel(), "5");
  EXPECT_EQ(s.SocksUsercode, "kept");
}

// --- Real proxies ---------------------------------------------------------------------------------------

// Connects through a real proxy to an echo server and checks a round trip.
void RoundTripThrough(uint16_t proxyPort, const std::string& level, TSocksLog& log, TNetSocket& s,
                      uint16_t echoPort) {
  Through(s, proxyPort, level, "127.0.0.1", echoPort);
  s.Connect();
  ASSERT_TRUE(PumpUntil(
      [&] {
        return log.closed ||
               (s.State() == wsConnected && !log.log.empty() && log.log.back() == "connected 0");
      },
      10000))
      << log.Joined();
  ASSERT_FALSE(log.closed) << log.Joined();
  s.SendStr("through the proxy");
  ASSERT_TRUE(PumpUntil([&] { return log.data == "through the proxy"; }, 10000));
  s.Close();
}

TEST_F(NetSocksTest, Socks5ThroughMicrosocks) {
  auto echo = testsupport::MakeEchoServer();
  auto proxy = testsupport::StartMicrosocks();
  ASSERT_TRUE(proxy.process) << "microsocks is needed for this test: " << proxy.error;
  TNetSocket s;
  TSocksLog log;
  log.Attach(s);
  RoundTripThrough(proxy.Port(), "5", log, s, echo->Port());
  EXPECT_EQ(log.log.front(), "socks 0");
}

TEST_F(NetSocksTest, Socks5ThroughMicrosocksWithUserAndPassword) {
  auto echo = testsupport::MakeEchoServer();
  auto proxy = testsupport::StartMicrosocks("bob", "secret");
  ASSERT_TRUE(proxy.process) << "microsocks is needed for this test: " << proxy.error;
  {
    TNetSocket s;
    TSocksLog log;
    log.Attach(s);
    s.SocksAuthentication = socksAuthenticateUsercode;
    s.SocksUsercode = "bob";
    s.SocksPassword = "secret";
    RoundTripThrough(proxy.Port(), "5", log, s, echo->Port());
    EXPECT_EQ(log.Joined().substr(0, 50), "socks 0|auth start|auth success|connected 0|data t");
  }
  struct Case {
    const char* name;
    bool authenticate;
    std::string password;
    std::string expected;
  };
  const std::vector<Case> refusals = {
      {"wrong password", true, "wrong",
       "socks 0|auth start|error 20015 socks authentication failed|connected 20015|closed 20015|"},
      {"no authentication offered", false, "",
       "socks 0|error 20003 authentification method not acceptable|connected 20003|closed 20003|"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    TNetSocket s;
    TSocksLog log;
    log.Attach(s);
    Through(s, proxy.Port(), "5", "127.0.0.1", echo->Port());
    if (c.authenticate) s.SocksAuthentication = socksAuthenticateUsercode;
    s.SocksUsercode = "bob";
    s.SocksPassword = c.password;
    s.Connect();
    ASSERT_TRUE(PumpUntil([&] { return log.closed; }, 10000));
    EXPECT_EQ(log.Joined(), c.expected);
  }
}

TEST_F(NetSocksTest, MicrosocksRefusedTargetIsConnectionRefused) {
  auto proxy = testsupport::StartMicrosocks();
  ASSERT_TRUE(proxy.process) << "microsocks is needed for this test: " << proxy.error;
  TNetSocket s;
  TSocksLog log;
  log.Attach(s);
  Through(s, proxy.Port(), "5", "127.0.0.1", testsupport::FreeLoopbackPort());
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return log.closed; }, 10000));
  EXPECT_EQ(log.Joined(), "socks 0|error 20008 connection refused|connected 20008|closed 20008|");
}

TEST_F(NetSocksTest, Socks4AndSocks5ThroughDante) {
  auto echo = testsupport::MakeEchoServer();
  auto proxy = testsupport::StartDanted();
  ASSERT_TRUE(proxy.process) << "danted is needed for this test: " << proxy.error;
  for (const std::string level : {"4", "5"}) {
    SCOPED_TRACE(level);
    TNetSocket s;
    TSocksLog log;
    log.Attach(s);
    RoundTripThrough(proxy.Port(), level, log, s, echo->Port());
  }
}

}  // namespace
}  // namespace quarrion
