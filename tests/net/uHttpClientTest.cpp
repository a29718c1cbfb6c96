/*
 * Tests THttpClient the way the download worker drives it, first against a scripted local server
 * and then against real servers started for the test. The scripted server replays one THttpStep
 * per request it reads: a canned answer plus what to do with the connection afterwards. It records
 * the raw requests, the number of accepted connections and the connection each request came on.
 * TFetch configures a client like the worker and turns Get's outcome into a number: 0 for a normal
 * return, otherwise the code of the raised EHttpException. The real-server fixture starts a web
 * server with a static site, and later tests add a SOCKS proxy and HTTP proxies.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/Base64Util.h"
#include "net/uHttpClient.h"
#include "support/HttpPeers.h"
#include "support/HttpScript.h"
#include "support/PumpUntil.h"

namespace quarrion {
namespace {

using testsupport::THttpScriptServer;
using testsupport::THttpStep;

// Every scripted and started server listens on loopback, so a URL needs only the port and the
// path.
std::string Url(uint16_t port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// One scripted step: the bytes written back, then kKeep (the default) to hold the connection open,
// or kClose, kReset or kSilence as the test needs.
THttpStep Answer(std::string bytes, THttpStep::TEnd end = THttpStep::kKeep) {
  THttpStep s;
  s.answer = std::move(bytes);
  s.end = end;
  return s;
}

// A client as the download worker uses it, collecting the body.
struct TFetch {
  THttpClient client;
  std::string body;
  // Counts OnRequestDone calls; tests compare it with the number of Get calls to show that each
  // request finishes exactly once.
  int done = 0;
  // Multi-threaded mode, a catch-all Accept and a 5-second timeout match the worker. Both
  // callbacks capture this, so they write into this TFetch object only.
  TFetch() {
    client.SetMultiThreaded(true);
    client.Accept = "*/*";
    client.TimeoutMs = 5000;
    // Body bytes arrive in pieces; appending each n-byte piece rebuilds the whole document for
    // comparison.
    client.OnDocData = [this](THttpSession*, const void* b, int n) {
      body.append(static_cast<const char*>(b), static_cast<size_t>(n));
    };
    client.OnRequestDone = [this](THttpSession*, THttpRequest, uint16_t) { ++done; };
  }
  // The status Get ended with: 0 for a normal return, else the raised code.
  int Get(const std::string& url) {
    client.URL = url;
    try {
      client.Get();
      return 0;
    } catch (const EHttpException& e) {
      // A raised error must carry the same code the client stored in StatusCode, so tests may read
      // either one.
      EXPECT_EQ(e.ErrorCode, client.StatusCode);
      return e.ErrorCode;
    }
  }
};

// --- Scripted server ----------------------------------------------------------------------

TEST(HttpClient, GetReturnsForSuccessAndRaisesForErrors) {
  // A 304 is a normal return with StatusCode set, while the 404 raises and keeps its reason
  // phrase.
  THttpScriptServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                            Answer("HTTP/1.1 304 Not Modified\r\n\r\n"),
                            Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")});
  TFetch f;
  f.client.SetRequestVer("1.1");
  EXPECT_EQ(f.Get(Url(server.Port(), "/a")), 0);
  EXPECT_EQ(f.body, "ok");
  EXPECT_EQ(f.Get(Url(server.Port(), "/b")), 0);
  EXPECT_EQ(f.client.StatusCode, 304);
  EXPECT_EQ(f.Get(Url(server.Port(), "/c")), 404);
  EXPECT_EQ(f.client.ReasonPhrase, "Not Found");
  EXPECT_EQ(f.done, 3);  // Get waits for the request-done message itself
}

