/*
 * Tests the HTTP download worker in three groups: the HTTP date reader on its own, whole downloads
 * against a local web server, and downloads against scripted servers that replay exact answer
 * bytes. Each download test builds an item with Request and wraps it in a worker from NewWorker.
 * It hands the worker to TWorkerRun, then checks what the sink collected: results, header reports,
 * statuses and events. It also checks the temp file on disk and, for scripted servers, the raw
 * request text. Stop tests call Stop from the sink's OnEvent callback, so the cancel arrives while
 * the worker is mid-transfer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/uHttpThread.h"
#include "platform/DateTime.h"
#include "support/HttpPeers.h"
#include "support/HttpScript.h"
#include "support/WorkerHarness.h"

namespace quarrion {
namespace {

using testsupport::PatternBytes;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

constexpr int64_t kFileTime = 1700000000;  // 2023-11-14 22:13:20 UTC

// Builds one scripted server step: the raw bytes to send, then what the server does with the
// connection (keep it, close it, or go silent). The default keeps the connection open.
testsupport::THttpStep Answer(std::string bytes,
                              testsupport::THttpStep::TEnd end = testsupport::THttpStep::kKeep) {
  testsupport::THttpStep step;
  step.answer = std::move(bytes);
  step.end = end;
  return step;
}

// Fills the item fields every test shares. Tests then override single fields such as ResumeFrom,
// RangeEnd or the credentials, or OR flags like kUrlOptionConditional into Options.
TUrlInfo Request(const std::string& url, const std::string& tempFile) {
  TUrlInfo info;
  info.Url = url;
  info.TempFile = tempFile;
  info.UserAgent = "QuarrionTest";
  info.TimeOut = 10;
  info.Options = 15;
  return info;
}

// The worker flags set here apply to every test. UseCookies is switched on only by the two tests
// that check the Cookie header.
THttpDownload* NewWorker(const TUrlInfo& info) {
  auto* w = new THttpDownload(info);
  w->PositionAtResume = true;
  w->SendReferer = true;
  w->ThrottleRate = -1024;
  return w;
}

// Each status of `wanted` appears in `statuses`, in this order.
bool InOrder(const std::vector<int32_t>& statuses, const std::vector<int32_t>& wanted) {
  // Greedy subsequence match, where other statuses may sit between the wanted ones. For statuses
  // {1,5,2,5,3} and wanted {5,3}, i reaches 1 at the first 5, skips 2 and the second 5, and
  // reaches 2 at the 3, so the result is true. Wanted {3,5} only reaches 1, so the result is
  // false. An empty `wanted` is always true.
  size_t i = 0;
  for (int32_t s : statuses)
    if (i < wanted.size() && s == wanted[i]) ++i;
  return i == wanted.size();
}

// ---------------------------------------------------------------------------------
// The date reader

TEST(HttpDateReader, AllThreeFormsGiveTheSameDate) {
  const TDateTime expected = platform::EncodeDateTime(1994, 11, 6, 8, 49, 37);
  // The last text is the first with blanks around it, so leading and trailing spaces must be
  // ignored. The third form pads a one-digit day with a space.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "  Sun, 06 Nov 1994 08:49:37 GMT  "}) {
    EXPECT_DOUBLE_EQ(HttpDateToDateTime(text), expected) << text;
  }
}

TEST(HttpDateReader, UnreadableValuesGiveMinusOne) {
  // One rejection per rule: empty text, plain words, an unknown month name, day 32, a one-digit
  // hour and hour 25. The rest are each form cut short: the second form without its time, the
  // third without its year, the first without its time.
  for (const char* text : {"", "yesterday", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 8:49:37 GMT", "Sun, 06 Nov 1994 25:00:00 GMT", "Sun, 06-Nov",
                           "Sun Nov 6 08:49:37", "Sun, 06 Nov 1994"}) {
    EXPECT_DOUBLE_EQ(HttpDateToDateTime(text), -1.0) << text;
  }
}

TEST(HttpDateReader, TwoDigitYearsFallInTheWindowAroundToday) {
  int year, month, day;
  platform::DecodeDate(platform::Now(), year, month, day);
  // Two digits name the year within fifty years of today, either way.
  const int past = year - 30, ahead = year + 30;
  auto text = [](int y) {
    char buf[64];
    // y % 100 keeps only the last two digits, which is all the second form carries.
    std::snprintf(buf, sizeof buf, "Monday, 01-Jan-%02d 00:00:00 GMT", y % 100);
    return std::string(buf);
  };
  // For a current year ending in 10, `past` ends in 80 and `ahead` ends in 40. Each must come back
  // with the century that puts it within thirty years of today.
  EXPECT_DOUBLE_EQ(HttpDateToDateTime(text(past)), platform::EncodeDate(past, 1, 1));
  EXPECT_DOUBLE_EQ(HttpDateToDateTime(text(ahead)), platform::EncodeDate(ahead, 1, 1));
}

// ---------------------------------------------------------------------------------
// Against nginx

class HttpWorkerNginx : public ::testing::Test {
 protected:
  // ASSERT inside SetUp ends the test before any download when the server is missing. The
  // 300000-byte body is large enough to arrive in many reads, which the progress and stop tests
  // need.
  void SetUp() override {
    nginx_ = testsupport::StartNginx();
    ASSERT_TRUE(nginx_.process) << "nginx is needed for this test and did not start: " << nginx_.error;
    body_ = PatternBytes(300000);
    Put("big.bin", body_);
    // The error test expects this path to need credentials.
    Put("private/secret.html", "<p>secret</p>\n");
    out_ = scratch_.Path() + "/out";
    std::filesystem::create_directories(out_);
  }
  void Put(const std::string& name, const std::string& bytes) {
    const std::string path = nginx_.SiteDir() + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteWholeFile(path, bytes);
    // Sets both access and modification times to kFileTime. The server's Last-Modified then equals
    // a known value, which the header check and both conditional tests compare against.
    struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.port) + path;
  }
  std::string AccessLog() const { return ReadWholeFile(nginx_.AccessLog()); }

  testsupport::TNginx nginx_;
  testsupport::TScratchDir scratch_;
  std::string body_;
  std::string out_;
};

TEST_F(HttpWorkerNginx, WholeFileArrivesByteEqualWithItsHeaderAndStatuses) {
  const std::string temp = out_ + "/big.bin.JX";
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(NewWorker(Request(Url("/big.bin"), temp))));
  const auto results = run.Sink.Results();
  ASSERT_EQ(results.size(), 1u);
  // ErrorText is streamed only to explain a failure; on success it is not checked.
  EXPECT_EQ(results[0].ResultCode, kResultComplete) << results[0].ErrorText;
  EXPECT_EQ(results[0].Received, static_cast<int64_t>(body_.size()));
  EXPECT_TRUE(ReadWholeFile(temp) == body_);

  // A fresh item still asks for "bytes=0-": the 206 answer confirms resuming.
  const auto headers = run.Sink.Headers();
  ASSERT_EQ(headers.size(), 1u);
  // The header report counts the whole body as ContentLength, although the request started at byte
  // zero with a Range.
  EXPECT_EQ(headers[0].ResumeState, 1);
  EXPECT_EQ(headers[0].ContentLength, static_cast<int64_t>(body_.size()));
  EXPECT_EQ(headers[0].ContentType, "application/octet-stream");
  EXPECT_DOUBLE_EQ(headers[0].LastModified, platform::UnixToDateTime(kFileTime));
  // The access log shows the request went out as HTTP/1.0 and was answered with 206.
  EXPECT_NE(AccessLog().find("\"GET /big.bin HTTP/1.0\" 206"), std::string::npos) << AccessLog();

  // InOrder lets repeated dsDownloading and other statuses appear between these. The last event
  // must be the result, so nothing is reported after it.
  EXPECT_TRUE(InOrder(run.Sink.Statuses(), {dsResolving, dsConnecting, dsConnected, dsWaitingResponse,
                                            dsStartDownloading, dsDownloading, dsEndDownloading}));
  EXPECT_EQ(run.Sink.Events.back().Kind, TWorkerEventKind::Result);
}

TEST_F(HttpWorkerNginx, ResumeAsksForTheRestAndDropsStaleBytesBeyondIt) {
  const std::string temp = out_ + "/big.bin.JX";
  const int64_t have = 123457;
  // The valid beginning, then bytes of an earlier, longer attempt.
  WriteWholeFile(temp, body_.substr(0, have) + std::string(500000, 'x'));
  TUrlInfo info = Request(Url("/big.bin"), temp);
  info.ResumeFrom = have;
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(NewWorker(info)));
  const auto results = run.Sink.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ResultCode, kResultComplete) << results[0].ErrorText;
  EXPECT_EQ(results[0].Received, static_cast<int64_t>(body_.size()) - have);
  EXPECT_TRUE(ReadWholeFile(temp) == body_);
  ASSERT_EQ(run.Sink.Headers().size(), 1u);
  EXPECT_EQ(run.Sink.Headers()[0].ResumeState, 1);
  EXPECT_EQ(run.Sink.Headers()[0].ContentLength, static_cast<int64_t>(body_.size()));
}

TEST_F(HttpWorkerNginx, UpdateOfAnUnchangedFileEndsNotModifiedAndLeavesTheFile) {
  const std::string temp = out_ + "/big.bin.JX";
  WriteWholeFile(temp, "as it was");
  TUrlInfo info = Request(Url("/big.bin"), temp);
  info.Options |= kUrlOptionConditional;
  // One hour after the served file's time, so the server answers 304 and the temp file must keep
  // its old text.
  info.IfModifiedSince = platform::UnixToDateTime(kFileTime + 3600);
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(NewWorker(info)));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultNotModified);
  EXPECT_EQ(ReadWholeFile(temp), "as it was");
  EXPECT_NE(AccessLog().find("\" 304 "), std::string::npos) << AccessLog();
}

TEST_F(HttpWorkerNginx, UpdateOfANewerFileDownloadsIt) {
  const std::string temp = out_ + "/big.bin.JX";
  TUrlInfo info = Request(Url("/big.bin"), temp);
  info.Options |= kUrlOptionConditional;
  // One hour before the file's time, so the server sends the full body.
  info.IfModifiedSince = platform::UnixToDateTime(kFileTime - 3600);
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(NewWorker(info)));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete);
  EXPECT_TRUE(ReadWholeFile(temp) == body_);
}

TEST_F(HttpWorkerNginx, ErrorStatusesPassThroughWithTheirReason) {
  struct Case {
    std::string path, user, password;
    int32_t result;
    std::string text;
  };
  // `result` is the HTTP status for failures and kResultComplete for success. `text` is the reason
  // phrase, empty on success. A wrong password still gives 401.
  const std::vector<Case> cases = {
      {"/missing.html", "", "", 404, "Not Found"},
      {"/private/secret.html", "", "", 401, "Unauthorized"},
      {"/private/secret.html", "alice", "wrong", 401, "Unauthorized"},
      {"/private/secret.html", "alice", "secret", kResultComplete, ""},
  };
  for (const Case& c : cases) {
    const std::string temp = out_ + "/item.JX";
    // Removed before each case, so the empty-file check cannot see bytes from an earlier case.
    std::filesystem::remove(temp);
    TUrlInfo info = Request(Url(c.path), temp);
    info.UserName = c.user;
    info.Password = c.password;
    testsupport::TWorkerRun run;
    ASSERT_TRUE(run.Run(NewWorker(info))) << c.path;
    ASSERT_EQ(run.Sink.Results().size(), 1u) << c.path;
    EXPECT_EQ(run.Sink.Results()[0].ResultCode, c.result) << c.path << " " << c.user;
    EXPECT_EQ(run.Sink.Results()[0].ErrorText, c.text) << c.path << " " << c.user;
    // Bodies of error answers are never written.
    if (c.result != kResultComplete) {
      EXPECT_EQ(ReadWholeFile(temp), "") << c.path;
    }
  }
}

TEST_F(HttpWorkerNginx, RangeEndCutsTheBodyExactly) {
  const std::string temp = out_ + "/big.bin.JX";
  TUrlInfo info = Request(Url("/big.bin"), temp);
  // With RangeEnd 1000 the file must hold exactly bytes 0 to 999, no more.
  info.RangeEnd = 1000;
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(NewWorker(info)));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete);
  EXPECT_TRUE(ReadWholeFile(temp) == body_.substr(0, 1000));
}

TEST_F(HttpWorkerNginx, ProxyFromTheItemsParametersIsUsed) {
  testsupport::TTinyproxy proxy = testsupport::StartTinyproxy("bob", "pw");
  // ASSERT ends the test when the proxy cannot be started. The download must still complete
  // through the proxy with its credentials.
  ASSERT_TRUE(proxy.process) << "tinyproxy is needed for this test and did not start: " << proxy.error;
  const std::string temp = out_ + "/big.bin.JX";
  TUrlInfo info = Request(Url("/big.bin"), temp);
  info.ProxyHost = "127.0.0.1";
  info.ProxyPort = std::to_string(proxy.Port());
  info.ProxyUser = "bob";
  info.ProxyPassword = "pw";
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(NewWorker(info)));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete) << run.Sink.Results()[0].ErrorText;
  EXPECT_TRUE(ReadWholeFile(temp) == body_);
}

TEST_F(HttpWorkerNginx, AbortFromTheMainThreadMidBodyEndsTheWorker) {
  // Slow enough that the stop lands mid-body: the client reads in small steps.
  const std::string temp = out_ + "/big.bin.JX";
  testsupport::TWorkerRun run;
  bool stopped = false;
  // `stopped` limits the stop to the first progress event. Later progress events, if any, do
  // nothing.
  run.Sink.OnEvent = [&](TDownloadWorker& w, const TWorkerEvent& e) {
    if (e.Kind == TWorkerEventKind::Progress && !stopped) {
      stopped = true;
      w.Stop();
      EXPECT_TRUE(w.StopRequested());
    }
  };
  ASSERT_TRUE(run.Run(NewWorker(Request(Url("/big.bin"), temp))));
  ASSERT_TRUE(stopped);
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  // Unless the last block was already in, the stop ends the request.
  if (run.Sink.Results()[0].Received < static_cast<int64_t>(body_.size())) {
    EXPECT_EQ(run.Sink.Results()[0].ResultCode, 404);
    EXPECT_EQ(run.Sink.Results()[0].ErrorText, "Connection aborted on request");
  }
  const std::string got = ReadWholeFile(temp);
  // Bytes that arrived before the stop stay in the file. There are exactly Received of them, and
  // they are an exact prefix of the body.
  EXPECT_EQ(static_cast<int64_t>(got.size()), run.Sink.Results()[0].Received);
  EXPECT_TRUE(got == body_.substr(0, got.size()));
}

// ---------------------------------------------------------------------------------
// Against scripted servers, byte for byte

class HttpWorkerScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test owns one scratch directory, and the item's temp file sits directly in it.
    out_ = scratch_.Path();
    temp_ = out_ + "/item.htm.JX";
  }
  static std::string Url(const testsupport::THttpScriptServer& s, const std::string& path = "/item.htm") {
    return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
  }
  testsupport::TScratchDir scratch_;
  std::string out_, temp_;
};

TEST_F(HttpWorkerScripted, AnswersWithoutADocumentAreErrors) {
  struct Case {
    std::string answer;
    int32_t result;
    std::string text;
  };
  // The bodies sent with 400 and 301 must not reach the file. The 301 carries no Location header
  // and ends as an error with its own status.
  const std::vector<Case> cases = {
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 400, "Bad Request"},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 5\r\n\r\nnope!", 400, "Bad Request"},
      {"HTTP/1.1 301 Moved Permanently\r\nContent-Length: 5\r\n\r\nmoved", 301, "Moved Permanently"},
      {"HTTP/1.1 300 Multiple Choices\r\nContent-Length: 0\r\n\r\n", 300, "Multiple Choices"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(temp_);
    testsupport::THttpScriptServer server({Answer(c.answer)});
    testsupport::TWorkerRun run;
    ASSERT_TRUE(run.Run(NewWorker(Request(Url(server), temp_)))) << c.answer;
    ASSERT_EQ(run.Sink.Results().size(), 1u) << c.answer;
    EXPECT_EQ(run.Sink.Results()[0].ResultCode, c.result) << c.answer;
    EXPECT_EQ(run.Sink.Results()[0].ErrorText, c.text) << c.answer;
    EXPECT_EQ(ReadWholeFile(temp_), "") << c.answer;
  }
}

TEST_F(HttpWorkerScripted, TruncatedBodiesAreNeverComplete) {
  const std::string body = PatternBytes(100);
  struct Case {
    const char* name;
    std::string answer;
    std::string text;
  };
  // Each answer ends with the connection closed after at most 50 of 100 bytes. In the chunked case
  // the chunk size 32 is hexadecimal for the 50 bytes that follow, and no final zero-size chunk
  // comes.
  const std::vector<Case> cases = {
      // The client itself sees the length fall short.
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body.substr(0, 50), ""},
      // Read until the close, which comes before the announced total.
      {"range total",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\n\r\n" + body.substr(0, 50),
       std::string(kFewerBytesText)},
      {"no body", "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\n\r\n",
       std::string(kFewerBytesText)},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n" + body.substr(0, 50) + "\r\n",
       ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(temp_);
    testsupport::THttpScriptServer server({Answer(c.answer, testsupport::THttpStep::kClose)});
    testsupport::TWorkerRun run;
    ASSERT_TRUE(run.Run(NewWorker(Request(Url(server), temp_)))) << c.name;
    ASSERT_EQ(run.Sink.Results().size(), 1u) << c.name;
    EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultIncomplete) << c.name;
    // Only the answers read up to the close have a fixed error text. The other cases just have to
    // be incomplete.
    if (!c.text.empty()) {
      EXPECT_EQ(run.Sink.Results()[0].ErrorText, c.text) << c.name;
    }
    // Nothing pads the file to the announced size.
    const std::string got = ReadWholeFile(temp_);
    EXPECT_EQ(got.size(), run.Sink.Results()[0].Received) << c.name;
    EXPECT_TRUE(got == body.substr(0, got.size())) << c.name;
  }
}

TEST_F(HttpWorkerScripted, WholeBodyReadUntilTheCloseIsComplete) {
  const std::string body = PatternBytes(5000);
  // No Content-Length here: the body is read until the close. The 5000 bytes match the
  // Content-Range total, so unlike the short cases above this one is complete.
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4999/5000\r\n\r\n" + body,
              testsupport::THttpStep::kClose)});
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(NewWorker(Request(Url(server), temp_))));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete) << run.Sink.Results()[0].ErrorText;
  EXPECT_TRUE(ReadWholeFile(temp_) == body);
}

// The file takes the body in large pieces, the last of them at the end: a file
// that refuses them there makes a write failure, never a complete item.
TEST_F(HttpWorkerScripted, FileThatRefusesTheLastBytesFailsTheItem) {
  const std::string body = PatternBytes(100000);
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body, testsupport::THttpStep::kClose)});
  // A file size limit stands in for a full disk: writes past it fail.
  struct sigaction ignore {
  }, old{};
  // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the test
  // process.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // 40000 bytes is well short of the 100000-byte body, so the later writes must fail.
  small.rlim_cur = 40000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  testsupport::TWorkerRun run;
  // The result is stored and the limit and handler are restored before any ASSERT. An ASSERT
  // returns from the test and would otherwise leave the small limit in place for later tests.
  const bool ended = run.Run(NewWorker(Request(Url(server), temp_)));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_TRUE(ended);
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultFileWrite) << run.Sink.Results()[0].ErrorText;
  EXPECT_LT(ReadWholeFile(temp_).size(), body.size());
}

TEST_F(HttpWorkerScripted, PartialAnswerAtAnotherOffsetIsRefusedAndWritesNothing) {
  const std::string body = PatternBytes(100);
  // The file holds 10 valid bytes, and the worker asks for byte 10 onward.
  WriteWholeFile(temp_, body.substr(0, 10));
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\nContent-Length: 100\r\n\r\n" +
              body)});
  TUrlInfo info = Request(Url(server), temp_);
  info.ResumeFrom = 10;
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(NewWorker(info)));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultResumeIgnored);
  EXPECT_NE(run.Sink.Results()[0].ErrorText.find("asked for 10"), std::string::npos);
  EXPECT_TRUE(ReadWholeFile(temp_) == body.substr(0, 10));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].find("\r\nRange: bytes=10-\r\n"), std::string::npos) << server.Requests()[0];
}

TEST_F(HttpWorkerScripted, RequestCarriesTheItemsFieldsAndADerivedReferer) {
  testsupport::THttpScriptServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  // No referer is set on the item. The page sits in a directory, which matters for the referer
  // derived on relocation in the next test.
  TUrlInfo info = Request(Url(server, "/dir/page.htm"), temp_);
  info.Cookie = "a=1";
  info.IfModifiedSince = platform::EncodeDateTime(1994, 11, 6, 8, 49, 37);
  auto* w = NewWorker(info);
  w->UseCookies = true;
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(w));
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string rq = server.Requests()[0];
  // rfind with start position 0 only matches at the very beginning, so this checks the request
  // line is the first line.
  EXPECT_EQ(rq.rfind("GET /dir/page.htm HTTP/1.0\r\n", 0), 0u) << rq;
  for (const char* line : {"\r\nAccept: */*\r\n", "\r\nUser-Agent: QuarrionTest\r\n",
                           "\r\nPragma: no-cache\r\n", "\r\nCookie: a=1\r\n", "\r\nRange: bytes=0-\r\n",
                           "\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"})
    EXPECT_NE(rq.find(line), std::string::npos) << line << rq;
  // No referer was given: none goes with the first request.
  EXPECT_EQ(rq.find("Referer:"), std::string::npos) << rq;
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete);
  EXPECT_EQ(ReadWholeFile(temp_), "ok");
}

