#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/uFtpClient.h"
#include "support/FtpPeers.h"
#include "support/LoopbackServers.h"
#include "support/PeerProcess.h"
#include "support/PumpUntil.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

using testsupport::TScript;
using testsupport::TScriptedServer;

using testsupport::ReadFile;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Bytes of every value, CR and LF among them, so a text-mode transfer shows.
std::string BinaryContent(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(i % 97 == 0 ? '\r' : i % 89 == 0 ? '\n' : (x >> 16) & 0xFF);
  }
  return s;
}

using TPyFtpd = testsupport::TFtpPeer;
using TPureFtpd = testsupport::TFtpPeer;
using testsupport::StartPureFtpd;
using testsupport::StartPyFtpd;

// A served folder with a zero-length file and a binary file.
struct TServedTree {
  testsupport::TScratchDir scratch;
  std::string root;
  std::string content = BinaryContent(300000);
  TServedTree() {
    root = scratch.Path() + "/pub";
    ::mkdir(root.c_str(), 0755);
    ::chmod(scratch.Path().c_str(), 0755);
    WriteFile(root + "/zero.bin", "");
    WriteFile(root + "/data.bin", content);
  }
};

// A client as the download worker sets it up.
struct TClient {
  TFtpSession ftp;
  std::vector<std::string> trace;
  std::string data;
  explicit TClient(uint16_t port, int timeout = 10) {
    ftp.ThreadMode = true;
    ftp.Timeout = timeout;
    ftp.HostName = "127.0.0.1";
    ftp.Port = std::to_string(port);
    ftp.UserName = "anonymous";
    ftp.Password = "guest@example.org";
    ftp.SetPassive(true);
    ftp.OnDisplay = [this](TCustomFtpSession*, std::string& t) { trace.push_back(t); };
    ftp.OnDataDisplay = [this](TCustomFtpSession*, std::string& t) { data += t; };
  }
  bool Login() { return ftp.Open() && ftp.User() && ftp.Pass(); }
  std::string TraceText() const {
    std::string all;
    for (const std::string& t : trace) all += "\n" + t;
    return all;
  }
  bool SentStartingWith(const std::string& start) const {
    for (const std::string& t : trace)
      if (t.rfind("> " + start, 0) == 0) return true;
    return false;
  }
  bool Sent(const std::string& command) const {
    for (const std::string& t : trace)
      if (t == "> " + command) return true;
    return false;
  }
};

TEST(FtpClientRealServer, RetrievesFilesAndListingsInPassiveAndActiveMode) {
  TServedTree tree;
  TPyFtpd server = StartPyFtpd(tree.root);
  ASSERT_TRUE(server.process) << "python3-pyftpdlib is needed: " << server.error;
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TClient c(server.Port());
    c.ftp.SetPassive(passive);
    ASSERT_TRUE(c.Login()) << c.ftp.ErrorMessage();
    c.ftp.SetBinary(true);
    ASSERT_TRUE(c.ftp.SetType()) << c.ftp.ErrorMessage();

    c.ftp.HostFileName = "data.bin";
    ASSERT_TRUE(c.ftp.Size()) << c.ftp.ErrorMessage();
    EXPECT_EQ(c.ftp.SizeResult(), static_cast<int64_t>(tree.content.size()));

    for (const char* name : {"data.bin", "zero.bin"}) {
      const std::string local = tree.scratch.Path() + "/got-" + name;
      c.ftp.HostFileName = name;
      c.ftp.SetLocalFileName(local);
      ASSERT_TRUE(c.ftp.Get()) << name << ": " << c.ftp.ErrorMessage() << c.TraceText();
      EXPECT_EQ(ReadFile(local), ReadFile(tree.root + "/" + name)) << name;
      EXPECT_TRUE(FileExists(local));
    }

    c.ftp.HostFileName.clear();
    c.ftp.DataToDisplay = true;
    c.ftp.SetDataDisplayMode(1);
    ASSERT_TRUE(c.ftp.Dir()) << c.ftp.ErrorMessage();
    EXPECT_NE(c.data.find("data.bin"), std::string::npos) << c.data;
    EXPECT_NE(c.data.find("zero.bin"), std::string::npos) << c.data;
    EXPECT_TRUE(c.SentStartingWith(passive ? "PASV" : "PORT 127,0,0,1,"));
    EXPECT_FALSE(c.SentStartingWith(passive ? "PORT" : "PASV"));
  }
}

