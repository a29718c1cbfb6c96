#include "engine/uFtpThread.h"

#include <algorithm>
#include <exception>

#include "foundation/AsciiText.h"
#include "net/uFtpListParser.h"
#include "platform/DateTime.h"

namespace quarrion {

namespace {

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool StartsWith(std::string_view s, std::string_view head) {
  return s.size() >= head.size() && s.substr(0, head.size()) == head;
}

// What the client reports as a read failure on the data connection.
constexpr std::string_view kReceiveErrorTrace = "! Data: Receive error";

// QUIT after the item is done waits no longer than this.
constexpr int32_t kQuitTimeoutSeconds = 5;

}  // namespace

std::string FtpPercentUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%' || i + 2 >= s.size()) {
      out += s[i];
      continue;
    }
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi >= 0 && lo >= 0) out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool ParseListingLine(std::string_view line, std::string& name, int64_t& size, TDateTime& date) {
  name.clear();
  size = -1;
  date = -1.0;
  TFtpDirEntry entry;
  if (!ParseFtpListLine(line, entry)) return false;
  name = entry.Name;
  size = entry.IsDirectory || entry.Size < 0 ? -1 : entry.Size;
  if (entry.Date.HasDate) {
    TDateTime day = 0, time = 0;
    const int hour = entry.Date.HasTime ? entry.Date.Hour : 12;
    const int minute = entry.Date.HasTime ? entry.Date.Minute : 0;
    if (platform::TryEncodeDate(entry.Date.Year, entry.Date.Month, entry.Date.Day, day) &&
        platform::TryEncodeTime(hour, minute, 0, 0, time))
      date = day >= 0 ? day + time : day - time;
  }
  return true;
}

// =====================================================================================

TFtpDownload::TFtpDownload(const TUrlInfo& urlInfo) : TDownloadWorker(TSchemeKind::Ftp, urlInfo) {
  Report.ResumeState = -1;
  Report.ContentLength = -1;
  Report.LastModified = -1.0;
  ThrottleRate = 0;
  Throttle.Init();
  FreeOnTerminate = true;
}

TFtpDownload::~TFtpDownload() = default;

bool TFtpDownload::Dispatch(platform::TMessage& message) {
  if (message.Msg == kMsgUnpause) {
    Unpause();
    return true;
  }
  if (message.Msg == kMsgStop) {
    Stop();
    return true;
  }
  return false;
}

void TFtpDownload::DoStop() {
  // Before the first step nothing is open: the step chain sees the flag. Once a
  // step runs, the client is cut off at once, so a server that has gone silent
  // (a stalled transfer included) cannot hold the stop up.
  if (!Client || CurrentStep == TFtpStep::None || AbortSent) return;
  AbortSent = true;
  Client->Abort();
}

void TFtpDownload::DoPause() {
  PauseHeld = true;
  if (!Client) return;
  // Paused, the silence is ours: no time-out until the unpause.
  if (Client->Timeout > 0) Client->SavedTimeout = Client->Timeout;
  Client->Timeout = 0;
  if (Client->ControlSocket()->State() != wsClosed) Client->ControlSocket()->Pause();
  if (Client->DataSocket()->State() != wsClosed) Client->DataSocket()->Pause();
}

void TFtpDownload::DoUnpause() {
  PauseHeld = false;
  if (Client) Client->Resume();
}

void TFtpDownload::Execute() {
  try {
    AskedOffset = std::max<int64_t>(0, UrlInfo.ResumeFrom);
    UrlInfo.ResumeFrom = AskedOffset;
    FileBase = AskedOffset;

    // A line break in any of these would end a command early and send the rest
    // as a command of its own: such an item is refused before anything is sent.
    if (HasLineBreakOrNul(UrlInfo.Document)) {
      Fail(kResultFtpNotFound, "The path contains CR, LF or NUL");
    } else if (HasLineBreakOrNul(UrlInfo.UserName) || HasLineBreakOrNul(UrlInfo.Password)) {
      Fail(kResultLoginRefused, "The user name or password contains CR, LF or NUL");
    } else {
      Run();
    }
  } catch (const std::exception& e) {
    // Nothing may leave the thread body: whatever broke ends the item.
    if (!ResultPosted()) {
      WriteFailed = false;
      Fail(kResultIncomplete, e.what());
    }
  }
  if (!ResultPosted()) {
    if (StopRequested())
      Finish(kResultFtpStopped);
    else
      Fail(kResultIncomplete, "The transfer ended without a result");
  }
  try {
    Cleanup();
  } catch (const std::exception&) {
    Client.reset();
    FileStream.reset();
  }
  Terminate();
}

