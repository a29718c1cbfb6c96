// TFtpDownload: the worker thread that fetches one FTP item (a file, or the
// listing of a directory) into its partial file with a synchronous FTP client
// driven one step at a time, and reports to the download manager through the
// worker contract. It owns its TFtpSession (made and freed inside the thread),
// the partial file's stream and a bandwidth throttle.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "engine/DownloadWorker.h"
#include "foundation/JX_types.h"
#include "foundation/uClientUnit.h"
#include "net/NetThrottle.h"
#include "net/uFtpClient.h"

namespace quarrion {

// The steps of one item. A step's bit in TFtpDownload::PendingSteps is 1 shifted
// by its number; CurrentStep holds the number while the step runs (None before
// the first).
enum class TFtpStep : uint8_t {
  None = 0,
  Open = 1,
  User = 2,
  Pass = 3,
  Pwd = 4,
  Type = 5,
  Cwd = 6,
  RestProbe = 7,  // does the server resume (REST 100)?
  Size = 9,
  List = 10,
  Get = 11,  // the retrieval, never with REST
  CDup = 23,
  Retrieve = 24,  // the retrieval, with REST when the item resumes
};
constexpr uint32_t FtpStepBit(TFtpStep step) {
  return uint32_t{1} << static_cast<unsigned>(step);
}
inline constexpr uint32_t kFtpStepOpen = FtpStepBit(TFtpStep::Open);
inline constexpr uint32_t kFtpStepUser = FtpStepBit(TFtpStep::User);
inline constexpr uint32_t kFtpStepPass = FtpStepBit(TFtpStep::Pass);
inline constexpr uint32_t kFtpStepPwd = FtpStepBit(TFtpStep::Pwd);
inline constexpr uint32_t kFtpStepType = FtpStepBit(TFtpStep::Type);
inline constexpr uint32_t kFtpStepCwd = FtpStepBit(TFtpStep::Cwd);
inline constexpr uint32_t kFtpStepRestProbe = FtpStepBit(TFtpStep::RestProbe);
inline constexpr uint32_t kFtpStepSize = FtpStepBit(TFtpStep::Size);
inline constexpr uint32_t kFtpStepList = FtpStepBit(TFtpStep::List);
inline constexpr uint32_t kFtpStepGet = FtpStepBit(TFtpStep::Get);
inline constexpr uint32_t kFtpStepCDup = FtpStepBit(TFtpStep::CDup);
inline constexpr uint32_t kFtpStepRetrieve = FtpStepBit(TFtpStep::Retrieve);

// Request option bits the FTP worker acts on (the manager sends 15, plus
// kUrlOptionConditional on update runs).
inline constexpr int32_t kOptionFtpListing = 0x1;      // LIST first: file check or directory index
inline constexpr int32_t kOptionFtpResumeProbe = 0x2;  // ask whether the server resumes

// The most listing text a worker keeps; a longer listing fails the item rather
// than growing without bound.
inline constexpr size_t kMaxListingBytes = size_t{8} << 20;

// Header information codes (OnHeaderInfo in the design).
inline constexpr int32_t kFtpInfoHeader = 0;
inline constexpr int32_t kFtpInfoSize = 1;
inline constexpr int32_t kFtpInfoResume = 2;
inline constexpr int32_t kFtpInfoDate = 8;
inline constexpr int32_t kFtpInfoNewUrl = 128;

// "%" and two characters become the byte of that hexadecimal value; a "%" with
// fewer than two characters after it stays; a pair that is not hexadecimal is
// dropped with its "%".
std::string FtpPercentUnescape(std::string_view s);

// One listing line read as the FTP worker needs it: name, size (-1 for a
// directory or when the layout gives none) and date (-1.0 when unknown; a
// date without a time of day is taken at 12:00). False when no listing layout
// fits the line.
bool ParseListingLine(std::string_view line, std::string& name, int64_t& size, TDateTime& date);

class TFtpDownload : public TDownloadWorker {
 public:
  explicit TFtpDownload(const TUrlInfo& urlInfo);
  ~TFtpDownload() override;

  // The report fields; read on the worker thread or after the worker ended.
  int32_t Status() const { return Report.Status; }
  int32_t ResultCode() const { return Report.ResultCode; }
  int64_t Received() const { return Written; }
  int32_t ResumeState() const { return Report.ResumeState; }
  int64_t ContentLength() const { return Report.ContentLength; }
  TDateTime LastModified() const { return Report.LastModified; }
  const std::string& ErrorText() const { return Report.ErrorText; }
  int32_t ErrorCode() const { return ErrorCodeValue; }

  // Any thread: ends the item (the manager's stop); a result follows.
  void Abort() { Stop(); }

