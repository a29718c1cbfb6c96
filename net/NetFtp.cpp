/*
 * Runs an event-driven FTP client session over a control socket and a data socket. A request
 * either sends a single command through SendRequest, or runs a set of step bits through StartSteps
 * and NextStep, which start the steps one at a time in a fixed order. Reply bytes pass through
 * ControlDataAvailable, AcceptReplyBytes and HandleReplyLine to the method held in FNext. A
 * finished step calls TriggerRequestDone, which starts the next step or posts WM_FTP_REQUEST_DONE,
 * so that OnRequestDone runs later from WndProc. A transfer ends only after both its final reply
 * and the close of the data connection (TryFinishTransfer).
 */
#include "net/NetFtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "foundation/AsciiText.h"
#include "platform/TickClock.h"
#include "platform/WinSock.h"

namespace quarrion {

namespace {

// The name a report gives to an exception raised by the layers below.
std::string ExceptionClassName(const std::exception& e) {
  // The first class that matches names the report, so a type that derives from several of these
  // gets the earlier name.
  if (dynamic_cast<const ESocketException*>(&e) != nullptr) return "ESocketException";
  if (dynamic_cast<const FtpException*>(&e) != nullptr) return "FtpException";
  if (dynamic_cast<const EStreamError*>(&e) != nullptr) return "EStreamError";
  return "Exception";
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set. A plain literal would end at the NUL and
  // leave only CR and LF.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Gives the text for the error followed by its number, as used in "500 ..." replies.
std::string WinsockReport(uint16_t error) {
  return WinsockErrorText(error) + " (Winsock error #" + std::to_string(error) + ")";
}

// Size of a local file, -1 when it does not exist.
int64_t LocalFileSize(const std::string& name) {
  struct stat st {};
  // An empty name gives -1 without calling stat, and so does any stat failure, not only a missing
  // file.
  if (name.empty() || ::stat(name.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

// =====================================================================================
// Construction
// =====================================================================================

TCustomFtpSession::TCustomFtpSession() {
  // WndProc receives the messages posted to this handle, which are the request-done notices and
  // the signal to start sending an upload.
  FWindowHandle = platform::AllocateHWnd([this](platform::TMessage& m) { WndProc(m); });
  FControlSocket = std::make_unique<TNetSocket>();
  FDataSocket = std::make_unique<TNetSocket>();
  // Only control-socket events are bound here. The data socket's handlers are set and unbound for
  // each transfer by StartPort and the transfer starters.
  FControlSocket->OnSessionConnected = [this](TCustomNetSocket*, uint16_t e) { ControlSessionConnected(e); };
  FControlSocket->OnDataAvailable = [this](TCustomNetSocket*, uint16_t e) { ControlDataAvailable(e); };
  FControlSocket->OnSessionClosed = [this](TCustomNetSocket*, uint16_t e) { ControlSessionClosed(e); };
  FControlSocket->OnDnsLookupDone = [this](TCustomNetSocket*, uint16_t e) { ControlDnsLookupDone(e); };
}

TCustomFtpSession::~TCustomFtpSession() {
  // Nothing may call back into a half-destroyed component.
  for (TNetSocket* s : {FControlSocket.get(), FDataSocket.get()}) {
    s->OnSessionConnected = nullptr;
    s->OnDataAvailable = nullptr;
    s->OnSessionClosed = nullptr;
    s->OnDnsLookupDone = nullptr;
    s->OnSessionAvailable = nullptr;
    s->OnDataSent = nullptr;
  }
  // The stream opened by this session goes last. A supplied stream is only referenced through
  // FLocalStream and is not released here.
  FDataSocket.reset();
  FControlSocket.reset();
  if (FWindowHandle != 0) platform::DeallocateHWnd(FWindowHandle);
  FWindowHandle = 0;
  FOwnedStream.reset();
}

void TCustomFtpSession::SetLocalFileName(std::string_view name) {
  FLocalFileName = std::string(name);
  // A non-empty name takes over from a supplied stream. An empty name leaves the current choice as
  // it is.
  if (!FLocalFileName.empty()) FStreamSupplied = false;
}

void TCustomFtpSession::SetLocalStream(TStream* stream) {
  // While an earlier stream still counts as supplied, CloseLocalStream does nothing. A stream that
  // this session opened itself is released before the new pointer replaces it.
  CloseLocalStream();
  FLocalStream = stream;
  FStreamSupplied = stream != nullptr;
}

void TCustomFtpSession::SetBinary(bool binary) {
  TransferType = binary ? 'I' : 'A';
}

void TCustomFtpSession::SetDataDisplayMode(uint8_t mode) {
  // Only 0 and 1 are kept. In mode 1 DataAvailable passes each received block whole; in mode 0 it
  // splits the data into lines.
  FDataDisplayMode = mode > 1 ? 0 : mode;
}

void TCustomFtpSession::SetConnectionType(TFtpConnectionType type) {
  if (FControlConnected) {
    // When OnError is set, RaiseError returns normally, so this return keeps the type unchanged.
    RaiseError("FTP component connected");
    return;
  }
  // Any value past ftpSocks5 in the enum falls back to a direct connection.
  if (type > ftpSocks5) type = ftpDirect;
  FConnectionType = type;
  switch (type) {
    case ftpDirect:
    case ftpProxy:
      FControlSocket->SocksAuthentication = socksNoAuthentication;
      FDataSocket->SocksAuthentication = socksNoAuthentication;
      break;
    case ftpSocks4:
    case ftpSocks4A:
    case ftpSocks5: {
      const char* level = type == ftpSocks4 ? "4" : type == ftpSocks4A ? "4A" : "5";
      FControlSocket->SetSocksLevel(level);
      FDataSocket->SetSocksLevel(level);
      FControlSocket->SocksAuthentication = socksAuthenticateUsercode;
      FDataSocket->SocksAuthentication = socksAuthenticateUsercode;
      break;
    }
  }
  // Every type except direct forces passive mode, and SetPassive keeps it forced.
  if (type != ftpDirect) FPassive = true;
}

void TCustomFtpSession::SetPassive(bool passive) {
  FPassive = FConnectionType != ftpDirect ? true : passive;
}

bool TCustomFtpSession::Connected() const {
  // Reports the socket state, which changes before FControlConnected, since that flag is set only
  // in the connect event.
  return FControlSocket && FControlSocket->State() != wsClosed;
}

// =====================================================================================
// Engine
// =====================================================================================

bool TCustomFtpSession::CheckReady() {
  // ftpInternalReady is the state between the steps of a multi-step request, so the starter of
  // each step passes this check.
  if (FState == ftpReady || FState == ftpInternalReady) return true;
  RaiseError("FTP component not ready");
  return false;
}

void TCustomFtpSession::RaiseError(const std::string& text) {
  // Whoever started something learns that it was refused, even when OnError
  // swallowed the report: a refused step must never pass for a finished one.
  FStarterRefused = true;
  // Kept so that NextStep can turn a refusal reported through OnError into a failed request.
  FRefusalText = text;
  // With OnError set, nothing is thrown and RaiseError returns, so every caller must return right
  // after calling it.
  if (OnError) {
    TriggerError(text);
    return;
  }
  throw FtpException(text);
}

void TCustomFtpSession::SetState(TFtpState state) {
  // A repeated state does not fire OnStateChange.
  if (state == FState) return;
  FState = state;
  if (OnStateChange) OnStateChange(this);
}

void TCustomFtpSession::SetErrorMessage() {
  // Only the first failure is kept. A later SetErrorMessage in the same request leaves it
  // unchanged, even though FLastResponse moves on.
  if (FErrorMessage.empty()) FErrorMessage = FLastResponse;
}

bool TCustomFtpSession::CheckArgument(std::string_view what, std::string_view value) {
  // A line break in an argument would end the command early and let the rest of
  // the text go to the server as a command of its own.
  if (!HasLineBreakOrNul(value)) return true;
  RaiseError(std::string(what) + " contains CR, LF or NUL");
  return false;
}

void TCustomFtpSession::SendRequest(TFtpRequest kind, const std::string& command,
                                    std::initializer_list<int> okCodes, TMethod doneAsync) {
  // ABOR, STAT and QUIT skip the ready and connected checks, so they can go out while another
  // command is still waiting for its reply.
  if (command != "ABOR" && command != "STAT" && command != "QUIT") {
    if (!CheckReady()) return;
    if (!FControlConnected) {
      RaiseError("FTP component not connected");
      return;
    }
  }
  if (!CheckArgument("FTP command", command)) return;
  // Within a multi-step request, the request type stays that of the whole request, which is what
  // OnRequestDone receives.
  if (!FMultiStep) FRequestType = kind;
  // An empty list makes CheckReply treat any code below 500 as success.
  FOkResponses.assign(okCodes.begin(), okCodes.end());
  FRequestDoneFlag = false;
  // The next final reply goes to CheckReply, and any earlier continuation set in FDoneAsync is
  // replaced.
  FNext = &TCustomFtpSession::CheckReply;
  FDoneAsync = doneAsync;
  FErrorMessage.clear();
  SetState(ftpWaitingResponse);
  SendCommand(command);
}

void TCustomFtpSession::SendCommand(std::string text) {
  if (OnCommand) OnCommand(this, text);
  TriggerDisplay("> " + text);
  // When the socket is not connected, the command is only shown, not sent.
  if (FControlSocket->State() == wsConnected) FControlSocket->SendStr(text + "\r\n");
}

void TCustomFtpSession::StartSteps(TFtpRequest kind, TFtpFctSet steps) {
  // A set that includes ftpFctOpen is refused while connected; other sets expect an existing
  // session.
  if (FControlConnected && (steps & FtpFct(ftpFctOpen)) != 0) {
    RaiseError("FTP component already connected");
    return;
  }
  if (!CheckReady()) return;
  // FSavedStatusCode at -1 means nothing is saved. Only the QUIT step in NextStep saves a reply,
  // which TriggerRequestDone then restores.
  FSavedResponse = FLastResponse;
  FSavedStatusCode = -1;
  FRequestType = kind;
  FStepResult = 0;
  FStepSet = steps;
  FCurrentStep = ftpFctNone;
  FRequestResult = 0;
  FMultiStep = true;
  FLastResponse.clear();
  FErrorMessage.clear();
  FNextRequestSet = false;
  // Starts the first step. The later steps follow through TriggerRequestDone, one for each
  // successful step.
  NextStep();
}

void TCustomFtpSession::NextStep() {
  // After an abort no further step runs, and the request reports 426.
  if (FState == ftpAbort) {
    FStepSet = 0;
    FRequestResult = 426;
    FErrorMessage = "426 Operation aborted.";
  }
  // With this flag set, a TriggerRequestDone(0) from the step started below calls NextStep again
  // instead of ending the request.
  FNextRequestSet = true;
  // Reads the size or directory out of the previous step's reply before a new step overwrites
  // FLastResponse.
  ParseReplyResult();

  struct Entry {
    TFtpFunction step;
    TMethod starter;
  };
  // The table fixes the order whatever bits are set. For example, StartReceive runs Open, User,
  // Pass, Cwd, TypeSet, Port, Get and Quit, in that order.
  static const Entry kOrder[] = {
      {ftpFctOpen, &TCustomFtpSession::StartOpen},    {ftpFctUser, &TCustomFtpSession::StartUser},
      {ftpFctPass, &TCustomFtpSession::StartPass},    {ftpFctCwd, &TCustomFtpSession::StartCwd},
      {ftpFctCDup, &TCustomFtpSession::StartCDup},    {ftpFctTypeSet, &TCustomFtpSession::StartType},
      {ftpFctPort, &TCustomFtpSession::StartPort},    {ftpFctRest, &TCustomFtpSession::StartRest},
      {ftpFctGet, &TCustomFtpSession::StartRetr},     {ftpFctPut, &TCustomFtpSession::StartStor},
      {ftpFctAppend, &TCustomFtpSession::StartAppe},  {ftpFctDir, &TCustomFtpSession::StartList},
      {ftpFctLs, &TCustomFtpSession::StartNlst},      {ftpFctSyst, &TCustomFtpSession::StartSyst},
      {ftpFctMkd, &TCustomFtpSession::StartMkd},      {ftpFctRmd, &TCustomFtpSession::StartRmd},
      {ftpFctRenFrom, &TCustomFtpSession::StartRnfr}, {ftpFctRenTo, &TCustomFtpSession::StartRnto},
      {ftpFctSize, &TCustomFtpSession::StartSize},    {ftpFctDele, &TCustomFtpSession::StartDele},
      {ftpFctPwd, &TCustomFtpSession::StartPwd},      {ftpFctAbor, &TCustomFtpSession::StartAbor},
      {ftpFctQuote, &TCustomFtpSession::StartQuote},  {ftpFctQuit, &TCustomFtpSession::StartQuit},
  };

  // Saved because the starter below sets FCurrentStep to its own step.
  const TFtpFunction previous = FCurrentStep;
  for (const Entry& entry : kOrder) {
    const TFtpFctSet bit = FtpFct(entry.step);
    // Each bit is cleared before its step is tried, so a step runs at most once, even when it is
    // skipped.
    if ((FStepSet & bit) == 0) continue;
    FStepSet &= ~bit;
    // PASS is skipped unless USER was answered with 331. After a 230, for example, the loop moves
    // on to the next step.
    if (entry.step == ftpFctPass && previous == ftpFctUser && FStatusCode != 331) continue;
    // CWD is skipped when no directory is set, instead of letting StartCwd refuse it.
    if (entry.step == ftpFctCwd && HostDirName.empty()) continue;
    // A GET keeps ResumeAt only right after a REST answered with 350. Otherwise it starts from 0,
    // which also clears the -1 that StartRest leaves for a missing local file.
    if (entry.step == ftpFctGet && !(previous == ftpFctRest && ResumeAt >= 0 && FStatusCode == 350))
      ResumeAt = 0;
    // Saving the reply before QUIT lets the request end with the answer to its real work, such as
    // the 226 of a transfer, instead of QUIT's 221.
    if (entry.step == ftpFctQuit) {
      FSavedResponse = FLastResponse;
      FSavedStatusCode = FStatusCode;
    }
    FCurrentStep = entry.step;
    // A starter that refuses (raises, or reports through OnError) started
    // nothing: the request must end here with a failure, not hang or succeed.
    FStarterRefused = false;
    // Exactly one step is started per call. Its completion comes back through TriggerRequestDone
    // into NextStep.
    std::string refusal;
    bool refused = false;
    try {
      (this->*entry.starter)();
    } catch (const std::exception& e) {
      refused = true;
      refusal = e.what();
    }
    // A refusal through OnError raises nothing, but RaiseError has set FStarterRefused.
    if (FStarterRefused && !refused) {
      refused = true;
      refusal = FRefusalText;
    }
    FStarterRefused = false;
    // A refused starter sent nothing, so no reply would ever end the request. FailRequest ends it
    // with 500 and the refusal text.
    if (refused) FailRequest(500, refusal);
    return;
  }
  // All steps are done. FRequestResult is 0 unless an abort set 426.
  FNextRequestSet = false;
  FRequestDoneFlag = false;
  TriggerRequestDone(static_cast<uint16_t>(FRequestResult));
}

void TCustomFtpSession::FailRequest(int code, const std::string& text) {
  FLastResponse = std::to_string(code) + " " + text;
  FStatusCode = code;
  FStepResult = code;
  SetErrorMessage();
  // The flag may still be set from the previous step's completion, which would make
  // TriggerRequestDone ignore this failure.
  FRequestDoneFlag = false;
  TriggerRequestDone(static_cast<uint16_t>(code));
}

void TCustomFtpSession::TriggerRequestDone(uint16_t error) {
  // Only the first completion per command counts. A close event that follows a reply, for example,
  // does not report the request a second time. Starters clear the flag.
  if (FRequestDoneFlag) return;
  FRequestDoneFlag = true;
  // Success inside a multi-step request moves to the next step, and the internal ready state lets
  // that starter pass CheckReady. Any error code ends the whole request with its remaining steps
  // unrun.
  if (error == 0 && FNextRequestSet) {
    if (FState != ftpAbort) SetState(ftpInternalReady);
    NextStep();
    return;
  }
  SetState(ftpReady);
  // A data connection still open at the end of a request is closed.
  if (FDataSocket->State() != wsClosed) CloseDataSocket();
  // Restores the reply saved before QUIT, if there is one (see NextStep).
  if (FMultiStep && FSavedStatusCode >= 0) {
    FLastResponse = FSavedResponse;
    FStatusCode = FSavedStatusCode;
  }
  FMultiStep = false;
  FNextRequestSet = false;
  // Counted before posting and taken back if the post fails. WndProc decrements the count on
  // delivery.
  ++FPendingDoneMessages;
  if (!platform::PostMessage(FWindowHandle, WM_FTP_REQUEST_DONE, FRequestType, error)) --FPendingDoneMessages;
}

void TCustomFtpSession::CompleteStepAtOnce() {
  // Used by steps that have nothing to send, such as PASS after a 230 or REST with nothing to
  // resume. The step succeeds as if a reply had come.
  FRequestDoneFlag = false;
  FNext = &TCustomFtpSession::CheckReply;
  FDoneAsync = nullptr;
  FStepResult = 0;
  TriggerRequestDone(0);
}

int TCustomFtpSession::ReplyCode(std::string_view line, bool* continued) {
  // Examples: "220 ready" gives 220; "230-Welcome" gives 230 with continued set; "230" alone gives
  // 230; "2300" and "23x" give -1.
  if (continued != nullptr) *continued = false;
  if (line.size() < 3 || !IsAsciiDigit(line[0]) || !IsAsciiDigit(line[1]) || !IsAsciiDigit(line[2]))
    return -1;
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (line.size() == 3 || line[3] == ' ') return code;
  if (line[3] == '-') {
    if (continued != nullptr) *continued = true;
    return code;
  }
  return -1;
}

int TCustomFtpSession::ParsePasvReply(std::string_view line) {
  // Returns the data port, or 0 for any reply that is not a usable 227. A port of 0 cannot be told
  // apart from a failure and is refused with it.
  if (ReplyCode(line) != 227) return 0;
  size_t p = 3;
  const size_t paren = line.find('(', p);
  if (paren != std::string_view::npos) {
    // With a parenthesis, the numbers start right after it. Without one, they start at the first
    // digit after the code.
    p = paren + 1;
  } else {
    while (p < line.size() && !IsAsciiDigit(line[p])) ++p;
  }
  int numbers[6] = {};
  for (int i = 0; i < 6; ++i) {
    // The six numbers must be separated by single commas with nothing between them.
    if (i > 0) {
      if (p >= line.size() || line[p] != ',') return 0;
      ++p;
    }
    int digits = 0;
    int value = 0;
    while (p < line.size() && IsAsciiDigit(line[p])) {
      // More than three digits or a value above 255 rejects the reply. A number must have at least
      // one digit.
      if (++digits > 3) return 0;
      value = value * 10 + (line[p] - '0');
      ++p;
    }
    if (digits == 0 || value > 255) return 0;
    numbers[i] = value;
  }
  if (paren != std::string_view::npos) {
    // The parenthesis must close right after the sixth number. Without a parenthesis, a digit or
    // comma there would mean a seventh number.
    if (p >= line.size() || line[p] != ')') return 0;
  } else if (p < line.size() && (IsAsciiDigit(line[p]) || line[p] == ',')) {
    return 0;
  }
  // Only the last two numbers are used. A reply ending in 19,137 gives 19 * 256 + 137 = 5001. The
  // address numbers are read and then dropped.
  const int port = numbers[4] * 256 + numbers[5];
  return port;
}

void TCustomFtpSession::CheckReply() {
  TriggerDisplay("< " + FLastResponse);
  bool continued = false;
  // Lines that are not a final reply are shown and ignored.
  if (ReplyCode(FLastResponse, &continued) < 0 || continued) return;
  bool ok;
  // The code must be in the request's list, or below 500 when the list is empty, so a 4xx reply
  // counts as success in that case.
  if (!FOkResponses.empty())
    ok = std::find(FOkResponses.begin(), FOkResponses.end(), FStatusCode) != FOkResponses.end();
  else
    ok = FStatusCode < 500;
  if (ok) {
    FStepResult = 0;
  } else {
    FStepResult = FStatusCode;
    SetErrorMessage();
  }
  // The PASV reply is kept for PreparePassiveConnect, which runs later, when the transfer command
  // starts.
  if (FPassive && FStatusCode == 227) FPasvResponse = FLastResponse;
  // A passive PORT step succeeds only if its reply yields a port, so a 227 without one is turned
  // into a 500 failure.
  if (ok && FCurrentStep == ftpFctPort && FPassive && ParsePasvReply(FLastResponse) == 0) {
    // The data connection must go to a port we can read from the reply; an
    // address or port out of range is a broken or hostile server.
    FLastResponse = "500 Unusable passive reply: " + FLastResponse;
    FStatusCode = 500;
    FStepResult = 500;
    SetErrorMessage();
  }
  // A 230 to USER or PASS marks the session logged in, and StartPass then skips PASS.
  if (ok && FStatusCode == 230 && (FCurrentStep == ftpFctUser || FCurrentStep == ftpFctPass))
    FLoggedIn = true;
  // Sizes and directories are read only from successful replies.
  if (FStepResult == 0) ParseReplyResult();
  // FDoneAsync lets a step go on after its reply instead of completing. QUIT uses it to close the
  // connection, and the request then ends from the close event.
  if (FDoneAsync != nullptr)
    (this->*FDoneAsync)();
  else
    TriggerRequestDone(static_cast<uint16_t>(FStepResult));
}

void TCustomFtpSession::ParseReplyResult() {
  if (FStepResult != 0) return;
  // "213 1048576" gives 1048576. The digits end at the first non-digit. With no digits,
  // FSizeResult keeps the 0 set by StartSize.
  if (FCurrentStep == ftpFctSize) {
    if (ReplyCode(FLastResponse) < 0) return;
    size_t p = 3;
    while (p < FLastResponse.size() && FLastResponse[p] == ' ') ++p;
    int64_t value = 0;
    bool any = false;
    while (p < FLastResponse.size() && IsAsciiDigit(FLastResponse[p])) {
      const int d = FLastResponse[p] - '0';
      // The check runs before the multiply, and on overflow the previous size is left unchanged.
      if (value > (INT64_MAX - d) / 10) return;  // no size rather than a wrapped one
      value = value * 10 + d;
      any = true;
      ++p;
    }
    if (any) FSizeResult = value;
  } else if (FCurrentStep == ftpFctCwd || FCurrentStep == ftpFctMkd || FCurrentStep == ftpFctPwd ||
             FCurrentStep == ftpFctCDup) {
    // Cleared first, so a reply without a quoted name leaves it empty.
    FDirResult.clear();
    if (ReplyCode(FLastResponse) < 0) return;
    size_t p = 3;
    while (p < FLastResponse.size() && FLastResponse[p] == ' ') ++p;
    // The name must be the first thing after the code. A doubled quote inside it stands for one
    // quote, so `257 "/a ""b"" c" created` gives /a "b" c. With no closing quote the rest of the
    // line is taken.
    if (p >= FLastResponse.size() || FLastResponse[p] != '"') return;
    ++p;
    while (p < FLastResponse.size()) {
      if (FLastResponse[p] == '"') {
        if (p + 1 < FLastResponse.size() && FLastResponse[p + 1] == '"') {
          FDirResult += '"';
          p += 2;
          continue;
        }
        break;
      }
      FDirResult += FLastResponse[p++];
    }
  }
}

// =====================================================================================
// Control connection
// =====================================================================================

void TCustomFtpSession::StartOpen() {
  if (FControlConnected) {
    RaiseError("FTP component already connected");
    return;
  }
  if (!CheckReady()) return;
  if (!FMultiStep) FRequestType = ftpRqOpen;
  FCurrentStep = ftpFctOpen;
  FRequestDoneFlag = false;
  // Clears the reply buffer, the multi-line code and the drop count, so nothing left over from an
  // earlier connection is read as part of this one.
  FReceiveLen = 0;
  FStepResult = 0;
  FControlAddr.clear();
  FMultiLineCode = 0;
  FRepliesToDrop = 0;
  FClosingOnPurpose = false;
  FLoggedIn = false;
  SetState(ftpDnsLookup);
  try {
    // For a proxy, the lookup is for the proxy server. The real host then travels in the USER
    // command (StartUser).
    FControlSocket->DnsLookup(FConnectionType == ftpProxy ? ProxyServer : HostName);
  } catch (const std::exception& e) {
    // A lookup that fails at once ends the request with 500 and a text naming the exception class.
    FLastResponse = "500 " + ExceptionClassName(e) + ": " + e.what();
    FStatusCode = 500;
    FStepResult = 500;
    SetErrorMessage();
    TriggerRequestDone(500);
  }
}

void TCustomFtpSession::ControlDnsLookupDone(uint16_t error) {
  if (error != 0) {
    FLastResponse = "500 " + WinsockReport(error);
    FStatusCode = 500;
    FStepResult = 500;
    SetErrorMessage();
    // The request ends with the socket error code itself, while the reply text and FStepResult
    // carry 500.
    TriggerRequestDone(error);
    return;
  }
  FControlAddr = FControlSocket->DnsResult();
  try {
    FControlSocket->SetAddr(FControlAddr);
    FControlSocket->SetLocalAddr(LocalAddr);
    FControlSocket->SetProto("tcp");
    // The proxy port is used only for a proxy connection with a port set; otherwise Port is used.
    FControlSocket->SetPort(FConnectionType == ftpProxy && !ProxyPort.empty() ? ProxyPort : Port);
    // Set before connecting, so the first reply line is taken as the banner in HandleReplyLine.
    SetState(ftpWaitingBanner);
    FControlSocket->Connect();
  } catch (const std::exception& e) {
    FLastResponse = "500 " + ExceptionClassName(e) + ": " + e.what();
    FStatusCode = 500;
    FStepResult = 500;
    SetErrorMessage();
    TriggerRequestDone(500);
  }
}

void TCustomFtpSession::ControlSessionConnected(uint16_t error) {
  // A successful connect only sets the flag. The open step ends later, when the 220 banner
  // arrives.
  if (error == 0) {
    FControlConnected = true;
    return;
  }
  FLastResponse = "500 " + WinsockReport(error);
  FStatusCode = 500;
  FStepResult = 500;
  SetErrorMessage();
  FNextRequestSet = false;
  TriggerRequestDone(error);
  // Marks the close as intended, so its close event does not report the server as gone. The
  // request has already ended with the connect error.
  FClosingOnPurpose = true;
  FControlSocket->Close();
  FClosingOnPurpose = false;
  SetState(ftpReady);
}

void TCustomFtpSession::ControlDataAvailable(uint16_t) {
  char chunk[kReceiveBufferSize];
  // One byte is kept for the terminating NUL. With the buffer full, nothing is read and
  // AcceptReplyBytes runs with 0 bytes, which detects a line too long to fit.
  const int room = kReceiveBufferSize - 1 - FReceiveLen;
  int n = 0;
  if (room > 0) {
    n = FControlSocket->Receive(chunk, room);
    // A receive of 0 is the peer's orderly close. Closing here ends up in ControlSessionClosed.
    if (n == 0) {
      FControlSocket->Close();
      return;
    }
    if (n < 0) return;
  }
  AcceptReplyBytes(chunk, n);
}

void TCustomFtpSession::AcceptReplyBytes(const char* data, int len) {
  // Clamped so a negative count adds nothing and the copy never runs past the buffer or its NUL
  // byte.
  len = std::clamp(len, 0, kReceiveBufferSize - 1 - FReceiveLen);
  std::memcpy(FReceiveBuffer + FReceiveLen, data, static_cast<size_t>(len));
  FReceiveLen += len;
  FReceiveBuffer[FReceiveLen] = '\0';
  // With ftpAcceptLF, a bare LF ends a line. Otherwise only CR LF does, and a lone LF stays inside
  // the line.
  const bool lfAlone = (Options & ftpAcceptLF) != 0;
  // A handler may close the control connection; what is left then belongs to no one.
  const uint64_t closes = FControlCloseCount;
  while (FReceiveLen > 0) {
    const std::string_view held(FReceiveBuffer, static_cast<size_t>(FReceiveLen));
    size_t lineLen = 0;
    size_t consumed = 0;
    if (lfAlone) {
      const size_t lf = held.find('\n');
      if (lf != std::string_view::npos) {
        lineLen = lf;
        consumed = lf + 1;
      }
    } else {
      const size_t crlf = held.find("\r\n");
      if (crlf != std::string_view::npos) {
        lineLen = crlf;
        consumed = crlf + 2;
      }
    }
    if (consumed == 0) {
      // A partial line waits for more bytes unless it already fills the buffer's
      // kReceiveBufferSize - 1 bytes.
      if (FReceiveLen < kReceiveBufferSize - 1) return;
      // A reply line that does not fit: the conversation cannot be followed any
      // more, so the request fails and the connection goes.
      FReceiveLen = 0;
      // The failure is recorded, and closing the socket ends the request through
      // ControlSessionClosed, which reports FStepResult.
      FLastResponse = "500 Reply line too long";
      FStatusCode = 500;
      FStepResult = 500;
      SetErrorMessage();
      TriggerDisplay("! Reply line too long");
      FControlSocket->Close();
      return;
    }
    // Trailing CR and LF bytes are removed, so in LF mode "250 ok\r" becomes "250 ok".
    std::string line(held.substr(0, lineLen));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    FReceiveLen -= static_cast<int>(consumed);
    // The remaining bytes move to the front, so the next line always starts at offset 0.
    std::memmove(FReceiveBuffer, FReceiveBuffer + consumed, static_cast<size_t>(FReceiveLen));
    FReceiveBuffer[FReceiveLen] = '\0';
    FLastResponse = line;
    if (OnResponse) OnResponse(this);
    HandleReplyLine(line);
    // The close handler has already emptied the buffer, so the loop stops instead of reading stale
    // bytes.
    if (FControlCloseCount != closes) return;
  }
}

void TCustomFtpSession::HandleReplyLine(const std::string& line) {
  // A line with no valid code outside a multi-line reply neither ends nor starts anything and is
  // only shown.
  bool continued = false;
  const int code = ReplyCode(line, &continued);
  // A multi-line reply ends only on its own code followed by a space; lines in
  // between may look like replies of their own.
  bool final = false;
  // With "230-Hi", then "220 text", then "230 Done", only the third line is final. The middle line
  // has another code, so it is treated as plain text.
  if (FMultiLineCode != 0) {
    if (code == FMultiLineCode && !continued) {
      FMultiLineCode = 0;
      final = true;
    }
  } else if (code >= 0 && continued) {
    FMultiLineCode = code;
  } else if (code >= 0) {
    final = true;
  }
  if (!final) {
    TriggerDisplay("< " + line);
    return;
  }
  // Drops are counted in final replies. The reply is shown but reaches no handler.
  if (FRepliesToDrop > 0) {
    // The answer to a command whose request already ended: it belongs to no one.
    TriggerDisplay("< " + line);
    // A 1xx preliminary reply does not use up a drop; only the final reply of the dropped command
    // does.
    if (code < 100 || code > 199) --FRepliesToDrop;
    return;
  }
  // The banner decides the open step. A 220 moves the session to connected. Any other code closes
  // the connection, and ControlSessionClosed then ends the request with the code in FStepResult.
  if (FState == ftpWaitingBanner) {
    TriggerDisplay("< " + line);
    if (code == 220) {
      FStatusCode = code;
      SetState(ftpConnected);
      if (OnSessionConnected) OnSessionConnected(this, 0);
      if (FWhenConnected != nullptr)
        (this->*FWhenConnected)();
      else
        TriggerRequestDone(0);
    } else {
      FStatusCode = code;
      SetErrorMessage();
      FStepResult = code;
      FControlSocket->Close();
    }
    return;
  }
  if (FState == ftpWaitingResponse) {
    FStatusCode = code;
    // FNext is null after DropReplyOfFailedTransfer or a failed first transfer reply, once no drop
    // is left to absorb the reply.
    if (FNext == nullptr) {
      RaiseError("Program error: FNext is nil");
      return;
    }
    (this->*FNext)();
    return;
  }
  // Replies that arrive while nothing is awaited are only shown.
  TriggerDisplay("< " + line);
}

void TCustomFtpSession::ControlSessionClosed(uint16_t error) {
  // AcceptReplyBytes compares this counter to learn that a handler closed the connection.
  ++FControlCloseCount;
  // Taken before the state changes below, which would hide what was awaited.
  const bool awaiting = FState == ftpWaitingResponse || FState == ftpWaitingBanner ||
                        FState == ftpDnsLookup || FState == ftpConnected;
  if (FControlConnected) {
    FControlConnected = false;
    if (FState != ftpAbort) SetState(ftpNotConnected);
    if (OnSessionClosed) OnSessionClosed(this, error);
  }
  // The ready state lets starters reached through TriggerRequestDone pass CheckReady. An abort
  // keeps its own state.
  if (FState != ftpAbort) SetState(ftpInternalReady);
  // A socket error always fails the request. A clean close fails it only when a reply or banner
  // was awaited, the close was not on purpose, and no failure had been recorded yet.
  if (error != 0) {
    FLastResponse = "500 Control connection closed. " + WinsockReport(error);
    FStatusCode = 500;
    FStepResult = 500;
    SetErrorMessage();
  } else if (awaiting && !FClosingOnPurpose && FStepResult == 0) {
    // The server went away while we waited for it: that is no success.
    FLastResponse = "500 Control connection closed.";
    FStatusCode = 500;
    FStepResult = 500;
    SetErrorMessage();
  }
  // Reply parsing starts clean for the next connection.
  FClosingOnPurpose = false;
  FMultiLineCode = 0;
  FRepliesToDrop = 0;
  FReceiveLen = 0;
  FLoggedIn = false;
  // After QUIT, FStepResult is 0, so the close completes the step successfully. If the request had
  // already ended, the done flag silences this call.
  TriggerRequestDone(static_cast<uint16_t>(FStepResult));
}

void TCustomFtpSession::QuitDone() {
  // The 221 reply does not end the QUIT step; the close event does.
  FClosingOnPurpose = true;
  FControlSocket->Close();
}

// =====================================================================================
// Single commands
// =====================================================================================

void TCustomFtpSession::StartUser() {
  FCurrentStep = ftpFctUser;
  // Refused before anything is sent, so NextStep ends a multi-step request with 500.
  if (UserName.empty()) {
    RaiseError("UserName emtpy");
    return;
  }
  std::string command = "USER " + UserName;
  // Through a proxy, the target host goes into the user name, as in "USER u@h:2121". The port is
  // added only when it is neither "ftp" nor "21".
  if (FConnectionType == ftpProxy) {
    command += "@" + HostName;
    if (!SameText(Port, "ftp") && Port != "21") command += ":" + Port;
  }
  // 331 asks for a password; 230 logs in at once, and PASS is then skipped.
  SendRequest(ftpRqUser, command, {331, 230}, nullptr);
}

void TCustomFtpSession::StartPass() {
  FCurrentStep = ftpFctPass;
  if (FLoggedIn) {
    // USER was already answered 230: a PASS now would only be refused.
    if (!CheckReady()) return;
    if (!FMultiStep) FRequestType = ftpRqPass;
    FStatusCode = 230;
    CompleteStepAtOnce();
    return;
  }
  // An empty password is refused only when PASS must actually be sent.
  if (Password.empty()) {
    RaiseError("Password emtpy");
    return;
  }
  SendRequest(ftpRqPass, "PASS " + Password, {230}, nullptr);
}

void TCustomFtpSession::StartCwd() {
  FCurrentStep = ftpFctCwd;
  if (HostDirName.empty()) {
    RaiseError("HostDirName emtpy");
    return;
  }
  // Any of 200, 250 or 257 counts as success. ParseReplyResult then takes a quoted directory from
  // the reply, if it has one.
  SendRequest(ftpRqCwd, "CWD " + HostDirName, {200, 250, 257}, nullptr);
}

void TCustomFtpSession::StartCDup() {
  FCurrentStep = ftpFctCDup;
  SendRequest(ftpRqCDup, "CDUP", {250, 257}, nullptr);
}

void TCustomFtpSession::StartPwd() {
  FCurrentStep = ftpFctPwd;
  SendRequest(ftpRqPwd, "PWD", {250, 257}, nullptr);
}

void TCustomFtpSession::StartSize() {
  FCurrentStep = ftpFctSize;
  // Reset so a reply without digits leaves 0 instead of an earlier size.
  FSizeResult = 0;
  SendRequest(ftpRqSize, "SIZE " + HostFileName, {213}, nullptr);
}

void TCustomFtpSession::StartMkd() {
  FCurrentStep = ftpFctMkd;
  SendRequest(ftpRqMkd, "MKD " + HostFileName, {250, 257}, nullptr);
}

void TCustomFtpSession::StartRmd() {
  FCurrentStep = ftpFctRmd;
  SendRequest(ftpRqRmd, "RMD " + HostFileName, {250, 257}, nullptr);
}

void TCustomFtpSession::StartRnfr() {
  FCurrentStep = ftpFctRenFrom;
  SendRequest(ftpRqRnfr, "RNFR " + HostFileName, {350}, nullptr);
}

void TCustomFtpSession::StartRnto() {
  FCurrentStep = ftpFctRenTo;
  // The new name comes from FLocalFileName, paired with the RNFR of HostFileName.
  SendRequest(ftpRqRnto, "RNTO " + FLocalFileName, {200, 250, 257}, nullptr);
}

void TCustomFtpSession::StartDele() {
  FCurrentStep = ftpFctDele;
  SendRequest(ftpRqDele, "DELE " + HostFileName, {250, 257}, nullptr);
}

void TCustomFtpSession::StartSyst() {
  FCurrentStep = ftpFctSyst;
  SendRequest(ftpRqSyst, "SYST", {215}, nullptr);
}

void TCustomFtpSession::StartQuote() {
  FCurrentStep = ftpFctQuote;
  // The whole command line is taken from FLocalFileName. With an empty list, any code below 500
  // succeeds, and SendRequest refuses line breaks in it.
  SendRequest(ftpRqQuote, FLocalFileName, {}, nullptr);
}

void TCustomFtpSession::StartType() {
  FCurrentStep = ftpFctTypeSet;
  SendRequest(ftpRqType, std::string("TYPE ") + TransferType, {200}, nullptr);
}

void TCustomFtpSession::StartTypeBinary() {
  SetBinary(true);
  StartType();
}

void TCustomFtpSession::StartTypeAscii() {
  SetBinary(false);
  StartType();
}

void TCustomFtpSession::StartRest() {
  // For downloads, the offset is the size of the local file unless ftpNoAutoResumeAt is set. For
  // uploads it is the caller's ResumeAt. A local file of 4096 bytes sends "REST 4096".
  FCurrentStep = ftpFctRest;
  if (FRequestType != ftpRqRestPut && FRequestType != ftpRqRestPutSession &&
      (Options & ftpNoAutoResumeAt) == 0)
    ResumeAt = LocalFileSize(FLocalFileName);
  // A missing file (-1) or an empty one sends no REST. The step succeeds at once, and the GET step
  // then starts from 0.
  if (ResumeAt > 0) {
    // With an empty list, any reply below 500 is success. Only 350 keeps the offset for the GET
    // that follows (NextStep).
    SendRequest(ftpRqRest, "REST " + std::to_string(ResumeAt), {}, nullptr);
    return;
  }
  if (!CheckReady()) return;
  if (!FMultiStep) FRequestType = ftpRqRest;
  CompleteStepAtOnce();
}

void TCustomFtpSession::StartAbor() {
  FCurrentStep = ftpFctAbor;
  // ABOR bypasses the ready check in SendRequest, so it can go out while a transfer waits for its
  // reply.
  SendRequest(ftpRqAbor, "ABOR", {}, nullptr);
}

void TCustomFtpSession::StartQuit() {
  FCurrentStep = ftpFctQuit;
  // The local file is released before QUIT goes out.
  CloseLocalStream();
  SendRequest(ftpRqQuit, "QUIT", {221}, &TCustomFtpSession::QuitDone);
}

void TCustomFtpSession::Abort() {
  // Everything happens at once. ftpAbort is held while the sockets close, so ControlSessionClosed
  // leaves the state alone. The final SetState(ftpReady) makes the session usable at once.
  const TFtpState old = FState;
  SetState(ftpAbort);
  CloseLocalStream();
  // A lookup still in progress is cancelled, since no socket is open yet.
  if (old == ftpDnsLookup) FControlSocket->CancelDnsLookup();
  if (FControlSocket->State() != wsClosed) FControlSocket->Close();
  if (FDataSocket->State() != wsClosed) FDataSocket->Close();
  CloseLocalStream();
  FControlConnected = false;
  SetState(ftpReady);
}

// =====================================================================================
// Multi-step requests
// =====================================================================================

namespace {
// The login steps that every "Session" request starts with.
constexpr TFtpFctSet kLogin = FtpFct(ftpFctOpen) | FtpFct(ftpFctUser) | FtpFct(ftpFctPass);
}

void TCustomFtpSession::StartConnect() {
  // Only the bits matter: NextStep runs the steps in its own fixed order.
  StartSteps(ftpRqConnect, kLogin);
}
void TCustomFtpSession::StartReceive() {
  StartSteps(ftpRqReceive, kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctTypeSet) | FtpFct(ftpFctPort) |
                               FtpFct(ftpFctGet) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartDir() {
  // Without kLogin, these requests expect a session that is already connected and logged in.
  StartSteps(ftpRqDir, FtpFct(ftpFctPort) | FtpFct(ftpFctDir));
}
void TCustomFtpSession::StartLs() {
  StartSteps(ftpRqLs, FtpFct(ftpFctPort) | FtpFct(ftpFctLs));
}
void TCustomFtpSession::StartGet() {
  StartSteps(ftpRqGet, FtpFct(ftpFctPort) | FtpFct(ftpFctGet));
}
void TCustomFtpSession::StartDirSession() {
  StartSteps(ftpRqDirSession,
             kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctPort) | FtpFct(ftpFctDir) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartLsSession() {
  StartSteps(ftpRqLsSession,
             kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctPort) | FtpFct(ftpFctLs) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartSystSession() {
  StartSteps(ftpRqSystSession, kLogin | FtpFct(ftpFctSyst) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartSizeSession() {
  StartSteps(ftpRqSize, kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctSize) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartPut() {
  StartSteps(ftpRqPut, FtpFct(ftpFctPort) | FtpFct(ftpFctPut));
}
void TCustomFtpSession::StartAppend() {
  StartSteps(ftpRqAppend, FtpFct(ftpFctPort) | FtpFct(ftpFctAppend));
}
void TCustomFtpSession::StartRenameSession() {
  StartSteps(ftpRqRenameSession,
             kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctRenFrom) | FtpFct(ftpFctRenTo) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartRename() {
  StartSteps(ftpRqRename, FtpFct(ftpFctRenFrom) | FtpFct(ftpFctRenTo));
}
void TCustomFtpSession::StartDeleSession() {
  StartSteps(ftpRqDeleSession, kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctDele) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartMkdSession() {
  StartSteps(ftpRqMkdSession, kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctMkd) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartRmdSession() {
  StartSteps(ftpRqRmdSession, kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctRmd) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartQuoteSession() {
  StartSteps(ftpRqQuoteSession, kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctQuote) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartTransmit() {
  StartSteps(ftpRqTransmit, kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctTypeSet) | FtpFct(ftpFctPort) |
                                FtpFct(ftpFctPut) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartAppendSession() {
  StartSteps(ftpRqTransmit, kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctTypeSet) | FtpFct(ftpFctPort) |
                                FtpFct(ftpFctAppend) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartRestGet() {
  // REST sits between PORT and GET, so the offset applies to the transfer that follows.
  StartSteps(ftpRqRestGet, FtpFct(ftpFctPort) | FtpFct(ftpFctRest) | FtpFct(ftpFctGet));
}
void TCustomFtpSession::StartRestGetSession() {
  StartSteps(ftpRqRestGetSession, kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctTypeSet) | FtpFct(ftpFctPort) |
                                      FtpFct(ftpFctRest) | FtpFct(ftpFctGet) | FtpFct(ftpFctQuit));
}
void TCustomFtpSession::StartRestPut() {
  StartSteps(ftpRqRestPut, FtpFct(ftpFctPort) | FtpFct(ftpFctRest) | FtpFct(ftpFctPut));
}
void TCustomFtpSession::StartRestPutSession() {
  StartSteps(ftpRqRestPutSession, kLogin | FtpFct(ftpFctCwd) | FtpFct(ftpFctTypeSet) | FtpFct(ftpFctPort) |
                                      FtpFct(ftpFctRest) | FtpFct(ftpFctPut) | FtpFct(ftpFctQuit));
}

// =====================================================================================
// Window, trace, events
// =====================================================================================

void TCustomFtpSession::WndProc(platform::TMessage& msg) {
  // Exceptions from handlers run here go to HandleBackgroundException and do not leave the window
  // procedure.
  try {
    switch (msg.Msg) {
      case WM_FTP_REQUEST_DONE:
        // The count never goes below zero.
        if (FPendingDoneMessages > 0) --FPendingDoneMessages;
        if (OnRequestDone)
          OnRequestDone(this, static_cast<TFtpRequest>(msg.WParam), static_cast<uint16_t>(msg.LParam));
        break;
      case WM_FTP_SENDDATA:
        // Starts an active-mode upload from the message loop. The start time also tells
        // UploadAccepted and UploadFirstReply that sending has begun.
        FTransferStart = platform::GetTickCount();
        SendNextBlock(0);
        break;
      default:
        // Other messages go to the default handling, and its result is returned.
        msg.Result = platform::DefWindowProc(FWindowHandle, msg.Msg, msg.WParam, msg.LParam);
        break;
    }
  } catch (const std::exception& e) {
    HandleBackgroundException(e);
  }
}

void TCustomFtpSession::HandleBackgroundException(const std::exception& e) {
  bool canAbort = true;
  // Without OnBgException, the exception is dropped. An exception from the handler itself is
  // swallowed.
  if (!OnBgException) return;
  try {
    OnBgException(this, e, canAbort);
  } catch (...) {
  }
}

void TCustomFtpSession::TriggerDisplay(const std::string& text) {
  if (!OnDisplay) return;
  // The handler gets a copy, so changes it makes to the text do not reach the caller.
  std::string copy = text;
  OnDisplay(this, copy);
}

void TCustomFtpSession::TriggerReadyToTransmit(bool& cancel) {
  if (OnReadyToTransmit) OnReadyToTransmit(this, cancel);
}

void TCustomFtpSession::TriggerDataDisplay(std::string& text) {
  if (OnDataDisplay) OnDataDisplay(this, text);
}

void TCustomFtpSession::TriggerError(const std::string& text) {
  if (!OnError) return;
  std::string copy = text;
  OnError(this, copy);
}

bool TCustomFtpSession::Progress() {
  bool abort = false;
  // The position reported includes ResumeAt, so a resumed download counts from the start of the
  // file.
  if (OnProgress) OnProgress(this, FByteCount + ResumeAt, abort);
  // An abort closes the data connection. The false return makes the callers stop sending or
  // receiving.
  if (abort) {
    TriggerDisplay("! Abort requested");
    CloseDataSocket();
  }
  return !abort;
}

void TCustomFtpSession::TransferStats() {
  FTransferEnd = platform::GetTickCount();
  const uint32_t elapsed = platform::TicksSince(FTransferStart, FTransferEnd);
  // 100000 bytes in 2500 ms prints 2 seconds and (100000 / 2500) * 1000 = 40000 Bytes/sec.
  std::string text =
      std::to_string(FByteCount) + " bytes received/sent in " + std::to_string(elapsed / 1000) + " seconds";
  if (elapsed != 0) {
    // Up to 32767 bytes, the multiply comes first for precision: 20000 bytes in 3000 ms give 6666.
    // Larger counts divide first, so the product does not grow with the count. With 0 ms, no rate
    // is shown.
    const int64_t rate = FByteCount <= 32767 ? FByteCount * 1000 / elapsed
                                             : (FByteCount / static_cast<int64_t>(elapsed)) * 1000;
    text += " (" + std::to_string(rate) + " Bytes/sec)";
  }
  TriggerDisplay("! " + text);
}

// =====================================================================================
// Data connection
// =====================================================================================

void TCustomFtpSession::CloseDataSocket() {
  if (FDataSocket->State() != wsClosed) FDataSocket->Close();
}

void TCustomFtpSession::CloseLocalStream() {
  // A supplied stream belongs to the caller and stays open and referenced.
  if (FStreamSupplied) return;
  FOwnedStream.reset();
  FLocalStream = nullptr;
}

void TCustomFtpSession::StartPort() {
  FCurrentStep = ftpFctPort;
  // The current step is set before the checks, so a refusal is attributed to PORT.
  if (!CheckReady()) return;
  if (!FControlConnected) {
    RaiseError("FTP component not connected");
    return;
  }
  // The previous transfer's handlers are unbound before the close, so closing raises none of them.
  FDataSocket->OnSessionAvailable = nullptr;
  FDataSocket->OnSessionClosed = nullptr;
  FDataSocket->OnDataAvailable = nullptr;
  FDataSocket->OnSessionConnected = nullptr;
  FDataSocket->OnDataSent = nullptr;
  CloseDataSocket();
  FDataSocket->SetProto("tcp");
  // Any local address and port 0, so the system picks the port for an active listener.
  FDataSocket->SetAddr("0.0.0.0");
  FDataSocket->SetPort("0");
  // A data connection may come from, or go to, the control connection's peer only.
  FDataPeerAddr = FControlAddr;
  std::string command;
  if (FPassive) {
    command = "PASV";
  } else {
    // Active mode only: the listening socket lingers for up to 10 seconds on close.
    FDataSocket->LingerOnOff = wsLingerOn;
    FDataSocket->LingerTimeout = 10;
    // Some servers connect as soon as PORT is taken, before the transfer command
    // says whether we receive or send: the connection waits for its handler.
    FAcceptPending = false;
    // The early connection is accepted later by StartReceiveCommand or StartStoreCommand, right
    // after their command is sent.
    FDataSocket->OnSessionAvailable = [this](TCustomNetSocket*, uint16_t) { FAcceptPending = true; };
    FDataSocket->Listen();
    // A failed listen shows up in the socket state, not as an exception.
    if (FDataSocket->State() != wsListening) {
      RaiseError("Unable to listen for the data connection");
      return;
    }
    // The port comes from the socket after Listen, since the system chose it.
    const int port = atoi(FDataSocket->GetLocalPortText());
    const std::string local = FControlSocket->GetLocalAddrText();
    const std::string peer = FControlSocket->GetPeerAddr();
    // The peer address actually connected replaces the looked-up address for the accept check,
    // unless it cannot be read.
    if (peer != "error" && peer != "0.0.0.0") FDataPeerAddr = peer;
    char buffer[64];
    in_addr addr{};
    // With a loopback peer, the PORT command names 127.0.0.1. Otherwise it names the control
    // connection's local IPv4 address. Port 5001 is sent as 19,137.
    if (peer == "127.0.0.1") {
      std::snprintf(buffer, sizeof(buffer), "PORT 127,0,0,1,%d,%d", (port >> 8) & 0xFF, port & 0xFF);
    } else if (inet_pton(AF_INET, local.c_str(), &addr) == 1) {
      // The address in host order is split into four bytes, high byte first.
      const uint32_t a = ntohl(addr.s_addr);
      std::snprintf(buffer, sizeof(buffer), "PORT %u,%u,%u,%u,%d,%d", (a >> 24) & 0xFF, (a >> 16) & 0xFF,
                    (a >> 8) & 0xFF, a & 0xFF, (port >> 8) & 0xFF, port & 0xFF);
    } else {
      CloseDataSocket();
      RaiseError("Unable to read the control connection's local address");
      return;
    }
    command = buffer;
  }
  // The byte count starts at 0 for the transfer this PORT prepares.
  FByteCount = 0;
  FCurrentStep = ftpFctPort;
  // Only the reply that belongs to the command counts: 227 to PASV, 200 to PORT.
  if (FPassive)
    SendRequest(ftpRqPort, command, {227}, nullptr);
  else
    SendRequest(ftpRqPort, command, {200}, nullptr);
}

bool TCustomFtpSession::PreparePassiveConnect(int) {
  // The port comes from the 227 reply that CheckReply saved. Without a port, or without a control
  // address, no connection is tried.
  const int port = ParsePasvReply(FPasvResponse);
  if (port == 0 || FDataPeerAddr.empty()) return false;
  // The address in the reply is ignored on purpose: a server may name any host
  // there, and we would connect wherever it pointed.
  FDataSocket->SetProto("tcp");
  // The data connection goes to the control connection's peer, on the port from the reply.
  FDataSocket->SetAddr(FDataPeerAddr);
  FDataSocket->SetPort(std::to_string(port));
  FDataSocket->SetLocalAddr(LocalAddr);
  FDataSocket->LingerOnOff = wsLingerOff;
  FDataSocket->LingerTimeout = 0;
  return true;
}

bool TCustomFtpSession::AcceptFromControlPeer(SOCKET& accepted) {
  accepted = INVALID_SOCKET;
  try {
    // An exception from Accept is treated like a failed accept.
    accepted = FDataSocket->Accept();
  } catch (const std::exception&) {
    accepted = INVALID_SOCKET;
  }
  if (accepted == INVALID_SOCKET) return false;
  sockaddr_in peer{};
  int len = sizeof(peer);
  char text[INET_ADDRSTRLEN] = "?";
  // The peer is compared as an IPv4 text address with FDataPeerAddr. A peer that cannot be read
  // fails the check.
  bool ok = winsock::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) != nullptr && FDataPeerAddr == text;
  if (!ok) {
    // Someone else reached our listening port first: not our data.
    winsock::closesocket(accepted);
    accepted = INVALID_SOCKET;
    TriggerDisplay(std::string("! Data connection from ") + text + " refused");
  }
  // On refusal the listener stays open, so the right peer can still connect.
  return ok;
}

void TCustomFtpSession::DropReplyOfFailedTransfer() {
  // The command went out but its request ends before its reply came; that
  // reply (often a late 425) must not pass for the answer to the next command.
  if (FRequestDoneFlag || FState != ftpWaitingResponse) return;
  // Only replies to transfer commands are dropped. FNext is nulled, and HandleReplyLine then
  // discards that final reply through FRepliesToDrop.
  if (FNext == &TCustomFtpSession::ReceiveFirstReply || FNext == &TCustomFtpSession::ReceiveFinalReply ||
      FNext == &TCustomFtpSession::UploadFirstReply || FNext == &TCustomFtpSession::UploadFinalReply) {
    ++FRepliesToDrop;
    FNext = nullptr;
  }
}

void TCustomFtpSession::StartRetr() {
  StartReceiveCommand("RETR", ftpRqGet);
}

void TCustomFtpSession::StartList() {
  StartReceiveCommand("LIST", ftpRqDir);
}

void TCustomFtpSession::StartNlst() {
  StartReceiveCommand("NLST", ftpRqLs);
}

bool TCustomFtpSession::OpenReceiveStream() {
  CloseLocalStream();
  // A supplied stream is only moved to the resume offset. Without a stream, opening fails.
  if (FStreamSupplied) {
    if (FLocalStream == nullptr) return false;
    if (ResumeAt > 0 && FLocalStream->Seek(ResumeAt, TSeekOrigin::Beginning) != ResumeAt) return false;
    return true;
  }
  try {
    if (ResumeAt > 0) {
      auto stream = std::make_unique<TMyFileStream>(FLocalFileName, fmOpenWrite | ShareMode);
      // Resuming past the end of what we hold would leave a hole of zeros;
      // anything held past the offset is replaced by what the server sends.
      const int64_t size = stream->Size();
      // With 1000 bytes held, ResumeAt 1200 is refused. ResumeAt 800 truncates the file to 800
      // bytes and writes from there.
      if (size < ResumeAt) return false;
      if (size > ResumeAt && !stream->SetSize(ResumeAt)) return false;
      if (stream->Seek(ResumeAt, TSeekOrigin::Beginning) != ResumeAt) return false;
      FOwnedStream = std::move(stream);
    } else {
      // A fresh download creates the file. A non-zero ShareMode then reopens it for writing with
      // that share mode.
      FOwnedStream = std::make_unique<TMyFileStream>(FLocalFileName, fmCreate);
      if (ShareMode != 0) {
        FOwnedStream.reset();
        FOwnedStream = std::make_unique<TMyFileStream>(FLocalFileName, fmOpenWrite | ShareMode);
      }
    }
  } catch (const std::exception&) {
    FOwnedStream.reset();
    return false;
  }
  // FLocalStream points at the owned stream, which FOwnedStream keeps alive.
  FLocalStream = FOwnedStream.get();
  return true;
}

void TCustomFtpSession::StartReceiveCommand(const char* command, TFtpRequest kind) {
  // The step comes from the request kind, so a failure is attributed to GET, DIR or LS.
  FCurrentStep = kind == ftpRqGet ? ftpFctGet : kind == ftpRqDir ? ftpFctDir : ftpFctLs;
  if (!FControlConnected) {
    RaiseError(std::string(command) + ": not connected");
    return;
  }
  // With DataToDisplay, no file is needed: the data goes to OnDataDisplay.
  if (FLocalFileName.empty() && !DataToDisplay && !FStreamSupplied) {
    RaiseError("LocalFileName empty");
    return;
  }
  if (!CheckReady()) return;
  // HostFileName goes on the command line, so a line break in it is refused.
  if (!CheckArgument("HostFileName", HostFileName)) return;
  if (!FMultiStep) FRequestType = kind;
  FDataCommand = command;
  FTransferReplyDone = false;
  FReceiveClosed = false;
  FSendClosed = false;
  FRequestDoneFlag = false;
  FByteCount = 0;
  FDataCloseError = 0;
  FTransferError = 0;
  FTransferErrorText.clear();
  // A connection from the server is handled as a download from now on.
  FDataSocket->OnSessionAvailable = [this](TCustomNetSocket*, uint16_t e) { DataSessionAvailable(e); };
  // Read once and cleared, so an early connection noted during PORT is accepted only once, right
  // after the command is sent.
  const bool acceptPending = !FPassive && FAcceptPending;
  FAcceptPending = false;

  // Ends the step with 550 and no data connection. It is used for failures before any command was
  // sent.
  auto failLocal = [this](const std::string& text) {
    FLastResponse = text;
    FStatusCode = 550;
    SetErrorMessage();
    CloseDataSocket();
    FStepResult = 550;
    TriggerRequestDone(550);
  };
  // The local file is opened before anything goes to the server, so a local failure sends no
  // command.
  if (!DataToDisplay && !OpenReceiveStream()) {
    failLocal("Unable to open local file " + FLocalFileName);
    return;
  }
  // In passive mode, the connect is started before the command is sent.
  if (FPassive) {
    if (!PreparePassiveConnect(550)) {
      CloseLocalStream();
      failLocal("550 Unusable passive reply: " + FPasvResponse);
      return;
    }
    FDataSocket->OnSessionConnected = [this](TCustomNetSocket*, uint16_t e) { ReceiveConnected(e); };
    try {
      FDataSocket->Connect();
    } catch (const std::exception& e) {
      CloseLocalStream();
      failLocal("550 " + ExceptionClassName(e) + ": " + e.what());
      return;
    }
  }
  // The transfer's replies go first to ReceiveFirstReply, which waits for the preliminary 1xx.
  SetState(ftpWaitingResponse);
  FNext = &TCustomFtpSession::ReceiveFirstReply;
  // With no HostFileName, the bare command is sent; a LIST without a name, for example.
  SendCommand(HostFileName.empty() ? std::string(command) : std::string(command) + " " + HostFileName);
  // An early connection is accepted only now, after the command, when the download handlers are
  // bound.
  if (acceptPending) DataSessionAvailable(0);
}

void TCustomFtpSession::ReceiveConnected(uint16_t error) {
  // The handlers are bound even when the connect failed. The failure path below then closes the
  // socket.
  FDataSocket->OnSessionClosed = [this](TCustomNetSocket*, uint16_t e) { ReceiveClosed(e); };
  FDataSocket->OnDataAvailable = [this](TCustomNetSocket*, uint16_t e) { DataAvailable(e); };
  FDataSocket->OnDataSent = nullptr;
  FTransferStart = platform::GetTickCount();
  if (error == 0) return;
  FLastResponse = "Unable to establish data connection, error #" + std::to_string(error);
  FStatusCode = 550;
  SetErrorMessage();
  // RETR was already sent, so its late reply is marked to be dropped before the request ends.
  DropReplyOfFailedTransfer();
  CloseDataSocket();
  CloseLocalStream();
  FStepResult = 550;
  TriggerRequestDone(550);
}

void TCustomFtpSession::DataSessionAvailable(uint16_t) {
  SOCKET accepted = INVALID_SOCKET;
  // A refused or failed accept leaves the listener waiting.
  if (!AcceptFromControlPeer(accepted)) return;
  FDataSocket->Close();  // the listener; its close event is unbound
  FDataSocket->OnSessionClosed = [this](TCustomNetSocket*, uint16_t e) { ReceiveClosed(e); };
  FDataSocket->OnDataAvailable = [this](TCustomNetSocket*, uint16_t e) { DataAvailable(e); };
  FDataSocket->OnDataSent = nullptr;
  FDataSocket->LingerOnOff = wsLingerOff;
  // The accepted socket takes over FDataSocket. Its events now go to the download handlers.
  FDataSocket->Dup(accepted);
  FTransferStart = platform::GetTickCount();
}

void TCustomFtpSession::FailTransfer(int code, const std::string& text) {
  // Only the first transfer error is kept. The request does not end here; it ends when both the
  // final reply and the close have arrived (TryFinishTransfer).
  if (FTransferError == 0) {
    FTransferError = code;
    FTransferErrorText = text;
  }
  CloseLocalStream();
  CloseDataSocket();
}

void TCustomFtpSession::DataAvailable(uint16_t) {
  // An abort from OnProgress has already closed the data connection, so nothing is read.
  if (!Progress()) return;
  char small[kReceiveBufferSize];
  char* buffer = small;
  int size = kReceiveBufferSize;
  // The large buffer is used only for file downloads when DataReadSize is larger than the small
  // one. The size is capped at kDataReadSize, and the buffer grows to that cap once.
  if (FCurrentStep == ftpFctGet && DataReadSize > kReceiveBufferSize) {
    size = std::min(DataReadSize, kDataReadSize);
    if (FDataBuffer.size() < static_cast<size_t>(size)) FDataBuffer.resize(kDataReadSize);
    buffer = FDataBuffer.data();
  }
  const int n = FDataSocket->Receive(buffer, size);
  if (n > 0) {
    FByteCount += n;
    // A short write fails the transfer. Without a local stream, the data is counted and only
    // displayed.
    if (FLocalStream != nullptr && FLocalStream->Write(buffer, n) != n) {
      // Disk full or the like: the file is short, so the transfer failed,
      // whatever the server says about its side.
      TriggerDisplay("! Error writing local file");
      FailTransfer(550, "550 Error writing local file " + FLocalFileName);
      return;
    }
    // Data is displayed only with DataToDisplay.
    if (!DataToDisplay) return;
    if (FDataDisplayMode == 1) {
      std::string block(buffer, static_cast<size_t>(n));
      TriggerDataDisplay(block);
      return;
    }
    const std::string_view data(buffer, static_cast<size_t>(n));
    size_t p = 0;
    while (p < data.size()) {
      // Mode 0 splits at CR and LF: "a\r\nb\n\nc" gives "a", "b" and "c". Empty lines are dropped,
      // and a line cut between two reads arrives as two pieces.
      const size_t end = data.find_first_of("\r\n", p);
      std::string piece(data.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p));
      TriggerDataDisplay(piece);
      if (end == std::string_view::npos) break;
      p = end;
      while (p < data.size() && (data[p] == '\r' || data[p] == '\n')) ++p;
    }
    return;
  }
  // A negative count while the socket is not connected is ignored.
  if (n < 0 && FDataSocket->State() == wsConnected) {
    const int e = winsock::WSAGetLastError();
    // A would-block means there was nothing to read this time.
    if (e == platform::WSAEWOULDBLOCK) return;
    TriggerDisplay("! Data: Receive error " + std::to_string(e));
    FailTransfer(426, "426 Data: Receive error " + std::to_string(e));
  }
}

void TCustomFtpSession::ReceiveClosed(uint16_t error) {
  // The file is closed when the data connection closes, so it is complete before the request ends.
  CloseLocalStream();
  FReceiveClosed = true;
  FDataCloseError = error;
  // Closing is one of the two events a transfer waits for. The final reply is the other.
  TryFinishTransfer();
}

void TCustomFtpSession::ReceiveFirstReply() {
  TriggerDisplay("< " + FLastResponse);
  const int code = FStatusCode;
  // 125 and 150 to 159 are preliminary: the data connection follows, and the final reply goes to
  // ReceiveFinalReply.
  if ((code >= 150 && code <= 159) || code == 125) {
    FNext = &TCustomFtpSession::ReceiveFinalReply;
    return;
  }
  SetErrorMessage();
  FNext = nullptr;
  CloseDataSocket();
  CloseLocalStream();
  // Any other reply ends the step with its code (a 550 for a missing file, say), and the resume
  // offset is dropped.
  ResumeAt = 0;
  FStepResult = code;
  TriggerRequestDone(static_cast<uint16_t>(code));
}

void TCustomFtpSession::ReceiveFinalReply() {
  FinalTransferReply("! RETR/LIST/NLST Failed");
}

// The reply that ends a transfer either way: success waits for the data
// connection to close too, anything else ends the request with its code.
void TCustomFtpSession::FinalTransferReply(const char* failedText) {
  // This serves both downloads and uploads, through ReceiveFinalReply and UploadFinalReply.
  TriggerDisplay("< " + FLastResponse);
  const int code = FStatusCode;
  // A second preliminary reply (125 after 150, say) is not the end: taking it
  // for one would leave the real final reply to answer the next command.
  if (code >= 100 && code <= 199) return;
  // 226 and 250 mean success and wait for the data close, if it has not come yet. Once a transfer
  // error is recorded, any final code waits the same way, so the recorded error is reported.
  if (code == 226 || code == 250 || FTransferError != 0) {
    FTransferReplyDone = true;
    TryFinishTransfer();
    return;
  }
  SetErrorMessage();
  CloseLocalStream();
  CloseDataSocket();
  TriggerDisplay(failedText);
  FStepResult = code;
  TriggerRequestDone(static_cast<uint16_t>(code));
}

void TCustomFtpSession::TryFinishTransfer() {
  // Both events are needed, in either order. Whichever comes second finishes the transfer.
  if (!FTransferReplyDone || !(FReceiveClosed || FSendClosed)) return;
  // An ended request is not reported again, and its statistics are not shown twice.
  if (FRequestDoneFlag) return;
  TransferStats();
  ResumeAt = 0;
  // The result is the data close error. A recorded transfer error overrides it, along with its
  // reply text.
  int code = FDataCloseError;
  if (FTransferError != 0) {
    code = FTransferError;
    FLastResponse = FTransferErrorText;
    FStatusCode = FTransferError;
    SetErrorMessage();
  }
  FStepResult = code;
  TriggerRequestDone(static_cast<uint16_t>(code));
}

// --- Uploads ---------------------------------------------------------------------------

void TCustomFtpSession::StartStor() {
  // STOR and APPE share StartStoreCommand; FAppendMode picks the command word.
  FAppendMode = false;
  FRequestType = ftpRqPut;
  FCurrentStep = ftpFctPut;
  StartStoreCommand();
}

void TCustomFtpSession::StartAppe() {
  FAppendMode = true;
  FRequestType = ftpRqAppend;
  FCurrentStep = ftpFctAppend;
  StartStoreCommand();
}

void TCustomFtpSession::StartStoreCommand() {
  if (!FControlConnected) {
    RaiseError("STOR/APPE: not connected");
    return;
  }
  // Without a supplied stream, a local file name is required.
  if (!FStreamSupplied && FLocalFileName.empty()) {
    RaiseError("LocalFileName empty");
    return;
  }
  if (!CheckReady()) return;
  if (!CheckArgument("HostFileName", HostFileName)) return;
  // Both close flags are reset, because TryFinishTransfer accepts either one.
  FTransferReplyDone = false;
  FSendClosed = false;
  FReceiveClosed = false;
  FRequestDoneFlag = false;
  FDataConnected = false;
  FServerReady = false;
  FTransferStart = 0;
  FByteCount = 0;
  FDataCloseError = 0;
  FTransferError = 0;
  FTransferErrorText.clear();

  // Ends the step with 426 before the transfer command is sent. The display flag lets callers that
  // already showed the text skip it.
  auto fail426 = [this](const std::string& text, bool display) {
    FErrorMessage = text;
    FLastResponse = text;
    FStatusCode = 426;
    if (display) TriggerDisplay("! " + text);
    CloseDataSocket();
    FStepResult = 426;
    TriggerRequestDone(426);
  };
  bool cancel = false;
  // OnReadyToTransmit may cancel the upload before anything is opened.
  TriggerReadyToTransmit(cancel);
  if (cancel) {
    fail426("426 Transmit cancelled by application", true);
    return;
  }
  // A connection from the server is handled as an upload from now on.
  FDataSocket->OnSessionAvailable = [this](TCustomNetSocket*, uint16_t e) { UploadAccepted(e); };
  // Read once and cleared, as for downloads. An early connection is accepted after STOR or APPE is
  // sent.
  const bool acceptPending = !FPassive && FAcceptPending;
  FAcceptPending = false;
  CloseLocalStream();
  bool opened = true;
  // The file is opened for reading with ShareMode. A supplied stream is used as it is, but must
  // exist.
  if (!FStreamSupplied) {
    try {
      FOwnedStream = std::make_unique<TMyFileStream>(FLocalFileName, fmOpenRead | ShareMode);
      FLocalStream = FOwnedStream.get();
    } catch (const std::exception&) {
      opened = false;
    }
  } else if (FLocalStream == nullptr) {
    opened = false;
  }
  FEofSent = false;
  // A resumed upload starts reading the local file at ResumeAt.
  if (opened && ResumeAt > 0 && FLocalStream->Seek(ResumeAt, TSeekOrigin::Beginning) != ResumeAt)
    opened = false;
  if (!opened) {
    CloseLocalStream();
    fail426("426 Unable to open local file " + FLocalFileName, true);
    return;
  }
  // In passive mode, STOR or APPE is sent only after the connect succeeds (UploadConnected), not
  // right away as for downloads.
  if (FPassive) {
    if (!PreparePassiveConnect(426)) {
      CloseLocalStream();
      FErrorMessage.clear();
      fail426("426 Unusable passive reply: " + FPasvResponse, false);
      return;
    }
    FDataSocket->OnSessionConnected = [this](TCustomNetSocket*, uint16_t e) { UploadConnected(e); };
    try {
      FDataSocket->Connect();
    } catch (const std::exception& e) {
      CloseLocalStream();
      FLastResponse = "426 " + ExceptionClassName(e) + ": " + e.what();
      FStatusCode = 426;
      SetErrorMessage();
      CloseDataSocket();
      FStepResult = 426;
      TriggerRequestDone(426);
    }
    return;
  }
  // In active mode, the command goes out now. Sending starts once both the 150 or 125 reply and
  // the accepted connection have arrived; whichever comes second starts it.
  SetState(ftpWaitingResponse);
  FNext = &TCustomFtpSession::UploadFirstReply;
  SendCommand((FAppendMode ? "APPE " : "STOR ") + HostFileName);
  if (acceptPending) UploadAccepted(0);
}

void TCustomFtpSession::UploadConnected(uint16_t error) {
  FDataSocket->OnSessionClosed = [this](TCustomNetSocket*, uint16_t e) { UploadClosed(e); };
  // Nothing is sent yet. OnDataSent is bound in UploadFirstReply, once the server is ready.
  FDataSocket->OnDataAvailable = nullptr;
  FDataSocket->OnDataSent = nullptr;
  FDataConnected = true;
  FTransferStart = platform::GetTickCount();
  if (error != 0) {
    FDataConnected = false;
    FLastResponse = "Unable to establish data connection, error #" + std::to_string(error);
    FStatusCode = 550;
    SetErrorMessage();
    FTransferError = 550;  // the close below must not count as the end of an upload
    CloseDataSocket();
    CloseLocalStream();
    FStepResult = 550;
    TriggerRequestDone(550);
    return;
  }
  // Sent only after the data connection is up, so the server finds it ready.
  SetState(ftpWaitingResponse);
  FNext = &TCustomFtpSession::UploadFirstReply;
  SendCommand((FAppendMode ? "APPE " : "STOR ") + HostFileName);
}

void TCustomFtpSession::UploadAccepted(uint16_t) {
  SOCKET accepted = INVALID_SOCKET;
  // A refused or failed accept leaves the listener waiting for the server.
  if (!AcceptFromControlPeer(accepted)) return;
  FDataSocket->Close();
  FDataSocket->OnSessionClosed = [this](TCustomNetSocket*, uint16_t e) { UploadClosed(e); };
  // Anything the server sends on the upload connection is read and discarded (UploadDrain).
  FDataSocket->OnDataAvailable = [this](TCustomNetSocket*, uint16_t e) { UploadDrain(e); };
  // Each completed send triggers the next block.
  FDataSocket->OnDataSent = [this](TCustomNetSocket*, uint16_t e) { SendNextBlock(e); };
  FDataSocket->LingerOnOff = wsLingerOff;
  FDataSocket->LingerTimeout = 10;
  FDataSocket->Dup(accepted);
  int sndbuf = 0;
  int len = sizeof(sndbuf);
  if (winsock::getsockopt(accepted, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&sndbuf), &len) != 0) {
    RaiseError("winsock.getsockopt(SO_SNDBUF) failed");
    return;
  }
  FDataSocket->SetLingerOption();
  FDataConnected = true;
  // A 150 or 125 that arrived before the connection left sending to this point. A transfer start
  // of 0 means sending has not begun yet.
  if (FServerReady && FTransferStart == 0) platform::PostMessage(FWindowHandle, WM_FTP_SENDDATA, 0, 0);
}

void TCustomFtpSession::UploadDrain(uint16_t) {
  char buffer[2048];
  // The received bytes are discarded.
  FDataSocket->Receive(buffer, sizeof(buffer));
}

void TCustomFtpSession::UploadFirstReply() {
  TriggerDisplay("< " + FLastResponse);
  const int code = FStatusCode;
  // Only 150 and 125 let the upload start. Any other code ends the step with that code.
  if (code == 150 || code == 125) {
    FServerReady = true;
    FNext = &TCustomFtpSession::UploadFinalReply;
    // A passive connection is already up, so the first block goes out at once. In active mode, the
    // send waits until the accepted connection exists, and UploadAccepted posts it otherwise.
    if (FPassive) {
      FDataSocket->OnDataSent = [this](TCustomNetSocket*, uint16_t e) { SendNextBlock(e); };
      SendNextBlock(0);
    } else if (FDataConnected && FTransferStart == 0) {
      platform::PostMessage(FWindowHandle, WM_FTP_SENDDATA, 0, 0);
    }
    return;
  }
  SetErrorMessage();
  FNext = nullptr;
  CloseDataSocket();
  CloseLocalStream();
  ResumeAt = 0;
  FStepResult = code;
  TriggerRequestDone(static_cast<uint16_t>(code));
}

void TCustomFtpSession::SendNextBlock(uint16_t error) {
  // Without a stream, nothing is sent. An abort from OnProgress has already closed the data
  // connection.
  if (FLocalStream == nullptr || !Progress()) return;
  if (error != 0) {
    TriggerDisplay("! Error #" + std::to_string(error) + " sending data");
    FailTransfer(426, "426 Error #" + std::to_string(error) + " sending data");
    return;
  }
  // After the end of the file, and before both the server and the connection are ready, nothing is
  // sent.
  if (FEofSent || !FServerReady || !FDataConnected) return;
  // Each call sends at most one block of up to kSendBlockSize bytes. The next call comes from
  // OnDataSent.
  const int64_t n = FLocalStream->Read(FSendBuffer, kSendBlockSize);
  if (n < 0) {
    TriggerDisplay("! Error reading file");
    FailTransfer(426, "426 Error reading local file " + FLocalFileName);
    return;
  }
  // The end of the file is marked here. UploadClosed counts the upload as complete only when this
  // flag is set.
  if (n == 0) {
    // Everything is queued; the close goes out once the socket has sent it.
    FEofSent = true;
    FDataSocket->CloseDelayed();
    return;
  }
  // Counted as queued, which is not the same as delivered.
  FByteCount += n;
  FDataSocket->Send(FSendBuffer, static_cast<int>(n));
}

void TCustomFtpSession::UploadFinalReply() {
  // The final reply is handled as for downloads: success still waits for the close of the data
  // connection.
  FinalTransferReply("! STOR Failed");
}

void TCustomFtpSession::UploadClosed(uint16_t error) {
  // The file is released when the data connection closes.
  CloseLocalStream();
  FSendClosed = true;
  FDataCloseError = error;
  // A data connection that ends before all of the file went out is a failed
  // upload, even when the server then says all is well.
  if (!FEofSent && FTransferError == 0) {
    FTransferError = 426;
    FTransferErrorText = "426 Data connection closed before the upload ended";
  }
  // With the whole file sent and no error, the upload succeeds once the final reply has also
  // arrived.
  TryFinishTransfer();
}

}  // namespace quarrion