void TFtpDownload::Run() {
  Client = std::make_unique<TFtpSession>();
  TFtpSession& c = *Client;
  c.ThreadMode = true;
  c.Timeout = UrlInfo.TimeOut;
  c.HostName = UrlInfo.Host;
  c.HostFileName = UrlInfo.Document;
  c.UserName = UrlInfo.UserName;
  c.Password = UrlInfo.Password;
  c.Port = UrlInfo.Port.empty() ? std::string("ftp") : UrlInfo.Port;
  c.SetPassive(UrlInfo.PassiveMode != 0);
  c.ResumeAt = 0;
  c.Options |= ftpNoAutoResumeAt;
  // Retrievals are always binary; only a listing is read as text.
  c.SetBinary(true);
  // Every block comes to this worker whole; the client writes no file itself.
  c.DataToDisplay = true;
  c.SetDataDisplayMode(1);

  Written = 0;
  TransferHandled = false;
  ListingText.clear();
  FileMode = fmShareExclusive;
  if (!OpenFile()) {
    Fail(kResultFileOpen, OpenFailureText(UrlInfo.TempFile));
    return;
  }

  c.OnSessionConnected = [this](TFtpSession*, uint16_t) { ClientAddressResolved(); };
  c.TCustomFtpSession::OnSessionClosed = [](TCustomFtpSession*, uint16_t) {};
  c.OnProgress = [this](TFtpSession*, int64_t, bool& abort) { abort = ClientProgress(); };
  c.OnResponse = [this](TCustomFtpSession*) { ClientResponse(); };
  c.OnCommand = [this](TCustomFtpSession*, std::string& command) { ClientDisplay(command); };
  c.OnDisplay = [this](TCustomFtpSession*, std::string& text) { ClientTrace(text); };
  c.OnDataDisplay = [this](TCustomFtpSession*, std::string& block) { ClientDataReceived(block); };

  if (!UrlInfo.ProxyHost.empty()) {
    c.ProxyServer = UrlInfo.ProxyHost;
    c.ProxyPort = UrlInfo.ProxyPort.empty() ? std::string("ftp") : UrlInfo.ProxyPort;
    c.SetConnectionType(ftpProxy);
  }

  PendingSteps = kFtpStepOpen | kFtpStepUser | kFtpStepPass;
  if ((UrlInfo.Options & kOptionFtpResumeProbe) != 0) PendingSteps |= kFtpStepRestProbe;
  if (!UrlInfo.Document.empty() && UrlInfo.Document.back() == '/') {
    PendingSteps |= kFtpStepCwd;
    c.HostDirName = UrlInfo.Document;
    c.HostFileName.clear();
  }
  if ((UrlInfo.Options & kOptionFtpListing) != 0) {
    c.SetBinary(false);
    PendingSteps |= kFtpStepPwd | kFtpStepType | kFtpStepList;
  } else {
    PendingSteps |= kFtpStepPwd | kFtpStepType;
  }
  PendingSteps |= kFtpStepRetrieve;

  while (PendingSteps != 0) NextStep();

  if (!ResultPosted() && c.StatusCode() == kFtpTimeoutCode) Fail(kResultTimeOut);
}

bool TFtpDownload::OpenFile() {
  FileStream.reset();
  // A missing file is made; a link at its name or on its way is refused.
  FileStream = OpenItemFile(UrlInfo.TempFile, false);
  if (!FileStream) return false;
  FileStream->Seek(0, TSeekOrigin::End);
  // Data comes in blocks of a few kilobytes; the file takes them in large pieces.
  FileStream->SetWriteBehind(kFileWriteBehind);
  return true;
}

void TFtpDownload::CloseFile() {
  FlushFile();
  FileStream.reset();
}

void TFtpDownload::FlushFile() {
  if (FileStream && !FileStream->Flush()) WriteFailed = true;
}

void TFtpDownload::Cleanup() {
  if (Client) {
    if (Client->ControlConnected() && Client->Connected() && !AbortSent) {
      // A polite goodbye, but the item is decided: it must not wait long.
      if (Client->Timeout <= 0 || Client->Timeout > kQuitTimeoutSeconds)
        Client->Timeout = kQuitTimeoutSeconds;
      Client->RunAndWait(&TCustomFtpSession::StartQuit);
    }
    // The client's windows belong to this thread: it goes here.
    Client.reset();
  }
  FileStream.reset();
}

