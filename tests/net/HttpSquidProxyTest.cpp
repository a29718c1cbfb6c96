// Proxy logins against a real proxy: squid asking for NTLM or Basic, in front of
// nginx. The asynchronous session and the download client both go through it.
// squid's request log names the client's source port of every request, which
// shows which requests shared one connection; the client's own socket must
// still be that connection when the request is done.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/NetHttp.h"
#include "net/uHttpClient.h"
#include "support/HttpPeers.h"
#include "support/PumpUntil.h"
#include "support/SquidPeer.h"

namespace quarrion {
namespace {

using testsupport::PumpFor;
using testsupport::PumpUntil;
using testsupport::TSquid;
using testsupport::TSquidAuth;
using testsupport::TSquidRequest;

constexpr int kRequestDeadlineMs = 20000;

// The two ways a program asks: the asynchronous session pumped by the caller,
// and the download client's blocking Get on a multi-threaded socket.
enum class TKind { kSession, kClient };

std::string KindName(TKind kind) {
  return kind == TKind::kSession ? "session" : "client";
}

// One client object through which any number of requests run; what each one
// ended with is kept.
struct TProxied {
  std::unique_ptr<THttpSession> http;
  TKind kind;
  TMemoryStream doc;
  int doneCount = 0;
  int status = 0;  // the status the request ended with (Get's raised code for the client)

  TProxied(TKind k, const std::string& version, const TSquid& squid) : kind(k) {
    if (kind == TKind::kClient) {
      auto client = std::make_unique<THttpClient>();
      client->SetMultiThreaded(true);
      http = std::move(client);
    } else {
      http = std::make_unique<THttpSession>();
    }
    http->SetRequestVer(version);
    http->TimeoutMs = 15000;
    http->Proxy = "127.0.0.1";
    http->ProxyPort = std::to_string(squid.Port());
    http->DocStream = &doc;
    http->OnRequestDone = [this](THttpSession*, THttpRequest, uint16_t) { ++doneCount; };
  }

  // Runs a GET to its end; false when it did not end in time.
  bool Get(const std::string& url) {
    doc.SetSize(0);
    http->URL = url;
    const int before = doneCount;
    if (kind == TKind::kClient) {
      try {
        static_cast<THttpClient&>(*http).Get();
        status = http->StatusCode;
        EXPECT_LT(status, 400);
      } catch (const EHttpException& e) {
        status = e.ErrorCode;
        EXPECT_EQ(e.ErrorCode, http->StatusCode);
      }
      return doneCount > before;
    }
    http->StartRequest(httpGET);
    const bool ended = PumpUntil([&] { return doneCount > before; }, kRequestDeadlineMs);
    status = http->StatusCode;
    return ended;
  }

  uint16_t LocalPort() const {
    const std::string text = http->Socket->GetLocalPortText();
    return text == "error" ? 0 : static_cast<uint16_t>(std::stoi(text));
  }
};

class SquidProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = testsupport::StartNginx();
    ASSERT_TRUE(nginx_.process) << "nginx could not be started: " << nginx_.error;
    page_ = std::string(5000, 'p') + "end";
    std::ofstream(nginx_.SiteDir() + "/page.html") << page_;
    std::ofstream(nginx_.SiteDir() + "/second.html") << "second page";
    std::ofstream(nginx_.SiteDir() + "/private/secret.txt") << "hidden";
  }
  std::string SiteUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.port) + path;
  }
  static std::string Describe(const TSquid& squid) {
    std::string out;
    for (const TSquidRequest& r : squid.Requests())
      out += "  " + std::to_string(r.clientPort) + " " + r.method + " " + r.uri + " " +
             std::to_string(r.status) + " " + r.user + "\n";
    return out;
  }

  testsupport::TNginx nginx_;
  std::string page_;
};