TEST_F(HttpWorkerScripted, RelocationCarriesTheServersCookieAndTheDerivedReferer) {
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 302 Found\r\nLocation: /dir/next.htm\r\nSet-Cookie: s=2; path=/\r\n"
              "Content-Length: 0\r\n\r\n"),
       Answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext")});
  TUrlInfo info = Request(Url(server, "/dir/page.htm"), temp_);
  info.Cookie = "a=1";
  auto* w = NewWorker(info);
  w->UseCookies = true;
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(w));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request carries the server's cookie first and then the item's own cookie.
  EXPECT_NE(requests[1].find("\r\nCookie: s=2; a=1\r\n"), std::string::npos) << requests[1];
  // The referer is the directory of the first address, not the full page address.
  EXPECT_NE(requests[1].find("\r\nReferer: " + Url(server, "/dir/") + "\r\n"), std::string::npos)
      << requests[1];
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete);
  // Without redirect handling the worker writes the new address's body into its own file.
  EXPECT_EQ(ReadWholeFile(temp_), "next");
}

TEST_F(HttpWorkerScripted, SilentServerEndsWithTheTimeOut) {
  testsupport::THttpScriptServer server({Answer("", testsupport::THttpStep::kSilence)});
  TUrlInfo info = Request(Url(server), temp_);
  // A one-second time-out keeps the test short. kSilence accepts the connection and never answers.
  info.TimeOut = 1;
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(NewWorker(info)));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultTimeOut);
  EXPECT_NE(run.Sink.Results()[0].ErrorText.find("Time-out"), std::string::npos);
}

