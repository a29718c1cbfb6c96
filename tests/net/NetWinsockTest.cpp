/*
 * Tests the process-wide binding to the socket library. Constructing a TNetSocket counts a user
 * and registers the socket window class, but loads nothing. The first call that needs a procedure
 * loads the library, binds that name and starts the interface at the requested version. Later
 * names bind without a second startup, and destroying the last socket unloads the library and
 * forgets every bound name. The requested version can be set only while nothing is loaded. The
 * Locked helpers load the library without any socket, and it stays loaded until UnloadWinsock.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/NetSocket.h"
#include "net/NetWinsock.h"

namespace quarrion {
namespace {

// Every test starts and ends with no socket alive, so the interface is unloaded
// between tests (the binding is process-wide state).
class NetWinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A leftover user from an earlier test would fail here. UnloadWinsock then clears a binding
    // that a socket-less guarded call leaves loaded.
    ASSERT_EQ(WinsockUsers(), 0);
    UnloadWinsock();
    ASSERT_FALSE(IsWinsockLoaded());
  }
  void TearDown() override {
    // The requested version outlives each socket, so it is set back to 1.1 here; otherwise a test
    // that changes it would alter what the next test's startup asks for.
    StoreReqVerLow(1);
    StoreReqVerHigh(1);
    UnloadWinsock();
  }
};

TEST_F(NetWinsockTest, CreatingASocketCountsAUserButLoadsNothing) {
  auto s = std::make_unique<TNetSocket>();
  EXPECT_EQ(WinsockUsers(), 1);
  EXPECT_FALSE(IsWinsockLoaded());
  EXPECT_TRUE(IsSocketWindowClassRegistered());
  // The user count and the window class come from the constructor alone; startup waits for the
  // first call that needs a bound procedure.
  EXPECT_EQ(platform::WSAStartupCount(), 0);
  s.reset();
  EXPECT_EQ(WinsockUsers(), 0);
  EXPECT_FALSE(IsSocketWindowClassRegistered());
}

TEST_F(NetWinsockTest, FirstCallStartsVersionOneOneAndLastSocketUnloadsEverything) {
  auto s = std::make_unique<TNetSocket>();
  s->DnsLookup("10.0.0.1");  // binds inet_addr and starts the interface
  EXPECT_TRUE(IsWinsockLoaded());
  EXPECT_TRUE(IsWinsockProcBound("inet_addr"));
  EXPECT_FALSE(IsWinsockProcBound("recv"));
  EXPECT_EQ(platform::WSAStartupCount(), 1);
  // The low byte follows ReqVerLow; the next test sets it to 2 and gets 0x0102.
  EXPECT_EQ(WinsockData().wVersion, 0x0101);
  // Further names bind without starting again.
  s->OnError = [](TCustomNetSocket*) {};
  // RcvdCount binds ioctlsocket on first use; the startup count below shows that binding it did
  // not start the interface a second time.
  EXPECT_LT(s->RcvdCount(), 1);
  EXPECT_TRUE(IsWinsockProcBound("ioctlsocket"));
  EXPECT_EQ(platform::WSAStartupCount(), 1);
  s.reset();
  // The socket was the only user, so its destruction unloads the library, clears every bound name
  // and undoes the startup.
  EXPECT_FALSE(IsWinsockLoaded());
  EXPECT_FALSE(IsWinsockProcBound("inet_addr"));
  EXPECT_FALSE(IsWinsockProcBound("ioctlsocket"));
  EXPECT_EQ(platform::WSAStartupCount(), 0);
  // The next socket's first call loads and starts the interface afresh.
  auto next = std::make_unique<TNetSocket>();
  EXPECT_TRUE(IsSocketWindowClassRegistered());
  // The class was registered again by the new constructor, while loading and startup still wait
  // for this first call.
  next->DnsLookup("10.0.0.2");
  EXPECT_TRUE(IsWinsockLoaded());
  EXPECT_EQ(platform::WSAStartupCount(), 1);
}

TEST_F(NetWinsockTest, VersionChangeBeforeFirstCallIsUsedAndRefusedAfterIt) {
  TNetSocket s;
  s.SetReqVerLow(2);
  EXPECT_EQ(s.ReqVerLow(), 2);
  s.DnsLookup("10.0.0.1");
  EXPECT_EQ(WinsockData().wVersion, 0x0102);
  // Setting the value it already holds is accepted while loaded; only a real change throws.
  s.SetReqVerLow(2);  // the same value: nothing happens
  try {
    s.SetReqVerLow(1);
    FAIL() << "changing the version while loaded must be refused";
  } catch (const ESocketException& e) {
    EXPECT_NE(std::string(e.what()).find("in function SetReqVerLow: WinSock version can't be changed now"),
              std::string::npos)
        << e.what();
  }
  try {
    s.SetReqVerHigh(2);
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_NE(std::string(e.what()).find("SetReqVerHigh: WinSock version can't be changed now"),
              std::string::npos);
  }
  // The refused change left the stored value untouched.
  EXPECT_EQ(s.ReqVerLow(), 2);
}

TEST_F(NetWinsockTest, RefusedVersionReportsTheStartupError) {
  TNetSocket s;
  // A low version of 0 is accepted by the setter; the failure comes only from startup, whose
  // message names the library and the error code.
  s.SetReqVerLow(0);
  try {
    s.DnsLookup("10.0.0.1");
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "wsock32.dll: WSAStartup error #10092");
  }
  // Loaded but not started: calls fail as "not initialised" until unloaded.
  EXPECT_TRUE(IsWinsockLoaded());
  // TearDown's UnloadWinsock clears this half-loaded state before the next test.
  EXPECT_EQ(platform::WSAStartupCount(), 0);
}

TEST_F(NetWinsockTest, UnknownNameIsReportedWithItsLibrary) {
  try {
    // Each loader reports the library it searched, so a failure tells which of the two libraries
    // lacks the name.
    LoadWinsockProc("NoSuchCall");
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Procedure NoSuchCall not found in wsock32.dll Error #127");
  }
  try {
    LoadWinsock2Proc("NoSuchCall");
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Procedure NoSuchCall not found in ws2_32.dll Error #127");
  }
}

TEST_F(NetWinsockTest, SecondLibraryLoadsAfterTheFirst) {
  // Binding the same name twice gives the same address. Loading from the second library also loads
  // the first.
  EXPECT_EQ(LoadWinsock2Proc("WSAIoctl"), LoadWinsock2Proc("WSAIoctl"));
  EXPECT_TRUE(IsWinsockLoaded());
  EXPECT_TRUE(IsWinsock2Loaded());
  EXPECT_TRUE(IsWinsockProcBound("WSAIoctl"));
}

TEST_F(NetWinsockTest, GuardedCallWithoutSocketsLoadsAndStaysLoaded) {
  char name[64] = {};
  // The Locked helpers need no TNetSocket, so the user count stays 0 and nothing unloads the
  // library when they return.
  EXPECT_EQ(LockedGetHostName(name, sizeof(name)), 0);
  EXPECT_EQ(WinsockUsers(), 0);
  EXPECT_TRUE(IsWinsockLoaded());
  // The expected swaps assume a little-endian host.
  EXPECT_EQ(LockedNtohs(0x3412), 0x1234);
  EXPECT_EQ(LockedHtonl(0x01020304u), 0x04030201u);
  in_addr a{};
  a.s_addr = LockedHtonl(0x7F000001u);
  EXPECT_EQ(LockedInetNtoa(a), "127.0.0.1");
  EXPECT_TRUE(IsWinsockLoaded());
}

// Linux has no receive-all switch for raw sockets: the request fails through the
// ordinary error path and the socket is closed again.
TEST_F(NetWinsockTest, RawReceiveAllIsRefusedAndTheSocketClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  TNetSocket s;
  // With this option set, Listen issues WSAIoctl(SIO_RCVALL) on the new raw socket. The error text
  // joins the code, the function and the system message with CRLF.
  s.ComponentOptions.Include(wsoSIO_RCVALL);
  s.SetAddr("127.0.0.1");
  s.SetPort("0");
  s.SetProto("raw_icmp");
  const size_t open = platform::WSAOpenSocketCount();
  try {
    s.Listen();
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error 10045 in function WSAIoctl(SIO_RCVALL)\r\nOperation not supported on socket");
  }
  EXPECT_EQ(s.State(), wsClosed);
  // An unchanged open-socket count shows that the failed Listen closed the socket it had created.
  EXPECT_EQ(platform::WSAOpenSocketCount(), open);
}

}  // namespace
}  // namespace quarrion