// --- Steps ---------------------------------------------------------------------------

void TFtpDownload::NextStep() {
  if (StopRequested()) {
    PendingSteps = 0;
    return;
  }
  // The resume question waits until the listing is read and the binary type is
  // set: a server may refuse REST in text mode, and an offset it took must be
  // the last thing before the retrieval (which restates it).
  static constexpr TFtpStep kOrder[] = {
      TFtpStep::Open, TFtpStep::User, TFtpStep::Pass, TFtpStep::Type,      TFtpStep::CDup,     TFtpStep::Pwd,
      TFtpStep::Cwd,  TFtpStep::Size, TFtpStep::List, TFtpStep::RestProbe, TFtpStep::Retrieve, TFtpStep::Get,
  };
  TFtpStep step = TFtpStep::None;
  for (const TFtpStep s : kOrder) {
    if ((PendingSteps & FtpStepBit(s)) != 0) {
      step = s;
      break;
    }
  }
  if (step == TFtpStep::None) {
    PendingSteps = 0;
    return;
  }
  PendingSteps &= ~FtpStepBit(step);
  CurrentStep = step;
  TFtpSession& c = *Client;

  auto after = [&](bool ok) {
    ReplyCodeValue = c.StatusCode();
    ErrorCodeValue = ok ? 0 : (c.StepResult() != 0 ? c.StepResult() : c.StatusCode());
  };
  switch (step) {
    case TFtpStep::Open:
      SetStatus(dsConnecting);
      after(c.Open());
      ConnectReply();
      break;
    case TFtpStep::User:
      SetStatus(dsLoggingIn);
      after(c.User());
      UserReply();
      break;
    case TFtpStep::Pass:
      SetStatus(dsAuthorizing);
      after(c.Pass());
      PassReply();
      break;
    case TFtpStep::Type:
      SetStatus(dsSwitchingType);
      after(c.SetType());
      TypeReply();
      break;
    case TFtpStep::CDup:
      after(c.CDup());
      break;
    case TFtpStep::Pwd:
      after(c.Pwd());
      PwdReply();
      break;
    case TFtpStep::Cwd:
      after(c.Cwd());
      CwdReply();
      break;
    case TFtpStep::Size:
      SetStatus(dsCheckingSize);
      after(c.Size());
      SizeReply();
      break;
    case TFtpStep::List:
      SetStatus(dsCheckingSize);
      ListingText.clear();
      ListingTooLong = false;
      ReceiveFailed = false;
      after(c.Dir());
      DirReply();
      break;
    case TFtpStep::RestProbe:
      SetStatus(dsCheckingResume);
      c.ResumeAt = 100;
      after(c.Rest());
      RestReply();
      break;
    case TFtpStep::Retrieve:
    case TFtpStep::Get:
      Retrieve(step == TFtpStep::Retrieve && Report.ResumeState == 1);
      break;
    case TFtpStep::None:
      break;
  }
}

void TFtpDownload::Retrieve(bool withRest) {
  TFtpSession& c = *Client;
  // Text mode would change CR and LF bytes of the file: whatever the listing
  // left behind, the retrieval runs in binary.
  if (TypeConfirmed != 'I') {
    SetStatus(dsSwitchingType);
    c.SetBinary(true);
    const bool ok = c.SetType();
    ReplyCodeValue = c.StatusCode();
    ErrorCodeValue = ok ? 0 : ReplyCodeValue;
    TypeReply();
    if (ResultPosted() || StopRequested()) return;
    if (TypeConfirmed != 'I') {
      Fail(30000 + ReplyCodeValue);
      return;
    }
  }

  SetStatus(dsStartDownloading);
  int64_t offset = withRest ? UrlInfo.ResumeFrom : 0;
  if (!PositionFile(offset)) {
    Fail(kResultFileOpen, "Cannot position the file " + UrlInfo.TempFile);
    return;
  }
  offset = FileBase;
  RetrievalOffset = offset;
  RestAnswer = 0;
  RetrievalChecked = offset == 0;
  DownloadingReported = false;
  TransferHandled = false;
  WriteFailed = false;
  ReceiveFailed = false;

  bool ok;
  if (withRest) {
    // PASV or PORT, then REST right before RETR.
    c.ResumeAt = offset;
    ok = c.RestGet();
    const int code = c.StatusCode();
    if (!ok && !StopRequested() && Written == 0 && c.CurrentStep() == ftpFctRest && code >= 500 &&
        code <= 599 && c.ControlConnected()) {
      // REST refused: the whole file comes again, so the partial one starts over.
      Report.ResumeState = 0;
      SetHeaderInfo(kFtpInfoResume);
      if (offset > 0) RestartFromZero();
      RetrievalChecked = true;
      c.ResumeAt = 0;
      ok = c.Get();
    }
  } else {
    c.ResumeAt = 0;
    ok = c.Get();
  }
  ReplyCodeValue = c.StatusCode();
  ErrorCodeValue = ok ? 0 : (c.StepResult() != 0 ? c.StepResult() : ReplyCodeValue);
  // An empty transfer still tells whether the offset was taken.
  if (ok && !RetrievalChecked) CheckRestAnswer();
  TransferReply();
}

