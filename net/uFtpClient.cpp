/*
 * Wraps the event-driven FTP session in blocking calls. Each public operation optionally reports a
 * status and runs one Start method through a member pointer. It then pumps messages until the
 * session is ready with no request-done message pending, or until a deadline passes. The deadline
 * is shared, and it is renewed at each call, on incoming control data and on each progress report,
 * so only silence times out. A Timeout of 0 means no deadline.
 */
#include "net/uFtpClient.h"

#include <algorithm>

#include "platform/TickClock.h"

namespace quarrion {

TFtpSession::TFtpSession() = default;

void TFtpSession::Renew() {
  // Example: Timeout 30 gives a deadline 30000 ms ahead. The tick count may wrap, which
  // WaitUntilReady allows for by taking the difference as signed.
  Deadline = platform::GetTickCount() + static_cast<uint32_t>(Timeout) * 1000u;
}

void TFtpSession::ResetTimeout() {
  if (Timeout > 0) Renew();
}

void TFtpSession::ClearReply() {
  FStatusCode = 0;
  FSavedStatusCode = 0;
}

void TFtpSession::Resume() {
  // A time-out saved before the pause wins; with none saved the client keeps
  // its own, so a resumed download can still time out.
  if (SavedTimeout > 0) Timeout = SavedTimeout;
  Renew();
  if (FControlSocket->State() != wsClosed) FControlSocket->Resume();
  if (FDataSocket->State() != wsClosed) FDataSocket->Resume();
}

void TFtpSession::PumpMessages() {
  platform::PumpPending();
}

// A starter refuses either by throwing or by setting FStarterRefused with FRefusalText; when both
// happen, the exception text wins. Clearing the flag before and after keeps one call's refusal out
// of the next.
bool TFtpSession::RunAndWait(TMethod starter) {
  FStarterRefused = false;
  std::string refusal;
  bool refused = false;
  try {
    (this->*starter)();
  } catch (const std::exception& e) {
    refused = true;
    refusal = e.what();
  }
  if (FStarterRefused && !refused) {
    refused = true;
    refusal = FRefusalText;
  }
  FStarterRefused = false;
  if (refused) {
    // A call that started nothing reports a local failure, never the result of
    // whatever ran before it.
    FLastResponse = "500 " + refusal;
    FErrorMessage = FLastResponse;
    FStatusCode = 500;
    return false;
  }
  return WaitUntilReady();
}

bool TFtpSession::WaitUntilReady() {
  Renew();
  for (;;) {
    // Ready, and the request-done event of the request has been delivered.
    if ((FState == ftpReady || FState == ftpInternalReady) && FPendingDoneMessages == 0)
      return FStepResult == 0;
    if (platform::ApplicationTerminating() || platform::QuitSeen()) break;
    // Waiting at most 250 ms per round means termination and quit are checked at least that often.
    // With a time limit, the wait is clipped to the time left; for example, with 100 ms left it
    // waits 100.
    int waitMs = 250;
    if (Timeout > 0) {
      const int32_t left = static_cast<int32_t>(Deadline - platform::GetTickCount());
      if (left <= 0) break;
      waitMs = std::min(waitMs, static_cast<int>(left));
    }
    platform::WaitAndProcessOne(waitMs);
  }
  // Any way out of the loop, termination included, aborts and reports the timeout code.
  Abort();
  FErrorMessage = "426 Timeout";
  FStatusCode = kFtpTimeoutCode;
  return false;
}

bool TFtpSession::Call(TFtpFunction status, TMethod starter) {
  // ftpFctNone starts the request without firing OnStatus.
  if (status != ftpFctNone && OnStatus) OnStatus(this, status);
  return RunAndWait(starter);
}

bool TFtpSession::Open() {
  return Call(ftpFctOpen, &TCustomFtpSession::StartOpen);
}
bool TFtpSession::User() {
  return Call(ftpFctUser, &TCustomFtpSession::StartUser);
}
bool TFtpSession::Pass() {
  return Call(ftpFctPass, &TCustomFtpSession::StartPass);
}
bool TFtpSession::Cwd() {
  return Call(ftpFctNone, &TCustomFtpSession::StartCwd);
}
bool TFtpSession::Pwd() {
  return Call(ftpFctNone, &TCustomFtpSession::StartPwd);
}
bool TFtpSession::CDup() {
  return Call(ftpFctNone, &TCustomFtpSession::StartCDup);
}
bool TFtpSession::SetType() {
  return Call(ftpFctTypeSet, &TCustomFtpSession::StartType);
}
bool TFtpSession::Get() {
  return Call(ftpFctGet, &TCustomFtpSession::StartGet);
}
bool TFtpSession::Dir() {
  return Call(ftpFctNone, &TCustomFtpSession::StartDir);
}
bool TFtpSession::Size() {
  return Call(ftpFctSize, &TCustomFtpSession::StartSize);
}
bool TFtpSession::RestGet() {
  return Call(ftpFctGet, &TCustomFtpSession::StartRestGet);
}
bool TFtpSession::Rest() {
  return Call(ftpFctRest, &TCustomFtpSession::StartRest);
}

void TFtpSession::StartRest() {
  FCurrentStep = ftpFctRest;
  // A negative ResumeAt sends no REST and completes the step at once. The request type is set only
  // outside a multi-step sequence.
  if (ResumeAt < 0) {
    if (!CheckReady()) return;
    if (!FMultiStep) FRequestType = ftpRqRest;
    CompleteStepAtOnce();
    return;
  }
  SendRequest(ftpRqRest, "REST " + std::to_string(ResumeAt), {}, nullptr);
}

void TFtpSession::StartChmod() {
  FCurrentStep = ftpFctChmod;
  // An empty file name raises the error and sends nothing.
  if (HostFileName.empty()) {
    RaiseError("HostFileName emtpy");
    return;
  }
  SendRequest(ftpRqChmod, "SITE CHMOD " + ChmodMode + " " + HostFileName, {200}, nullptr);
}

void TFtpSession::StartNoop() {
  FCurrentStep = ftpFctNoop;
  SendRequest(ftpRqNoop, "NOOP", {200}, nullptr);
}

void TFtpSession::StartFeat() {
  FCurrentStep = ftpFctFeat;
  SendRequest(ftpRqFeat, "FEAT", {211}, nullptr);
}

bool TFtpSession::Progress() {
  if (Timeout > 0) Renew();
  bool abort = false;
  // Adds ResumeAt so a resumed download reports its position in the whole file. Example: resuming
  // at 1000 with 500 bytes received reports 1500. An abort closes the data socket, and the caller
  // sees false.
  if (OnProgress) OnProgress(this, FByteCount + ResumeAt, abort);
  if (abort) {
    TriggerDisplay("! Abort requested");
    CloseDataSocket();
  }
  return !abort;
}

void TFtpSession::TransferStats() {
  FTransferEnd = platform::GetTickCount();
}

void TFtpSession::DataSessionAvailable(uint16_t error) {
  TCustomFtpSession::DataSessionAvailable(error);
}

// On success the base handler is not called: this only marks the control connection and fires the
// event.
void TFtpSession::ControlSessionConnected(uint16_t error) {
  if (error != 0) {
    TCustomFtpSession::ControlSessionConnected(error);
    return;
  }
  FControlConnected = true;
  if (OnSessionConnected) OnSessionConnected(this, 0);
}

void TFtpSession::ControlDataAvailable(uint16_t error) {
  // Incoming control replies count as activity and push the deadline back.
  Renew();
  TCustomFtpSession::ControlDataAvailable(error);
}

void TFtpSession::ControlSessionClosed(uint16_t error) {
  // When the control connection closes during an abort of a transfer that had started, the
  // transfer's end time is recorded first.
  if (FState == ftpAbort && FTransferStart != 0) TransferStats();
  TCustomFtpSession::ControlSessionClosed(error);
}

}  // namespace quarrion