TEST_F(SquidProxy, NtlmLoginRunsItsHandshakeOnOneConnectionAndTheConnectionStaysLoggedIn) {
  TSquid squid = testsupport::StartSquid(TSquidAuth::kNtlm);
  ASSERT_TRUE(squid.process) << "squid could not be started: " << squid.error;
  for (TKind kind : {TKind::kSession, TKind::kClient}) {
    for (const std::string version : {"1.0", "1.1"}) {
      SCOPED_TRACE(KindName(kind) + " HTTP/" + version);
      const std::string url = SiteUrl("/page.html?" + KindName(kind) + version);
      const std::string second = SiteUrl("/second.html?" + KindName(kind) + version);
      TProxied p(kind, version, squid);
      p.http->ProxyUsername = "alice";
      p.http->ProxyPassword = "secret";
      ASSERT_TRUE(p.Get(url));
      EXPECT_EQ(p.status, 200);
      EXPECT_EQ(p.doneCount, 1);
      EXPECT_EQ(p.doc.Bytes(), page_);  // the two 407 pages were taken out again
      EXPECT_EQ(p.http->ProxyAuthNTLMState, 4);

      // squid saw the request without a login, the negotiate message and the
      // authenticate message; the last two on one connection, the one the
      // client still holds.
      const std::vector<TSquidRequest> seen = squid.AwaitRequestsFor(url, 3);
      ASSERT_EQ(seen.size(), 3u) << Describe(squid);
      EXPECT_EQ(seen[0].status, 407);
      EXPECT_EQ(seen[1].status, 407);
      EXPECT_EQ(seen[2].status, 200);
      EXPECT_NE(seen[2].user, "-");
      EXPECT_EQ(seen[1].clientPort, seen[2].clientPort) << Describe(squid);
      EXPECT_EQ(p.http->Socket->State(), wsConnected);
      EXPECT_EQ(p.LocalPort(), seen[2].clientPort);
      if (version == "1.1") {
        EXPECT_EQ(seen[0].clientPort, seen[1].clientPort) << Describe(squid);
      }

      // The logged-in connection serves the next request with no new handshake.
      ASSERT_TRUE(p.Get(second));
      EXPECT_EQ(p.status, 200);
      EXPECT_EQ(p.doc.Bytes(), "second page");
      const std::vector<TSquidRequest> next = squid.AwaitRequestsFor(second, 1);
      ASSERT_EQ(next.size(), 1u) << Describe(squid);
      EXPECT_EQ(next[0].status, 200);
      EXPECT_EQ(next[0].clientPort, seen[2].clientPort);
    }
  }
}

TEST_F(SquidProxy, A407WithoutCredentialsIsReadWholeAndItsConnectionKept) {
  TSquid squid = testsupport::StartSquid(TSquidAuth::kNtlm);
  ASSERT_TRUE(squid.process) << "squid could not be started: " << squid.error;
  for (TKind kind : {TKind::kSession, TKind::kClient}) {
    SCOPED_TRACE(KindName(kind));
    const std::string url = SiteUrl("/page.html?nologin-" + KindName(kind));
    TProxied p(kind, "1.1", squid);
    ASSERT_TRUE(p.Get(url));
    EXPECT_EQ(p.status, 407);
    EXPECT_EQ(p.doneCount, 1);
    EXPECT_EQ(p.http->ProxyAuthNTLMState, 0);
    // squid's error page, all of it, as long as it said.
    EXPECT_GT(p.http->ContentLength, 1000);
    EXPECT_EQ(static_cast<int64_t>(p.doc.Bytes().size()), p.http->ContentLength);
    EXPECT_NE(p.doc.Bytes().find("</html>"), std::string::npos);
    EXPECT_EQ(p.http->Socket->State(), wsConnected);
    const uint16_t kept = p.LocalPort();

    // With the login given now, the handshake runs on the kept connection.
    p.http->ProxyUsername = "alice";
    p.http->ProxyPassword = "secret";
    ASSERT_TRUE(p.Get(url));
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.doc.Bytes(), page_);
    const std::vector<TSquidRequest> seen = squid.AwaitRequestsFor(url, 4);
    ASSERT_EQ(seen.size(), 4u) << Describe(squid);
    for (const TSquidRequest& r : seen) EXPECT_EQ(r.clientPort, kept) << Describe(squid);
    EXPECT_EQ(p.LocalPort(), kept);
  }
}

