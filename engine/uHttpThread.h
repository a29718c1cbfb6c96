// THttpDownload: the worker thread that fetches one HTTP item into its partial
// file (the local name plus ".JX") and reports to the download manager through
// the worker contract. It owns its THttpClient (made and freed inside the
// thread), the partial file's stream and a bandwidth throttle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/DownloadWorker.h"
#include "foundation/JX_types.h"
#include "foundation/uClientUnit.h"
#include "net/NetThrottle.h"
#include "net/uHttpClient.h"

namespace quarrion {

// Text of a transfer whose body ended before the size the server announced.
inline constexpr std::string_view kFewerBytesText = "fewer bytes than announced";

// Request option bits the worker acts on (the manager sends 15, plus
// kUrlOptionConditional on update runs).
inline constexpr int32_t kOptionRequireResume = 0x20;         // stop when ranges are ignored
inline constexpr int32_t kOptionRequireResumeSupport = 0x40;  // stop unless resuming is confirmed

// The "last-modified" reader: RFC 1123, RFC 850 and asctime forms, zone words
// ignored. -1.0 when no form fits or the parts make no date.
TDateTime HttpDateToDateTime(std::string_view value);

class THttpDownload : public TDownloadWorker {
 public:
  explicit THttpDownload(const TUrlInfo& urlInfo);
  ~THttpDownload() override;

  // The reasons a worker may report while it runs; for the tests and the
  // unbound events below, read on the worker thread or after the worker ended.
  int32_t Status() const { return Report.Status; }
  int32_t ResultCode() const { return Report.ResultCode; }
  int64_t Received() const { return Report.Received; }
  int32_t ResumeState() const { return Report.ResumeState; }
  int64_t ContentLength() const { return Report.ContentLength; }
  TDateTime LastModified() const { return Report.LastModified; }
  const std::string& ContentType() const { return Report.ContentType; }
  const std::string& ErrorText() const { return Report.ErrorText; }

  // Events the manager leaves unbound; each fired on the worker thread, only when bound.
  std::function<void(THttpDownload& sender, int32_t error)> OnConnected;
  std::function<void(THttpDownload& sender)> OnFileOpened;
  std::function<void(THttpDownload& sender, const std::string& newUrl)> OnLocationChange;
  std::function<void(THttpDownload& sender, const std::string& command)> OnCommand;
  std::function<void(THttpDownload& sender, const std::string& line)> OnHeaderLine;
  std::function<void(THttpDownload& sender, const std::string& text)> OnClientText;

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

  // Client event handlers, all on the worker thread.
  virtual void ClientHeaderEnd();
  virtual void ClientLocationChange();
  void ClientStateChange();
  void ClientDocBegin();
  void ClientDocData(const void* buffer, int len);
  void ClientRequestDone(uint16_t error);
  void ClientCookie(const std::string& data);

  void SetStatus(int32_t status) { PostStatus(status); }
  void SetResult(int32_t code) { PostResult(code); }
  // Computes the result once; frees the file stream first.
  void Finish(int32_t code);
  // Opens `fileName` with `mode`, creating it when it cannot be opened; false
  // (and no stream) when neither works.
  bool OpenFile(const std::string& fileName, uint16_t mode, bool makeFolders = false);
  // Drops what lies in the file beyond the bytes this transfer wrote, then
  // closes it.
  void CloseFile();
  // Leaves the connection the answer kept open for the next item to the server.
  void KeepConnection();

  std::unique_ptr<THttpClient> Client;
  bool RangeEndReached = false;
  bool WriteFailed = false;
  bool Redirected = false;
  std::string Referer;
  std::string CookieText;
  std::unique_ptr<TMyFileStream> FileStream;
  uint16_t FileMode = fmShareDenyNone;
  TSMThrottle Throttle;

  // Ours. The bytes the answer announced for this transfer (-1 unknown), so a
  // body cut short is never taken for a whole one.
  int64_t ExpectedReceived = -1;
  // The 206 answer did not start where it was asked to.
  bool RangeMismatch = false;
  // File offset just past the last byte this transfer wrote; -1 while it wrote
  // nothing (then the file is left as it was).
  int64_t WriteEnd = -1;
  // The next answer starts the file anew though the item asked to resume (a
  // redirect target): the manager must count from zero.
  bool ResumeReset = false;
  // The client's request was aborted on a stop.
  bool AbortSent = false;
};

}  // namespace quarrion