bool TFtpDownload::PositionFile(int64_t offset) {
  if (!FileStream) return false;
  const int64_t size = FileStream->Size();
  // Resuming past the end of what we hold would leave a hole; the file starts
  // over instead.
  if (offset < 0 || size < 0 || offset > size) offset = 0;
  // What lies past the offset is replaced by what the server sends.
  if (size != offset && !FileStream->SetSize(offset)) return false;
  if (FileStream->Seek(offset, TSeekOrigin::Beginning) != offset) return false;
  FileBase = offset;
  Written = 0;
  if (offset != UrlInfo.ResumeFrom) {
    UrlInfo.ResumeFrom = offset;
    ReportProgress();
  }
  return true;
}

void TFtpDownload::RestartFromZero() {
  if (FileStream) {
    FileStream->SetSize(0);
    FileStream->Seek(0, TSeekOrigin::Beginning);
  }
  FileBase = 0;
  Written = 0;
  RetrievalOffset = 0;
  UrlInfo.ResumeFrom = 0;
  ReportProgress();
}

void TFtpDownload::CheckRestAnswer() {
  RetrievalChecked = true;
  if (RetrievalOffset > 0 && RestAnswer != 350) {
    // The server did not take the offset (a 4xx lets the client go on with a
    // plain RETR): the data is the file from its first byte.
    Report.ResumeState = 0;
    SetHeaderInfo(kFtpInfoResume);
    RestartFromZero();
  }
}

void TFtpDownload::ReportProgress() {
  PostProgress(FileBase - AskedOffset + Written);
}

// --- Results ---------------------------------------------------------------------------

void TFtpDownload::Fail(int32_t code, const std::string& text) {
  PendingSteps = 0;
  ErrorCodeValue = code;
  if (!text.empty())
    Report.ErrorText = text;
  else if (Client && !Client->ErrorMessage().empty())
    Report.ErrorText = Client->ErrorMessage();
  else if (Client && !Client->LastResponse().empty())
    Report.ErrorText = Client->LastResponse();
  if (ResultPosted()) return;
  // The partial file holds every byte received before the manager looks at it.
  FlushFile();
  PostError(code);
  // The error event alone would leave the manager guessing: the code is the result.
  PostResult(StopRequested() && !RangeEndReached ? kResultFtpStopped : code);
}

void TFtpDownload::Finish(int32_t code) {
  if (ResultPosted()) return;
  FlushFile();
  if (RangeEndReached)
    code = kResultFtpComplete;
  else if (StopRequested())
    code = kResultFtpStopped;
  PostResult(code);
}

void TFtpDownload::SetHeaderInfo(int32_t code) {
  if (code != 0 && (UrlInfo.Options & code) != code) return;
  PostHeader();
}

bool TFtpDownload::FailOn(int reply, std::initializer_list<int> failures) {
  if (std::find(failures.begin(), failures.end(), reply) == failures.end()) return false;
  Fail(30000 + reply);
  return true;
}

// --- Reply handlers --------------------------------------------------------------------

void TFtpDownload::ConnectReply() {
  const int reply = ReplyCodeValue;
  if (FailOn(reply, {426, kFtpTimeoutCode})) return;
  if (StopRequested()) {
    PendingSteps = 0;
    return;
  }
  if (reply == 200 || reply == 220) {
    SetStatus(dsConnected);
  } else if (reply == 421) {
    Fail(31421);
  } else if (reply == 500) {
    Fail(31500);
  } else {
    Fail(30000 + reply);
  }
}

void TFtpDownload::UserReply() {
  const int reply = ReplyCodeValue;
  if (FailOn(reply, {426, kFtpTimeoutCode, 500})) return;
  if (StopRequested()) {
    PendingSteps = 0;
    return;
  }
  if (reply == 230) {
    SetStatus(dsLoggedIn);
    // Logged in by USER alone: a PASS now would only be refused.
    PendingSteps &= ~kFtpStepPass;
  } else if (reply == 421) {
    Fail(32421);
  } else if (reply == 530) {
    Fail(kResultLoginRefused);
  }
}

