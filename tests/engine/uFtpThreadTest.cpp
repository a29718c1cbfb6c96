/*
 * Tests the FTP download worker in several settings: against a scripted loopback server, against
 * real pyftpdlib and pure-ftpd servers, inside the download manager, through a whole crawl, and
 * through its pure listing and unescape helpers. TFakeFtp reads one CRLF-ended command at a time
 * on each accepted connection and records it. It then hands the command to the test's rule for
 * that verb, or to its default replies. A PASV opens a loopback listener, and the next LIST or
 * RETR accepts exactly one data connection from it through TFtpSessionCtx. FtpWorkerTest builds
 * the TUrlInfo an item starts from, runs one worker to its end through TWorkerRun, and reads
 * results, headers, progress and the displayed command trace back from the recorded sink. Items
 * built by Info all write into the fixture's single partial file, so a test that runs several
 * items clears or rewrites that file first.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/CrawlController.h"
#include "engine/JX_thread.h"
#include "engine/uFtpThread.h"
#include "foundation/JX_const.h"
#include "platform/DateTime.h"
#include "support/FileTypes.h"
#include "support/FtpPeers.h"
#include "support/LoopbackServers.h"
#include "support/PeerProcess.h"
#include "support/PumpUntil.h"
#include "support/RecordingCrawlView.h"
#include "support/WorkerHarness.h"

namespace quarrion {
namespace {

using testsupport::ReadWholeFile;
using testsupport::TConn;
using testsupport::TWorkerRun;
using testsupport::WriteWholeFile;

// Bytes of every value, CR and LF among them, so a text-mode transfer shows.
std::string BinaryContent(size_t size) {
  // The content is deterministic: a fixed seed and a linear congruential step give the same bytes
  // on every run, so the served copy and the expected copy match byte for byte.
  std::string s(size, '\0');
  uint32_t x = 4242;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Indexes 0, 97, 194 and so on hold CR, and 89, 178 and so on hold LF; index 0 is a multiple
    // of both and takes CR. Every other byte is bits 16 to 23 of the generator state, so any
    // value, CR and LF included, can appear.
    s[i] = static_cast<char>(i % 97 == 0 ? '\r' : i % 89 == 0 ? '\n' : (x >> 16) & 0xFF);
  }
  return s;
}

// Line breaks of every kind among random bytes: CR LF pairs, lone CRs, lone LFs
// and LF CR, so a transfer that converts line ends in either direction (or drops
// a CR before LF) changes the file.
std::string LineBreakHeavyContent(size_t size) {
  // The last append can add two bytes and overshoot by one, hence size + 1. For example, at size
  // 10 with 9 bytes held, a CR LF makes 11 bytes, and the resize below cuts that back to 10,
  // leaving a lone CR at the end.
  std::string s;
  s.reserve(size + 1);
  uint32_t x = 777;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = (x >> 16) & 0xFF;
    // r runs from 0 to 255: 24 of those values add CR LF, 16 add CR A, 16 add Z LF and 8 add LF
    // CR. The other 192 add one random byte, which may itself be a CR or an LF.
    if (r < 24) {
      s += "\r\n";
    } else if (r < 40) {
      s += "\rA";
    } else if (r < 56) {
      s += 'Z';
      s += '\n';
    } else if (r < 64) {
      s += "\n\r";
    } else {
      s += static_cast<char>((x >> 8) & 0xFF);
    }
  }
  s.resize(size);
  return s;
}

// ---------------------------------------------------------------------------------
// A scripted FTP server: passive mode only, one rule per command verb. The default
// rules log in anyone, serve `Files` (RETR with REST), `Listings` (LIST by its
// argument, or "" for the current folder) and answer 550 for anything else.
// A test replaces single verbs with its own rule. Every command is recorded.

class TFakeFtp;

// Per-connection state of one control session: the connection, the server whose rules answer, the
// listener opened by the last PASV (-1 when there is none) and the REST offset waiting for the
// next RETR.
struct TFtpSessionCtx {
  TConn& conn;
  TFakeFtp& server;
  int dataListener = -1;
  int64_t rest = 0;
  // A false result means the send failed; rules pass it back to Serve, which then ends the
  // session.
  bool Reply(const std::string& line) { return conn.Send(line + "\r\n"); }
  // Accepts the data connection of the last PASV; -1 when none came in time.
  int AcceptData(int timeoutMs = 5000);
  // Closes a listener from a PASV whose transfer never came.
  ~TFtpSessionCtx() {
    if (dataListener >= 0) ::close(dataListener);
  }
};

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a write to a peer that
// has already closed return an error instead of raising SIGPIPE, which would end the whole test
// process. A zero or negative return gives false.
bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Holds the content and rules that every session on this server reads. Tests fill Files, Listings
// and Rules before starting the worker.
class TFakeFtp {
 public:
  using TRule = std::function<bool(TFtpSessionCtx& s, const std::string& arg)>;

  // Files is keyed by the exact RETR or SIZE argument, and Listings by the exact LIST argument. So
  // "/a%20b.bin" and "/a b.bin" are different keys.
  std::map<std::string, std::string> Files;
  std::map<std::string, std::string> Listings;
  std::map<std::string, TRule> Rules;
  std::string Greeting = "220 fake server ready";

  // Serve runs for each connection the loopback server accepts.
  TFakeFtp() {
    server_ = std::make_unique<testsupport::TLoopbackServer>([this](TConn& c) { Serve(c); });
  }
  // The destructor body runs before the members are destroyed, so the server is stopped while the
  // maps and rules that Serve reads still exist.
  ~TFakeFtp() { server_->Stop(); }
  uint16_t Port() const { return server_->Port(); }
  int Accepted() const { return server_->Accepted(); }
  // Returns a copy taken under the lock, so callers can iterate the log without holding the lock.
  std::vector<std::string> Commands() const {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
  }
  bool Received(const std::string& command) const {
    const auto all = Commands();
    return std::find(all.begin(), all.end(), command) != all.end();
  }
  // rfind(verb, 0) == 0 is a prefix test, so "RETR" matches "RETR /f.bin". It also matches any
  // other command that merely starts with those letters.
  bool ReceivedVerb(const std::string& verb) const {
    for (const std::string& c : Commands())
      if (c.rfind(verb, 0) == 0) return true;
    return false;
  }
  // Commands from the first one with `verb` on, joined by "|".
  std::string CommandsText() const {
    std::string all;
    for (const std::string& c : Commands()) all += (all.empty() ? "" : "|") + c;
    return all;
  }

  // Sends `bytes` on a fresh data connection and closes it.
  static bool SendData(TFtpSessionCtx& s, const std::string& bytes) {
    // One accept per data connection. Closing the connection after sending is how the client sees
    // the end of the listing or the file.
    const int fd = s.AcceptData();
    if (fd < 0) return false;
    const bool ok = SendAll(fd, bytes);
    ::close(fd);
    return ok;
  }

 private:
  void Serve(TConn& c) {
    TFtpSessionCtx s{c, *this};
    if (!s.Reply(Greeting)) return;
    for (;;) {
      std::string line;
      // Waits up to 20 s for a full line; the line comes back with its CR LF, which the resize
      // strips.
      if (!c.ReadUntil("\r\n", line, 20000)) return;
      line.resize(line.size() - 2);
      {
        // The command is logged before it is dispatched, so a command whose rule ends the session
        // still shows in the log.
        std::lock_guard<std::mutex> guard(lock_);
        commands_.push_back(line);
      }
      // Splits at the first space: "REST 100" gives verb REST and argument 100, while a bare
      // "LIST" gives an empty argument, which selects Listings[""] for the current folder.
      const size_t blank = line.find(' ');
      const std::string verb = line.substr(0, blank);
      const std::string arg = blank == std::string::npos ? "" : line.substr(blank + 1);
      auto rule = Rules.find(verb);
      // A rule or default that returns false ends the loop and with it the session.
      const bool go = rule != Rules.end() ? rule->second(s, arg) : Default(s, verb, arg);
      if (!go) return;
    }
  }

  bool Default(TFtpSessionCtx& s, const std::string& verb, const std::string& arg) {
    // USER always gets 331 and PASS always gets 230, so any name and password log in.
    if (verb == "USER") return s.Reply("331 Password please");
    if (verb == "PASS") return s.Reply("230 Logged in");
    if (verb == "TYPE") return s.Reply("200 Type set to " + arg);
    if (verb == "PWD") return s.Reply("257 \"/\" is the current directory");
    if (verb == "CWD") return s.Reply("250 Directory changed");
    // QUIT is answered and then ends the session.
    if (verb == "QUIT") {
      s.Reply("221 Bye");
      return false;
    }
    if (verb == "REST") {
      // The offset only waits for the next RETR; SIZE and LIST ignore it.
      s.rest = std::stoll(arg);
      return s.Reply("350 Restarting at " + arg);
    }
    if (verb == "PASV") {
      // A second PASV drops the earlier listener, so only the newest address accepts data.
      if (s.dataListener >= 0) ::close(s.dataListener);
      s.dataListener = ::socket(AF_INET, SOCK_STREAM, 0);
      // The zeroed address has port 0, so bind takes any free loopback port, and getsockname then
      // reads back which one.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(a);
      if (::bind(s.dataListener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
          ::listen(s.dataListener, 1) != 0 ||
          ::getsockname(s.dataListener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return s.Reply("425 Cannot listen");
      // The 227 reply splits the port into a high and a low byte: port 40000 is sent as 156,64,
      // since 156 * 256 + 64 = 40000.
      const int port = ntohs(a.sin_port);
      return s.Reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(port >> 8) + "," +
                     std::to_string(port & 0xFF) + ")");
    }
    if (verb == "LIST") {
      // Unknown keys get 550 before any 150, so no data connection is accepted for them.
      auto it = Listings.find(arg);
      if (it == Listings.end()) return s.Reply("550 No such file or directory");
      if (!s.Reply("150 Here comes the listing")) return false;
      if (!SendData(s, it->second)) return false;
      return s.Reply("226 Listing sent");
    }
    if (verb == "RETR") {
      auto it = Files.find(arg);
      // The offset is taken and cleared before the lookup, so it applies to this RETR only, even
      // when the file is missing.
      const int64_t rest = s.rest;
      s.rest = 0;
      if (it == Files.end()) return s.Reply("550 No such file");
      if (!s.Reply("150 Opening BINARY mode data connection")) return false;
      const std::string& body = it->second;
      // The fake sends from the offset on; body 50000 with REST 20000 sends the last 30000 bytes,
      // and an offset at or past the end sends nothing.
      if (!SendData(s,
                    rest < static_cast<int64_t>(body.size()) ? body.substr(static_cast<size_t>(rest)) : ""))
        return false;
      return s.Reply("226 Transfer complete");
    }
    if (verb == "SIZE") {
      auto it = Files.find(arg);
      if (it == Files.end()) return s.Reply("550 No such file");
      // SIZE reports the whole length whatever REST is pending.
      return s.Reply("213 " + std::to_string(it->second.size()));
    }
    // Any other verb gets 502.
    return s.Reply("502 Command not implemented");
  }

  std::unique_ptr<testsupport::TLoopbackServer> server_;
  mutable std::mutex lock_;
  std::vector<std::string> commands_;
};

int TFtpSessionCtx::AcceptData(int timeoutMs) {
  // Returns -1 when no PASV is pending, when nobody connects within the time-out, or when accept
  // fails.
  if (dataListener < 0) return -1;
  pollfd p{dataListener, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return -1;
  const int fd = ::accept(dataListener, nullptr, nullptr);
  ::close(dataListener);
  dataListener = -1;
  return fd;
}

// A one-line Unix listing entry for a file.
std::string FileLine(const std::string& name, size_t size, const std::string& date = "Jan 02  2020") {
  // A Unix long-listing line with the date in its year form and no time of day. The header checks
  // below expect the worker to read such a date as noon of that day.
  return "-rw-r--r--   1 owner    group    " + std::to_string(size) + " " + date + " " + name + "\r\n";
}

// ---------------------------------------------------------------------------------

class FtpWorkerTest : public ::testing::Test {
 protected:
  // scratch_ is declared before partial_ because partial_'s initializer reads scratch_.Path(), and
  // members are built in declaration order.
  testsupport::TScratchDir scratch_;
  std::string partial_ = scratch_.Path() + "/item.bin.JX";

  // Anonymous login, passive mode (the fake answers only PASV) and a 10 s time-out; resumeFrom
  // becomes the item's ResumeFrom.
  TUrlInfo Info(uint16_t port, const std::string& document, int64_t resumeFrom = 0) {
    TUrlInfo info;
    info.Url = "ftp://127.0.0.1:" + std::to_string(port) + document;
    info.Host = "127.0.0.1";
    info.Port = std::to_string(port);
    info.Document = document;
    info.UserName = "anonymous";
    info.Password = "guest@example.org";
    info.TempFile = partial_;
    info.PassiveMode = 1;
    info.TimeOut = 10;
    info.Options = 15;
    info.ResumeFrom = resumeFrom;
    return info;
  }

  // Runs a TFtpDwld to its end; the recorded events stay in run_.
  void RunItem(const TUrlInfo& info, const std::function<void(TFtpDwld&)>& setup = {}) {
    auto* worker = new TFtpDwld(info);
    // Records each command as the worker displays it, which is where the masked password is
    // checked.
    worker->OnDisplay = [this](TFtpDownload&, const std::string& command) { commands_.push_back(command); };
    if (setup) setup(*worker);
    // The ASSERT returns only from RunItem; the test goes on, and Result then shows the missing
    // result as a second failure.
    ASSERT_TRUE(run_.Run(worker)) << "the worker did not end in time";
  }
  int32_t Result() const {
    const auto results = run_.Sink.Results();
    // Exactly one result is expected; -1 stands in for a missing one, so the test's own check
    // fails as well.
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? -1 : results.back().ResultCode;
  }
  std::string ErrorText() const {
    const auto results = run_.Sink.Results();
    return results.empty() ? std::string() : results.back().ErrorText;
  }
  // The bytes the manager would count for the item: what it resumed from plus
  // the last progress report.
  int64_t CountedBytes(int64_t resumeFrom) const {
    const auto progress = run_.Sink.Of(TWorkerEventKind::Progress);
    return resumeFrom + (progress.empty() ? 0 : progress.back().Received);
  }

  // Shared by RunItem and the result helpers; tests that run several items make their own
  // TWorkerRun.
  TWorkerRun run_;
  std::vector<std::string> commands_;
};

// ---------------------------------------------------------------------------------
// Scripted server

TEST_F(FtpWorkerTest, WholeFileIsListedThenRetrievedInBinaryWithItsHeader) {
  TFakeFtp server;
  const std::string body = BinaryContent(70000);
  server.Files["/pub/data.bin"] = body;
  // The listing dates the file 4 March 2021, which the file header below must carry as noon of
  // that day.
  server.Listings["/pub/data.bin"] = FileLine("data.bin", body.size(), "Mar 04  2021");
  RunItem(Info(server.Port(), "/pub/data.bin"));
  EXPECT_EQ(Result(), kResultFtpComplete) << ErrorText();
  EXPECT_EQ(ReadWholeFile(partial_), body);
  EXPECT_EQ(CountedBytes(0), static_cast<int64_t>(body.size()));

  // The listing is read as text, the file in binary, with REST right before RETR.
  const std::string expected =
      "USER anonymous|PASS guest@example.org|TYPE A|PWD|PASV|LIST /pub/data.bin|TYPE I|REST 100|PASV|REST "
      "0|RETR /pub/data.bin|QUIT";
  // Two PASVs: one for the listing and one for the file, with the REST 100 probe between the type
  // switch and the second PASV.
  EXPECT_EQ(server.CommandsText(), expected);
  // The password never shows in the command trace.
  EXPECT_NE(std::find(commands_.begin(), commands_.end(), "PASS ********"), commands_.end());
  // No displayed command carries the password's text anywhere.
  for (const std::string& c : commands_) EXPECT_EQ(c.find("guest@"), std::string::npos) << c;

  const auto headers = run_.Sink.Headers();
  ASSERT_FALSE(headers.empty());
  const TWorkerReport* fileHeader = nullptr;
  // Headers with a negative ContentLength are skipped; the last header that has a length is taken
  // as the file's.
  for (const auto& h : headers)
    if (h.ContentLength >= 0) fileHeader = &h;
  ASSERT_NE(fileHeader, nullptr);
  EXPECT_EQ(fileHeader->ContentLength, static_cast<int64_t>(body.size()));
  EXPECT_DOUBLE_EQ(fileHeader->LastModified, platform::EncodeDateTime(2021, 3, 4, 12, 0, 0));
  // Nothing in the exchange gives a content type, so the file header's stays empty.
  EXPECT_EQ(fileHeader->ContentType, "");

  const std::vector<int32_t> statuses = run_.Sink.Statuses();
  const std::vector<int32_t> expectedStatuses = {
      dsConnecting,       dsResolved,      dsConnected,     dsLoggingIn,     dsAuthorizing,
      dsLoggedIn,         dsSwitchingType, dsCheckingSize,  dsSwitchingType, dsCheckingResume,
      dsStartDownloading, dsDownloading,   dsEndDownloading};
  EXPECT_EQ(statuses, expectedStatuses);
}

TEST_F(FtpWorkerTest, ResumeTruncatesAtTheOffsetAndAsksRestRightBeforeRetr) {
  TFakeFtp server;
  const std::string body = BinaryContent(50000);
  server.Files["/f.bin"] = body;
  server.Listings["/f.bin"] = FileLine("f.bin", body.size());
  // Stale bytes past the offset, from an attempt that got further.
  WriteWholeFile(partial_, body.substr(0, 20000) + "stale bytes past the offset");
  // The item resumes from 20000; the finished file must equal the body, so the stale tail past
  // that offset has to be gone.
  RunItem(Info(server.Port(), "/f.bin", 20000));
  EXPECT_EQ(Result(), kResultFtpComplete) << ErrorText();
  EXPECT_EQ(ReadWholeFile(partial_), body);
  EXPECT_EQ(CountedBytes(20000), static_cast<int64_t>(body.size()));
  const std::string text = server.CommandsText();
  // REST 20000 is asked after the PASV, with nothing between it and the RETR.
  EXPECT_NE(text.find("TYPE I|REST 100|PASV|REST 20000|RETR /f.bin"), std::string::npos) << text;
}

TEST_F(FtpWorkerTest, RefusedRestStartsThePartialFileAndTheCountOver) {
  struct Case {
    const char* title;
    bool probeTaken;      // the REST 100 question is answered 350
    const char* refusal;  // the answer to the REST of the retrieval
    const char* retrieval;
  };
  // A refused probe means a plain RETR; a REST refused with 5xx ends the
  // client's request there, with 4xx the client goes on with RETR from 0.
  const Case cases[] = {
      {"probe refused", false, "502 REST not implemented", "PASV|RETR /f.bin"},
      {"5xx before RETR", true, "501 Not in this mode", "PASV|REST 12000|PASV|RETR /f.bin"},
      {"4xx before RETR", true, "450 Not now", "PASV|REST 12000|RETR /f.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TFakeFtp server;
    const std::string body = BinaryContent(30000);
    server.Files["/f.bin"] = body;
    server.Listings["/f.bin"] = FileLine("f.bin", body.size());
    // Only the REST 100 probe can get 350, and only when probeTaken is set; every other REST gets
    // the case's refusal.
    server.Rules["REST"] = [&](TFtpSessionCtx& s, const std::string& arg) {
      return s.Reply(arg == "100" && c.probeTaken ? "350 Restarting at 100" : c.refusal);
    };
    // The partial file holds the first 12000 good bytes, as a resumed item's would.
    WriteWholeFile(partial_, body.substr(0, 12000));
    TWorkerRun run;
    auto* worker = new TFtpDwld(Info(server.Port(), "/f.bin", 12000));
    ASSERT_TRUE(run.Run(worker));
    const auto results = run.Sink.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ResultCode, kResultFtpComplete) << results[0].ErrorText;
    // One whole copy, not the old part followed by a new whole one.
    EXPECT_EQ(ReadWholeFile(partial_), body);
    const auto progress = run.Sink.Of(TWorkerEventKind::Progress);
    ASSERT_FALSE(progress.empty());
    // The worker wrote the whole 30000 bytes anew, but the last Received plus the 12000 the item
    // resumed from must give 30000, not 12000 + 30000 = 42000; so Received reports 18000.
    EXPECT_EQ(12000 + progress.back().Received, static_cast<int64_t>(body.size()));
    bool toldNoResume = false;
    // At least one header must tell that no resume happened.
    for (const auto& h : run.Sink.Headers()) toldNoResume |= h.ResumeState == 0;
    EXPECT_TRUE(toldNoResume);
    const std::string text = server.CommandsText();
    // For example, "REST 100|PASV|RETR /f.bin|QUIT" when the probe is refused.
    EXPECT_NE(text.find(std::string("REST 100|") + c.retrieval + "|QUIT"), std::string::npos) << text;
  }
}

TEST_F(FtpWorkerTest, ResumeOffsetBeyondThePartialFileStartsOver) {
  TFakeFtp server;
  const std::string body = BinaryContent(9000);
  server.Files["/f.bin"] = body;
  server.Listings["/f.bin"] = FileLine("f.bin", body.size());
  // The partial file holds only 1000 bytes, yet the item asks to resume at 5000. There is nothing
  // to continue from, so the worker retrieves from 0.
  WriteWholeFile(partial_, body.substr(0, 1000));
  RunItem(Info(server.Port(), "/f.bin", 5000));
  EXPECT_EQ(Result(), kResultFtpComplete) << ErrorText();
  EXPECT_EQ(ReadWholeFile(partial_), body);
  // 5000 + Received must equal 9000, so the last report says 4000.
  EXPECT_EQ(CountedBytes(5000), static_cast<int64_t>(body.size()));
  EXPECT_TRUE(server.Received("REST 0")) << server.CommandsText();
  EXPECT_FALSE(server.Received("REST 5000"));
}

TEST_F(FtpWorkerTest, UpdateRunStopsAtAnUnchangedDateAndFetchesANewerOne) {
  // The same noon date that FileLine's default listing date gives.
  const TDateTime listed = platform::EncodeDateTime(2020, 1, 2, 12, 0, 0);
  struct Case {
    TDateTime since;
    int32_t result;
    bool retrieved;
  };
  // The first case asks since exactly the listed date and must not retrieve; the second asks since
  // an earlier date and must fetch.
  for (const Case& c :
       {Case{listed, kResultNotModified, false}, Case{listed - 3, kResultFtpComplete, true}}) {
    SCOPED_TRACE(c.result);
    TFakeFtp server;
    server.Files["/f.bin"] = "new content";
    server.Listings["/f.bin"] = FileLine("f.bin", 11);
    TUrlInfo info = Info(server.Port(), "/f.bin");
    // OR-ing in the flag keeps the option bits Info already set.
    info.Options |= kUrlOptionConditional;
    info.IfModifiedSince = c.since;
    TWorkerRun run;
    ASSERT_TRUE(run.Run(new TFtpDwld(info)));
    const auto results = run.Sink.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ResultCode, c.result);
    EXPECT_EQ(server.ReceivedVerb("RETR"), c.retrieved) << server.CommandsText();
    if (c.retrieved) {
      // The item learns the date of what it now holds.
      const auto headers = run.Sink.Headers();
      ASSERT_FALSE(headers.empty());
      EXPECT_DOUBLE_EQ(headers.back().LastModified, listed);
      EXPECT_EQ(ReadWholeFile(partial_), "new content");
    }
  }
}

TEST_F(FtpWorkerTest, FailuresEndWithTheirResultCodes) {
  struct Case {
    const char* title;
    std::string verb;
    std::string reply;
    int32_t result;
  };
  const Case cases[] = {
      {"missing from LIST", "LIST", "550 No such file or directory", 30550},
      {"missing at RETR", "RETR", "550 No such file", 30550},
      {"login refused", "PASS", "530 Login incorrect", kResultLoginRefused},
      {"USER refused", "USER", "530 Not here", kResultLoginRefused},
      {"service closing at USER", "USER", "421 Too many users", 32421},
      {"broken transfer", "RETR", "426 Connection closed; transfer aborted", 30426},
      {"transfer 450", "RETR", "450 File busy", 450},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TFakeFtp server;
    server.Files["/f.bin"] = "x";
    server.Listings["/f.bin"] = FileLine("f.bin", 1);
    // A copy of the reply, held by value in the rule.
    const std::string reply = c.reply;
    // Only this verb is replaced; every other command still gets the default answer.
    server.Rules[c.verb] = [reply](TFtpSessionCtx& s, const std::string&) { return s.Reply(reply); };
    TWorkerRun run;
    ASSERT_TRUE(run.Run(new TFtpDwld(Info(server.Port(), "/f.bin"))));
    const auto results = run.Sink.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ResultCode, c.result);
    // The error text is the server's reply line, unchanged.
    EXPECT_EQ(results[0].ErrorText, c.reply);
    // The error event carries the same code.
    const auto errors = run.Sink.Of(TWorkerEventKind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].ResultCode, c.result);
  }
}

TEST_F(FtpWorkerTest, FileMissingFromAnEmptyListingIsNotFound) {
  TFakeFtp server;
  // The listing exists but names no file, so LIST succeeds and the item is still not found.
  server.Listings["/gone.bin"] = "";
  RunItem(Info(server.Port(), "/gone.bin"));
  EXPECT_EQ(Result(), kResultFtpNotFound);
  EXPECT_EQ(ErrorText(), "Not Found");
  EXPECT_FALSE(server.ReceivedVerb("RETR"));
}

TEST_F(FtpWorkerTest, UserAnswered230IsNotSentAPassword) {
  TFakeFtp server;
  server.Files["/f.bin"] = "abc";
  server.Listings["/f.bin"] = FileLine("f.bin", 3);
  server.Rules["USER"] = [](TFtpSessionCtx& s, const std::string&) { return s.Reply("230 Welcome"); };
  // PASS would get 503 here, so sending it would show in the log and in the result.
  server.Rules["PASS"] = [](TFtpSessionCtx& s, const std::string&) { return s.Reply("503 Already in"); };
  RunItem(Info(server.Port(), "/f.bin"));
  EXPECT_EQ(Result(), kResultFtpComplete) << ErrorText();
  EXPECT_FALSE(server.ReceivedVerb("PASS")) << server.CommandsText();
  EXPECT_EQ(ReadWholeFile(partial_), "abc");
}

TEST_F(FtpWorkerTest, LineBreaksInPathOrLoginAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string document, user, password;
    int32_t result;
  };
  // CR LF in the path, an embedded NUL (the explicit length keeps the NUL inside the string), LF
  // in the user name and CR in the password. Path cases end as not found; login cases end as login
  // refused.
  const Case cases[] = {
      {"/a\r\nDELE b", "anonymous", "x", kResultFtpNotFound},
      {std::string("/a\0b", 4), "anonymous", "x", kResultFtpNotFound},
      {"/a", "anon\nDELE b", "x", kResultLoginRefused},
      {"/a", "anonymous", "pw\rDELE b", kResultLoginRefused},
  };
  TFakeFtp server;
  for (const Case& c : cases) {
    TUrlInfo info = Info(server.Port(), "/a");
    info.Document = c.document;
    info.UserName = c.user;
    info.Password = c.password;
    TWorkerRun run;
    ASSERT_TRUE(run.Run(new TFtpDwld(info)));
    const auto results = run.Sink.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ResultCode, c.result);
    EXPECT_NE(results[0].ErrorText.find("CR, LF or NUL"), std::string::npos);
  }
  // One server serves all cases; no accepted connection shows that each refusal came before
  // connecting.
  EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(FtpWorkerTest, DataConnectionResetFailsWhateverTheServerReplies) {
  TFakeFtp server;
  // The listing claims 200000 bytes, but RETR sends only 30000 before cutting the connection.
  server.Listings["/f.bin"] = FileLine("f.bin", 200000);
  server.Rules["RETR"] = [](TFtpSessionCtx& s, const std::string&) {
    if (!s.Reply("150 Opening")) return false;
    const int fd = s.AcceptData();
    if (fd < 0) return false;
    SendAll(fd, BinaryContent(30000));
    // Cut off with a reset, then claim success.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
    return s.Reply("226 Transfer complete");
  };
  RunItem(Info(server.Port(), "/f.bin"));
  // The 226 that follows the reset does not turn the item into a success.
  EXPECT_EQ(Result(), kResultFileWrite) << ErrorText();
}

TEST_F(FtpWorkerTest, LocalWriteFailureFailsWhateverTheServerReplies) {
  TFakeFtp server;
  const std::string body = BinaryContent(300000);
  server.Files["/f.bin"] = body;
  server.Listings["/f.bin"] = FileLine("f.bin", body.size());
  // A file size limit stands in for a full disk: writes past it fail.
  struct sigaction ignore {
  }, old{};
  // With RLIMIT_FSIZE lowered, a write past the limit raises SIGXFSZ, which would end the process.
  // Ignored, the write fails with an error instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // 40000 bytes, well short of the 300000-byte body.
  small.rlim_cur = 40000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto* worker = new TFtpDwld(Info(server.Port(), "/f.bin"));
  // The limit and the handler are restored before the ASSERT, so an early return cannot leave them
  // in place for later tests.
  const bool ended = run_.Run(worker);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_TRUE(ended);
  EXPECT_EQ(Result(), kResultFileWrite);
  EXPECT_NE(ErrorText().find("Cannot write"), std::string::npos) << ErrorText();
}

TEST_F(FtpWorkerTest, SilentServerTimesOut) {
  TFakeFtp server;
  server.Listings["/f.bin"] = FileLine("f.bin", 10);
  server.Rules["RETR"] = [](TFtpSessionCtx& s, const std::string&) {
    if (!s.Reply("150 Opening")) return false;
    // Says nothing more and sends nothing.
    std::string rest;
    // Blocks up to 15 s, until the client closes the connection.
    s.conn.WaitForEof(15000, &rest);
    return false;
  };
  TUrlInfo info = Info(server.Port(), "/f.bin");
  // With a 1 s time-out, the item has to end long before the server's 15 s wait.
  info.TimeOut = 1;
  RunItem(info);
  EXPECT_EQ(Result(), kResultTimeOut);
}

TEST_F(FtpWorkerTest, StopFromTheMainThreadEndsAStalledTransfer) {
  TFakeFtp server;
  // The listing claims 1000000 bytes; only 5000 are ever sent, so the transfer stalls.
  server.Listings["/f.bin"] = FileLine("f.bin", 1000000);
  server.Rules["RETR"] = [](TFtpSessionCtx& s, const std::string&) {
    if (!s.Reply("150 Opening")) return false;
    const int fd = s.AcceptData();
    if (fd < 0) return false;
    SendAll(fd, BinaryContent(5000));
    // Then stalls until the client goes.
    std::string rest;
    s.conn.WaitForEof(15000, &rest);
    ::close(fd);
    return false;
  };
  auto* worker = new TFtpDwld(Info(server.Port(), "/f.bin"));
  bool stopped = false;
  run_.Sink.OnEvent = [&](TDownloadWorker& w, const TWorkerEvent& e) {
    // Stops on the first progress event only.
    if (e.Kind == TWorkerEventKind::Progress && !stopped) {
      stopped = true;
      w.Stop();  // from the main thread; the worker performs it on its own
    }
  };
  const auto start = std::chrono::steady_clock::now();
  // Gives the run 8 s at most.
  ASSERT_TRUE(run_.Run(worker, 8000));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(Result(), kResultFtpStopped);
  // Well within the 10 s time-out: the stop did not wait for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FtpWorkerTest, StopMessageDuringLoginEndsTheItemAtOnce) {
  TFakeFtp server;
  // USER is never answered; the session waits until the client goes.
  server.Rules["USER"] = [](TFtpSessionCtx& s, const std::string&) {
    // Never answers.
    std::string rest;
    s.conn.WaitForEof(15000, &rest);
    return false;
  };
  auto* worker = new TFtpDwld(Info(server.Port(), "/f.bin"));
  bool stopped = false;
  run_.Sink.OnEvent = [&](TDownloadWorker& w, const TWorkerEvent& e) {
    // The stop is sent while the status says dsLoggingIn, that is, while the worker waits for the
    // USER reply; the test expects Dispatch to take the message.
    if (e.Kind == TWorkerEventKind::Status && e.Report.Status == dsLoggingIn && !stopped) {
      stopped = true;
      platform::TMessage stop;
      stop.Msg = TFtpDownload::kMsgStop;
      EXPECT_TRUE(static_cast<TFtpDownload&>(w).Dispatch(stop));
    }
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_.Run(worker, 8000));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(Result(), kResultFtpStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FtpWorkerTest, PauseHoldsTheTransferAndItsTimeOutUntilUnpause) {
  TFakeFtp server;
  // 12 << 20 is 12582912 bytes, large enough that the transfer is still under way when the first
  // progress arrives.
  const std::string body = BinaryContent(12 << 20);
  server.Files["/big.bin"] = body;
  server.Listings["/big.bin"] = FileLine("big.bin", body.size());
  TUrlInfo info = Info(server.Port(), "/big.bin");
  info.TimeOut = 1;  // a pause longer than this must not time the item out
  auto* worker = new TFtpDwld(info);
  // The worker is run by hand, not through Run, so the test can pause it in mid-transfer and
  // unpause it later.
  worker->Folder = platform::TProjectFolder::Open(scratch_.Path(), false);
  // The sink is reached through a shared pointer, so clearing it cuts a late terminate event off
  // from run_.Sink.
  auto link = std::make_shared<IWorkerSink*>(&run_.Sink);
  worker->BindSink(link);
  worker->FreeOnTerminate = true;
  worker->OnTerminate = [link](platform::TThread& t) {
    if (*link != nullptr) (*link)->WorkerTerminated(static_cast<TDownloadWorker&>(t));
  };
  bool paused = false;
  run_.Sink.OnEvent = [&](TDownloadWorker& w, const TWorkerEvent& e) {
    if (e.Kind == TWorkerEventKind::Progress && !paused) {
      paused = true;
      w.Pause();
    }
  };
  worker->Start();
  // Waits up to 10 s for the pause to be sent.
  ASSERT_TRUE(testsupport::PumpUntil([&] { return paused; }, 10000));
  // What was under way when the pause came may still arrive (later on a busy
  // machine): settle until no event has come for half a second.
  size_t events = run_.Sink.Events.size();
  // Restarts the half-second quiet window each time the event count moves.
  auto quietSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::PumpUntil(
      [&] {
        if (run_.Sink.Events.size() != events) {
          events = run_.Sink.Events.size();
          quietSince = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(500);
      },
      20000));
  const size_t before = run_.Sink.Of(TWorkerEventKind::Progress).size();
  // 1.5 s is longer than the 1 s time-out; no new progress and no result show that the pause holds
  // both the transfer and its time-out.
  testsupport::PumpFor(1500);
  EXPECT_EQ(run_.Sink.Of(TWorkerEventKind::Progress).size(), before);
  EXPECT_TRUE(run_.Sink.Results().empty());
  platform::TMessage unpause;
  unpause.Msg = TFtpDownload::kMsgUnpause;
  EXPECT_TRUE(worker->Dispatch(unpause));
  const bool ended = testsupport::PumpUntil([&] { return run_.Sink.Terminated; }, 20000);
  // If the worker never ended, clearing the link keeps its later terminate from reaching a sink
  // the test no longer holds.
  if (!ended) *link = nullptr;
  ASSERT_TRUE(ended);
  EXPECT_EQ(Result(), kResultFtpComplete) << ErrorText();
  // A plain comparison, so a failure does not print two 12 MiB strings.
  EXPECT_TRUE(ReadWholeFile(partial_) == body);
}

TEST_F(FtpWorkerTest, RangeEndCutsTheBlockExactly) {
  TFakeFtp server;
  const std::string body = BinaryContent(70000);
  server.Files["/f.bin"] = body;
  server.Listings["/f.bin"] = FileLine("f.bin", body.size());
  TUrlInfo info = Info(server.Port(), "/f.bin");
  // Cuts the 70000-byte file after exactly its first 1000 bytes.
  info.RangeEnd = 1000;
  RunItem(info);
  EXPECT_EQ(Result(), kResultFtpComplete) << ErrorText();
  EXPECT_EQ(ReadWholeFile(partial_), body.substr(0, 1000));
}

TEST_F(FtpWorkerTest, RefusingGreetingsEndWithTheirCodes) {
  for (const auto& [greeting, result] : std::vector<std::pair<std::string, int32_t>>{
           {"421 Too busy", 31421}, {"500 Go away", 31500}, {"530 Not for you", 30530}}) {
    SCOPED_TRACE(greeting);
    TFakeFtp server;
    server.Greeting = greeting;
    TWorkerRun run;
    ASSERT_TRUE(run.Run(new TFtpDwld(Info(server.Port(), "/f.bin"))));
    const auto results = run.Sink.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ResultCode, result);
    // A refusing greeting ends the item before any login.
    EXPECT_FALSE(server.ReceivedVerb("USER"));
  }
}

// The base worker reads a listing line by line and falls back to SIZE; a name
// refused while still escaped is tried once unescaped.
TEST_F(FtpWorkerTest, BaseWorkerTakesSizeFromTheListingOrFromSize) {
  struct Case {
    const char* title;
    std::string document;
    std::string listingKey;
    std::string listing;
    bool sizeAsked;
    const char* retrieved;
  };
  const std::string body = "0123456789";
  // The escaped case's listing is stored only under the unescaped name, so the LIST of
  // "/a%20b.bin" gets 550. The worker tries once more unescaped, asks SIZE, and retrieves "/a
  // b.bin".
  const Case cases[] = {
      {"listing", "/f.bin", "/f.bin", FileLine("f.bin", 10), false, "RETR /f.bin"},
      {"unreadable listing", "/f.bin", "/f.bin", "something else\r\n", true, "RETR /f.bin"},
      {"escaped name", "/a%20b.bin", "/a b.bin", FileLine("a b.bin", 10), true, "RETR /a b.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TFakeFtp server;
    server.Files["/f.bin"] = body;
    server.Files["/a b.bin"] = body;
    server.Listings[c.listingKey] = c.listing;
    ::unlink(partial_.c_str());
    TWorkerRun run;
    // The base TFtpDownload, not TFtpDwld.
    ASSERT_TRUE(run.Run(new TFtpDownload(Info(server.Port(), c.document))));
    const auto results = run.Sink.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ResultCode, kResultFtpComplete) << results[0].ErrorText;
    EXPECT_EQ(ReadWholeFile(partial_), body);
    EXPECT_EQ(server.ReceivedVerb("SIZE"), c.sizeAsked) << server.CommandsText();
    EXPECT_TRUE(server.Received(c.retrieved)) << server.CommandsText();
    bool sized = false;
    // Some header must give the 10-byte length, whether it came from the listing or from SIZE.
    for (const auto& h : run.Sink.Headers()) sized |= h.ContentLength == 10;
    EXPECT_TRUE(sized);
  }
}

TEST_F(FtpWorkerTest, FolderBecomesAnIndexPageWithEscapedNames) {
  TFakeFtp server;
  // A folder with a space in its name, a name carrying HTML, one with quote, ampersand, percent,
  // hash and question mark, the "." and ".." entries, a backslash name, a "total" line, and an
  // owner field with angle brackets.
  server.Listings[""] = "drwxr-xr-x   2 owner    group    4096 Jan 02  2020 sub dir\r\n" +
                        FileLine("plain.txt", 5) + FileLine("<img src=x onerror=alert(1)>", 7) +
                        FileLine("a\"b&c d%e#f?.htm", 9) + FileLine("..", 1) + FileLine(".", 1) +
                        FileLine("x\\y", 3) + "total 12\r\n" +
                        "-rw-r--r--   1 <own>    group    5 Jan 02  2020 angle.txt\r\n";
  // A final slash makes the address a folder: the worker changes into it and lists it with no
  // argument, which the fake serves from Listings[""].
  RunItem(Info(server.Port(), "/pub/"));
  EXPECT_EQ(Result(), kResultComplete) << ErrorText();
  EXPECT_TRUE(server.Received("CWD /pub/")) << server.CommandsText();
  EXPECT_TRUE(server.Received("LIST")) << server.CommandsText();
  EXPECT_FALSE(server.ReceivedVerb("RETR"));
  const std::string page = ReadWholeFile(partial_);
  EXPECT_EQ(page.rfind("<HTML><HEAD><TITLE>Index of /pub/</TITLE></HEAD>\r\n<BODY>\r\n<H2>Index of /pub/</H2>"
                       "<HR><PRE>\r\n",
                       0),
            0u)
      << page;
  EXPECT_NE(page.find("<A HREF=\"sub%20dir/\">sub dir</A>"), std::string::npos) << page;
  EXPECT_NE(page.find("<A HREF=\"plain.txt\">plain.txt</A>"), std::string::npos) << page;
  // In the link target, "<", ">" and spaces are percent-escaped; in the link text, HTML is
  // escaped, so no raw "<img" is left anywhere on the page.
  EXPECT_NE(page.find("<A HREF=\"%3Cimg%20src=x%20onerror=alert(1)%3E\">"), std::string::npos) << page;
  EXPECT_EQ(page.find("<img"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;</A>"), std::string::npos) << page;
  EXPECT_NE(page.find("<A HREF=\"a%22b%26c%20d%25e%23f%3F.htm\">a&quot;b&amp;c d%e#f?.htm</A>"),
            std::string::npos)
      << page;
  // "<" and ">" of the rest of the line show as brackets.
  EXPECT_NE(page.find("[own]"), std::string::npos) << page;
  // The "." and ".." entries get no links.
  EXPECT_EQ(page.find("HREF=\"..\""), std::string::npos) << page;
  EXPECT_EQ(page.find("HREF=\".\""), std::string::npos) << page;
  // The backslash name is left out of the page.
  EXPECT_EQ(page.find("x\\y"), std::string::npos) << page;
  // 26 is the length of the closing text: 6 + 4 + 2 + 7 + 7 characters.
  EXPECT_EQ(page.substr(page.size() - 26), "</PRE><HR>\r\n</BODY></HTML>");

  const auto headers = run_.Sink.Headers();
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers.back().ContentType, "text/html");
  // The index page is announced as HTML, with its own length.
  EXPECT_EQ(headers.back().ContentLength, static_cast<int64_t>(page.size()));
}

TEST_F(FtpWorkerTest, AddressWithoutFinalSlashIsAFileOrAFolderByItsListing) {
  // A "total" line does not make a file a folder.
  {
    TFakeFtp server;
    server.Files["/f.bin"] = "abc";
    // A "total" line followed by a single file line is still read as a file.
    server.Listings["/f.bin"] = "total 1\r\n" + FileLine("f.bin", 3);
    RunItem(Info(server.Port(), "/f.bin"));
    EXPECT_EQ(Result(), kResultFtpComplete) << ErrorText();
    EXPECT_EQ(ReadWholeFile(partial_), "abc");
  }
  // Two entries: a folder whose page lies beside it, so its links go into it.
  TFakeFtp server;
  // Two entries under "/pub" make it a folder. Its page is saved beside the folder, so each link
  // is prefixed "pub/".
  server.Listings["/pub"] = FileLine("a.txt", 1) + FileLine("b c.txt", 2);
  TWorkerRun run;
  // The fixture's run_ was already used by the first part, so this part gets its own run.
  ASSERT_TRUE(run.Run(new TFtpDwld(Info(server.Port(), "/pub"))));
  const auto results = run.Sink.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ResultCode, kResultComplete) << results[0].ErrorText;
  const std::string page = ReadWholeFile(partial_);
  EXPECT_NE(page.find("<TITLE>Index of /pub</TITLE>"), std::string::npos) << page;
  EXPECT_NE(page.find("<A HREF=\"pub/a.txt\">a.txt</A>"), std::string::npos) << page;
  EXPECT_NE(page.find("<A HREF=\"pub/b%20c.txt\">b c.txt</A>"), std::string::npos) << page;
  EXPECT_FALSE(server.ReceivedVerb("RETR"));
}

TEST_F(FtpWorkerTest, IndexPageReplacesWhateverThePartialFileHeld) {
  TFakeFtp server;
  server.Listings[""] = FileLine("one.txt", 1);
  // The partial file holds 100000 bytes of 'Z', and the item asks to resume at 100000.
  WriteWholeFile(partial_, std::string(100000, 'Z'));
  RunItem(Info(server.Port(), "/pub/", 100000));
  EXPECT_EQ(Result(), kResultComplete) << ErrorText();
  const std::string page = ReadWholeFile(partial_);
  // A folder with a single entry is still a folder.
  EXPECT_NE(page.find("<A HREF=\"one.txt\">one.txt</A>"), std::string::npos) << page;
  EXPECT_EQ(page.find('Z'), std::string::npos);
  // The count must equal the page's size, so the last Received is the page size minus 100000.
  EXPECT_EQ(CountedBytes(100000), static_cast<int64_t>(page.size()));
}

TEST_F(FtpWorkerTest, OverlongListingFailsTheItem) {
  TFakeFtp server;
  server.Rules["LIST"] = [](TFtpSessionCtx& s, const std::string&) {
    if (!s.Reply("150 Here it comes")) return false;
    const int fd = s.AcceptData();
    if (fd < 0) return false;
    const std::string line = FileLine(std::string(200, 'n'), 1);
    std::string chunk;
    while (chunk.size() < 1000000) chunk += line;
    // Sends chunks until more than kMaxListingBytes plus one chunk has gone out, stopping early
    // once the client closes and SendAll fails.
    for (size_t sent = 0; sent <= kMaxListingBytes + chunk.size(); sent += chunk.size())
      if (!SendAll(fd, chunk)) break;
    ::close(fd);
    return s.Reply("226 Done");
  };
  RunItem(Info(server.Port(), "/pub/"));
  EXPECT_EQ(Result(), kResultIncomplete);
  EXPECT_NE(ErrorText().find("listing is longer"), std::string::npos) << ErrorText();
}

// The manager counts what the file holds: a resumed item whose REST is refused
// ends with the whole file counted once, not the old part on top of it.
TEST(FtpItemInManager, RefusedRestOnAResumedItemCountsTheWholeFileOnce) {
  TFakeFtp server;
  const std::string body = BinaryContent(30000);
  server.Files["/f.bin"] = body;
  server.Listings["/f.bin"] = FileLine("f.bin", body.size());
  // The REST 100 probe is accepted, and every other REST is refused with 501.
  server.Rules["REST"] = [](TFtpSessionCtx& s, const std::string& arg) {
    return s.Reply(arg == "100" ? "350 Restarting at 100" : "501 Not now");
  };
  testsupport::TScratchDir dir;
  std::vector<platform::LPARAM> ends;
  const platform::HWND owner = platform::CreateWindow(
      [&](platform::HWND h, platform::UINT msg, platform::WPARAM w, platform::LPARAM l) -> platform::LRESULT {
        if (msg == WM_PROJECTDONE) ends.push_back(l);
        return platform::DefWindowProc(h, msg, w, l);
      });
  {
    // The manager lives in this block, so it is destroyed before its owner window.
    TDownloadManager manager(owner);
    manager.SetWorkerFactory(&CreateItemThread);
    manager.Folder = platform::TProjectFolder::Open(dir.Path(), false);
    manager.PassiveFtp = true;  // the scripted server knows passive mode only
    manager.SetMaxConnections(1);
    manager.Reset();
    TDownload item;
    item.Url = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/f.bin";
    item.SaveAs = dir.Path() + "/f.bin";
    // A queued resume item already counting 12000 bytes, with a 12000-byte partial file beside its
    // save path.
    item.Flags = dfQueued | dfResume;
    item.Received = 12000;
    WriteWholeFile(item.SaveAs + ".JX", body.substr(0, 12000));
    manager.AddDownload(item);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return !ends.empty(); }, 20000));
    EXPECT_NE(item.Flags & dfDone, 0u) << item.ResultCode << " " << item.ErrorText;
    // Ends at 30000, the whole file once, not 12000 + 30000.
    EXPECT_EQ(item.Received, static_cast<int32_t>(body.size()));
    EXPECT_TRUE(ReadWholeFile(item.SaveAs) == body);
    // The refused REST is the one at the item's own offset.
    EXPECT_TRUE(server.Received("REST 12000")) << server.CommandsText();
  }
  platform::DestroyWindow(owner);
}

// ---------------------------------------------------------------------------------
// Real servers

using TPeer = testsupport::TFtpPeer;
using testsupport::StartPureFtpd;
using testsupport::StartPyFtpd;

// A served folder (root-owned, 755) with a 0-byte file, a binary file with CR
// and LF bytes and a sub-folder.
struct TServedTree {
  testsupport::TScratchDir scratch;
  std::string root = scratch.Path() + "/pub";
  std::string content;
  // Defaults to 1 MiB of binary content. The scratch folder and the served folders get mode 0755,
  // so any user can read and search them.
  explicit TServedTree(std::string data = BinaryContent(1 << 20)) : content(std::move(data)) {
    ::chmod(scratch.Path().c_str(), 0755);
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/sub").c_str(), 0755);
    WriteWholeFile(root + "/zero.bin", "");
    WriteWholeFile(root + "/data.bin", content);
    WriteWholeFile(root + "/sub/a b.txt", "in the sub-folder");
  }
};

// Its own suite name, with the same fixture.
class FtpWorkerRealServer : public FtpWorkerTest {};

TEST_F(FtpWorkerRealServer, FilesAndFolderFromPyftpdlibInPassiveAndActiveMode) {
  TServedTree tree;
  TPeer server = StartPyFtpd(tree.root);
  ASSERT_TRUE(server.process) << "python3-pyftpdlib is needed: " << server.error;
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    // One file with content and one of zero bytes, in each mode.
    for (const char* name : {"data.bin", "zero.bin"}) {
      SCOPED_TRACE(name);
      ::unlink(partial_.c_str());
      TUrlInfo info = Info(server.Port(), std::string("/") + name);
      info.PassiveMode = passive ? 1 : 0;
      TWorkerRun run;
      ASSERT_TRUE(run.Run(new TFtpDwld(info)));
      const auto results = run.Sink.Results();
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].ResultCode, kResultFtpComplete) << results[0].ErrorText;
      EXPECT_EQ(ReadWholeFile(partial_), ReadWholeFile(tree.root + "/" + name));
    }
    ::unlink(partial_.c_str());
    // The server's root folder; its page is titled "Index of root", and the sub-folder's link ends
    // with a slash.
    TUrlInfo info = Info(server.Port(), "/");
    info.PassiveMode = passive ? 1 : 0;
    TWorkerRun run;
    ASSERT_TRUE(run.Run(new TFtpDwld(info)));
    const auto results = run.Sink.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ResultCode, kResultComplete) << results[0].ErrorText;
    const std::string page = ReadWholeFile(partial_);
    EXPECT_NE(page.find("<TITLE>Index of root</TITLE>"), std::string::npos) << page;
    EXPECT_NE(page.find("<A HREF=\"data.bin\">data.bin</A>"), std::string::npos) << page;
    EXPECT_NE(page.find("<A HREF=\"sub/\">sub</A>"), std::string::npos) << page;
    EXPECT_NE(page.find("<A HREF=\"zero.bin\">zero.bin</A>"), std::string::npos) << page;
  }
}

TEST_F(FtpWorkerRealServer, ResumeOfABigFileWithLineBreaksAgainstPyftpdlibEndsByteEqual) {
  // This server refuses REST in ASCII mode, so the resume only works because
  // the file is always retrieved in binary; the stale tail past the offset
  // must go.
  TServedTree tree(LineBreakHeavyContent(10 << 20));
  TPeer server = StartPyFtpd(tree.root);
  ASSERT_TRUE(server.process) << "python3-pyftpdlib is needed: " << server.error;
  const int64_t offset = 6'000'001;  // inside the file, between a CR and its LF or not
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    // The partial file holds the good prefix, then a stale tail of CR, LF and 5000 LFs that has to
    // be cut at the offset.
    WriteWholeFile(partial_, tree.content.substr(0, offset) + "stale tail\r\n\r" + std::string(5000, '\n'));
    TUrlInfo info = Info(server.Port(), "/data.bin", offset);
    info.PassiveMode = passive ? 1 : 0;
    TWorkerRun run;
    std::vector<std::string> commands;
    auto* worker = new TFtpDwld(info);
    worker->OnDisplay = [&commands](TFtpDownload&, const std::string& command) {
      commands.push_back(command);
    };
    ASSERT_TRUE(run.Run(worker));
    const auto results = run.Sink.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ResultCode, kResultFtpComplete) << results[0].ErrorText;
    const std::string got = ReadWholeFile(partial_);
    EXPECT_EQ(got.size(), tree.content.size());
    EXPECT_TRUE(got == tree.content) << "the resumed file differs from the served one";
    bool resumes = false;
    for (const auto& h : run.Sink.Headers()) resumes |= h.ResumeState == 1;
    EXPECT_TRUE(resumes);
    // REST at the offset, asked in binary mode.
    std::string type;
    bool restInBinary = false;
    // Keeps the last TYPE command seen; when the REST at the offset comes, that TYPE must be TYPE
    // I.
    for (const std::string& c : commands) {
      if (c.starts_with("TYPE ")) type = c;
      if (c == "REST " + std::to_string(offset)) restInBinary = type == "TYPE I";
    }
    EXPECT_TRUE(restInBinary);
  }
}

TEST_F(FtpWorkerRealServer, ResumeAgainstPyftpdlibContinuesAtTheOffset) {
  TServedTree tree;
  TPeer server = StartPyFtpd(tree.root);
  ASSERT_TRUE(server.process) << "python3-pyftpdlib is needed: " << server.error;
  // 300000 good bytes followed by a stale tail.
  WriteWholeFile(partial_, tree.content.substr(0, 300000) + "stale tail");
  RunItem(Info(server.Port(), "/data.bin", 300000));
  EXPECT_EQ(Result(), kResultFtpComplete) << ErrorText();
  EXPECT_EQ(ReadWholeFile(partial_), tree.content);
  EXPECT_EQ(CountedBytes(300000), static_cast<int64_t>(tree.content.size()));
  bool resumes = false;
  for (const auto& h : run_.Sink.Headers()) resumes |= h.ResumeState == 1;
  EXPECT_TRUE(resumes);
}

TEST_F(FtpWorkerRealServer, FileAndFolderFromPureFtpdWithMultiLineReplies) {
  TServedTree tree;
  // pure-ftpd is started with the served root and the scratch folder.
  TPeer server = StartPureFtpd(tree.root, tree.scratch.Path());
  ASSERT_TRUE(server.process) << "pure-ftpd is needed: " << server.error;
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    ::unlink(partial_.c_str());
    TUrlInfo info = Info(server.Port(), "/data.bin");
    // A named login instead of the anonymous one that Info sets.
    info.UserName = "tester";
    info.Password = "secret";
    info.PassiveMode = passive ? 1 : 0;
    TWorkerRun run;
    ASSERT_TRUE(run.Run(new TFtpDwld(info)));
    auto results = run.Sink.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ResultCode, kResultFtpComplete) << results[0].ErrorText;
    EXPECT_EQ(ReadWholeFile(partial_), tree.content);

    ::unlink(partial_.c_str());
    // The same login and mode, now for the sub-folder's index page.
    info.Document = "/sub/";
    TWorkerRun dirRun;
    ASSERT_TRUE(dirRun.Run(new TFtpDwld(info)));
    results = dirRun.Sink.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ResultCode, kResultComplete) << results[0].ErrorText;
    const std::string page = ReadWholeFile(partial_);
    EXPECT_NE(page.find("<A HREF=\"a%20b.txt\">a b.txt</A>"), std::string::npos) << page;
  }
}

// Project saves are taken and discarded, so the crawl writes no project files.
class TNoStore final : public IProjectStore {
 public:
  void SaveProjectOptions(const TJXprojectOption&) override {}
  void SaveProjectData(const TJXprojectOption&, const TDownloadList&, const TContentTree&) override {}
};

// The whole road: a project whose start address is an FTP folder, crawled through
// its index pages by the real item threads.
TEST(FtpCrawlRealServer, ProjectStartingAtAFolderMirrorsItInPassiveAndActiveMode) {
  TServedTree tree(LineBreakHeavyContent(10 << 20));
  TPeer server = StartPyFtpd(tree.root);
  ASSERT_TRUE(server.process) << "python3-pyftpdlib is needed: " << server.error;
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    testsupport::TScratchDir out;
    const std::string root = out.Path();
    TRecordingCrawlView view;
    TNoStore store;
    TCrawlController c(view);
    // Fresh project options, then a start at the server's root folder, copied into root/P/.
    c.ProjectOptions = TJXprojectOption{};
    testsupport::AllowEveryFileType(c.ProjectOptions);
    c.ProjectOptions.ProjectName = "P";
    c.ProjectOptions.Url = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/";
    c.ProjectOptions.RootPath = root + "/";
    c.ProjectOptions.ProjectFolder = root + "/P/";
    c.ProjectOptions.FollowedPageLocation = kLocationSite;
    c.ProjectOptions.FollowedMediaLocation = kLocationAnywhere;
    c.ProjectOptions.LevelLimit = -1;
    // No delay between items keeps the crawl short.
    c.ProgramOptions.DownloadDelay = 0;
    // One connection in active mode: this server, serving two active sessions at
    // once, can lose track of a data connection it opens (its log shows the
    // connect never completing), which would time the item out.
    c.ProgramOptions.NumConnection = passive ? 3 : 1;
    c.ProgramOptions.TimeOut = 10;
    c.ProgramOptions.FtpPasvMode = passive ? 1 : 0;
    c.LoadUrlFilters();
    c.ApplyOptions();
    c.SetProjectStore(&store);
    c.ResetProjectTree("P");
    c.SetProjectState(kStateReady);
    // Starts only after filters, options, store, tree and state have been set.
    c.StartProjectDownload();
    // Waits up to 60 s for the crawl to end.
    ASSERT_TRUE(testsupport::PumpUntil([&] { return view.Count("RunEnded") > 0; }, 60000));

    std::map<std::string, std::string> saved;
    bool partial = false;
    // Walks everything saved, flags any leftover .JX partial file, and keys each file by its name
    // alone, so files in sub-folders count too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      partial = partial || entry.path().extension() == ".JX";
      saved[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
    }
    EXPECT_FALSE(partial);
    EXPECT_EQ(saved["data.bin"].size(), tree.content.size());
    EXPECT_TRUE(saved["data.bin"] == tree.content) << "the mirrored 10 MB file differs from the served one";
    ASSERT_EQ(saved.count("zero.bin"), 1u);
    EXPECT_EQ(saved["zero.bin"], "");
    EXPECT_EQ(saved["a b.txt"], "in the sub-folder");
    EXPECT_EQ(c.ProjectOptions.TotalError, 0);
    // Every item in the list must have ended without dfError.
    for (std::size_t i = 0; i < c.DownloadList.Count(); ++i)
      EXPECT_EQ(c.DownloadList[i].Flags & dfError, 0u)
          << c.DownloadList[i].Url << " " << c.DownloadList[i].ErrorText;
  }
}

// ---------------------------------------------------------------------------------
// Pure parts

TEST(FtpListingLine, ReadsNameSizeAndDate) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    int64_t size;
    TDateTime date;
  };
  // Folder lines give size -1, and lines that are not entries fail. A date of -2 marks the
  // DOS-style lines, where the test only checks that some date above 0 was read.
  const Case cases[] = {
      {"-rw-r--r--   1 u g 1234 Mar 04  2021 file.txt", true, "file.txt", 1234,
       platform::EncodeDateTime(2021, 3, 4, 12, 0, 0)},
      {"drwxr-xr-x   2 u g 4096 Mar 04  2021 folder", true, "folder", -1,
       platform::EncodeDateTime(2021, 3, 4, 12, 0, 0)},
      {"03-04-21  01:30PM       <DIR>          Dos Folder", true, "Dos Folder", -1, -2},
      {"03-04-21  01:30PM                  77 dos.txt", true, "dos.txt", 77, -2},
      {"total 12", false, "", -1, -1.0},
      {"", false, "", -1, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string name;
    int64_t size = 0;
    TDateTime date = 0;
    EXPECT_EQ(ParseListingLine(c.line, name, size, date), c.ok);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(size, c.size);
    if (c.date == -2) {
      EXPECT_GT(date, 0);
    } else {
      EXPECT_DOUBLE_EQ(date, c.date);
    }
  }
}

TEST(FtpPercentUnescape, DecodesPairsKeepsShortTailsDropsBadPairs) {
  EXPECT_EQ(FtpPercentUnescape("a%20b"), "a b");
  // Hex digits of either case decode, so "%41%4a" gives "AJ".
  EXPECT_EQ(FtpPercentUnescape("%41%4a"), "AJ");
  // A percent with fewer than two characters after it stays as it is.
  EXPECT_EQ(FtpPercentUnescape("tail%4"), "tail%4");
  EXPECT_EQ(FtpPercentUnescape("tail%"), "tail%");
  // A percent followed by two non-hex characters is dropped together with them.
  EXPECT_EQ(FtpPercentUnescape("x%zzy"), "xy");
}

}  // namespace
}  // namespace quarrion