TEST_F(HttpWorkerScripted, AbortFromTheMainThreadWhileTheServerIsSilent) {
  // The server promises 100000 bytes, sends 1000 and goes silent. The stop must break a read that
  // would otherwise wait for more.
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + PatternBytes(1000),
              testsupport::THttpStep::kSilence)});
  testsupport::TWorkerRun run;
  run.Sink.OnEvent = [&](TDownloadWorker& w, const TWorkerEvent& e) {
    // Only the progress report at exactly 1000 bytes triggers the stop.
    if (e.Kind != TWorkerEventKind::Progress || e.Report.Received != 1000) return;
    // Twice, as a cancel followed by a stop of the run would: still one abort.
    w.Stop();
    w.Stop();
  };
  ASSERT_TRUE(run.Run(NewWorker(Request(Url(server), temp_))));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, 404);
  EXPECT_EQ(run.Sink.Results()[0].ErrorText, "Connection aborted on request");
  // All 1000 bytes that arrived before the stop stay in the file.
  EXPECT_EQ(ReadWholeFile(temp_).size(), 1000u);
}

TEST_F(HttpWorkerScripted, CancelOnTheHeaderEndsTheTransfer) {
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 200 OK\r\nContent-Type: Text/HTML\r\nContent-Length: 100000\r\n"
              "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n" +
                  PatternBytes(100),
              testsupport::THttpStep::kSilence)});
  testsupport::TWorkerRun run;
  run.Sink.OnEvent = [&](TDownloadWorker& w, const TWorkerEvent& e) {
    if (e.Kind != TWorkerEventKind::Header) return;
    EXPECT_EQ(e.Report.ContentLength, 100000);
    EXPECT_EQ(e.Report.ContentType, "text/html");
    EXPECT_DOUBLE_EQ(e.Report.LastModified, platform::EncodeDateTime(1994, 11, 6, 8, 49, 37));
    w.Stop();
  };
  ASSERT_TRUE(run.Run(NewWorker(Request(Url(server), temp_))));
  ASSERT_EQ(run.Sink.Headers().size(), 1u);
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, 404);
  // The stop on the header lets at most the 100 bytes already sent reach the file.
  EXPECT_LE(ReadWholeFile(temp_).size(), 100u);
}

TEST_F(HttpWorkerScripted, StopBeforeStartSendsNoRequest) {
  testsupport::THttpScriptServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  auto* w = NewWorker(Request(Url(server), temp_));
  // Stop before Run: the worker must end with the abort result without connecting, and Accepted of
  // 0 proves no connection was made.
  w->Stop();
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(w));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, 404);
  EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(HttpWorkerScripted, PartialFileThatCannotBeMadeSendsNoRequest) {
  testsupport::THttpScriptServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  testsupport::TWorkerRun run;
  // The folder does not exist, so opening the partial file fails before any connection.
  ASSERT_TRUE(run.Run(NewWorker(Request(Url(server), out_ + "/no/such/folder/item.JX"))));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultFileOpen);
  EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(HttpWorkerScripted, ClosedBeforeTheAnswerIsIncomplete) {
  // The server closes without sending a byte, which ends as incomplete rather than as a time-out.
  testsupport::THttpScriptServer server({Answer("", testsupport::THttpStep::kClose)});
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(NewWorker(Request(Url(server), temp_))));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultIncomplete);
}

}  // namespace
}  // namespace quarrion