void TFtpDownload::PassReply() {
  const int reply = ReplyCodeValue;
  if (FailOn(reply, {500, 426, kFtpTimeoutCode})) return;
  if (StopRequested()) {
    PendingSteps = 0;
    return;
  }
  if (reply == 230) {
    SetStatus(dsLoggedIn);
  } else if (reply == 331 || reply == 530) {
    Fail(kResultLoginRefused);
  } else if (reply == 332 || reply == 421) {
    Fail(32421);
  } else {
    Fail(30000 + reply);
  }
}

void TFtpDownload::TypeReply() {
  if (StopRequested()) return;
  if (FailOn(ReplyCodeValue, {500, 501, 504, 421, 530, 426, kFtpTimeoutCode})) return;
  if (ErrorCodeValue == 0 && ReplyCodeValue == 200) TypeConfirmed = Client->TransferType;
}

void TFtpDownload::PwdReply() {}

void TFtpDownload::CwdReply() {
  if (StopRequested()) return;
  FailOn(ReplyCodeValue, {500, 501, 502, 421, 530, 550});
}

void TFtpDownload::PortReply() {
  if (StopRequested()) return;
  FailOn(ReplyCodeValue, {500, 501, 421, 530, 426, kFtpTimeoutCode});
}

void TFtpDownload::SizeReply() {
  if (StopRequested()) return;
  const int reply = ReplyCodeValue;
  if (FailOn(reply, {500, 501, 502, 421, 530, 426, kFtpTimeoutCode})) return;
  if (reply == 213) {
    Report.ContentLength = Client->SizeResult();
    SetHeaderInfo(kFtpInfoSize);
  } else if (reply == 550 && UrlInfo.Document.find('%') != std::string::npos && SizeRetries < 2) {
    // The name may have come still escaped: try it unescaped.
    ++SizeRetries;
    UrlInfo.Document = FtpPercentUnescape(UrlInfo.Document);
    Client->HostFileName = FtpPercentUnescape(Client->HostFileName);
    if (HasLineBreakOrNul(Client->HostFileName)) {
      Fail(kResultFtpNotFound, "The path contains CR, LF or NUL");
      return;
    }
    SetHeaderInfo(kFtpInfoNewUrl);
    PendingSteps |= kFtpStepList;
  }
}

void TFtpDownload::RestReply() {
  if (StopRequested()) return;
  const int reply = ReplyCodeValue;
  if (FailOn(reply, {421, 530, 426, kFtpTimeoutCode})) return;
  if (reply == 350) {
    Report.ResumeState = 1;
    Client->ResumeAt = UrlInfo.ResumeFrom;
  } else {
    Report.ResumeState = 0;
    Client->ResumeAt = 0;
  }
  SetHeaderInfo(kFtpInfoResume);
}

void TFtpDownload::DirReply() {
  if (StopRequested()) return;
  const int reply = ReplyCodeValue;
  if (FailOn(reply, {421, 530, 426, kFtpTimeoutCode})) return;
  if (reply == 425) {
    PendingSteps |= kFtpStepList;
    return;
  }
  Client->SetBinary(true);
  PendingSteps |= kFtpStepType;
  if (reply == 226 && Report.ContentLength >= 0 && Report.LastModified >= 0) {
    SetHeaderInfo(kFtpInfoSize);
    SetHeaderInfo(kFtpInfoDate);
  } else {
    Client->ClearReply();
    PendingSteps |= kFtpStepSize;
  }
}

void TFtpDownload::TransferReply() {
  if (TransferHandled) return;
  TransferHandled = true;
  if (ReplyCodeValue == kFtpTimeoutCode) {
    Fail(kResultTimeOut);
    return;
  }
  // Every byte received is in the file before anything is decided about it.
  FlushFile();
  const bool stop = StopRequested() || RangeEndReached;
  if (!stop) {
    // A file that could not be written, or data that did not all arrive, is
    // short: no reply of the server makes it complete.
    if (WriteFailed) {
      Fail(kResultFileWrite, "Cannot write to the file " + UrlInfo.TempFile);
      return;
    }
    if (ReceiveFailed || (ErrorCodeValue != 0 && (ReplyCodeValue == 226 || ReplyCodeValue == 250))) {
      Fail(kResultFileWrite,
           "The data connection failed: " + (Client ? Client->ErrorMessage() : std::string("no client")));
      return;
    }
  }
  const int reply = stop ? 426 : ReplyCodeValue;
  if (FailOn(reply, {425, 451, 550, 500, 421, 530, kFtpTimeoutCode})) return;
  if (reply == 150) {
    ReplyCodeValue = 221;
    Fail(30221);
  } else if (reply == 426 && !stop) {
    Fail(30426);
  } else if (reply == 426 || reply == 226 || reply == 250) {
    SetStatus(dsEndDownloading);
    Finish(kResultFtpComplete);
  } else if (reply == 450) {
    Fail(450);
  } else {
    Finish(kResultIncomplete);
  }
}