TEST(HttpClient, CredentialsGoOutWithTheOnlyFirstRequest) {
  // Two answers are scripted but only one request may arrive; a stray repeat would be answered and
  // would show up in Requests.
  THttpScriptServer server({Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", THttpStep::kClose),
                            Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", THttpStep::kClose)});
  TFetch f;
  f.client.Username = "user";
  f.client.Password = "pw";
  EXPECT_EQ(f.Get(Url(server.Port(), "/p")), 0);
  testsupport::PumpFor(100);  // a stray next-request message would send a second request now
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The header carries the Base64 of "user:pw", as Basic authentication defines.
  EXPECT_NE(requests[0].find("Authorization: Basic " + Base64Encode("user:pw") + "\r\n"), std::string::npos);
  EXPECT_EQ(f.done, 1);
}

TEST(HttpClient, RelocationToAnotherHostOrPortDropsTheCredentials) {
  // The redirect target is created first so that its port can go into the first server's Location
  // field.
  THttpScriptServer other(
      {Answer("HTTP/1.0 401 No\r\nWWW-Authenticate: Basic realm=\"o\"\r\n\r\n", THttpStep::kClose)});
  THttpScriptServer first(
      {Answer("HTTP/1.0 302 Found\r\nLocation: " + Url(other.Port(), "/x") + "\r\nContent-Length: 0\r\n\r\n",
              THttpStep::kClose)});
  TFetch f;
  f.client.Username = "user";
  f.client.Password = "pw";
  // The target's 401 is raised: with the credentials dropped, nothing answers its challenge.
  EXPECT_EQ(f.Get(Url(first.Port(), "/start")), 401);
  ASSERT_EQ(first.Requests().size(), 1u);
  EXPECT_NE(first.Requests()[0].find("Authorization: Basic"), std::string::npos);
  // Neither sent at once nor offered when the new host asks for it.
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].find("Authorization"), std::string::npos);
  EXPECT_EQ(f.client.FinalLocation, Url(other.Port(), "/x"));
}

// ContentLength64 and TotalSize hold values above 2^32 (5000000000, 9000000000). TotalSize is -1
// when there is no Content-Range or its total is "*". The range bounds are kept as the strings
// sent.
TEST(HttpClient, SizesAreSixtyFourBitAndTheRangeTotalMayBeUnknown) {
  struct TCase {
    std::string fields;
    int64_t contentLength;
    int64_t total;
    std::string begin, end;
  };
  const std::vector<TCase> cases = {
      {"Content-Length: 5000000000\r\n", 5000000000LL, -1, "", ""},
      {"Content-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n", 100, 1000, "100", "199"},
      {"Content-Range: bytes 0-9/*\r\nContent-Length: 10\r\n", 10, -1, "0", "9"},
      {"Content-Range: bytes 0-9/9000000000\r\nContent-Length: 10\r\n", 10, 9000000000LL, "0", "9"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.fields);
    THttpScriptServer server({Answer("HTTP/1.0 206 Partial\r\n" + c.fields + "\r\n", THttpStep::kClose)});
    TFetch f;
    int64_t length = 0, total = 0;
    // Sizes are captured when the header ends, before the incomplete answer raises.
    f.client.OnHeaderEnd = [&](THttpSession*) {
      length = f.client.ContentLength64;
      total = f.client.TotalSize;
    };
    // Every answer here is cut short by the close: never a success.
    EXPECT_EQ(f.Get(Url(server.Port(), "/big")), kHttpStatusIncomplete);
    EXPECT_EQ(length, c.contentLength);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(f.client.ContentRangeBegin, c.begin);
    EXPECT_EQ(f.client.ContentRangeEnd, c.end);
  }
}

// A Content-Length with trailing letters, a hex-style "0x10", or a non-numeric range total ends
// the request with kHttpStatusBadAnswer even though a body follows.
TEST(HttpClient, BadSizesEndTheRequestWithAnError) {
  for (const char* field : {"Content-Length: 12x\r\n", "Content-Length: 0x10\r\n",
                            "Content-Range: bytes 0-9/ten\r\nContent-Length: 10\r\n"}) {
    SCOPED_TRACE(field);
    THttpScriptServer server(
        {Answer(std::string("HTTP/1.0 200 OK\r\n") + field + "\r\n0123456789", THttpStep::kClose)});
    TFetch f;
    EXPECT_EQ(f.Get(Url(server.Port(), "/")), kHttpStatusBadAnswer);
  }
}

// The whole Content-Type is stored lower-cased, and Multipart is reported true for this type.
// Content-MD5 is kept as sent, and of two Location fields the later one wins. IntToInt64 reads -1
// as the unsigned 32-bit value 2^32 - 1 = 4294967295.
TEST(HttpClient, HeaderFieldsOfTheAnswer) {
  THttpScriptServer server(
      {Answer("HTTP/1.0 200 OK\r\nContent-Type: Multipart/Byteranges; boundary=x\r\nContent-MD5: abc==\r\n"
              "Location: /first\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n")});
  TFetch f;
  EXPECT_EQ(f.Get(Url(server.Port(), "/")), 0);
  EXPECT_TRUE(f.client.Multipart);
  EXPECT_EQ(f.client.ContentType, "multipart/byteranges; boundary=x");
  EXPECT_EQ(f.client.ContentMD5, "abc==");
  EXPECT_EQ(f.client.FinalLocation, "/second");
  EXPECT_EQ(THttpClient::IntToInt64(-1), 4294967295LL);
}