TEST(FtpClientRealServer, PassiveAddressOfTheServerIsNotFollowed) {
  TServedTree tree;
  // The server names 127.0.0.3 in its passive replies; only 127.0.0.1 serves.
  TPyFtpd server = StartPyFtpd(tree.root, "127.0.0.3");
  ASSERT_TRUE(server.process) << "python3-pyftpdlib is needed: " << server.error;
  TClient c(server.Port());
  ASSERT_TRUE(c.Login());
  ASSERT_TRUE(c.ftp.SetType());
  const std::string local = tree.scratch.Path() + "/got.bin";
  c.ftp.HostFileName = "data.bin";
  c.ftp.SetLocalFileName(local);
  ASSERT_TRUE(c.ftp.Get()) << c.ftp.ErrorMessage();
  EXPECT_NE(c.ftp.PasvResponse().find("127,0,0,3"), std::string::npos) << c.ftp.PasvResponse();
  EXPECT_EQ(ReadFile(local), tree.content);
}

TEST(FtpClientRealServer, ResumeRestartsAtTheOffsetAndRefusedRestLeavesThePartialFile) {
  TServedTree tree;
  TPyFtpd server = StartPyFtpd(tree.root);
  ASSERT_TRUE(server.process) << "python3-pyftpdlib is needed: " << server.error;
  TClient c(server.Port());
  ASSERT_TRUE(c.Login());
  const std::string local = tree.scratch.Path() + "/part.bin";
  c.ftp.HostFileName = "data.bin";
  c.ftp.SetLocalFileName(local);

  // Binary mode: REST is taken; what lay past the offset is replaced.
  WriteFile(local, tree.content.substr(0, 100000) + "stale tail");
  c.ftp.SetBinary(true);
  ASSERT_TRUE(c.ftp.SetType());
  c.ftp.ResumeAt = 100000;
  ASSERT_TRUE(c.ftp.RestGet()) << c.ftp.ErrorMessage();
  EXPECT_TRUE(c.Sent("REST 100000"));
  EXPECT_EQ(ReadFile(local), tree.content);

  // ASCII mode: this server refuses REST; nothing is retrieved and the partial
  // file stays as it was, so no second copy lands after the old bytes.
  WriteFile(local, tree.content.substr(0, 5000));
  c.ftp.SetBinary(false);
  ASSERT_TRUE(c.ftp.SetType());
  c.ftp.ResumeAt = 5000;
  EXPECT_FALSE(c.ftp.RestGet());
  EXPECT_GE(c.ftp.StatusCode(), 500);
  EXPECT_EQ(ReadFile(local), tree.content.substr(0, 5000));
  c.ftp.SetBinary(true);
  ASSERT_TRUE(c.ftp.SetType());
  ASSERT_TRUE(c.ftp.Get()) << c.ftp.ErrorMessage();
  EXPECT_EQ(ReadFile(local), tree.content);
}

