/*
 * Tests the HTTP client session against a scripted loopback server. Each test builds a
 * THttpScriptServer from THttpStep answers, which it serves in order, one per request. It points a
 * session at the server, starts a request and pumps the message loop until the request-done event
 * fires. It then checks the status code, the delivered body, the event counts and the raw requests
 * the server recorded. TRun turns the session's events into fields the test reads after the pump,
 * and Accepted tells whether a kept connection was reused.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/Base64Util.h"
#include "net/NetHttp.h"
#include "support/HttpScript.h"
#include "support/PeerProcess.h"
#include "support/PumpUntil.h"

namespace quarrion {
namespace {

using testsupport::PumpFor;
using testsupport::PumpUntil;
using testsupport::THttpScriptServer;
using testsupport::THttpStep;

// Runs one request of a session to its request-done message and keeps what the
// events told.
struct TRun {
  // The event handlers set up in the constructor capture this, so a TRun must stay where it was
  // built; a copy's session would still write into the original's fields.
  THttpSession session;
  // Gets every data block, redirect and 401 bodies included, so it can hold more than the final
  // document.
  std::string body;
  std::vector<std::string> events;
  // Counts request-done messages; Run compares against the count taken before it starts, so each
  // run on a reused session waits for its own message.
  int doneCount = 0;
  // Error code of the latest request-done message; 0 when the request succeeded.
  uint16_t doneError = 0;
  // Counts header-begin events; tests expect exactly 1 even when interim answers come before the
  // final one.
  int headerBegins = 0;

  TRun() {
    // Five seconds stays below Run's default pump limit of 8000 ms, so a stalled request ends
    // through the session's own timeout rather than an assertion failure.
    session.TimeoutMs = 5000;
    session.OnDocData = [this](THttpSession*, const void* b, int n) {
      body.append(static_cast<const char*>(b), static_cast<size_t>(n));
    };
    session.OnRequestDone = [this](THttpSession*, THttpRequest, uint16_t e) {
      ++doneCount;
      doneError = e;
    };
    session.OnHeaderBegin = [this](THttpSession*) { ++headerBegins; };
    // Only the document begin and end events are recorded, to check that each arrives once and in
    // order.
    session.OnDocBegin = [this](THttpSession*) { events.push_back("docbegin"); };
    session.OnDocEnd = [this](THttpSession*) { events.push_back("docend"); };
  }
  // The count is read before StartRequest so that an earlier done message cannot satisfy the wait.
  // The result is PumpUntil's, which every test asserts before reading any outcome.
  bool Run(THttpRequest rq = httpGET, int timeoutMs = 8000) {
    const int before = doneCount;
    session.StartRequest(rq);
    return PumpUntil([&] { return doneCount > before; }, timeoutMs);
  }
  // Sets the URL, then makes a GET with Run's defaults.
  bool Get(const std::string& url) {
    session.URL = url;
    return Run();
  }
};

// The path goes in unchanged, with spaces and raw bytes left in, so tests can see how the client
// encodes the target.
std::string Url(uint16_t port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// With the default kKeep the connection stays open after this answer, so the next scripted step
// can answer a request on the same socket.
THttpStep Answer(std::string bytes, THttpStep::TEnd end = THttpStep::kKeep) {
  THttpStep s;
  s.answer = std::move(bytes);
  s.end = end;
  return s;
}

// Sends the answer one byte at a time with a 1 ms pause between bytes, so the parser meets a read
// boundary at every position.
THttpStep Bytewise(std::string bytes, THttpStep::TEnd end = THttpStep::kKeep) {
  THttpStep s = Answer(std::move(bytes), end);
  s.bytewise = true;
  s.pauseMs = 1;
  return s;
}

// --- The request ----------------------------------------------------------------------

TEST(NetHttpRequest, WritesTheHeaderLinesWithHostPortAndAnEncodedTarget) {
  THttpScriptServer server({Answer("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", THttpStep::kClose)});
  TRun run;
  // Each of these four settings adds one header line, and the expected request below checks where
  // each line goes.
  run.session.Reference = "http://ref/";
  run.session.Cookie = "a=b";
  run.session.NoCache = true;
  run.session.ContentRangeBegin = "10";
  // The path holds a space and two non-ASCII bytes so the test can check the percent-encoding; the
  // query after ? stays as it is.
  ASSERT_TRUE(run.Get(Url(server.Port(), "/dir a/\xC3\xA9.html?q=1")));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_EQ(run.body, "hello");
  EXPECT_EQ(run.doneError, 0);
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string port = std::to_string(server.Port());
  EXPECT_EQ(server.Requests()[0],
            "GET /dir%20a/%C3%A9.html?q=1 HTTP/1.0\r\n"
            "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
            "Referer: http://ref/\r\n"
            "User-Agent: Mozilla/4.0 (compatible)\r\n"
            "Host: 127.0.0.1:" +
                port +
                "\r\n"
                "Pragma: no-cache\r\n"
                "Cookie: a=b\r\n"
                "Range: bytes=10-\r\n\r\n");
  // After a full 200 answer the session is expected to have cleared the range start, so a later
  // request asks for the whole document.
  EXPECT_TRUE(run.session.ContentRangeBegin.empty());
  // DocName is the last path segment with its bytes decoded and the query dropped.
  EXPECT_EQ(run.session.DocName, "\xC3\xA9.html");
}

TEST(NetHttpRequest, RefusesLineBreaksAndNulInHeaderValues) {
  // The NUL case is built with an explicit length of 3, because a C string literal would stop at
  // the NUL.
  const std::vector<std::string> agents = {"x\r\nEvil: 1", "x\nEvil: 1", std::string("x\0y", 3)};
  for (const std::string& agent : agents) {
    THttpScriptServer server({Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")});
    TRun run;
    run.session.Agent = agent;
    ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
    // A header value with a line break or NUL fails the request as a bad request, both as status
    // and as done error, rather than raising.
    EXPECT_EQ(run.session.StatusCode, kHttpStatusBadRequest);
    EXPECT_EQ(run.doneError, kHttpStatusBadRequest);
    // No recorded request may carry the injected line; an empty list also passes.
    for (const std::string& r : server.Requests()) EXPECT_EQ(r.find("Evil"), std::string::npos);
  }
}

// "GET " + target + " HTTP/1.0": a line of exactly the limit still goes out;
// one byte more, or a link of megabytes, is refused before anything is sent.
TEST(NetHttpRequest, RequestLinesBeyondTheLimitAreRefusedUnsent) {
  // 13 bytes: "GET ", the separating space and "HTTP/1.0", everything on the line except the
  // target.
  const size_t overhead = std::string("GET  HTTP/1.0").size();
  struct TCase {
    size_t lineBytes;
    bool sent;
  };
  for (const TCase& t :
       {TCase{kMaxRequestLineBytes, true}, TCase{kMaxRequestLineBytes + 1, false}, TCase{10u << 20, false}}) {
    THttpScriptServer server({Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", THttpStep::kClose)});
    TRun run;
    // The target is "/" plus lineBytes - 13 - 1 letters, so the request line is exactly lineBytes
    // long; for a limit L the target is L - 13 bytes.
    const std::string path = "/" + std::string(t.lineBytes - overhead - 1, 'a');
    ASSERT_TRUE(run.Get(Url(server.Port(), path))) << t.lineBytes;
    if (t.sent) {
      EXPECT_EQ(run.session.StatusCode, 200) << t.lineBytes;
      ASSERT_EQ(server.Requests().size(), 1u);
      // The first CRLF ends the request line, so its offset is the line's length.
      EXPECT_EQ(server.Requests()[0].find("\r\n"), t.lineBytes);
    } else {
      EXPECT_EQ(run.session.StatusCode, kHttpStatusBadRequest) << t.lineBytes;
      EXPECT_EQ(run.doneError, kHttpStatusBadRequest);
      EXPECT_NE(run.session.ReasonPhrase.find("request line"), std::string::npos) << run.session.ReasonPhrase;
      EXPECT_TRUE(server.Requests().empty()) << t.lineBytes;
    }
  }
}

TEST(NetHttpRequest, PostSendsTheBodyWithItsLength) {
  THttpScriptServer server({Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", THttpStep::kClose)});
  TRun run;
  // Seven bytes of form data, which Content-Length must report.
  TMemoryStream body("a=1&b=2");
  run.session.SendStream = &body;
  int sendBegin = 0, sendEnd = 0;
  run.session.OnSendBegin = [&](THttpSession*) { ++sendBegin; };
  run.session.OnSendEnd = [&](THttpSession*) { ++sendEnd; };
  run.session.URL = Url(server.Port(), "/form");
  ASSERT_TRUE(run.Run(httpPOST));
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string r = server.Requests()[0];
  // rfind with position 0 only matches at the start, so this checks the request begins with the
  // POST line.
  EXPECT_EQ(r.rfind("POST /form HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(r.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_NE(r.find("Content-Length: 7\r\n"), std::string::npos);
  // The body comes last, after the blank line that ends the header.
  EXPECT_EQ(r.substr(r.size() - 7), "a=1&b=2");
  // Each of the send events fires once for the single POST.
  EXPECT_EQ(sendBegin, 1);
  EXPECT_EQ(sendEnd, 1);
  EXPECT_EQ(run.body, "ok");
}

TEST(NetHttpRequest, MisuseRaisesWithItsCode) {
  THttpSession s;
  try {
    // Only a small set of version strings is accepted. "2.0" raises error code 5 and, as the next
    // lines show, leaves "1.1" settable.
    s.SetRequestVer("2.0");
    FAIL();
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode, 5);
  }
  s.SetRequestVer("1.1");
  EXPECT_EQ(s.RequestVer(), "1.1");
  s.URL = "http://127.0.0.1:1/";
  try {
    // A POST with no SendStream set raises code 2 at once, before any connection is made.
    s.StartRequest(httpPOST);
    FAIL();
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode, 2);
  }
  // kSilence never answers, so the first request stays busy and the second StartRequest meets a
  // busy session.
  THttpScriptServer server({Answer("", THttpStep::kSilence)});
  s.URL = Url(server.Port(), "/");
  // Name is set so the busy message can be checked word for word.
  s.Name = "Fetcher";
  s.StartRequest(httpGET);
  try {
    s.StartRequest(httpGET);
    FAIL();
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode, 1);
    EXPECT_STREQ(e.what(), "HTTP component Fetcher is busy");
  }
  // Aborting a busy request brings the session back to httpReady with status 404 and a fixed
  // reason phrase.
  s.Abort();
  EXPECT_EQ(s.State, httpReady);
  EXPECT_EQ(s.StatusCode, 404);
  EXPECT_EQ(s.ReasonPhrase, "Connection aborted on request");
}

TEST(NetHttpRequest, AbortWhenIdleReportsOkAtOnce) {
  THttpSession s;
  int done = 0;
  s.OnRequestDone = [&](THttpSession*, THttpRequest, uint16_t e) {
    ++done;
    EXPECT_EQ(e, 0);
  };
  // With nothing running, Abort reports a finished request at once, inside the call, with error 0
  // and status 200 OK.
  s.Abort();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(s.StatusCode, 200);
  EXPECT_EQ(s.ReasonPhrase, "OK");
}

TEST(NetHttpRequest, AbortFromAnotherThreadRunsOnTheClientsThread) {
  THttpScriptServer server({Answer("", THttpStep::kSilence)});
  TRun run;
  run.session.URL = Url(server.Port(), "/");
  run.session.StartRequest(httpGET);
  // The wait for httpWaitingHeader makes sure the request is connected and sent before another
  // thread aborts it.
  ASSERT_TRUE(PumpUntil([&] { return run.session.State == httpWaitingHeader; }));
  std::thread other([&] { run.session.Abort(); });
  other.join();
  // The done message comes only while this thread pumps, so the abort is carried out on the
  // session's own thread. The error code it reports is 3.
  ASSERT_TRUE(PumpUntil([&] { return run.doneCount == 1; }));
  EXPECT_EQ(run.session.StatusCode, 404);
  EXPECT_EQ(run.doneError, 3);
}

// --- Failures of the transport --------------------------------------------------------------

TEST(NetHttpTransport, HttpsWithoutProxyIsNotImplemented) {
  TRun run;
  // No server is needed: an https URL with no proxy ends at once with 501 and a reason naming the
  // scheme.
  ASSERT_TRUE(run.Get("https://127.0.0.1/"));
  EXPECT_EQ(run.session.StatusCode, 501);
  EXPECT_EQ(run.session.ReasonPhrase, "Protocol \"https\" not implemented");
}

TEST(NetHttpTransport, RefusedPortEndsWith404) {
  // The test expects nothing to accept on this port, so the connect fails and the request ends
  // with 404 and a nonzero error.
  const uint16_t port = testsupport::FreeLoopbackPort();
  TRun run;
  ASSERT_TRUE(run.Get(Url(port, "/")));
  EXPECT_EQ(run.session.StatusCode, 404);
  EXPECT_NE(run.doneError, 0);
}

TEST(NetHttpTransport, SilentServerEndsWithTheTimeOut) {
  // A status line and then silence: the session has begun reading the header but never gets the
  // rest.
  THttpScriptServer server({Answer("HTTP/1.0 200 OK\r\n", THttpStep::kSilence)});
  TRun run;
  // 300 ms is well below Run's 8000 ms pump limit, so the session's own timeout ends the request.
  run.session.TimeoutMs = 300;
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  EXPECT_EQ(run.session.StatusCode, kHttpStatusTimeout);
  EXPECT_EQ(run.doneError, kHttpStatusTimeout);
}

// --- The answer header ------------------------------------------------------------------------

TEST(NetHttpHeader, HeaderSplitAtEveryByteIsReadWhole) {
  // Every byte arrives in its own read, splitting the status line, each field and the CRLF pairs.
  THttpScriptServer server({Bytewise(
      "HTTP/1.1 200 OK\r\nContent-Type: Text/HTML\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody",
      THttpStep::kClose)});
  TRun run;
  ASSERT_TRUE(run.Get(Url(server.Port(), "/x.exe?y")));
  EXPECT_EQ(run.session.StatusCode, 200);
  // The media type is stored lowercased: "Text/HTML" becomes "text/html".
  EXPECT_EQ(run.session.ContentType, "text/html");
  EXPECT_EQ(run.session.ContentLength, 4);
  EXPECT_EQ(run.body, "body");
  // For a text/html answer the ".exe" of the path's last segment becomes ".htm" and the query is
  // dropped, giving "x.htm".
  EXPECT_EQ(run.session.DocName, "x.htm");
  EXPECT_EQ(run.headerBegins, 1);
}

TEST(NetHttpHeader, InterimAnswersAreSkippedOnlyInVersion11) {
  {
    // In HTTP/1.1 the 100 and 103 answers, with their own fields, are skipped. Only the final 200
    // raises a header-begin event and fills ReceivedHeader.
    THttpScriptServer server(
        {Answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
    TRun run;
    ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
    EXPECT_EQ(run.session.StatusCode, 200);
    EXPECT_EQ(run.headerBegins, 1);
    EXPECT_EQ(run.body, "ok");
    ASSERT_FALSE(run.session.ReceivedHeader.empty());
    EXPECT_EQ(run.session.ReceivedHeader[0], "HTTP/1.1 200 OK");
  }
  {
    // An HTTP/1.0 answer with status 100 is not skipped; it is taken as the final answer, with no
    // body.
    THttpScriptServer server({Answer("HTTP/1.0 100 Continue\r\n\r\n", THttpStep::kClose)});
    TRun run;
    ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
    EXPECT_EQ(run.session.StatusCode, 100);
    EXPECT_TRUE(run.body.empty());
  }
}

TEST(NetHttpHeader, FoldedLinesJoinTheFieldBefore) {
  THttpScriptServer server({Answer(
      "HTTP/1.0 200 OK\r\nContent-Type: text/html;\r\n\tcharset=utf-8\r\nContent-Length: 0\r\n\r\n")});
  TRun run;
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  // The continuation line joins the field before it, and its leading tab becomes the single space
  // in the expected value.
  EXPECT_EQ(run.session.ContentType, "text/html; charset=utf-8");
}

TEST(NetHttpHeader, LongLinesUpToTheBufferAreReadLongerOnesRefused) {
  // 8190 bytes with the line end fill the receive buffer exactly.
  const std::string fits = "X-Long: " + std::string(8190 - 8 - 2, 'a') + "\r\n";
  // 16 KiB of value plus the name is about twice the 8190-byte buffer; such a line fails the
  // request as a bad answer before any body is delivered.
  const std::string tooLong = "X-Long: " + std::string(16 * 1024, 'a') + "\r\n";
  {
    THttpScriptServer server({Answer("HTTP/1.0 200 OK\r\n" + fits + "Content-Length: 2\r\n\r\nok")});
    TRun run;
    ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
    EXPECT_EQ(run.session.StatusCode, 200);
    EXPECT_EQ(run.body, "ok");
  }
  {
    THttpScriptServer server({Answer("HTTP/1.0 200 OK\r\n" + tooLong + "Content-Length: 2\r\n\r\nok")});
    TRun run;
    ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
    EXPECT_EQ(run.session.StatusCode, kHttpStatusBadAnswer);
    EXPECT_TRUE(run.body.empty());
  }
}

TEST(NetHttpHeader, MalformedAnswersEndTheRequestWithAnError) {
  struct TCase {
    const char* name;
    std::string answer;
  };
  const std::vector<TCase> cases = {
      {"nul", std::string("HTTP/1.0 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok", 50)},
      {"letters in length", "HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\nok"},
      {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nok"},
      {"signed length", "HTTP/1.0 200 OK\r\nContent-Length: +2\r\n\r\nok"},
      {"length overflow", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nok"},
      {"conflicting lengths", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
      {"bad status", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"no status line", "SPDY 200\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THttpScriptServer server({Answer(c.answer)});
    TRun run;
    ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
    // Every case fails the same way, as status and as done error, and no body byte is delivered.
    EXPECT_EQ(run.session.StatusCode, kHttpStatusBadAnswer);
    EXPECT_EQ(run.doneError, kHttpStatusBadAnswer);
    EXPECT_TRUE(run.body.empty());
  }
}

TEST(NetHttpHeader, AnswerWithoutStatusLineStartingWithHtmlIsBody) {
  // No status line is sent; the answer starts with "<HTML" and the server closes the connection.
  THttpScriptServer server({Answer("<HTML><body>hi</body>\r\nmore", THttpStep::kClose)});
  TRun run;
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  // The whole answer is taken as an HTML body; in the delivered text the CR of the CRLF is gone
  // and only the LF is kept.
  EXPECT_EQ(run.session.ContentType, "text/html");
  EXPECT_EQ(run.body, "<HTML><body>hi</body>\nmore");
}

TEST(NetHttpHeader, HeadAnswerWithoutStatusLineDeliversNoBody) {
  // The same kind of answer to a HEAD request gives status 200 and delivers no body.
  THttpScriptServer server({Answer("<html>\r\nbody text", THttpStep::kClose)});
  TRun run;
  run.session.URL = Url(server.Port(), "/");
  ASSERT_TRUE(run.Run(httpHEAD));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_TRUE(run.body.empty());
}

// --- The body ------------------------------------------------------------------------------------

TEST(NetHttpBody, ChunkedBodyWithExtensionsAndTrailersSplitAtEveryByte) {
  // The coding name is mixed case, the first chunk has an extension, the size "A" is hex for 10
  // and the last chunk is followed by two trailer fields.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n"
      "A\r\n, chunked!\r\n"
      "0\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n";
  // The second step answers a second request on the same connection and only reads cleanly if the
  // trailers and the final blank line were consumed.
  THttpScriptServer server({Bytewise(answer), Answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nagn")});
  TRun run;
  run.session.SetRequestVer("1.1");
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_EQ(run.body, "hello, chunked!");
  // The chunk boundaries raise no document events of their own: one begin and one end for the
  // whole body.
  EXPECT_EQ(run.events, (std::vector<std::string>{"docbegin", "docend"}));
  // The trailers were consumed: the kept connection reads the next answer cleanly.
  run.body.clear();
  ASSERT_TRUE(run.Get(Url(server.Port(), "/2")));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_EQ(run.body, "agn");
  // One accepted connection shows the second request reused the kept socket.
  EXPECT_EQ(server.Accepted(), 1);
}

// Deterministic bytes, so a shifted or padded body shows.
std::string BodyPattern(size_t n) {
  // A linear congruential step from a fixed seed, so every call with the same n gives the same
  // bytes. Each byte is bits 16 to 23 of the state, since the cast keeps the low byte of x >> 16.
  std::string bytes(n, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

// A body without chunk lines streams in large reads straight into the document;
// whatever the pieces it comes in, the document is exactly the body, never a byte
// of what follows it, and with a rate kept the blocks stay receive-buffer sized.
TEST(NetHttpBody, StreamedBodiesArriveExactWhateverTheirPieces) {
  const std::string big = BodyPattern(600000);
  const std::string small = BodyPattern(300);
  struct TCase {
    const char* name;
    THttpStep answer;
    std::string body;
    int readSize;
  };
  // Splits the answer at the given byte offsets, with a 2 ms pause between pieces, and closes
  // after the last piece.
  auto split = [](std::string bytes, std::vector<size_t> at) {
    THttpStep s = Answer(std::move(bytes), THttpStep::kClose);
    s.splits = std::move(at);
    s.pauseMs = 2;
    return s;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 600000\r\n\r\n";
  const std::vector<TCase> cases = {
      {"length, one burst", Answer(head + big, THttpStep::kClose), big, THttpSession::kBodyReadSize},
      {"length, pieces across the header end and the read size",
       split(head + big, {head.size() - 1, head.size() + 1, head.size() + 8190, head.size() + 262144,
                          head.size() + 262145}),
       big, THttpSession::kBodyReadSize},
      {"length, every byte", Bytewise("HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + small), small,
       THttpSession::kBodyReadSize},
      {"until the close", Answer("HTTP/1.0 200 OK\r\n\r\n" + big, THttpStep::kClose), big,
       THttpSession::kBodyReadSize},
      {"bytes beyond the length", Answer(head + big + "NOT BODY", THttpStep::kClose), big,
       THttpSession::kBodyReadSize},
      {"rate kept", Answer(head + big, THttpStep::kClose), big, THttpSession::kMaxReceiveData},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THttpScriptServer server({c.answer});
    TRun run;
    // A larger read size lets the session take big reads straight into the document;
    // kMaxReceiveData keeps blocks to the receive buffer when a rate is kept.
    run.session.BodyReadSize = c.readSize;
    int largest = 0;
    run.session.OnDocData = [&](THttpSession*, const void* b, int n) {
      run.body.append(static_cast<const char*>(b), static_cast<size_t>(n));
      largest = std::max(largest, n);
    };
    ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
    EXPECT_EQ(run.session.StatusCode, 200);
    EXPECT_EQ(run.doneError, 0);
    EXPECT_TRUE(run.body == c.body) << run.body.size() << " bytes";
    EXPECT_EQ(run.events, (std::vector<std::string>{"docbegin", "docend"}));
    // No data block is larger than the read size the case set.
    EXPECT_LE(largest, c.readSize);
  }
}

// A data handler that pauses the socket holds the rest of a streamed body until
// the resume; nothing is lost or repeated.
TEST(NetHttpBody, PauseFromTheDataHandlerHoldsAStreamedBody) {
  const std::string big = BodyPattern(900000);
  THttpScriptServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 900000\r\n\r\n" + big)});
  TRun run;
  bool paused = false;
  run.session.OnDocData = [&](THttpSession* s, const void* b, int n) {
    run.body.append(static_cast<const char*>(b), static_cast<size_t>(n));
    if (!paused) {
      paused = true;
      // The pause is made inside the first data block's handler, while the session is still
      // handling that read.
      s->Socket->Pause();
    }
  };
  run.session.URL = Url(server.Port(), "/");
  run.session.StartRequest(httpGET);
  ASSERT_TRUE(PumpUntil([&] { return paused; }));
  const size_t held = run.body.size();
  PumpFor(50);  // shows that nothing more arrives while paused
  EXPECT_EQ(run.body.size(), held);
  // Less than the whole body had arrived at the pause, so the pause stopped a transfer that was
  // still going.
  EXPECT_LT(held, big.size());
  // After the resume the rest arrives, and the document equals the pattern byte for byte, with
  // nothing lost or repeated.
  run.session.Socket->Resume();
  ASSERT_TRUE(PumpUntil([&] { return run.doneCount > 0; }));
  EXPECT_TRUE(run.body == big) << run.body.size() << " bytes";
}

TEST(NetHttpBody, BadChunkSizesAreProtocolErrors) {
  const std::vector<std::string> bodies = {
      "zz\r\nhello\r\n0\r\n\r\n",        // no digit at all
      ";ext\r\nhello\r\n0\r\n\r\n",      // extension without a size
      "\r\nhello\r\n0\r\n\r\n",          // empty size line
      "10000000000000000\r\nhello\r\n",  // more than 64 bits
      "5\r\nhelloEXTRA\r\n0\r\n\r\n",    // data longer than the size
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    THttpScriptServer server({Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body)});
    TRun run;
    ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
    // Each bad chunk line fails the request with kHttpStatusBadAnswer.
    EXPECT_EQ(run.session.StatusCode, kHttpStatusBadAnswer);
  }
}

TEST(NetHttpBody, EarlyCloseEndsAsIncomplete) {
  struct TCase {
    const char* name;
    THttpStep step;
  };
  const std::vector<TCase> cases = {
      {"inside the header", Answer("HTTP/1.1 200 OK\r\nContent-Le", THttpStep::kClose)},
      {"before the length", Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", THttpStep::kClose)},
      {"before the last chunk",
       Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", THttpStep::kClose)},
      {"64-bit chunk cut short",
       Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nabc", THttpStep::kClose)},
      {"reset mid-body", Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", THttpStep::kReset)},
      {"nothing at all", Answer("", THttpStep::kClose)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THttpScriptServer server({c.step});
    TRun run;
    ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
    EXPECT_EQ(run.session.StatusCode, kHttpStatusIncomplete);
    EXPECT_EQ(run.doneError, kHttpStatusIncomplete);
  }
}

TEST(NetHttpBody, BodyWithoutLengthEndsWithTheClose) {
  // An HTTP/1.0 answer with no length: the orderly close is the normal end, so the request
  // succeeds with error 0.
  THttpScriptServer server({Answer("HTTP/1.0 200 OK\r\n\r\nall of it", THttpStep::kClose)});
  TRun run;
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_EQ(run.doneError, 0);
  EXPECT_EQ(run.body, "all of it");
  EXPECT_EQ(run.events, (std::vector<std::string>{"docbegin", "docend"}));
}

TEST(NetHttpBody, AnswersWithoutBodyKeepTheConnectionInStep) {
  // 304 and HEAD announce a length but carry no body; 204 neither.
  THttpScriptServer server({Answer("HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n"),
                            Answer("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"),
                            Answer("HTTP/1.1 204 No Content\r\n\r\n"),
                            Answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast")});
  TRun run;
  run.session.SetRequestVer("1.1");
  // The date goes out as an If-Modified-Since field in RFC 1123 form with "GMT" after it, checked
  // in the first recorded request.
  run.session.ModifiedSince = platform::EncodeDateTime(2024, 3, 5, 7, 8, 9);
  ASSERT_TRUE(run.Get(Url(server.Port(), "/a")));
  // A 304 announces 100 bytes but carries none; if the session waited for them, the next answer
  // would be read as body.
  EXPECT_EQ(run.session.StatusCode, 304);
  run.session.ModifiedSince = 0;
  run.session.URL = Url(server.Port(), "/b");
  // The HEAD answer announces 50 bytes and carries none. The request line keeps the method and the
  // version set on the session.
  ASSERT_TRUE(run.Run(httpHEAD));
  EXPECT_EQ(run.session.StatusCode, 200);
  // A 204 has neither a body nor a length.
  ASSERT_TRUE(run.Get(Url(server.Port(), "/c")));
  EXPECT_EQ(run.session.StatusCode, 204);
  ASSERT_TRUE(run.Get(Url(server.Port(), "/d")));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_EQ(run.body, "last");
  // All four requests went over one connection, which only works if no announced length of a
  // body-less answer was read.
  EXPECT_EQ(server.Accepted(), 1);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[0].find("If-Modified-Since: Tue, 05 Mar 2024 07:08:09 GMT\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].rfind("HEAD /b HTTP/1.1\r\n", 0), 0u);
}

TEST(NetHttpBody, ConnectionCloseAnswerIsNotReused) {
  // The first answer asks for the connection to be closed, so the second request must open a new
  // one.
  THttpScriptServer server({Answer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\na"),
                            Answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb")});
  TRun run;
  run.session.SetRequestVer("1.1");
  ASSERT_TRUE(run.Get(Url(server.Port(), "/a")));
  ASSERT_TRUE(run.Get(Url(server.Port(), "/b")));
  EXPECT_EQ(run.body, "ab");
  // Two accepted connections confirm that the socket was not reused after Connection: close.
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(NetHttpBody, CloseRequestEndsTheKeptConnection) {
  THttpScriptServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  TRun run;
  run.session.SetRequestVer("1.1");
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  // A path of "/" has no file name, so DocName is "document.htm".
  EXPECT_EQ(run.session.DocName, "document.htm");
  EXPECT_EQ(run.session.Socket->State(), wsConnected);
  // httpCLOSE sends nothing. It closes the kept socket and reports 200 OK.
  ASSERT_TRUE(run.Run(httpCLOSE));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_EQ(run.session.ReasonPhrase, "OK");
  EXPECT_EQ(run.session.Socket->State(), wsClosed);
  // A second httpCLOSE on an already closed socket still finishes normally.
  ASSERT_TRUE(run.Run(httpCLOSE));  // allowed at any time
}

// --- Relocation ------------------------------------------------------------------------------------

TEST(NetHttpRelocation, FollowsAChainAcrossPortsKeepingTheNonDefaultPort) {
  THttpScriptServer second({Answer("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfinal", THttpStep::kClose)});
  const std::string secondUrl = Url(second.Port(), "/c/d.html");
  THttpScriptServer first(
      {Answer("HTTP/1.1 302 Found\r\nLocation: b/x.html\r\nContent-Length: 3\r\n\r\nabc"),
       Answer("HTTP/1.1 301 Moved\r\nLocation: /abs\r\nContent-Length: 0\r\n\r\n"),
       // No length: the close ends this answer and the relocation goes on.
       Answer("HTTP/1.1 307 Temp\r\nLocation: " + secondUrl + "#frag\r\n\r\nmoved", THttpStep::kClose)});
  TRun run;
  run.session.SetRequestVer("1.1");
  TMemoryStream doc;
  // The document stream receives only the final answer's body, while OnDocData also reports the
  // redirect bodies.
  run.session.DocStream = &doc;
  int changes = 0;
  run.session.OnLocationChange = [&](THttpSession*) { ++changes; };
  ASSERT_TRUE(run.Get(Url(first.Port(), "/a/index.html")));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_EQ(run.body, "abcmovedfinal");  // every body is reported ...
  EXPECT_EQ(doc.Bytes(), "final");       // ... but the redirects' leave the document
  // The three relocations happen inside one request, so only one done message is sent.
  EXPECT_EQ(run.doneCount, 1);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(run.session.Location, secondUrl);
  const auto requests = first.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].rfind("GET /a/b/x.html HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(requests[2].rfind("GET /abs HTTP/1.1\r\n", 0), 0u);
  // The first two redirects answer on a kept connection; the third closes it, and the new target
  // is on another port.
  EXPECT_EQ(first.Accepted(), 1);
  ASSERT_EQ(second.Requests().size(), 1u);
  // The Host field keeps the non-default port of the new address.
  EXPECT_NE(second.Requests()[0].find("Host: 127.0.0.1:" + std::to_string(second.Port()) + "\r\n"),
            std::string::npos);
}

TEST(NetHttpRelocation, StopsAfterTwentyRelocations) {
  // Thirty redirects to the same path, more than the limit, so the loop can only end at the bound.
  std::vector<THttpStep> steps(30,
                               Answer("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"));
  THttpScriptServer server(steps);
  TRun run;
  run.session.SetRequestVer("1.1");
  ASSERT_TRUE(run.Get(Url(server.Port(), "/loop")));
  EXPECT_EQ(run.session.StatusCode, kHttpStatusTooManyRelocations);
  // The first request plus one per followed relocation: kMaxRelocations + 1 requests in all before
  // the request ends with kHttpStatusTooManyRelocations.
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kMaxRelocations + 1));
}

// A Location with a scheme of its own is that address, never a path below the
// current one; a scheme the client cannot speak ends the request unfetched.
TEST(NetHttpRelocation, LocationsWithOtherSchemesAreNeverFetchedAsPaths) {
  for (const std::string location :
       {"javascript:alert(1)", "JavaScript:void(0)", "mailto:a@b.test", "data:text/html,x", "tel:123"}) {
    THttpScriptServer server(
        {Answer("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"),
         Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno")});
    TRun run;
    run.session.SetRequestVer("1.1");
    std::vector<std::string> changes;
    run.session.OnLocationChange = [&](THttpSession* s) { changes.push_back(s->Location); };
    ASSERT_TRUE(run.Get(Url(server.Port(), "/page"))) << location;
    EXPECT_EQ(run.session.StatusCode, 501) << location;
    // OnLocationChange still fires once, with the raw Location value, before the request ends with
    // 501.
    EXPECT_EQ(changes, std::vector<std::string>{location});
    // Only the first request is sent; the second scripted answer is never asked for.
    EXPECT_EQ(server.Requests().size(), 1u) << location;
    EXPECT_TRUE(run.body.empty());
  }
}

TEST(NetHttpRelocation, LocationIsFollowedOnlyForRedirectStatuses) {
  // A Location field on a 201 is not followed: one request, status 201.
  THttpScriptServer server({Answer("HTTP/1.0 201 Created\r\nLocation: /new\r\nContent-Length: 2\r\n\r\nok")});
  TRun run;
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  EXPECT_EQ(run.session.StatusCode, 201);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// --- Authentication -----------------------------------------------------------------------------

TEST(NetHttpAuth, BasicRetryCarriesCredentialsAndTheSameRange) {
  THttpScriptServer server(
      {Answer("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 4\r\n\r\ndeny"),
       Answer("HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-11/12\r\nContent-Length: 2\r\n\r\nok")});
  TRun run;
  run.session.SetRequestVer("1.1");
  run.session.Username = "user";
  run.session.Password = "pw";
  // The range must survive the credential retry unchanged.
  run.session.ContentRangeBegin = "10";
  ASSERT_TRUE(run.Get(Url(server.Port(), "/p")));
  EXPECT_EQ(run.session.StatusCode, 206);
  EXPECT_EQ(run.doneCount, 1);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
  // The retry carries Base64 of "user:pw" after "Basic ".
  EXPECT_NE(requests[1].find("Authorization: Basic " + Base64Encode("user:pw") + "\r\n"), std::string::npos);
  // The second request repeats the Range of the first.
  EXPECT_NE(requests[1].find("Range: bytes=10-\r\n"), std::string::npos);
  EXPECT_EQ(run.session.ContentRangeBegin, "10");
  // The end is taken from the answer's Content-Range: "bytes 10-11/12" gives begin "10" and end
  // "11".
  EXPECT_EQ(run.session.ContentRangeEnd, "11");
}

TEST(NetHttpAuth, MissingPasswordOrRefusedCredentialsLeaveThe401) {
  {
    THttpScriptServer server(
        {Answer("HTTP/1.0 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n", THttpStep::kClose)});
    TRun run;
    // A username without a password does not trigger a retry; the 401 is the result after one
    // request.
    run.session.Username = "user";
    ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
    EXPECT_EQ(run.session.StatusCode, 401);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  {
    const THttpStep deny =
        Answer("HTTP/1.0 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
    // Three denials are scripted but only two requests are made: after one refused retry the
    // session gives up with the 401.
    THttpScriptServer server({deny, deny, deny});
    TRun run;
    run.session.Username = "user";
    run.session.Password = "wrong";
    ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
    EXPECT_EQ(run.session.StatusCode, 401);
    EXPECT_EQ(run.doneCount, 1);
    EXPECT_EQ(server.Requests().size(), 2u);
  }
}

// A challenge message with the published example's challenge and a target name.
std::string NtlmChallengeMessage() {
  // The 8-byte signature includes its trailing NUL, so the length must be given explicitly.
  std::string m("NTLMSSP\0", 8);
  // u16 and u32 append little-endian integers, low byte first.
  auto u16 = [&](uint16_t v) {
    m += static_cast<char>(v & 0xFF);
    m += static_cast<char>(v >> 8);
  };
  auto u32 = [&](uint32_t v) {
    u16(static_cast<uint16_t>(v & 0xFFFF));
    u16(static_cast<uint16_t>(v >> 16));
  };
  u32(2);
  // Length 12, space 12, offset 48: the name starts right after the 48-byte fixed part (signature
  // 8, type 4, name fields 8, flags 4, challenge 8, zeroes 8, info fields 8).
  u16(12), u16(12), u32(48);  // target name "Domain" in UTF-16LE
  u32(0x00008201);
  m += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  m += std::string(8, '\0');
  // Offset 60 is 48 plus the 12 name bytes, just past the name, with length 0.
  u16(0), u16(0), u32(60);  // no target information
  m += AsciiToUnicodeLE("Domain");
  return m;
}

TEST(NetHttpAuth, NtlmHandshakeRunsOnOneConnectionDespiteBodiesOn401) {
  const std::string challenge = Base64Encode(NtlmChallengeMessage());
  // The first 401 offers Negotiate, NTLM and Basic, and the test expects NTLM to be chosen. Both
  // 401s carry bodies, which must be read for the kept connection to stay in step.
  THttpScriptServer server(
      {Answer("HTTP/1.1 401 No\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n"
              "WWW-Authenticate: Basic realm=\"x\"\r\nConnection: keep-alive\r\nContent-Length: "
              "6\r\n\r\ndenied"),
       Answer("HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM " + challenge +
              "\r\nConnection: keep-alive\r\nContent-Length: 9\r\n\r\nchallenge"),
       Answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret")});
  TRun run;
  run.session.Username = "User";
  run.session.Password = "Password";
  ASSERT_TRUE(run.Get(Url(server.Port(), "/ntlm")));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_EQ(run.doneCount, 1);
  // The test expects AuthNTLMState 4 after the completed handshake.
  EXPECT_EQ(run.session.AuthNTLMState, 4);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The whole handshake runs over one accepted connection.
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_NE(requests[1].find("Connection: Keep-alive\r\n"), std::string::npos);
  // The second request holds the first message from NtlmGetMessage1 with empty host and domain,
  // and asks to keep the connection.
  EXPECT_NE(requests[1].find("Authorization: NTLM " + NtlmGetMessage1("", "") + "\r\n"), std::string::npos);
  const size_t p = requests[2].find("Authorization: NTLM ");
  ASSERT_NE(p, std::string::npos);
  // 20 is the length of "Authorization: NTLM ". The value runs from there to the CRLF and is
  // Base64-decoded.
  const std::string type3 = Base64Decode(requests[2].substr(p + 20, requests[2].find("\r\n", p) - p - 20));
  ASSERT_GE(type3.size(), 64u);
  // The signature followed by message type 3 as a little-endian 32-bit value.
  EXPECT_EQ(type3.substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
  TNtlmChallengeBytes bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const TNtlmResponse nt = NtlmNtResponse("Password", bytes);
  // The last 24 bytes of the message are the NT response, computed here from the password and the
  // challenge bytes the server sent.
  EXPECT_EQ(type3.substr(type3.size() - 24), std::string(reinterpret_cast<const char*>(nt.data()), 24));
}

TEST(NetHttpAuth, WithoutNtlmTheSameChallengesRunBasic) {
  THttpScriptServer server(
      {Answer("HTTP/1.0 401 No\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n"
              "WWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
              THttpStep::kClose),
       Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", THttpStep::kClose)});
  TRun run;
  // With httpoNoNTLMAuth set, the same offer of three schemes leads to Basic.
  run.session.Options.Include(httpoNoNTLMAuth);
  run.session.Username = "u";
  run.session.Password = "p";
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  EXPECT_EQ(run.session.StatusCode, 200);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests()[1].find("Authorization: Basic " + Base64Encode("u:p")), std::string::npos);
}

TEST(NetHttpAuth, InvalidNtlmChallengeEndsWithThe401) {
  THttpScriptServer server({Answer("HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"),
                            Answer("HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM " + Base64Encode("NTLMSSP") +
                                   "\r\nContent-Length: 0\r\n\r\n")});
  TRun run;
  run.session.Username = "u";
  run.session.Password = "p";
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  EXPECT_EQ(run.session.StatusCode, 401);
  EXPECT_EQ(run.doneCount, 1);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(NetHttpAuth, ProxyGetsAbsoluteUriAndBasicAfter407) {
  THttpScriptServer proxy(
      {Answer("HTTP/1.0 407 Proxy\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
              THttpStep::kClose),
       Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", THttpStep::kClose)});
  TRun run;
  run.session.Proxy = "127.0.0.1";
  run.session.ProxyPort = std::to_string(proxy.Port());
  run.session.ProxyUsername = "alice";
  run.session.ProxyPassword = "secret";
  // The host name is never resolved, because every request goes to the proxy.
  ASSERT_TRUE(run.Get("http://site.invalid:8080/dir/page.html"));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_EQ(run.body, "ok");
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Through a proxy the request line carries the absolute URI with its port, and Host names the
  // origin server, not the proxy.
  EXPECT_EQ(requests[0].rfind("GET http://site.invalid:8080/dir/page.html HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(requests[0].find("Host: site.invalid:8080\r\n"), std::string::npos);
  // After the 407 the retry carries Proxy-Authorization with Base64 of "alice:secret".
  EXPECT_NE(requests[1].find("Proxy-Authorization: Basic " + Base64Encode("alice:secret") + "\r\n"),
            std::string::npos);
}

// A proxy that asks for NTLM, lets the request through to a server that asks
// for NTLM too, and closes the connection after every answer: each new
// connection loses the proxy's login, so the two logins could take turns for
// ever. The request ends after a bounded number of retries with the last answer.
TEST(NetHttpAuth, CredentialRetriesOfOneRequestAreBounded) {
  const std::string challenge = Base64Encode(NtlmChallengeMessage());
  std::vector<THttpStep> script;
  // Six rounds of three answers give 18 steps, more than the retry bound allows, so the script
  // never runs out first.
  for (int round = 0; round < 6; ++round) {
    script.push_back(Answer("HTTP/1.0 407 Proxy\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n",
                            THttpStep::kClose));
    script.push_back(Answer(
        "HTTP/1.0 407 Proxy\r\nProxy-Authenticate: NTLM " + challenge + "\r\nContent-Length: 0\r\n\r\n",
        THttpStep::kClose));
    script.push_back(
        Answer("HTTP/1.0 401 No\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n", THttpStep::kClose));
  }
  THttpScriptServer proxy(script);
  TRun run;
  run.session.Proxy = "127.0.0.1";
  run.session.ProxyPort = std::to_string(proxy.Port());
  run.session.ProxyUsername = "proxyuser";
  run.session.ProxyPassword = "proxypass";
  run.session.Username = "User";
  run.session.Password = "Password";
  ASSERT_TRUE(run.Get("http://site.invalid/page.html"));
  PumpFor(200);  // a retry past the bound would be on its way by now
  EXPECT_EQ(run.doneCount, 1);
  EXPECT_TRUE(run.session.StatusCode == 401 || run.session.StatusCode == 407) << run.session.StatusCode;
  // One first request plus kMaxAuthRetries retries, all within one done message.
  EXPECT_EQ(proxy.Requests().size(), static_cast<size_t>(kMaxAuthRetries) + 1);
  // Both NTLM states are set back to 0 when the request ends.
  EXPECT_EQ(run.session.AuthNTLMState, 0);
  EXPECT_EQ(run.session.ProxyAuthNTLMState, 0);
}

// A page behind a server login through a proxy that wants Basic on every
// request: once the server has asked, its credentials go with every request,
// also with the one that answers the proxy's new 407.
TEST(NetHttpAuth, ProxyAndServerCredentialsTravelTogether) {
  // Each answer keeps the connection and carries no body.
  const std::string keep = "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n";
  const std::string proxyAsks = "HTTP/1.1 407 Proxy\r\nProxy-Authenticate: Basic realm=\"p\"\r\n" + keep;
  THttpScriptServer proxy({Answer(proxyAsks),
                           Answer("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"s\"\r\n" + keep),
                           Answer(proxyAsks), Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  TRun run;
  run.session.SetRequestVer("1.1");
  run.session.Proxy = "127.0.0.1";
  run.session.ProxyPort = std::to_string(proxy.Port());
  run.session.ProxyUsername = "proxyuser";
  run.session.ProxyPassword = "proxypass";
  run.session.Username = "alice";
  run.session.Password = "secret";
  ASSERT_TRUE(run.Get("http://site.invalid/private/page.html"));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_EQ(run.body, "ok");
  EXPECT_EQ(run.doneCount, 1);
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // The leading CRLF makes the search match a whole line. Without it, "Authorization: Basic" would
  // also be found inside the Proxy-Authorization line.
  const std::string server = "\r\nAuthorization: Basic " + Base64Encode("alice:secret") + "\r\n";
  const std::string own = "\r\nProxy-Authorization: Basic " + Base64Encode("proxyuser:proxypass") + "\r\n";
  // Once the server has asked, its credentials are also sent with the request that gets the
  // proxy's second 407.
  EXPECT_NE(requests[2].find(server), std::string::npos);
  EXPECT_NE(requests[3].find(server), std::string::npos);
  EXPECT_NE(requests[3].find(own), std::string::npos);
}

TEST(NetHttpAuth, PostMeetingNtlmSendsTheBodyOnlyWithTheAuthenticateMessage) {
  const std::string challenge = Base64Encode(NtlmChallengeMessage());
  const std::string keep = "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n";
  THttpScriptServer server({Answer("HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM\r\n" + keep),
                            Answer("HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM " + challenge + "\r\n" + keep),
                            Answer("HTTP/1.1 200 OK\r\n" + keep)});
  TRun run;
  TMemoryStream body("payload");
  run.session.SendStream = &body;
  run.session.Username = "User";
  run.session.Password = "Password";
  run.session.URL = Url(server.Port(), "/post");
  ASSERT_TRUE(run.Run(httpPOST));
  EXPECT_EQ(run.session.StatusCode, 200);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first request carries the 7-byte body, before the server has asked for NTLM.
  EXPECT_NE(requests[0].find("Content-Length: 7\r\n"), std::string::npos);
  // The negotiate request carries no body, so the payload is sent only once the handshake can
  // finish.
  EXPECT_NE(requests[1].find("Content-Length: 0\r\n"), std::string::npos);
  // The third request carries the body again and ends with it.
  EXPECT_NE(requests[2].find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_EQ(requests[2].substr(requests[2].size() - 7), "payload");
}

TEST(NetHttpAuth, AbortWhileARetryIsOnItsWayEndsTheRequest) {
  THttpScriptServer server(
      {Answer("HTTP/1.0 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n"),
       Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")});
  TRun run;
  run.session.Username = "u";
  run.session.Password = "p";
  bool posted = false;
  run.session.OnStateChange = [&](THttpSession* s) {
    // Runs before the retry's next-request message, which is posted after it.
    if (s->State == httpReady && !posted) {
      posted = true;
      // Abort is posted, not called, so it runs from the queue between the state change and the
      // retry.
      platform::MessageQueue::Current().PostTask([s] { s->Abort(); });
    }
  };
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  testsupport::PumpFor(100);
  EXPECT_EQ(run.doneCount, 1);
  EXPECT_EQ(run.session.StatusCode, 404);
  EXPECT_EQ(run.session.ReasonPhrase, "Connection aborted on request");
  // Only the first request reached the server: the abort ended the request before the Basic retry
  // was sent.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(NetHttpAuth, RelocationThroughAProxyAsksTheProxyForTheNewAddress) {
  THttpScriptServer proxy(
      {Answer("HTTP/1.0 302 Found\r\nLocation: ../other/new.html\r\nContent-Length: 0\r\n\r\n",
              THttpStep::kClose),
       Answer("HTTP/1.0 301 Moved\r\nLocation: http://second.invalid:81/x\r\nContent-Length: 0\r\n\r\n",
              THttpStep::kClose),
       Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", THttpStep::kClose)});
  TRun run;
  // The proxy is given as a URL with scheme and port; the test expects the proxy's address to be
  // taken from it.
  run.session.Proxy = "http://127.0.0.1:" + std::to_string(proxy.Port());
  ASSERT_TRUE(run.Get("http://first.invalid/dir/sub/page.html"));
  EXPECT_EQ(run.session.StatusCode, 200);
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // "../other/new.html" against "/dir/sub/page.html" goes up one level: "/dir/other/new.html" on
  // the same host.
  EXPECT_EQ(requests[1].rfind("GET http://first.invalid/dir/other/new.html HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(requests[1].find("Host: first.invalid\r\n"), std::string::npos);
  EXPECT_EQ(requests[2].rfind("GET http://second.invalid:81/x HTTP/1.0\r\n", 0), 0u);
  // After an absolute redirect the request line and Host both name the new host with its port 81.
  EXPECT_NE(requests[2].find("Host: second.invalid:81\r\n"), std::string::npos);
  EXPECT_EQ(run.session.Location, "http://second.invalid:81/x");
}

TEST(NetHttpAuth, HttpsThroughAProxyIsNotImplementedEither) {
  // The scripted answer is never asked for: https through a proxy ends with 501 before any request
  // is sent.
  THttpScriptServer proxy({Answer("HTTP/1.0 200 Connection established\r\n\r\n")});
  TRun run;
  run.session.Proxy = "127.0.0.1:" + std::to_string(proxy.Port());
  ASSERT_TRUE(run.Get("https://site.invalid/"));
  EXPECT_EQ(run.session.StatusCode, 501);
  EXPECT_TRUE(proxy.Requests().empty());
}

// --- Synchronous wait, cookies, bandwidth -----------------------------------------------------

TEST(NetHttpSync, RunRequestAndWaitRaisesForErrorsButNotForCredentialAnswers) {
  THttpScriptServer server({Answer("HTTP/1.0 401 No\r\nContent-Length: 0\r\n\r\n", THttpStep::kClose),
                            Answer("HTTP/1.0 407 No\r\nContent-Length: 0\r\n\r\n", THttpStep::kClose),
                            Answer("HTTP/1.0 500 Broken\r\nContent-Length: 0\r\n\r\n", THttpStep::kClose)});
  THttpSession s;
  s.TimeoutMs = 5000;
  s.URL = Url(server.Port(), "/");
  // GetSync waits until the request is done. A 401 or 407 answer sets the status without raising.
  s.GetSync();
  EXPECT_EQ(s.StatusCode, 401);
  s.GetSync();
  EXPECT_EQ(s.StatusCode, 407);
  try {
    s.GetSync();
    FAIL();
  } catch (const EHttpException& e) {
    // Other error statuses raise EHttpException with the status as its code and the reason phrase
    // as its message.
    EXPECT_EQ(e.ErrorCode, 500);
    EXPECT_STREQ(e.what(), "Broken");
  }
}

TEST(NetHttpSync, CookiesAreHandedToTheEvent) {
  THttpScriptServer server(
      {Answer("HTTP/1.0 200 OK\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n")});
  TRun run;
  std::vector<std::string> cookies;
  // accept arrives set to true, and each Set-Cookie value is passed with its attributes, in the
  // order it came.
  run.session.OnCookie = [&](THttpSession*, const std::string& data, bool& accept) {
    EXPECT_TRUE(accept);
    cookies.push_back(data);
  };
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; path=/", "b=2"}));
}

TEST(NetHttpSync, BandwidthControlPausesAndResumesUntilTheBodyIsIn) {
  const std::string body(20000, 'z');
  THttpScriptServer server(
      {Answer("HTTP/1.0 200 OK\r\nContent-Length: 20000\r\n\r\n" + body, THttpStep::kClose)});
  TRun run;
  run.session.Options.Include(httpoBandwidthControl);
  run.session.BandwidthLimit = 40000;
  // 40000 bytes per second over a 50 ms period allows 2000 bytes a period, a tenth of the
  // 20000-byte body, so the socket must pause several times.
  run.session.BandwidthSampling = 50;  // 2000 bytes a period: the socket must pause
  int pausesSeen = 0;
  run.session.OnDocData = [&](THttpSession* s, const void* b, int n) {
    run.body.append(static_cast<const char*>(b), static_cast<size_t>(n));
    // A block delivered while BandwidthPaused is set shows the limit was applied; the body must
    // still arrive whole.
    if (s->BandwidthPaused) ++pausesSeen;
  };
  ASSERT_TRUE(run.Get(Url(server.Port(), "/")));
  EXPECT_EQ(run.session.StatusCode, 200);
  EXPECT_EQ(run.body, body);
  EXPECT_GT(pausesSeen, 0);
}

// --- Helpers --------------------------------------------------------------------------------------

TEST(NetHttpHelpers, ExtensionDateAndTargetEncoding) {
  std::string name = "page.exe";
  // An extension is replaced; a name without one gets ".htm" added.
  THttpSession::ReplaceExt(name, "htm");
  EXPECT_EQ(name, "page.htm");
  name = "noext";
  THttpSession::ReplaceExt(name, "htm");
  EXPECT_EQ(name, "noext.htm");
  // The result has no zone suffix; the If-Modified-Since field adds " GMT" itself.
  EXPECT_EQ(THttpSession::RFC1123Date(platform::EncodeDateTime(1994, 11, 6, 8, 49, 37)),
            "Sun, 06 Nov 1994 08:49:37");
  // Space, control bytes, DEL and 0xFF become uppercase %XX; "?" and the existing "%41" are kept.
  EXPECT_EQ(THttpSession::EncodeRequestTarget("/a b\x01\x7f\xff?%41"), "/a%20b%01%7F%FF?%41");
}

}  // namespace
}  // namespace quarrion