// A redirect to ftp ends with 504 and a fixed reason phrase, and one to https ends with 501.
// Either way no request follows, and Location holds the target.
TEST(HttpClient, RelocationsToOtherSchemesEndTheRequest) {
  struct TCase {
    std::string location;
    int status;
  };
  for (const TCase& c :
       std::vector<TCase>{{"ftp://127.0.0.1/pub/file.zip", 504}, {"https://127.0.0.1/x", 501}}) {
    SCOPED_TRACE(c.location);
    THttpScriptServer server(
        {Answer("HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n")});
    TFetch f;
    EXPECT_EQ(f.Get(Url(server.Port(), "/")), c.status);
    EXPECT_EQ(server.Requests().size(), 1u);
    if (c.status == 504) {
      EXPECT_EQ(f.client.ReasonPhrase, "Redirected to ftp server");
    }
    EXPECT_EQ(f.client.Location, c.location);
  }
}

TEST(HttpClient, NtlmCompletesWhenThe401AnswersCarryBodies) {
  // A challenge message: signature, type 2, empty target name, flags, challenge.
  std::string m("NTLMSSP\0\2\0\0\0\0\0\0\0\x30\0\0\0\x01\x82\0\0\x01\x23\x45\x67\x89\xab\xcd\xef", 32);
  m += std::string(16, '\0');
  const std::string keep = "Connection: keep-alive\r\n";
  // Both 401 answers carry bodies on a kept connection. The client must read each body to its end,
  // or the next answer would be read from the middle of a body. Accepted() of 1 shows that all
  // three requests shared one connection.
  THttpScriptServer server({Answer("HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM\r\n" + keep +
                                   "Content-Length: 10\r\n\r\n0123456789"),
                            Answer("HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM " + Base64Encode(m) + "\r\n" +
                                   keep + "Content-Length: 5\r\n\r\nabcde"),
                            Answer("HTTP/1.1 200 OK\r\n" + keep + "Content-Length: 6\r\n\r\nsecret")});
  TFetch f;
  f.client.Username = "User";
  f.client.Password = "Password";
  TMemoryStream doc;
  // The document goes to DocStream; only the body of the final 200 may end up there.
  f.client.DocStream = &doc;
  EXPECT_EQ(f.Get(Url(server.Port(), "/")), 0);
  EXPECT_EQ(doc.Bytes(), "secret");
  EXPECT_EQ(server.Accepted(), 1);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].find("Authorization: NTLM "), std::string::npos);
  // The third request carries the client's reply to the challenge, and its encoded form must start
  // with this fixed prefix.
  EXPECT_NE(requests[2].find("Authorization: NTLM TlRMTVNTUAADAAAA"), std::string::npos);
}