// --- Client sinks ----------------------------------------------------------------------

void TFtpDownload::ClientAddressResolved() {
  if (!StopRequested()) SetStatus(dsResolved);
}

bool TFtpDownload::ClientProgress() {
  // A pause that came before the data connection opened holds it too.
  if (PauseHeld) DoPause();
  if (CurrentStep != TFtpStep::List && Client) {
    Client->ResetTimeout();
    if (ThrottleRate > 0) {
      // A rate is kept block by block: blocks stay small.
      Client->DataReadSize = 0;
      Throttle.Throttle(Written, ThrottleRate, false);
    }
  }
  return StopRequested() || WriteFailed || ListingTooLong || RangeEndReached;
}

void TFtpDownload::ClientResponse() {
  const std::string& line = Client->LastResponse();
  Report.ErrorText = line;
  if (Client->CurrentStep() == ftpFctRest) {
    bool continued = false;
    const int code = TCustomFtpSession::ReplyCode(line, &continued);
    if (code >= 0 && !continued) RestAnswer = code;
  }
  if (OnResponse) OnResponse(*this, line);
}

void TFtpDownload::ClientDisplay(const std::string& command) {
  if (!OnDisplay) return;
  OnDisplay(*this, StartsWith(command, "PASS") ? std::string("PASS ********") : command);
}

void TFtpDownload::ClientTrace(const std::string& text) {
  if (StartsWith(text, kReceiveErrorTrace)) ReceiveFailed = true;
}

void TFtpDownload::ClientDataReceived(const std::string& block) {
  if (Client) Client->ResetTimeout();
  if (CurrentStep == TFtpStep::List) {
    ListDataReceived(block.data(), block.size());
    return;
  }
  if (StopRequested() || WriteFailed || RangeEndReached || block.empty()) return;
  if (!RetrievalChecked) CheckRestAnswer();
  if (!DownloadingReported) {
    DownloadingReported = true;
    SetStatus(dsDownloading);
  }
  DataLength = static_cast<int32_t>(block.size());
  PostDataLength(DataLength);
  int64_t length = static_cast<int64_t>(block.size());
  if (UrlInfo.RangeEnd > 0) {
    const int64_t limit = UrlInfo.RangeEnd - FileBase;
    if (Written + length >= limit) {
      length = std::max<int64_t>(0, limit - Written);
      RangeEndReached = true;
    }
  }
  const int64_t written = !FileStream ? -1 : length > 0 ? FileStream->Write(block.data(), length) : 0;
  if (written > 0) {
    Written += written;
    ReportProgress();
  }
  if (written != length) {
    // Disk full or the like: the rest of the transfer has nowhere to go.
    WriteFailed = true;
    Report.ErrorText = "Cannot write to the file " + UrlInfo.TempFile;
    AbortClient();
    return;
  }
  if (RangeEndReached) AbortClient();
}

void TFtpDownload::AbortClient() {
  if (!Client || AbortSent) return;
  AbortSent = true;
  Client->Abort();
}

void TFtpDownload::ListDataReceived(const char* data, size_t length) {
  if (ListingText.size() + length > kMaxListingBytes) {
    ListingTooLong = true;
    AbortClient();
    return;
  }
  ListingText.append(data, length);
  // Whole lines only; a piece without its line end waits for the next block.
  for (;;) {
    const size_t end = ListingText.find("\r\n");
    if (end == std::string::npos) break;
    const std::string line = ListingText.substr(0, end);
    ListingText.erase(0, end + 2);
    if (OnResponse) OnResponse(*this, line);
    std::string name;
    int64_t size = -1;
    TDateTime date = -1.0;
    ParseListingLine(line, name, size, date);
    Report.ContentLength = size;
    Report.LastModified = date;
  }
}

}  // namespace quarrion
