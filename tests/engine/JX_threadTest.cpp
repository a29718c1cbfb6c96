/*
 * Exercises the HTTP item thread from start to finish. Each test builds a worker with
 * NewItemThread and runs it through a TWorkerRun, whose sink records redirect questions, headers,
 * progress and results. The test then checks the files left on disk and the requests the server
 * received. RedirectPageLink and RedirectPageText are checked directly: they turn a redirect
 * target into the small refresh page left for the item. Redirect runs use either a real nginx or a
 * scripted server that answers successive requests with canned bytes in order. Partial downloads
 * carry the .JX suffix, and a followed redirect writes its moved page under the item's final name
 * unless an older copy already sits there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/JX_thread.h"
#include "platform/MessageQueue.h"
#include "support/HttpPeers.h"
#include "support/HttpScript.h"
#include "support/SmallDisk.h"
#include "support/WorkerHarness.h"

namespace quarrion {
namespace {

using testsupport::PatternBytes;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

// Builds one scripted server step whose bytes are sent unchanged. end defaults to kKeep;
// StopMessageEndsTheThread passes kSilence for an answer whose body stops well short of its
// Content-Length.
testsupport::THttpStep Answer(std::string bytes,
                              testsupport::THttpStep::TEnd end = testsupport::THttpStep::kKeep) {
  testsupport::THttpStep step;
  step.answer = std::move(bytes);
  step.end = end;
  return step;
}

// Builds a worker as the manager would, except that FreeOnTerminate must still be off here. A
// non-zero resumeFrom becomes the Range request: 10 gives "Range: bytes=10-", and 0 still produces
// a request that the redirect tests below see as bytes=0- after a move.
THttpDwld* NewItemThread(const std::string& url, const std::string& tempFile, int64_t resumeFrom = 0) {
  TUrlInfo info;
  info.Url = url;
  info.TempFile = tempFile;
  info.TimeOut = 10;
  info.Options = 15;
  info.ResumeFrom = resumeFrom;
  auto* w = new THttpDwld(info);
  EXPECT_FALSE(w->FreeOnTerminate);  // the manager turns it on
  w->PositionAtResume = true;
  w->SendReferer = true;
  w->HandleRedirects = true;
  w->ThrottleRate = -1024;
  return w;
}

// ---------------------------------------------------------------------------------
// The moved page

TEST(RedirectPage, LinkIsRelativeEscapedAndKeepsItsCase) {
  // One table row: the item's own file, the local name the manager answered for the target (""
  // when refused without a file), the target URL, and the href the moved page must carry.
  struct Case {
    const char* itemFile;
    const char* localName;
    const char* url;
    const char* link;
  };
  // Links are relative to the item file's directory, so /a/b/x/ to /a/x/g.htm climbs two levels
  // and gives ../../x/g.htm. Names are percent-escaped (space to %20, & to %26, quote to %22) with
  // letter case kept. With no local name the absolute URL is used, with & written as &amp; and
  // quotes and angle brackets escaped. The listed script and data schemes give about:blank in any
  // letter case.
  const Case cases[] = {
      {"/p/site/a/page.htm", "/p/site/b/x.htm", "http://h/b/x.htm", "../b/x.htm"},
      {"/p/site/A/Page.HTM", "/p/site/X/Y.HTM", "http://h/X/Y.HTM", "../X/Y.HTM"},
      {"/a/b/x/f.htm", "/a/x/g.htm", "http://h/x/g.htm", "../../x/g.htm"},
      {"/p/site/page.htm", "/p/site/my page&\"x\".htm", "http://h/", "my%20page%26%22x%22.htm"},
      // Refused without a file of its own: the absolute address, made harmless.
      {"/p/site/page.htm", "", "http://Other.Example/Dir/Page.HTML", "http://Other.Example/Dir/Page.HTML"},
      {"/p/site/page.htm", "", "http://h/a?b=1&c=2", "http://h/a?b=1&amp;c=2"},
      {"/p/site/page.htm", "", "http://h/\"><script>alert(1)</script>",
       "http://h/%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
      {"/p/site/page.htm", "", "https://h/x", "https://h/x"},
      {"/p/site/page.htm", "", "FTP://h/x", "FTP://h/x"},
      // No script and no other scheme is ever where a moved page leads.
      {"/p/site/page.htm", "", "javascript:alert(document.cookie)", "about:blank"},
      {"/p/site/page.htm", "", "JavaScript:alert(1)", "about:blank"},
      {"/p/site/page.htm", "", "data:text/html,<script>x</script>", "about:blank"},
      {"/p/site/page.htm", "", "vbscript:x", "about:blank"},
  };
  // Streaming the URL labels each failure with the row that produced it.
  for (const Case& c : cases) EXPECT_EQ(RedirectPageLink(c.itemFile, c.localName, c.url), c.link) << c.url;
}

TEST(RedirectPage, PageTextIsTheMovedPage) {
  // The page is one zero-delay refresh meta tag titled as a 302 and ending in CRLF. For this plain
  // link the URL= field holds the text exactly as passed in.
  EXPECT_EQ(RedirectPageText("x/y.htm"),
            "<HTML><HEAD><META HTTP-EQUIV=\"Refresh\" CONTENT=\"0; URL=x/y.htm\"><TITLE>302 File "
            "moved</TITLE></HEAD></HTML>\r\n");
}

// Only Http and Ftp produce a worker; Https and Other return nullptr. Each worker carries the URL
// and SlotIndex from info. Port 1 on loopback is enough because the workers are only constructed,
// never run.
TEST(ItemThreadFactory, MakesTheHttpAndFtpItemThreadsAndNothingElse) {
  TUrlInfo info;
  info.Url = "http://127.0.0.1:1/x";
  info.SlotIndex = 3;
  std::unique_ptr<TDownloadWorker> http = CreateItemThread(TSchemeKind::Http, info);
  ASSERT_NE(dynamic_cast<THttpDwld*>(http.get()), nullptr);
  EXPECT_EQ(http->Kind(), TSchemeKind::Http);
  EXPECT_EQ(http->Url(), info.Url);
  EXPECT_EQ(http->SlotIndex(), 3);
  info.Url = "ftp://127.0.0.1:1/x";
  std::unique_ptr<TDownloadWorker> ftp = CreateItemThread(TSchemeKind::Ftp, info);
  ASSERT_NE(dynamic_cast<TFtpDwld*>(ftp.get()), nullptr);
  EXPECT_EQ(ftp->Kind(), TSchemeKind::Ftp);
  EXPECT_EQ(ftp->Url(), info.Url);
  EXPECT_EQ(ftp->SlotIndex(), 3);
  EXPECT_EQ(CreateItemThread(TSchemeKind::Https, info), nullptr);
  EXPECT_EQ(CreateItemThread(TSchemeKind::Other, info), nullptr);
}

// ---------------------------------------------------------------------------------
// Redirects against nginx

class ItemThreadNginx : public ::testing::Test {
 protected:
  // Every test here fails at once if nginx did not start. target.html is an HTML line followed by
  // 20000 pattern bytes, and the item's file sits under a fresh site directory inside the scratch
  // dir. The assertions below expect /moved and /away to answer with redirects to target.html.
  void SetUp() override {
    nginx_ = testsupport::StartNginx();
    ASSERT_TRUE(nginx_.process) << "nginx is needed for this test and did not start: " << nginx_.error;
    target_ = "<html><body>Target</body></html>\n" + PatternBytes(20000);
    WriteWholeFile(nginx_.SiteDir() + "/target.html", target_);
    out_ = scratch_.Path() + "/site";
    std::filesystem::create_directories(out_);
    itemFile_ = out_ + "/moved.htm";
  }
  // port 0 selects the main nginx port; otherPort gives the off-site address used by the refused
  // case.
  std::string Url(const std::string& path, uint16_t port = 0) const {
    return "http://127.0.0.1:" + std::to_string(port ? port : nginx_.port) + path;
  }
  std::string MovedPage(const std::string& link) const { return RedirectPageText(link); }

  testsupport::TNginx nginx_;
  testsupport::TScratchDir scratch_;
  std::string target_, out_, itemFile_;
};

TEST_F(ItemThreadNginx, FollowedRedirectLeavesAMovedPageAndDownloadsTheTarget) {
  testsupport::TWorkerRun run;
  const std::string localName = out_ + "/Sub/Target.html";
  // Answering with a local name and refuse=false tells the worker to follow the redirect and save
  // the target under that name.
  run.Sink.Redirect = [&](const std::string&, std::string& name, bool& refuse) {
    name = localName;
    refuse = false;
  };
  ASSERT_TRUE(run.Run(NewItemThread(Url("/moved"), itemFile_ + ".JX")));
  ASSERT_EQ(run.Sink.RedirectUrls.size(), 1u);
  EXPECT_EQ(run.Sink.RedirectUrls[0], Url("/target.html"));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete) << run.Sink.Results()[0].ErrorText;
  // The item's own file is the moved page, under its final name.
  EXPECT_EQ(ReadWholeFile(itemFile_), MovedPage("Sub/Target.html"));
  // The moved page took the item's final name, so no partial file is left for it.
  EXPECT_FALSE(std::filesystem::exists(itemFile_ + ".JX"));
  // The target downloads into its partial file, which the manager renames.
  EXPECT_TRUE(ReadWholeFile(localName + ".JX") == target_);
  // Received counts only the target's bytes; the moved page is not included.
  EXPECT_EQ(run.Sink.Results()[0].Received, static_cast<int64_t>(target_.size()));
}

// A refused redirect ends the item with 404 and no Progress events, and the moved page stays in
// the .JX file. A known local name gives a relative link (target.html); "" gives the absolute
// off-site URL.
TEST_F(ItemThreadNginx, RefusedRedirectKeepsOnlyTheMovedPage) {
  struct Case {
    const char* name;
    std::string path;
    std::string localName;  // the answer; "" = refused without a file
    std::string link;
  };
  const std::vector<Case> cases = {
      {"known target", "/moved", out_ + "/target.html", "target.html"},
      {"off site", "/away", "", Url("/target.html", nginx_.otherPort)},
  };
  for (const Case& c : cases) {
    // Each row starts with no leftover partial file, so the page read back belongs to this row.
    std::filesystem::remove(itemFile_ + ".JX");
    testsupport::TWorkerRun run;
    run.Sink.Redirect = [&](const std::string&, std::string& name, bool& refuse) {
      name = c.localName;
      refuse = true;
    };
    ASSERT_TRUE(run.Run(NewItemThread(Url(c.path), itemFile_ + ".JX"))) << c.name;
    ASSERT_EQ(run.Sink.Results().size(), 1u) << c.name;
    // The stop ends the request as an abort does.
    EXPECT_EQ(run.Sink.Results()[0].ResultCode, 404) << c.name;
    EXPECT_EQ(ReadWholeFile(itemFile_ + ".JX"), MovedPage(c.link)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(out_ + "/target.html.JX")) << c.name;
    EXPECT_TRUE(run.Sink.Of(TWorkerEventKind::Progress).empty()) << c.name;
  }
}

// ---------------------------------------------------------------------------------
// Byte-exact cases with a scripted server

class ItemThreadScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = scratch_.Path();
    itemFile_ = out_ + "/page.htm";
  }
  // Builds a URL on the scripted server's loopback port; the path defaults to the item's own page.
  static std::string Url(const testsupport::THttpScriptServer& s, const std::string& path = "/page.htm") {
    return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
  }
  testsupport::TScratchDir scratch_;
  std::string out_, itemFile_;
};

TEST_F(ItemThreadScripted, HostileLocationCannotAddMarkupToTheMovedPage) {
  // The Location header carries a quote and angle brackets, and they must reach the page
  // percent-escaped. Only one step is scripted, so a second request would find no answer.
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 302 Found\r\nLocation: http://evil.example/A\"><script>alert(1)</script>\r\n"
              "Content-Length: 0\r\n\r\n")});
  testsupport::TWorkerRun run;  // refused: off site
  ASSERT_TRUE(run.Run(NewItemThread(Url(server), itemFile_ + ".JX")));
  const std::string page = ReadWholeFile(itemFile_ + ".JX");
  EXPECT_EQ(page, RedirectPageText("http://evil.example/A%22%3E%3Cscript%3Ealert(1)%3C/script%3E"));
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // Nothing was sent to the other address.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The worker asks the redirect question for the FTP target but does not fetch it. It ends with
// kResultRedirectedToFtp, and the moved page links to the answered name relative to out_.
TEST_F(ItemThreadScripted, RedirectToFtpEndsWithItsOwnResult) {
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/pub/file.bin\r\nContent-Length: 0\r\n\r\n")});
  testsupport::TWorkerRun run;
  run.Sink.Redirect = [&](const std::string&, std::string& name, bool& refuse) {
    name = out_ + "/ftp@127.0.0.1/pub/file.bin";
    refuse = false;
  };
  ASSERT_TRUE(run.Run(NewItemThread(Url(server), itemFile_ + ".JX")));
  ASSERT_EQ(run.Sink.RedirectUrls.size(), 1u);
  EXPECT_EQ(run.Sink.RedirectUrls[0], "ftp://127.0.0.1/pub/file.bin");
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultRedirectedToFtp);
  EXPECT_EQ(run.Sink.Results()[0].ErrorText, "Redirected to FTP server");
  EXPECT_EQ(ReadWholeFile(itemFile_), RedirectPageText("ftp@127.0.0.1/pub/file.bin"));
}

// The server ignores the Range request and answers a plain 200 with 40 bytes. The worker must then
// rewrite the partial file from offset 0 rather than append at 10.
TEST_F(ItemThreadScripted, IgnoredRangeRestartsTheFileFromItsStart) {
  const std::string body = PatternBytes(40, 3);
  // Ten bytes to resume from, and stale bytes well past the new body's end.
  WriteWholeFile(itemFile_ + ".JX", std::string(10, 'v') + std::string(200, 's'));
  testsupport::THttpScriptServer server({Answer("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + body)});
  testsupport::TWorkerRun run;
  ASSERT_TRUE(run.Run(NewItemThread(Url(server), itemFile_ + ".JX", 10)));
  ASSERT_EQ(server.Requests().size(), 1u);
  // The request did ask for bytes=10-; the full 200 answer is the server's choice.
  EXPECT_NE(server.Requests()[0].find("\r\nRange: bytes=10-\r\n"), std::string::npos);
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete) << run.Sink.Results()[0].ErrorText;
  EXPECT_EQ(run.Sink.Results()[0].Received, 40);
  // A file of exactly 40 bytes shows that none of the 210 earlier bytes (10 resume plus 200 stale)
  // survived.
  EXPECT_TRUE(ReadWholeFile(itemFile_ + ".JX") == body);
  // The second header tells the manager to count from zero.
  const auto headers = run.Sink.Headers();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.back().ResumeState, 0);
}

// The first request resumes at 30. After the 301, the target is requested from bytes=0-, because
// the offset belonged to the old file. The 100 bytes from an older attempt at the target's name
// are replaced by the 64-byte body.
TEST_F(ItemThreadScripted, RedirectedResumeStartsTheTargetFileEmpty) {
  const std::string body = PatternBytes(64, 5);
  // The 301 carries a 5-byte body, "moved", which must end up in neither file.
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 301 Moved\r\nLocation: /new/page.htm\r\nContent-Length: 5\r\n\r\nmoved"),
       Answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-63/64\r\nContent-Length: 64\r\n\r\n" +
              body)});
  WriteWholeFile(itemFile_ + ".JX", std::string(30, 'p'));
  const std::string localName = out_ + "/new/page.htm";
  std::filesystem::create_directories(out_ + "/new");
  WriteWholeFile(localName + ".JX", std::string(100, 'z'));  // an older attempt
  testsupport::TWorkerRun run;
  run.Sink.Redirect = [&](const std::string&, std::string& name, bool& refuse) {
    name = localName;
    refuse = false;
  };
  ASSERT_TRUE(run.Run(NewItemThread(Url(server), itemFile_ + ".JX", 30)));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\r\nRange: bytes=30-\r\n"), std::string::npos);
  EXPECT_NE(requests[1].find("\r\nRange: bytes=0-\r\n"), std::string::npos) << requests[1];
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete) << run.Sink.Results()[0].ErrorText;
  EXPECT_EQ(ReadWholeFile(itemFile_), RedirectPageText("new/page.htm"));
  EXPECT_TRUE(ReadWholeFile(localName + ".JX") == body);
  ASSERT_FALSE(run.Sink.Headers().empty());
  EXPECT_EQ(run.Sink.Headers().back().ResumeState, 0);
}

// Two hops, each followed: every intermediate item gets a moved page under its final name, and
// only the last target stays in its .JX partial file.
TEST_F(ItemThreadScripted, RedirectChainLeavesAMovedPageAtEveryStep) {
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 302 Found\r\nLocation: /b/b.htm\r\nContent-Length: 0\r\n\r\n"),
       Answer("HTTP/1.1 302 Found\r\nLocation: /c.htm\r\nContent-Length: 0\r\n\r\n"),
       Answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal")});
  testsupport::TWorkerRun run;
  run.Sink.Redirect = [&](const std::string& url, std::string& name, bool& refuse) {
    name = out_ + url.substr(url.find('/', 7));
    refuse = false;
  };
  ASSERT_TRUE(run.Run(NewItemThread(Url(server), itemFile_ + ".JX")));
  ASSERT_EQ(run.Sink.RedirectUrls.size(), 2u);
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete) << run.Sink.Results()[0].ErrorText;
  EXPECT_EQ(ReadWholeFile(itemFile_), RedirectPageText("b/b.htm"));
  // The link is relative to b/, so /b/b.htm pointing to /c.htm gives ../c.htm.
  EXPECT_EQ(ReadWholeFile(out_ + "/b/b.htm"), RedirectPageText("../c.htm"));
  EXPECT_EQ(ReadWholeFile(out_ + "/c.htm.JX"), "final");
  EXPECT_FALSE(std::filesystem::exists(itemFile_ + ".JX"));
  EXPECT_FALSE(std::filesystem::exists(out_ + "/b/b.htm.JX"));
}

// An older copy at the item's name (a restart, an update) stays while the
// fetch goes on: the moved page waits under its partial name, for the manager
// to put in place once the item is saved.
TEST_F(ItemThreadScripted, AMovedPageWaitsBesideAnOlderCopy) {
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 302 Found\r\nLocation: /new.htm\r\nContent-Length: 0\r\n\r\n"),
       Answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew")});
  WriteWholeFile(itemFile_, "old copy");
  testsupport::TWorkerRun run;
  run.Sink.Redirect = [&](const std::string&, std::string& name, bool& refuse) {
    name = out_ + "/new.htm";
    refuse = false;
  };
  ASSERT_TRUE(run.Run(NewItemThread(Url(server), itemFile_ + ".JX")));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete) << run.Sink.Results()[0].ErrorText;
  EXPECT_EQ(ReadWholeFile(itemFile_), "old copy");
  EXPECT_EQ(ReadWholeFile(itemFile_ + ".JX"), RedirectPageText("new.htm"));
  EXPECT_EQ(ReadWholeFile(out_ + "/new.htm.JX"), "new");
}

// On a full disk the moved page does not reach the disk whole: nothing is
// followed, the page takes no file's name, and the result says the file is
// short, which keeps the manager from putting it in place.
TEST(ItemThreadFullDisk, AMovedPageNotWrittenWholeTakesNoFilesName) {
  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "followed" : "refused");
    // A 64 KiB disk; the test is skipped where it cannot be mounted.
    testsupport::TSmallDisk disk(64 * 1024);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
    testsupport::THttpScriptServer server(
        {Answer("HTTP/1.1 302 Found\r\nLocation: /new.htm\r\nContent-Length: 0\r\n\r\n"),
         Answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew")});
    const std::string itemFile = disk.Path() + "/page.htm";
    { std::ofstream touch(itemFile + ".JX"); }
    ASSERT_TRUE(disk.Fill());
    testsupport::TWorkerRun run;
    run.Sink.Redirect = [&](const std::string&, std::string& name, bool& refuse) {
      // follow answers with a name and refuse=false; otherwise it answers "" and refuse=true, so
      // both branches meet the full disk.
      name = follow ? disk.Path() + "/new.htm" : "";
      refuse = !follow;
    };
    ASSERT_TRUE(run.Run(
        NewItemThread("http://127.0.0.1:" + std::to_string(server.Port()) + "/page.htm", itemFile + ".JX")));
    ASSERT_EQ(run.Sink.Results().size(), 1u);
    EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultFileWrite) << run.Sink.Results()[0].ErrorText;
    EXPECT_FALSE(std::filesystem::exists(itemFile));
    // A single request shows the target was not fetched, even when the answer was to follow.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

// Stop is called inside the callback, so the answer to follow arrives after the stop. The worker
// must end with 404, send no second request, create no target partial file, and leave the moved
// page in .JX.
TEST_F(ItemThreadScripted, StopWhileTheRedirectQuestionIsOpenFollowsNothing) {
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 302 Found\r\nLocation: /new.htm\r\nContent-Length: 0\r\n\r\n"),
       Answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew")});
  testsupport::TWorkerRun run;
  // Kept as a raw pointer so the redirect callback can call Stop on it.
  THttpDwld* worker = NewItemThread(Url(server), itemFile_ + ".JX");
  run.Sink.Redirect = [&](const std::string&, std::string& name, bool& refuse) {
    worker->Stop();  // the run is stopped while the question is answered
    name = out_ + "/new.htm";
    refuse = false;
  };
  ASSERT_TRUE(run.Run(worker));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, 404);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(out_ + "/new.htm.JX"));
  EXPECT_EQ(ReadWholeFile(itemFile_ + ".JX"), RedirectPageText("new.htm"));
}

// The body arrives in three pieces, split at 1000 and 2000 with 20 ms gaps, so Progress fires
// before the end. On the first Progress event the handler pauses the worker, then dispatches
// kMsgUnpause. Dispatch must report the message handled, and the transfer must still finish whole.
TEST_F(ItemThreadScripted, PauseAndResumeMessagesLetTheTransferFinish) {
  const std::string body = PatternBytes(3000, 9);
  testsupport::THttpStep step = Answer("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body);
  step.splits = {1000, 2000};
  step.pauseMs = 20;
  testsupport::THttpScriptServer server({step});
  testsupport::TWorkerRun run;
  bool paused = false;
  run.Sink.OnEvent = [&](TDownloadWorker& w, const TWorkerEvent& e) {
    // Only the first Progress event pauses; paused stays true afterwards, so later events do
    // nothing.
    if (e.Kind != TWorkerEventKind::Progress || paused) return;
    paused = true;
    w.Pause();
    platform::TMessage resume;
    resume.Msg = THttpDownload::kMsgUnpause;
    EXPECT_TRUE(static_cast<THttpDwld&>(w).Dispatch(resume));
  };
  ASSERT_TRUE(run.Run(NewItemThread(Url(server), itemFile_ + ".JX")));
  ASSERT_TRUE(paused);
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, kResultComplete);
  EXPECT_TRUE(ReadWholeFile(itemFile_ + ".JX") == body);
}

// The server declares 100000 bytes, sends 500, then goes silent, so the worker is left waiting.
// When Progress reports 500, the handler dispatches kMsgStop. A 404 result and a 500-byte partial
// file show that the stop ends the thread and keeps what had arrived.
TEST_F(ItemThreadScripted, StopMessageEndsTheThread) {
  testsupport::THttpScriptServer server(
      {Answer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + PatternBytes(500),
              testsupport::THttpStep::kSilence)});
  testsupport::TWorkerRun run;
  run.Sink.OnEvent = [&](TDownloadWorker& w, const TWorkerEvent& e) {
    if (e.Kind != TWorkerEventKind::Progress || e.Report.Received != 500) return;
    platform::TMessage stop;
    stop.Msg = THttpDownload::kMsgStop;
    EXPECT_TRUE(static_cast<THttpDwld&>(w).Dispatch(stop));
  };
  ASSERT_TRUE(run.Run(NewItemThread(Url(server), itemFile_ + ".JX")));
  ASSERT_EQ(run.Sink.Results().size(), 1u);
  EXPECT_EQ(run.Sink.Results()[0].ResultCode, 404);
  EXPECT_EQ(ReadWholeFile(itemFile_ + ".JX").size(), 500u);
}

}  // namespace
}  // namespace quarrion