  // Events the manager leaves unbound; fired on the worker thread, only when bound.
  // Each reply line of the server (and, in this base class, each listing line).
  std::function<void(TFtpDownload& sender, const std::string& text)> OnResponse;
  // Each command sent, a password shown as "PASS ********".
  std::function<void(TFtpDownload& sender, const std::string& command)> OnDisplay;

  // Message numbers a dispatched message record may carry: resume, stop.
  static constexpr platform::UINT kMsgUnpause = 1124;
  static constexpr platform::UINT kMsgStop = 1125;
  // Answers kMsgUnpause and kMsgStop; false for any other message.
  bool Dispatch(platform::TMessage& message);

 protected:
  void Execute() override;
  void DoStop() override;
  void DoPause() override;
  void DoUnpause() override;
  bool PauseHeld = false;  // paused and not yet unpaused; worker thread only

  // Reply handlers, run on the worker thread after each step's call returned.
  virtual void ConnectReply();
  virtual void UserReply();
  virtual void PassReply();
  virtual void TypeReply();
  virtual void PwdReply();
  virtual void CwdReply();
  virtual void SizeReply();
  virtual void DirReply();
  virtual void RestReply();
  virtual void PortReply();
  virtual void TransferReply();
  // Runs the first pending step and its reply handler.
  virtual void NextStep();
  // Listing data of the LIST step.
  virtual void ListDataReceived(const char* data, size_t length);

  // Client sinks.
  void ClientAddressResolved();
  bool ClientProgress();
  void ClientResponse();
  void ClientDisplay(const std::string& command);
  void ClientTrace(const std::string& text);
  void ClientDataReceived(const std::string& block);

  void SetStatus(int32_t status) { PostStatus(status); }
  // Ends the step chain with `code` (an error event, then the result); the
  // error text is `text`, or the client's last error.
  void Fail(int32_t code, const std::string& text = std::string());
  // The result, once: range end reached 20001, stopped 20003, else `code`.
  void Finish(int32_t code);
  // Fires the header event when the request options hold every bit of `code`
  // (code 0 always).
  void SetHeaderInfo(int32_t code);
  // True when `reply` is in `failures`: the item then fails with 30000 + reply.
  bool FailOn(int reply, std::initializer_list<int> failures);
  // Positions the partial file for data that starts at `offset` of the remote
  // file: what lies beyond is dropped. An offset past the end of the file, or
  // one the server would not resume at, starts the file anew.
  bool PositionFile(int64_t offset);
  // The transfer starts the file from its first byte after all: the file is
  // emptied and the item's count goes back to 0.
  void RestartFromZero();
  // Bytes in the file as the manager should count them (it adds the resume
  // offset it asked for to every report).
  void ReportProgress();
  // A retrieval that asked for an offset: the server's answer to REST decides
  // whether the data continues the file or replaces it.
  void CheckRestAnswer();
  // Binary type, the file positioned, then RETR (after REST when `withRest`).
  void Retrieve(bool withRest);
  void AbortClient();
  // Opens the partial file, creating it when it cannot be opened.
  bool OpenFile();
  void CloseFile();
  // Writes out what the file gathered; a refusal marks the write as failed.
  void FlushFile();
  void Cleanup();
  // The body of Execute once the item's arguments are known to be clean.
  void Run();

  std::unique_ptr<TFtpSession> Client;
  int32_t ReplyCodeValue = 0;
  int32_t ErrorCodeValue = 0;
  TFtpStep CurrentStep = TFtpStep::None;
  uint32_t PendingSteps = 0;
  std::string ListingText;
  bool TransferHandled = false;
  bool RangeEndReached = false;
  std::unique_ptr<TMyFileStream> FileStream;
  bool DownloadingReported = false;
  TSMThrottle Throttle;
  uint16_t FileMode = fmShareExclusive;
  int32_t DataLength = 0;
  std::string StartPath;  // start folder of a folder crawl; left empty (no CDUP step)
  int32_t SizeRetries = 0;

  // Ours. Bytes this transfer wrote and the file offset they start at.
  int64_t Written = 0;
  int64_t FileBase = 0;
  // The offset the manager counted the item from (it adds it to every report).
  int64_t AskedOffset = 0;
  // The offset the running retrieval asked the server for.
  int64_t RetrievalOffset = 0;
  // The code of the reply to the REST that went with the running retrieval; 0
  // when none came.
  int32_t RestAnswer = 0;
  bool RetrievalChecked = false;  // the REST answer has been looked at
  // Local failures of the transfer that no server reply can make good.
  bool WriteFailed = false;
  bool ReceiveFailed = false;
  bool ListingTooLong = false;
  // The type the server last confirmed ('I', 'A'), 0 when none.
  char TypeConfirmed = 0;
  bool AbortSent = false;
};

}  // namespace quarrion