// A server may close a connection it kept just as the next request goes out.
// When nothing of the answer came, the request is sent again on a new
// connection, once; a request that was answered in part, or that went out on a
// new connection, ends with the error.
TEST(HttpClient, KeptConnectionClosedUnderARequestIsRetriedOnANewOne) {
  const std::string kept = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok";
  struct TCase {
    const char* name;
    THttpStep second;              // what the server does with the request on the kept connection
    int secondResult;              // Get's result for that request
    std::vector<int> connections;  // connection of each request the server read
  };
  // Connections() gives, for each request read, the index of its connection. {0, 0, 1} means /a
  // and /b went on the first connection and the resent /b on a second; {0, 0} means nothing was
  // resent.
  const std::vector<TCase> cases = {
      {"closed unanswered", Answer("", THttpStep::kClose), 0, {0, 0, 1}},
      {"reset unanswered", Answer("", THttpStep::kReset), 0, {0, 0, 1}},
      {"closed within the status line",
       Answer("HTTP/1.1 20", THttpStep::kClose),
       kHttpStatusIncomplete,
       {0, 0}},
      {"closed within the body",
       Answer("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart", THttpStep::kClose),
       kHttpStatusIncomplete,
       {0, 0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THttpScriptServer server({Answer(kept), c.second, Answer(kept)});
    TFetch f;
    f.client.Connection = "Keep-alive";  // as the download worker asks
    EXPECT_EQ(f.Get(Url(server.Port(), "/a")), 0);
    f.body.clear();
    // Setting ContentRangeBegin to "0" adds "Range: bytes=0-", so the loop below can tell that a
    // resent request repeats every header.
    f.client.ContentRangeBegin = "0";
    EXPECT_EQ(f.Get(Url(server.Port(), "/b")), c.secondResult);
    if (c.secondResult == 0) {
      EXPECT_EQ(f.body, "ok");
    }
    EXPECT_EQ(server.Connections(), c.connections);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.connections.size());
    for (size_t i = 1; i < requests.size(); ++i) {
      // rfind at position 0 tests that the request starts with this line; the request line shows
      // HTTP/1.0 because no version was set on this client.
      EXPECT_EQ(requests[i].rfind("GET /b HTTP/1.0\r\n", 0), 0u) << requests[i];
      // The retry carries the whole request again, its range included.
      EXPECT_NE(requests[i].find("\r\nRange: bytes=0-\r\n"), std::string::npos) << requests[i];
      EXPECT_NE(requests[i].find("\r\nConnection: Keep-alive\r\n"), std::string::npos) << requests[i];
    }
  }
  // The first request on a new connection is never sent twice.
  THttpScriptServer closing({Answer("", THttpStep::kClose), Answer(kept)});
  TFetch f;
  f.client.Connection = "Keep-alive";
  EXPECT_EQ(f.Get(Url(closing.Port(), "/a")), kHttpStatusIncomplete);
  testsupport::PumpFor(100);  // a second attempt would reach the server now
  EXPECT_EQ(closing.Requests().size(), 1u);
}

// A connection one client gives up serves another client, on another thread,
// only for the same scheme, host and port.
TEST(HttpClient, ReleasedConnectionIsAdoptedOnlyUnderItsOwnKey) {
  const std::string kept = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok";
  THttpScriptServer server({Answer(kept), Answer(kept), Answer(kept)});
  std::string key;
  // Alive till the end: the socket interface closes every handle when its last
  // socket goes.
  TFetch first;
  first.client.Connection = "Keep-alive";
  EXPECT_EQ(first.Get(Url(server.Port(), "/a")), 0);
  // ReleaseConnection hands out the raw socket and fills key with the connection's identity. The
  // client's own socket object reads as closed afterwards while the handle stays open for
  // adoption.
  const SOCKET handle = first.client.ReleaseConnection(key);
  ASSERT_NE(handle, INVALID_SOCKET);
  EXPECT_EQ(first.client.Socket->State(), wsClosed);
  const std::string port = std::to_string(server.Port());
  struct TKeyCase {
    std::string url;
    bool same;
  };
  const std::vector<TKeyCase> keys = {
      {"http://127.0.0.1:" + port + "/other/page.html?q=1", true},
      {"HTTP://127.0.0.1:" + port + "/", true},
      {"http://localhost:" + port + "/", false},
      {"http://127.0.0.1:" + std::to_string(server.Port() + 1) + "/", false},
      {"https://127.0.0.1:" + port + "/", false},
      {"ftp://127.0.0.1:" + port + "/", false},
  };
  for (const TKeyCase& k : keys) {
    THttpClient probe;
    probe.URL = k.url;
    EXPECT_EQ(probe.ConnectionKey() == key, k.same) << k.url;
  }
  {
    THttpClient proxied;
    proxied.URL = "http://127.0.0.1:" + port + "/";
    proxied.Proxy = "127.0.0.1";
    proxied.ProxyPort = port;
    EXPECT_NE(proxied.ConnectionKey(), key);  // a proxy connection is another one
  }

  std::string body;
  int result = -1;
  // The adopting client runs on its own thread with URL set before AdoptConnection. If adoption
  // fails, the thread returns early and result stays -1.
  std::thread other([&] {
    TFetch second;
    second.client.Connection = "Keep-alive";
    second.client.URL = Url(server.Port(), "/b");
    if (!second.client.AdoptConnection(handle)) return;
    result = second.Get(Url(server.Port(), "/b"));
    body = second.body;
  });
  other.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(body, "ok");
  // Both requests arrived on connection 0, so the adopted socket carried /b without a new connect.
  EXPECT_EQ(server.Connections(), (std::vector<int>{0, 0}));
}

// kSilence leaves the request unanswered; with a 300 ms limit Get raises kHttpStatusTimeout.
TEST(HttpClient, SilentServerRaisesTheTimeOut) {
  THttpScriptServer server({Answer("", THttpStep::kSilence)});
  TFetch f;
  f.client.TimeoutMs = 300;
  EXPECT_EQ(f.Get(Url(server.Port(), "/")), kHttpStatusTimeout);
}

// OnHeaderEnd pauses the socket and a second thread resumes it, and Get must still deliver the
// whole body. The thread is joined only after Get returns, since it may outlive the callback.
TEST(HttpClient, PauseAndResumeFromAnotherThread) {
  THttpScriptServer server({Answer("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ndata", THttpStep::kClose)});
  TFetch f;
  std::thread other;
  f.client.OnHeaderEnd = [&](THttpSession*) {
    f.client.PauseSocket();
    other = std::thread([&] { f.client.ResumeSocket(); });
  };
  EXPECT_EQ(f.Get(Url(server.Port(), "/")), 0);
  if (other.joinable()) other.join();
  EXPECT_EQ(f.body, "data");
}

// --- Real peers -----------------------------------------------------------------------------

class HttpClientNginx : public ::testing::Test {
 protected:
  // Starts a web server for each test and writes its site. It holds 100000 bytes cycling 'a' to
  // 'z' (byte 27 is 'b'), a small HTML target, and a file under /private that the tests expect to
  // need Basic credentials.
  void SetUp() override {
    nginx_ = testsupport::StartNginx();
    ASSERT_TRUE(nginx_.process) << "nginx could not be started: " << nginx_.error;
    content_.assign(100000, '\0');
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    std::ofstream(nginx_.SiteDir() + "/file.bin", std::ios::binary) << content_;
    std::ofstream(nginx_.SiteDir() + "/target.html") << "<html>target</html>";
    std::ofstream(nginx_.SiteDir() + "/private/secret.txt") << "hidden";
  }
  std::string SiteUrl(const std::string& path) const { return Url(nginx_.port, path); }
  std::string AccessLog() const {
    std::ifstream in(nginx_.AccessLog());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  testsupport::TNginx nginx_;
  std::string content_;
};

// Three requests on the same file. A plain get returns all of it. A range from byte 1000 gets 206,
// TotalSize 100000 and the last 99000 bytes. A conditional request dated just after now is
// answered with 304 and no body.
TEST_F(HttpClientNginx, StaticFileRangeAndConditionalRequest) {
  TFetch f;
  EXPECT_EQ(f.Get(SiteUrl("/file.bin")), 0);
  EXPECT_EQ(f.client.StatusCode, 200);
  EXPECT_EQ(f.client.ContentLength64, static_cast<int64_t>(content_.size()));
  EXPECT_EQ(f.body, content_);

  TFetch ranged;
  ranged.client.ContentRangeBegin = "1000";
  EXPECT_EQ(ranged.Get(SiteUrl("/file.bin")), 0);
  EXPECT_EQ(ranged.client.StatusCode, 206);
  EXPECT_EQ(ranged.client.TotalSize, static_cast<int64_t>(content_.size()));
  EXPECT_EQ(ranged.client.ContentRangeBegin, "1000");
  EXPECT_EQ(ranged.body, content_.substr(1000));

  TFetch conditional;
  conditional.client.ModifiedSince = platform::NowUtc() + 1;
  EXPECT_EQ(conditional.Get(SiteUrl("/file.bin")), 0);
  EXPECT_EQ(conditional.client.StatusCode, 304);
  EXPECT_TRUE(conditional.body.empty());
}

// Three gets on one HTTP/1.1 client. OnSessionConnected fires for every request, reused
// connections included, and the socket is still connected at the end.
TEST_F(HttpClientNginx, KeepAliveServesSeveralRequestsOnOneConnection) {
  TFetch f;
  f.client.SetRequestVer("1.1");
  int connects = 0;
  f.client.OnSessionConnected = [&](THttpSession*) { ++connects; };
  for (int i = 0; i < 3; ++i) {
    f.body.clear();
    EXPECT_EQ(f.Get(SiteUrl("/target.html")), 0);
    EXPECT_EQ(f.body, "<html>target</html>");
  }
  EXPECT_EQ(f.client.Socket->State(), wsConnected);
  EXPECT_EQ(connects, 3);  // connected events of reused requests too
  EXPECT_EQ(f.client.CurrentPort, std::to_string(nginx_.port));
}

// The private file raises 401 without credentials and with the wrong password, and is returned
// with the right ones. /moved follows a redirect on the same server. /away redirects to the
// server's other port, where Username is cleared and the body still ends with the target page; 19
// is the length of "<html>target</html>".
TEST_F(HttpClientNginx, BasicAuthenticationAndRedirects) {
  TFetch denied;
  EXPECT_EQ(denied.Get(SiteUrl("/private/secret.txt")), 401);

  TFetch wrong;
  wrong.client.Username = "alice";
  wrong.client.Password = "wrong";
  EXPECT_EQ(wrong.Get(SiteUrl("/private/secret.txt")), 401);

  TFetch allowed;
  allowed.client.Username = "alice";
  allowed.client.Password = "secret";
  EXPECT_EQ(allowed.Get(SiteUrl("/private/secret.txt")), 0);
  EXPECT_EQ(allowed.body, "hidden");

  TFetch moved;
  EXPECT_EQ(moved.Get(SiteUrl("/moved")), 0);
  EXPECT_EQ(moved.client.StatusCode, 200);
  EXPECT_EQ(moved.client.Location, SiteUrl("/target.html"));

  TFetch away;
  away.client.Username = "alice";
  away.client.Password = "secret";
  EXPECT_EQ(away.Get(SiteUrl("/away")), 0);
  EXPECT_EQ(away.client.Location, Url(nginx_.otherPort, "/target.html"));
  EXPECT_EQ(away.body.substr(away.body.size() - 19), "<html>target</html>");
  EXPECT_EQ(away.client.Username, "");  // not carried to the other port
}

// The page is fetched through a SOCKS5 proxy. With the SOCKS fields pointing at a free port where
// nothing listens, Get raises instead of returning the page.
TEST_F(HttpClientNginx, GetThroughASocksProxy) {
  auto socks = testsupport::StartMicrosocks();
  ASSERT_TRUE(socks.process) << "microsocks could not be started: " << socks.error;
  TFetch f;
  f.client.SocksServer = "127.0.0.1";
  f.client.SocksPort = std::to_string(socks.Port());
  f.client.SocksLevel = "5";
  EXPECT_EQ(f.Get(SiteUrl("/target.html")), 0);
  EXPECT_EQ(f.body, "<html>target</html>");
  // The SOCKS settings are really used: without the proxy the site is not reached.
  TFetch nowhere;
  nowhere.client.SocksServer = "127.0.0.1";
  nowhere.client.SocksPort = std::to_string(testsupport::FreeLoopbackPort());
  EXPECT_EQ(nowhere.Get(SiteUrl("/target.html")), 404);
}

// Proxy may be given as a host with ProxyPort, or as "host:port" in one field. Without proxy
// credentials the guarded proxy's 407 is raised. With them the page arrives, and DocStream ends up
// holding only the page.
TEST(HttpClientTinyproxy, GetThroughTheProxyWithAndWithoutBasicAuth) {
  auto nginx = testsupport::StartNginx();
  ASSERT_TRUE(nginx.process) << "nginx could not be started: " << nginx.error;
  std::ofstream(nginx.SiteDir() + "/page.html") << "via proxy";
  auto open = testsupport::StartTinyproxy();
  ASSERT_TRUE(open.process) << "tinyproxy could not be started: " << open.error;
  auto guarded = testsupport::StartTinyproxy("alice", "secret");
  ASSERT_TRUE(guarded.process) << "tinyproxy could not be started: " << guarded.error;

  TFetch plain;
  plain.client.Proxy = "127.0.0.1";
  plain.client.ProxyPort = std::to_string(open.Port());
  EXPECT_EQ(plain.Get(Url(nginx.port, "/page.html")), 0);
  EXPECT_EQ(plain.body, "via proxy");

  TFetch refused;
  refused.client.Proxy = "127.0.0.1:" + std::to_string(guarded.Port());
  EXPECT_EQ(refused.Get(Url(nginx.port, "/page.html")), 407);

  TFetch authed;
  authed.client.Proxy = "127.0.0.1:" + std::to_string(guarded.Port());
  authed.client.ProxyUsername = "alice";
  authed.client.ProxyPassword = "secret";
  TMemoryStream doc;
  authed.client.DocStream = &doc;
  EXPECT_EQ(authed.Get(Url(nginx.port, "/page.html")), 0);
  EXPECT_EQ(authed.client.StatusCode, 200);
  EXPECT_EQ(doc.Bytes(), "via proxy");  // the 407 page was taken out again
}

}  // namespace
}  // namespace quarrion