TEST(FtpClientRealServer, MultiLineRepliesOfPureFtpdInBothModes) {
  TServedTree tree;
  TPureFtpd server = StartPureFtpd(tree.root, tree.scratch.Path());
  ASSERT_TRUE(server.process) << "pure-ftpd is needed: " << server.error;
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    TClient c(server.Port());
    c.ftp.SetPassive(passive);
    c.ftp.UserName = "tester";
    c.ftp.Password = "secret";
    ASSERT_TRUE(c.ftp.Open()) << c.ftp.ErrorMessage() << c.TraceText();
    EXPECT_EQ(c.ftp.StatusCode(), 220);
    ASSERT_TRUE(c.ftp.User() && c.ftp.Pass()) << c.ftp.ErrorMessage() << c.TraceText();
    ASSERT_TRUE(c.ftp.SetType());
    const std::string local = tree.scratch.Path() + "/pure-got.bin";
    c.ftp.HostFileName = "data.bin";
    c.ftp.SetLocalFileName(local);
    ASSERT_TRUE(c.ftp.Get()) << c.ftp.ErrorMessage() << c.TraceText();
    EXPECT_EQ(ReadFile(local), tree.content);
    EXPECT_EQ(c.ftp.StatusCode(), 226);
    c.ftp.HostFileName.clear();
    c.ftp.DataToDisplay = true;
    ASSERT_TRUE(c.ftp.Dir()) << c.ftp.ErrorMessage() << c.TraceText();
    EXPECT_NE(c.data.find("data.bin"), std::string::npos) << c.data;
    EXPECT_TRUE(c.ftp.RunAndWait(&TCustomFtpSession::StartQuit)) << c.ftp.ErrorMessage() << c.TraceText();
    EXPECT_EQ(c.ftp.StatusCode(), 221);
    EXPECT_FALSE(c.ftp.Connected());
  }
}

// --- Scripted servers ------------------------------------------------------------------

TEST(FtpClient, SilentServerTimesOutAndAReplyEveryFewSecondsDoesNot) {
  {
    TScriptedServer server(TScript().Silence());
    TClient c(server.Port(), 1);
    EXPECT_FALSE(c.ftp.Open());
    EXPECT_EQ(c.ftp.StatusCode(), kFtpTimeoutCode);
    EXPECT_EQ(c.ftp.ErrorMessage(), "426 Timeout");
    EXPECT_EQ(c.ftp.State(), ftpReady);
    EXPECT_FALSE(c.ftp.Connected());
  }
  {
    // Five lines 500 ms apart: 2.5 s in all, never 1 s of silence.
    TScript s;
    for (int i = 0; i < 5; ++i) s.Send("220-still here\r\n").Delay(500);
    s.Send("220 ready\r\n").Silence();
    TScriptedServer server(s);
    TClient c(server.Port(), 1);
    EXPECT_TRUE(c.ftp.Open()) << c.ftp.ErrorMessage();
    EXPECT_EQ(c.ftp.StatusCode(), 220);
  }
}

TEST(FtpClient, RestSendsTheCallersOffsetAndNothingForANegativeOne) {
  TScriptedServer server(TScript()
                             .Send("220 ready\r\n")
                             .Expect("REST 0\r\n")
                             .Send("350 Restarting at 0\r\n")
                             .Expect("NOOP\r\n")
                             .Send("200 ok\r\n")
                             .Silence());
  TClient c(server.Port());
  ASSERT_TRUE(c.ftp.Open());
  c.ftp.ResumeAt = 0;
  EXPECT_TRUE(c.ftp.Rest());
  c.ftp.ResumeAt = -1;
  EXPECT_TRUE(c.ftp.Rest());
  EXPECT_TRUE(c.ftp.RunAndWait(&TFtpSession::StartNoop));
  EXPECT_EQ(server.Failures(), "");
}

TEST(FtpClient, PassIsSkippedWhenUserWasAnswered230) {
  TScriptedServer server(TScript()
                             .Send("220 ready\r\n")
                             .Expect("USER anonymous\r\n")
                             .Send("230 Login successful.\r\n")
                             .Expect("NOOP\r\n")
                             .Send("200 ok\r\n")
                             .Silence());
  TClient c(server.Port());
  std::vector<TFtpRequest> done;
  c.ftp.OnRequestDone = [&](TCustomFtpSession*, TFtpRequest k, uint16_t) { done.push_back(k); };
  ASSERT_TRUE(c.ftp.Open());
  ASSERT_TRUE(c.ftp.User());
  EXPECT_TRUE(c.ftp.Pass());
  EXPECT_EQ(c.ftp.StatusCode(), 230);
  EXPECT_TRUE(c.ftp.RunAndWait(&TFtpSession::StartNoop));
  EXPECT_EQ(done, (std::vector<TFtpRequest>{ftpRqOpen, ftpRqUser, ftpRqPass, ftpRqNoop}));
  EXPECT_EQ(server.Failures(), "");
}