TEST_F(SquidProxy, AMissingWrongOrRefusedNtlmExchangeEndsWithThe407) {
  struct TCase {
    TSquidAuth auth;
    const char* name;
    std::size_t requests;  // what squid sees before the client gives up
  };
  const TCase cases[] = {
      {TSquidAuth::kNtlmNoChallenge, "no challenge", 2},
      {TSquidAuth::kNtlmBadChallenge, "bad challenge", 2},
      {TSquidAuth::kNtlmRefusing, "refused", 3},
  };
  for (const TCase& c : cases) {
    TSquid squid = testsupport::StartSquid(c.auth);
    ASSERT_TRUE(squid.process) << "squid could not be started: " << squid.error;
    for (TKind kind : {TKind::kSession, TKind::kClient}) {
      SCOPED_TRACE(std::string(c.name) + " " + KindName(kind));
      const std::string url = SiteUrl("/page.html?" + KindName(kind));
      TProxied p(kind, "1.1", squid);
      p.http->ProxyUsername = "alice";
      p.http->ProxyPassword = "secret";
      ASSERT_TRUE(p.Get(url));
      EXPECT_EQ(p.status, 407);
      EXPECT_EQ(p.http->ProxyAuthNTLMState, 0);
      // The answer that ended it is the document; no other request follows.
      EXPECT_EQ(static_cast<int64_t>(p.doc.Bytes().size()), p.http->ContentLength);
      squid.AwaitRequestsFor(url, c.requests);
      PumpFor(300);  // a retry that should not come would be on its way by now
      EXPECT_EQ(p.doneCount, 1);
      const std::vector<TSquidRequest> seen = squid.RequestsFor(url);
      ASSERT_EQ(seen.size(), c.requests) << Describe(squid);
      for (const TSquidRequest& r : seen) EXPECT_EQ(r.status, 407);
      for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].clientPort, seen[1].clientPort);
    }
  }
}

TEST_F(SquidProxy, BasicLoginThroughTheSameProxy) {
  TSquid squid = testsupport::StartSquid(TSquidAuth::kBasic);
  ASSERT_TRUE(squid.process) << "squid could not be started: " << squid.error;
  for (TKind kind : {TKind::kSession, TKind::kClient}) {
    SCOPED_TRACE(KindName(kind));
    TProxied refused(kind, "1.0", squid);
    ASSERT_TRUE(refused.Get(SiteUrl("/page.html?refused-" + KindName(kind))));
    EXPECT_EQ(refused.status, 407);
    EXPECT_EQ(refused.doneCount, 1);

    const std::string url = SiteUrl("/page.html?basic-" + KindName(kind));
    TProxied p(kind, "1.0", squid);
    p.http->ProxyUsername = "alice";
    p.http->ProxyPassword = "secret";
    ASSERT_TRUE(p.Get(url));
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.doneCount, 1);
    EXPECT_EQ(p.doc.Bytes(), page_);
    EXPECT_EQ(p.http->ProxyAuthBasicState, 2);
    const std::vector<TSquidRequest> seen = squid.AwaitRequestsFor(url, 2);
    ASSERT_EQ(seen.size(), 2u) << Describe(squid);
    EXPECT_EQ(seen[0].status, 407);
    EXPECT_EQ(seen[0].user, "-");
    EXPECT_EQ(seen[1].status, 200);
    EXPECT_EQ(seen[1].user, "alice");
  }
}

// A page behind a server login fetched through a proxy that wants a login of its
// own: the requests that answer the proxy go on carrying the server's
// credentials and the other way round, and the exchange comes to an end.
TEST_F(SquidProxy, ProxyLoginAndServerLoginGoTogether) {
  for (TSquidAuth auth : {TSquidAuth::kNtlm, TSquidAuth::kBasic}) {
    TSquid squid = testsupport::StartSquid(auth);
    ASSERT_TRUE(squid.process) << "squid could not be started: " << squid.error;
    for (TKind kind : {TKind::kSession, TKind::kClient}) {
      for (const std::string version : {"1.0", "1.1"}) {
        const std::string name =
            std::string(auth == TSquidAuth::kNtlm ? "ntlm " : "basic ") + KindName(kind) + " HTTP/" + version;
        SCOPED_TRACE(name);
        TProxied p(kind, version, squid);
        int requests = 0;
        p.http->OnRequestHeaderBegin = [&](THttpSession*) { ++requests; };
        p.http->ProxyUsername = "proxyuser";
        p.http->ProxyPassword = "proxypass";
        p.http->Username = "alice";
        p.http->Password = "secret";
        ASSERT_TRUE(p.Get(SiteUrl("/private/secret.txt?" + name)));
        EXPECT_EQ(p.status, 200);
        EXPECT_EQ(p.doneCount, 1);
        EXPECT_EQ(p.doc.Bytes(), "hidden");
        EXPECT_LE(requests, 5);
      }
    }
  }
}

}  // namespace
}  // namespace quarrion