TEST(FtpClient, RefusedCallsReturnFalseWithALocalFailure) {
  TScriptedServer server(TScript().Send("220 ready\r\n").Silence());
  for (bool withOnError : {false, true}) {
    SCOPED_TRACE(withOnError);
    TClient c(server.Port());
    std::string reported;
    if (withOnError) c.ftp.OnError = [&](TCustomFtpSession*, std::string& t) { reported = t; };
    // Not connected yet, so even a clean command is refused.
    EXPECT_FALSE(c.ftp.Pwd());
    EXPECT_EQ(c.ftp.StatusCode(), 500);
    EXPECT_EQ(c.ftp.ErrorMessage(), "500 FTP component not connected");
    ASSERT_TRUE(c.ftp.Open());
    c.ftp.HostDirName = "a\r\nDELE b";
    EXPECT_FALSE(c.ftp.Cwd());
    EXPECT_EQ(c.ftp.StatusCode(), 500);
    EXPECT_FALSE(c.Sent("CWD a"));
    EXPECT_EQ(withOnError, !reported.empty());
    c.ftp.HostFileName.clear();
    EXPECT_FALSE(c.ftp.RunAndWait(&TFtpSession::StartChmod));
    EXPECT_EQ(c.ftp.ErrorMessage(), "500 HostFileName emtpy");
  }
}

TEST(FtpClient, OpeningFailuresReportTheReason) {
  {
    TClient c(testsupport::FreeLoopbackPort());
    EXPECT_FALSE(c.ftp.Open());
    EXPECT_EQ(c.ftp.StatusCode(), 500);
    EXPECT_NE(c.ftp.LastResponse().find("(Winsock error #10061)"), std::string::npos) << c.ftp.LastResponse();
    EXPECT_EQ(c.ftp.State(), ftpReady);
  }
  {
    TClient c(21);
    c.ftp.HostName.clear();
    EXPECT_FALSE(c.ftp.Open());
    EXPECT_EQ(c.ftp.StatusCode(), 500);
    EXPECT_EQ(c.ftp.LastResponse().rfind("500 ESocketException: ", 0), 0u) << c.ftp.LastResponse();
  }
}

TEST(FtpClient, ResumeKeepsTheTimeoutUnlessOneWasSaved) {
  TFtpSession ftp;
  ftp.Timeout = 7;
  ftp.Resume();
  EXPECT_EQ(ftp.Timeout, 7);
  ftp.SavedTimeout = 3;
  ftp.Resume();
  EXPECT_EQ(ftp.Timeout, 3);
}

TEST(FtpClient, ExtraCommandsSendTheirTexts) {
  TScriptedServer server(TScript()
                             .Send("220 ready\r\n")
                             .Expect("SITE CHMOD 644 f.txt\r\n")
                             .Send("200 SITE CHMOD command successful\r\n")
                             .Expect("FEAT\r\n")
                             .Send("211-Features:\r\n MDTM\r\n REST STREAM\r\n211 End\r\n")
                             .Silence());
  TClient c(server.Port());
  ASSERT_TRUE(c.ftp.Open());
  c.ftp.ChmodMode = "644";
  c.ftp.HostFileName = "f.txt";
  EXPECT_TRUE(c.ftp.RunAndWait(&TFtpSession::StartChmod));
  EXPECT_TRUE(c.ftp.RunAndWait(&TFtpSession::StartFeat));
  EXPECT_EQ(c.ftp.LastResponse(), "211 End");
  EXPECT_EQ(server.Failures(), "");
}

}  // namespace
}  // namespace quarrion
