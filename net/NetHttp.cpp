/*
 * Runs HTTP/1.0 and 1.1 requests over one TNetSocket, driven by socket events and by messages
 * posted to its own hidden window. StartRequest resolves the target and either reuses the open
 * connection or goes through DNS lookup, connect and SocketSessionConnected, which sends the
 * header and then the body block by block from SocketDataSent. Received bytes pass through
 * ProcessReceived to the header parser and the body reader. Every ending reaches the ready state
 * through a posted message; StateChange then either starts a credential retry or posts the
 * request-done message. ReadySerial and NextSerial make stale posted messages harmless, and
 * AliveToken lets code that called out into handlers notice that the session was destroyed.
 */
#include "net/NetHttp.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/AsciiText.h"
#include "net/Base64Util.h"
#include "net/UrlSplit.h"

namespace quarrion {

namespace {

// Timer ids on the hidden window; WndProc tells the inactivity timer and the bandwidth sampling
// timer apart by these values.
constexpr uint64_t kActivityTimerId = 1;
constexpr uint64_t kBandwidthTimerId = 2;

// A monotonic clock, so changes to the wall clock never shorten or stretch the inactivity
// time-out.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Decimal digits only, at least one, within the signed 64-bit range.
bool ParseUnsigned64(std::string_view s, int64_t& out) {
  // Each step checks v > (INT64_MAX - d) / 10 before computing v * 10 + d, so the sum can never
  // overflow. For the digits of INT64_MAX, the last step has v = 922337203685477580 and d = 7,
  // which passes; with d = 8 the limit is 922337203685477579 and the text is refused. Signs,
  // blanks and an empty text are all refused.
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// The scheme of an absolute reference ("javascript" of "javascript:x"), lower
// case; "" when the text does not start with a scheme and ":".
std::string SchemeOf(std::string_view s) {
  // The scheme must start with a letter and may hold only letters, digits, '+', '-' and '.'.
  // "javascript:x" gives "javascript", while "/a:b" and "a/b:c" give "". A colon at position 0
  // also gives "".
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return std::string();
  for (size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::string();
  }
  return LowerCase(s.substr(0, colon));
}

bool HasForbiddenByte(std::string_view s) {
  // The set is built with an explicit length of 3 so that it holds the NUL byte; a plain literal
  // would end at that NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string DefaultPort(std::string_view proto) {
  // Any protocol other than "https" maps to "80", so "ftp" and an empty text get "80".
  return proto == "https" ? "443" : "80";
}

}  // namespace

// =====================================================================================
// Construction
// =====================================================================================

THttpSession::THttpSession() : OwnerThread(std::this_thread::get_id()) {
  // Handlers are bound once, here, for the whole life of the session; the hidden window sends
  // every posted message and timer tick to WndProc.
  Socket = CreateSocket();
  WindowHandle = platform::AllocateHWnd([this](platform::TMessage& m) { WndProc(m); });
  Socket->OnSessionClosed = [this](TCustomNetSocket*, uint16_t e) { SocketSessionClosed(e); };
  Socket->OnDataAvailable = [this](TCustomNetSocket*, uint16_t e) { SocketDataAvailable(e); };
  Socket->OnSessionConnected = [this](TCustomNetSocket*, uint16_t e) { SocketSessionConnected(e); };
  Socket->OnDataSent = [this](TCustomNetSocket*, uint16_t e) { SocketDataSent(e); };
  Socket->OnDnsLookupDone = [this](TCustomNetSocket*, uint16_t e) { SocketDNSLookupDone(e); };
  // The SOCKS and error events of the socket are passed on only when the owner has bound the
  // matching handler.
  Socket->OnSocksError = [this](TCustomNetSocket*, int error, const std::string& msg) {
    if (OnSocksError) OnSocksError(this, error, msg);
  };
  Socket->OnSocksConnected = [this](TCustomNetSocket*, uint16_t e) {
    if (OnSocksConnected) OnSocksConnected(this, e);
  };
  Socket->OnError = [this](TCustomNetSocket*) {
    if (OnSocketError) OnSocketError(this);
  };
}

// The token is set to false before anything is torn down, so code that holds a weak reference to
// it and checks it treats the session as ended.
THttpSession::~THttpSession() {
  *AliveToken = false;
  // Both timers are killed before the window goes, so no WM_TIMER can reach a destroyed session.
  if (WindowHandle != 0) {
    platform::KillTimer(WindowHandle, kActivityTimerId);
    platform::KillTimer(WindowHandle, kBandwidthTimerId);
    platform::DeallocateHWnd(WindowHandle);
    WindowHandle = 0;
  }
  if (Socket) {
    // Nothing of this object may be reached from the socket's last events.
    Socket->OnSessionClosed = nullptr;
    Socket->OnDataAvailable = nullptr;
    Socket->OnSessionConnected = nullptr;
    Socket->OnDataSent = nullptr;
    Socket->OnDnsLookupDone = nullptr;
    Socket->OnSocksError = nullptr;
    Socket->OnSocksConnected = nullptr;
    Socket->OnError = nullptr;
    Socket.reset();
  }
}

// Builds the one socket the session owns for its whole life.
std::unique_ptr<TNetSocket> THttpSession::CreateSocket() {
  return std::make_unique<TNetSocket>();
}

void THttpSession::SetMultiThreaded(bool value) {
  // The socket's flag is kept in step with the session's.
  FMultiThreaded = value;
  Socket->MultiThreaded = value;
}

void THttpSession::SetRequestVer(std::string_view value) {
  // Setting the current value again is accepted without a check; any value other than "1.0" or
  // "1.1" throws with code 5.
  if (value == FRequestVer) return;
  if (value != "1.0" && value != "1.1") throw EHttpException("Insupported HTTP version", 5);
  FRequestVer = std::string(value);
}

// =====================================================================================
// Small helpers
// =====================================================================================

std::string THttpSession::RFC1123Date(platform::TDateTime dateTime) {
  static const char kDays[] = "MonTueWedThuFriSatSun";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The integer part of dateTime is the day number. The double modulo keeps the weekday index
  // within 0..6 for negative days too: day 0 gives index 5 ("Sat" in kDays), day 1 gives 6
  // ("Sun"), and day -1 gives (-3 + 7) % 7 = 4 ("Fri").
  const int64_t whole = static_cast<int64_t>(std::floor(dateTime));
  const int dow = static_cast<int>(((whole - 2) % 7 + 7) % 7);
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeDate(dateTime, year, month, day);
  platform::DecodeTime(dateTime, hour, minute, second, msec);
  // Keeps the month index inside kMonths, whatever DecodeDate returned.
  if (month < 1 || month > 12) month = 1;
  char text[64];
  // Produces "Www, DD Mmm YYYY hh:mm:ss" with no zone; the caller appends " GMT" when it builds
  // If-Modified-Since.
  std::snprintf(text, sizeof(text), "%.3s, %2.2d %.3s %4.4d %2.2d:%2.2d:%2.2d", kDays + dow * 3, day,
                kMonths + (month - 1) * 3, year, hour, minute, second);
  return text;
}

void THttpSession::ReplaceExt(std::string& fileName, std::string_view ext) {
  // The last dot of the whole name decides. "index.exe" with "htm" becomes "index.htm"; "readme"
  // becomes "readme.htm".
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos)
    fileName += "." + std::string(ext);
  else
    fileName = fileName.substr(0, dot + 1) + std::string(ext);
}

// Percent-encodes control bytes, the space and every byte from 0x7F up, in upper-case hex: a space
// becomes "%20" and byte 0xE9 becomes "%E9". '%' itself and every other printable byte go out
// unchanged, so text that is already encoded is not encoded twice.
std::string THttpSession::EncodeRequestTarget(std::string_view target) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Derives a local file name from DocName: the query is dropped, an empty path or one ending in '/'
// becomes "document.htm", and otherwise the last segment is kept, cut to 255 characters.
// "/a/b/page.html?x=1" gives "page.html".
void THttpSession::SetDocName() {
  std::string name = DocName;
  const size_t q = name.find('?');
  if (q != std::string::npos) name.resize(q);
  if (name.empty() || name.back() == '/') {
    DocName = "document.htm";
    return;
  }
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1, 255);
  const size_t q2 = name.find('?');
  if (q2 != std::string::npos) name.resize(q2);
  DocName = name;
}

// =====================================================================================
// Triggers
// =====================================================================================

void THttpSession::TriggerStateChange() {
  if (OnStateChange) OnStateChange(this);
}
void THttpSession::TriggerCookie(const std::string& data, bool& accept) {
  if (OnCookie) OnCookie(this, data, accept);
}
void THttpSession::TriggerSessionConnected() {
  if (OnSessionConnected) OnSessionConnected(this);
}
void THttpSession::TriggerSessionClosed() {
  if (OnSessionClosed) OnSessionClosed(this);
}
void THttpSession::TriggerBeforeHeaderSend(const std::string& method, std::vector<std::string>& headers) {
  if (OnBeforeHeaderSend) OnBeforeHeaderSend(this, method, headers);
}
void THttpSession::TriggerRequestHeaderBegin() {
  if (OnRequestHeaderBegin) OnRequestHeaderBegin(this);
}
void THttpSession::TriggerRequestHeaderEnd() {
  if (OnRequestHeaderEnd) OnRequestHeaderEnd(this);
}
void THttpSession::TriggerHeaderBegin() {
  // The flag is set before the handler runs, so a close during the header still produces the
  // matching TriggerHeaderEnd in SocketSessionClosed.
  HeaderInProgress = true;
  if (OnHeaderBegin) OnHeaderBegin(this);
}
void THttpSession::TriggerHeaderEnd() {
  HeaderInProgress = false;
  if (OnHeaderEnd) OnHeaderEnd(this);
}
void THttpSession::TriggerDocBegin() {
  if (OnDocBegin) OnDocBegin(this);
}
void THttpSession::TriggerDocData(const void* buffer, int len) {
  if (OnDocData) OnDocData(this, buffer, len);
}
void THttpSession::TriggerDocEnd() {
  if (OnDocEnd) OnDocEnd(this);
}
void THttpSession::TriggerSendBegin() {
  if (OnSendBegin) OnSendBegin(this);
}
void THttpSession::TriggerSendData(const void* buffer, int len) {
  if (OnSendData) OnSendData(this, buffer, len);
}
void THttpSession::TriggerSendEnd() {
  if (OnSendEnd) OnSendEnd(this);
}
// The done message is posted rather than fired here, so OnRequestDone always runs from the queue
// after the current socket handler has returned.
void THttpSession::TriggerRequestDone() {
  platform::PostMessage(WindowHandle, WM_HTTP_REQUEST_DONE, 0, 0);
}

// =====================================================================================
// Window messages, timers, state
// =====================================================================================

void THttpSession::WndProc(platform::TMessage& msg) {
  switch (msg.Msg) {
    case WM_HTTP_REQUEST_DONE:
      // Set before the handler runs, so WaitForRequestDone stops even if the handler starts a new
      // request.
      RequestDoneSeen = true;
      if (OnRequestDone) OnRequestDone(this, RequestType, RequestDoneError);
      break;
    case WM_HTTP_SET_READY:
      // Every new request and connect attempt increments ReadySerial, so a ready message posted
      // for an earlier request is dropped here.
      if (msg.WParam == ReadySerial) StateChange(httpReady);
      break;
    case WM_HTTP_NEXT_REQUEST:
      if (msg.WParam != NextSerial) break;  // cancelled by an abort or a new request
      NextPending = false;
      try {
        // An exception while connecting ends the request as a failure instead of leaving the
        // window procedure.
        ConnectForRequest();
      } catch (const std::exception& e) {
        FailRequest(kHttpStatusBadRequest, e.what());
      }
      break;
    case WM_HTTP_ABORT:
      // An abort asked for from another thread runs here, on the owner's thread.
      DoAbort();
      break;
    case WM_HTTP_PAUSE:
      // Pause and resume are ignored once the socket has closed.
      if (Socket->State() != wsClosed) Socket->Pause();
      break;
    case WM_HTTP_RESUME:
      if (Socket->State() != wsClosed) Socket->Resume();
      break;
    case platform::WM_TIMER:
      if (msg.WParam == kActivityTimerId)
        OnActivityTimer();
      else if (msg.WParam == kBandwidthTimerId)
        BandwidthTimerTimer();
      break;
    default:
      // Anything else gets the default window handling, and its result is returned through the
      // message.
      msg.Result = platform::DefWindowProc(WindowHandle, msg.Msg, msg.WParam, msg.LParam);
  }
}

void THttpSession::PostNextRequest() {
  // NextPending marks a request that is still running while it waits for this message; DoAbort and
  // ReleaseConnection both check it.
  NextPending = true;
  platform::PostMessage(WindowHandle, WM_HTTP_NEXT_REQUEST, NextSerial, 0);
}

void THttpSession::SetReady() {
  // The message carries the current ReadySerial, so WndProc acts on it only if no newer request or
  // connect attempt has begun meanwhile.
  platform::PostMessage(WindowHandle, WM_HTTP_SET_READY, ReadySerial, 0);
}

void THttpSession::StateChange(THttpState newState) {
  // Repeating the current state fires nothing. Reaching httpReady also decides how the request
  // ends, so it is handled only once per change.
  if (State == newState) return;
  State = newState;
  TriggerStateChange();
  if (newState != httpReady) return;
  StopActivityTimer();
  // A failure on our side is final: no credentials are tried on it. However the
  // peers answer, a request makes a bounded number of credential retries.
  if (!Failed && AuthRetryCount < kMaxAuthRetries) {
    // A retry calls RestartForAuth, which raises AuthRetryCount and posts the next request, so the
    // request-done message is not sent for the answer being retried.
    if (TryNtlmRetry()) return;
    if (TryBasicRetry()) return;
  } else if (AuthRetryCount >= kMaxAuthRetries) {
    // Given up: no half-done exchange is carried into the next request.
    if (AuthNTLMState != ntlmLoggedIn) AuthNTLMState = ntlmIdle;
    if (ProxyAuthNTLMState != ntlmLoggedIn) ProxyAuthNTLMState = ntlmIdle;
    if (AuthBasicState != basicAccepted) AuthBasicState = basicIdle;
    if (ProxyAuthBasicState != basicAccepted) ProxyAuthBasicState = basicIdle;
  }
  // No retry was started: the request ends here and the owner sees OnRequestDone through the
  // posted message.
  TriggerRequestDone();
}

void THttpSession::Touch() {
  // Called on every socket event; the inactivity time-out counts from the last call.
  LastActivityMs = NowMs();
}

void THttpSession::StartActivityTimer() {
  Touch();
  if (TimeoutMs <= 0 || ActivityTimerOn) return;
  // Ticks at a quarter of the time-out, clamped to 10-1000 ms: 30000 ms gives 7500, clamped to
  // 1000; 20 ms gives 5, raised to 10. The flag takes SetTimer's result, so a timer that could not
  // be set is tried again on the next start.
  const uint32_t interval = static_cast<uint32_t>(std::clamp(TimeoutMs / 4, 10, 1000));
  ActivityTimerOn = platform::SetTimer(WindowHandle, kActivityTimerId, interval);
}

void THttpSession::StopActivityTimer() {
  if (!ActivityTimerOn) return;
  platform::KillTimer(WindowHandle, kActivityTimerId);
  ActivityTimerOn = false;
}

void THttpSession::OnActivityTimer() {
  if (State == httpReady || TimeoutMs <= 0) {
    StopActivityTimer();
    return;
  }
  // The deadline is measured from the last sign of activity, not from the start of the request, so
  // a slow but steady transfer never times out.
  if (NowMs() - LastActivityMs < TimeoutMs) return;
  StopActivityTimer();
  // The message shows whole seconds, so 1500 ms reads as "1 s".
  FailRequest(kHttpStatusTimeout,
              "Time-out: the server gave no sign of life for " + std::to_string(TimeoutMs / 1000) + " s");
}

void THttpSession::BandwidthTimerTimer() {
  // Each sampling tick lets a paused socket go on, taking one period's allowance off the count so
  // the bytes over the limit are carried forward. With an allowance of 10000 and a count of 12000
  // at the pause, the next period starts at 2000.
  if (!BandwidthPaused) return;
  BandwidthPaused = false;
  BandwidthCount -= BandwidthMaxCount;
  if (Socket->State() != wsClosed) Socket->Resume();
}

void THttpSession::StopBandwidthTimer() {
  // Only acts while the bandwidth option is set and the timer is running, so a second call does
  // nothing.
  if (!Options.Has(httpoBandwidthControl) || !BandwidthTimerOn) return;
  platform::KillTimer(WindowHandle, kBandwidthTimerId);
  BandwidthTimerOn = false;
}

// =====================================================================================
// Starting a request
// =====================================================================================

void THttpSession::PrepareRequest() {
  // Clears everything that belongs to one answer, so a relocation or a credential retry starts
  // from a clean slate. ContentLength -1 means no length was announced.
  ReceivedHeader.clear();
  RequestDoneError = 0;
  DocName.clear();
  StatusCode = 0;
  ReasonPhrase.clear();
  ResponseVersion.clear();
  ReceivedCount = 0;
  SentCount = 0;
  HeaderLineCount = 0;
  BodyCallCount = 0;
  ContentLength = -1;
  ContentType.clear();
  TransferEncoding.clear();
  SendingBody = false;
  // Location starts at the request's own URL; a redirect replaces it.
  Location = URL;
  AuthChallenges.clear();
  // An HTTP/1.0 request expects the server to close after answering unless the answer says
  // keep-alive.
  CloseExpected = FRequestVer == "1.0";
  Failed = false;
  AnswerComplete = false;
  BodyUntilClose = false;
  Chunked = false;
  PendingLocation.clear();
  PendingHeaderLine.clear();
  HeaderBytes = 0;
  NextHandler = TNextHandler::None;
  ContentLengthSeen = false;
  KeepAliveSeen = false;
  HeaderInProgress = false;
}

std::string THttpSession::TargetOrigin() const {
  std::string origin = (Protocol.empty() ? std::string("http") : Protocol) + "://" + TargetHost;
  if (!TargetPort.empty() && TargetPort != DefaultPort(Protocol)) origin += ":" + TargetPort;
  return origin;
}

std::string THttpSession::CurrentAuthOrigin() const {
  const std::string proto = Protocol.empty() ? std::string("http") : LowerCase(Protocol);
  return proto + "://" + LowerCase(TargetHost) + ":" + (TargetPort.empty() ? DefaultPort(proto) : TargetPort);
}

void THttpSession::ResolveTarget(const std::string& url, bool relativeToPath) {
  std::string proto, user, pass, host, port;
  // Only a direct request resolves relative to the current Path; through a proxy the URL is read
  // on its own.
  std::string path = relativeToPath && Proxy.empty() ? Path : std::string();
  RelativeToAbsoluteUrl(url, proto, user, pass, host, port, path);
  // Credentials written into the URL replace the session's Username and Password; a URL without
  // them leaves both as they were.
  if (!user.empty() || !pass.empty()) {
    Username = user;
    Password = pass;
  }
  TargetHost = host;
  Protocol = proto.empty() ? std::string("http") : proto;
  // A scheme the splitter does not read ("javascript:...") stays that scheme,
  // so the request ends as not implemented instead of going out as http.
  if (proto.empty() && !relativeToPath) {
    const std::string scheme = SchemeOf(url);
    if (!scheme.empty() && scheme != "http") {
      Protocol = scheme;
      TargetHost.clear();
      host.clear();
    }
  }
  ResourcePath = path.empty() ? std::string("/") : path;
  DocName = path;
  // Direct request: the connection goes to the target itself, so its host and port are the ones
  // that are connected.
  if (Proxy.empty()) {
    Port = port.empty() ? std::string("80") : port;
    TargetPort = Port;
    HostName = host;
    Path = ResourcePath;
  } else {
    TargetPort = port.empty() ? DefaultPort(Protocol) : port;
    Path = Protocol + "://" + host + (port.empty() ? std::string() : ":" + port) + ResourcePath;
    std::string pProto, pUser, pPass, pHost, pPort, pPath;
    RelativeToAbsoluteUrl(Proxy, pProto, pUser, pPass, pHost, pPort, pPath);
    HostName = pHost;
    Port = pPort.empty() ? ProxyPort : pPort;
    ProxyConnectPort = Port;
  }
  SetDocName();
}

void THttpSession::StartRequest(THttpRequest rqType) {
  // Only a close may start while another request is running. POST and PUT need a stream to send.
  if (rqType != httpCLOSE && State != httpReady)
    throw EHttpException("HTTP component " + Name + " is busy", 1);
  if ((rqType == httpPOST || rqType == httpPUT) && SendStream == nullptr)
    throw EHttpException("HTTP component has nothing to post or put", 2);
  RequestDoneSeen = false;
  // Invalidates any next-request message still queued from an earlier request or retry.
  ++NextSerial;
  NextPending = false;
  if (rqType == httpCLOSE) {
    StatusCode = 200;
    ReasonPhrase = "OK";
    StateChange(httpClosing);
    // An already closed socket only needs the ready message; otherwise SocketSessionClosed posts
    // it once the delayed close completes.
    if (Socket->State() == wsClosed)
      SetReady();
    else
      Socket->CloseDelayed();
    return;
  }
  RequestType = rqType;
  PrepareRequest();
  RelocationCount = 0;
  AuthRetryCount = 0;
  RelocationPending = false;
  ReceiveLen = 0;
  ResolveTarget(URL, true);
  AuthOrigin = CurrentAuthOrigin();
  // Invalidates any ready message still queued from the previous request.
  ++ReadySerial;
  FreshRetryDone = false;
  if (Socket->State() != wsClosed) {
    // The open connection is reused only if it is fully connected, never fell out of step, and
    // goes to the same host, port and protocol; SocketSessionConnected is then called directly
    // with no error.
    if (Socket->State() == wsConnected && !ConnectionSpoiled && HostName == CurrentHost &&
        Port == CurrentPort && Protocol == CurrentProtocol) {
      ReusedConnection = true;
      StartActivityTimer();
      SocketSessionConnected(0);
      return;
    }
    // Any other open connection is dropped before a new one is made.
    Socket->Abort();
  }
  ConnectionSpoiled = false;
  TunnelOpen = false;
  StateChange(httpNotConnected);
  ConnectForRequest();
}

void THttpSession::RunRequestAndWait(THttpRequest rqType) {
  StartRequest(rqType);
  WaitForRequestDone();
  // Failures of the session itself (404 for DNS or connect errors, and the client's own error
  // codes) throw here too. 401 and 407 are left for the caller to read from StatusCode.
  if (StatusCode >= 400 && StatusCode != 401 && StatusCode != 407)
    throw EHttpException(ReasonPhrase, StatusCode);
}

void THttpSession::WaitForRequestDone() {
  bool abortAsked = false;
  // Handles queued messages until the request-done message has been handled.
  while (!RequestDoneSeen) {
    // When the application is ending, the request is aborted once and messages are still handled
    // until that abort's done report arrives.
    if (!abortAsked && (platform::ApplicationTerminating() || platform::QuitSeen())) {
      abortAsked = true;
      Abort();
      continue;
    }
    // Blocks on the queue; the request's own inactivity timer is its deadline.
    platform::WaitAndProcessOne(250);
  }
}

// =====================================================================================
// Connecting
// =====================================================================================

void THttpSession::ConnectForRequest() {
  // Each connect attempt invalidates ready messages still queued from before it.
  ++ReadySerial;
  StartActivityTimer();
  // Reached from a posted next request whose connection is still open, after a same-connection
  // relocation or a credential retry; no lookup is needed.
  if (Socket->State() == wsConnected) {
    ReusedConnection = true;
    SocketSessionConnected(0);
    return;
  }
  // A scheme no part of this client speaks ("javascript:" from a Location)
  // ends before any name is looked up.
  if (Protocol != "http" && Protocol != "https" && Protocol != "ftp") {
    FailRequest(501, "Protocol \"" + Protocol + "\" not implemented");
    return;
  }
  DnsResult.clear();
  StateChange(httpDnsLookup);
  // A lookup that cannot even start ends the request at once with 404 and the exception's text.
  // StateChange to ready then reports it, with no credential retry because Failed is set.
  try {
    Socket->SetLocalAddr(LocalAddr);
    Socket->DnsLookup(HostName);
  } catch (const std::exception& e) {
    StatusCode = 404;
    ReasonPhrase = e.what();
    Connected = false;
    Failed = true;
    StateChange(httpReady);
  }
}

void THttpSession::ConfigureSocket() {
  Socket->SetAddr(DnsResult);
  Socket->SetLocalAddr(LocalAddr);
  Socket->SetPort(Port);
  Socket->SetProto("tcp");
  Socket->SetSocksServer(SocksServer);
  // SOCKS level and port are applied only when given, so the socket's own defaults stay otherwise.
  if (!SocksLevel.empty()) Socket->SetSocksLevel(SocksLevel);
  if (!SocksPort.empty()) Socket->SetSocksPort(SocksPort);
  Socket->SocksUsercode = SocksUsercode;
  Socket->SocksPassword = SocksPassword;
  Socket->SocksAuthentication = SocksAuthentication;
}

void THttpSession::SocketDNSLookupDone(uint16_t errCode) {
  Touch();
  if (errCode != 0) {
    // After an abort the abort's own status is kept; the closed path ends the request either way.
    if (State != httpAborting) {
      RequestDoneError = errCode;
      StatusCode = 404;
      ReasonPhrase = "can't resolve hostname to IP address";
      Failed = true;
    }
    SocketSessionClosed(errCode);
    return;
  }
  DnsResult = Socket->DnsResult();
  StateChange(httpDnsLookupDone);
  // An NTLM login belongs to its connection, and this is a new one. A proxy login going away also
  // drops the server login made through it.
  if (AuthNTLMState == ntlmLoggedIn) AuthNTLMState = ntlmIdle;
  if (ProxyAuthNTLMState == ntlmLoggedIn) {
    ProxyAuthNTLMState = ntlmIdle;
    AuthNTLMState = ntlmIdle;
  }
  // An accepted Basic login is forgotten, so Basic credentials go to the server again only after
  // it asks afresh.
  if (AuthBasicState == basicAccepted) AuthBasicState = basicIdle;
  // Server credentials still to be sent stay: the proxy's login says nothing of them.
  if (ProxyAuthBasicState == basicAccepted) ProxyAuthBasicState = basicIdle;
  try {
    ConfigureSocket();
  } catch (const std::exception& e) {
    RequestDoneError = static_cast<uint16_t>(Socket->LastError());
    StatusCode = 404;
    ReasonPhrase = std::string("can't connect: ") + e.what();
    Failed = true;
    SocketSessionClosed(RequestDoneError);
    return;
  }
  // Remembers which connection is being opened; StartRequest, Relocate and ReleaseConnection
  // compare these values.
  CurrentHost = HostName;
  CurrentPort = Port;
  CurrentProtocol = Protocol;
  // There is no TLS here: anything but plain http ends at once.
  if (Protocol != "http") {
    RequestDoneError = static_cast<uint16_t>(Socket->LastError());
    StatusCode = 501;
    ReasonPhrase = "Protocol \"" + Protocol + "\" not implemented";
    Failed = true;
    Socket->Close();
    SocketSessionClosed(RequestDoneError);
    return;
  }
  // A new connection: if it later closes early, RetryOnFreshConnection will not try again.
  ReusedConnection = false;
  try {
    Socket->Connect();
  } catch (const std::exception&) {
    // The socket's last error gives the text and number of the reason, for example "can't connect:
    // <text> (Error #n)".
    const int e = Socket->LastError();
    RequestDoneError = static_cast<uint16_t>(e);
    StatusCode = 404;
    ReasonPhrase = "can't connect: " + WinsockErrorText(e) + " (Error #" + std::to_string(e) + ")";
    Failed = true;
    Socket->Close();
    SocketSessionClosed(static_cast<uint16_t>(e));
  }
}

// Called by the socket when a connect completes and directly, with error 0, when an open
// connection is reused.
void THttpSession::SocketSessionConnected(uint16_t errCode) {
  Touch();
  if (errCode != 0) {
    // A failed connect is only recorded and reported to the owner; nothing is sent.
    RequestDoneError = errCode;
    StatusCode = 404;
    ReasonPhrase = WinsockErrorText(errCode) + " (Error #" + std::to_string(errCode) + ")";
    Failed = true;
    TriggerSessionConnected();
    return;
  }
  // A live connection means any earlier relocation is now under way, not still pending.
  RelocationPending = false;
  Connected = true;
  StateChange(httpConnected);
  TriggerSessionConnected();
  if (State != httpConnected) return;  // a handler ended the request
  NextHandler = TNextHandler::Header;
  try {
    // HTTPS through a proxy first asks the proxy for a tunnel with CONNECT; its answer is read in
    // httpWaitingProxyConnect.
    if (!Proxy.empty() && Protocol == "https" && !TunnelOpen) {
      StateChange(httpWaitingProxyConnect);
      HeaderStream.clear();
      SendCommand("CONNECT " + TargetHost + ":" + TargetPort + " HTTP/" + FRequestVer);
      SendCommand("");
      Socket->QueueSendData(HeaderStream.data(), static_cast<int>(HeaderStream.size()));
      HeaderStream.clear();
      Socket->Send(nullptr, 0);
      return;
    }
    StateChange(httpWaitingHeader);
    switch (RequestType) {
      case httpGET:
        SendRequest("GET", FRequestVer);
        break;
      case httpHEAD:
        SendRequest("HEAD", FRequestVer);
        break;
      case httpPOST:
      case httpPUT:
        SendRequest(RequestType == httpPOST ? "POST" : "PUT", FRequestVer);
        // While the first NTLM message is out the body is held back (the header says
        // Content-Length 0). Otherwise the first block is sent at once, and each later one as the
        // socket reports data sent.
        if (!NtlmNegotiating()) {
          TriggerSendBegin();
          SendingBody = true;
          SocketDataSent(0);
        }
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // A header line refused by SendCommand, or too long a request line, ends the request here.
    FailRequest(kHttpStatusBadRequest, e.what());
  }
}

void THttpSession::CloseConnection() {
  Socket->Close();
  Connected = false;
}

// =====================================================================================
// The request header and the body upload
// =====================================================================================

bool THttpSession::NtlmNegotiating() const {
  return (NtlmTarget == authServer && AuthNTLMState == ntlmNegotiateSent) ||
         (NtlmTarget == authProxy && ProxyAuthNTLMState == ntlmNegotiateSent);
}

// The server's login and the proxy's are separate: a request that answers the
// proxy's challenge still carries the server's credentials and the other way
// round, or a page behind a login could never be had through a proxy that asks
// for one too.
std::vector<std::string> THttpSession::AuthorizationLines() {
  // A failed local host name lookup gives an empty name instead of ending the header with an
  // exception.
  auto localHost = [] {
    try {
      return GetLocalHostName();
    } catch (...) {
      return std::string();
    }
  };
  std::vector<std::string> lines;
  // At most one server line and one proxy line are added. For each, an NTLM step in progress takes
  // the place of Basic.
  if (NtlmTarget == authServer && AuthNTLMState == ntlmNegotiateSent) {
    lines.push_back("Authorization: NTLM " + NtlmGetMessage1("", ""));
  } else if (NtlmTarget == authServer && AuthNTLMState == ntlmAuthenticateSent) {
    lines.push_back("Authorization: NTLM " +
                    NtlmGetMessage3("", localHost(), Username, Password, ServerChallenge.Challenge));
  } else if (AuthBasicState == basicSent) {
    lines.push_back("Authorization: Basic " + EncodeString(1, Username + ":" + Password));
  }
  if (NtlmTarget == authProxy && ProxyAuthNTLMState == ntlmNegotiateSent) {
    lines.push_back("Proxy-Authorization: NTLM " + NtlmGetMessage1("", ""));
  } else if (NtlmTarget == authProxy && ProxyAuthNTLMState == ntlmAuthenticateSent) {
    lines.push_back("Proxy-Authorization: NTLM " +
                    NtlmGetMessage3("", localHost(), ProxyUsername, ProxyPassword, ProxyChallenge.Challenge));
  } else if (ProxyAuthBasicState == basicSent) {
    lines.push_back("Proxy-Authorization: Basic " + EncodeString(1, ProxyUsername + ":" + ProxyPassword));
  }
  return lines;
}

void THttpSession::SendRequest(const std::string& method, const std::string& version) {
  BandwidthCount = 0;
  // Bandwidth control: the sampling timer ticks every BandwidthSampling ms (at least 1), and each
  // period allows BandwidthLimit * BandwidthSampling / 1000 bytes. For example, 8000 bytes/s
  // sampled every 250 ms allows 2000 bytes per period.
  if (Options.Has(httpoBandwidthControl)) {
    platform::KillTimer(WindowHandle, kBandwidthTimerId);
    BandwidthTimerOn = platform::SetTimer(WindowHandle, kBandwidthTimerId,
                                          static_cast<uint32_t>(std::max(1, BandwidthSampling)));
    BandwidthMaxCount = static_cast<int64_t>(BandwidthLimit) * BandwidthSampling / 1000;
    BandwidthPaused = false;
    Socket->ComponentOptions.Include(wsoNoReceiveLoop);
  }
  HeaderStream.clear();
  TriggerRequestHeaderBegin();
  std::vector<std::string> lines;
  // Encoding never shortens the target, so an overlong one is refused unencoded.
  const size_t plainLength = method.size() + Path.size() + version.size() + 7;
  if (plainLength <= kMaxRequestLineBytes)
    lines.push_back(method + " " + EncodeRequestTarget(Path) + " HTTP/" + version);
  const size_t lineLength = lines.empty() ? plainLength : lines.front().size();
  // Checked again after encoding, because each encoded byte takes three characters.
  if (lineLength > kMaxRequestLineBytes)
    throw EHttpException("Refused to send a request line of " + std::to_string(lineLength) +
                             " bytes (at most " + std::to_string(kMaxRequestLineBytes) + ")",
                         kHttpStatusBadRequest);
  if (!Sender.empty()) lines.push_back("From: " + Sender);
  if (!Accept.empty()) lines.push_back("Accept: " + Accept);
  if (!Reference.empty()) lines.push_back("Referer: " + Reference);
  if (!Connection.empty()) lines.push_back("Connection: " + Connection);
  if (!ProxyConnection.empty()) lines.push_back("Proxy-Connection: " + ProxyConnection);
  if (!AcceptLanguage.empty()) lines.push_back("Accept-Language: " + AcceptLanguage);
  const bool upload = RequestType == httpPOST || RequestType == httpPUT;
  if (upload && !ContentTypePost.empty()) lines.push_back("Content-Type: " + ContentTypePost);
  if (!Agent.empty()) lines.push_back("User-Agent: " + Agent);
  // The Host field names the target's port, which differs from the connected port when a proxy is
  // used. Port 80 is left out.
  const std::string& resourcePort = Proxy.empty() ? Port : TargetPort;
  if (resourcePort == "80")
    lines.push_back("Host: " + TargetHost);
  else
    lines.push_back("Host: " + TargetHost + ":" + resourcePort);
  if (NoCache) lines.push_back("Pragma: no-cache");
  if (upload) {
    if (NtlmNegotiating() || SendStream == nullptr) {
      lines.push_back("Content-Length: 0");
    } else {
      // Announces what the stream still holds from its current position: size 1000 at position 200
      // gives 800. Retries and relocations rewind the stream by SentCount first, so the whole body
      // is counted again.
      const int64_t left = SendStream->Size() - SendStream->Position();
      lines.push_back("Content-Length: " + std::to_string(std::max<int64_t>(0, left)));
    }
  }
  if (ModifiedSince != 0) lines.push_back("If-Modified-Since: " + RFC1123Date(ModifiedSince) + " GMT");
  for (std::string& auth : AuthorizationLines()) lines.push_back(std::move(auth));
  if (!Cookie.empty()) lines.push_back("Cookie: " + Cookie);
  SentRangeBegin.clear();
  SentRangeEnd.clear();
  // The requested range is moved to SentRange*, so a retry can ask for it again. ContentRange* are
  // left free to hold the answer's Content-Range.
  if (!ContentRangeBegin.empty() || !ContentRangeEnd.empty()) {
    lines.push_back("Range: bytes=" + ContentRangeBegin + "-" + ContentRangeEnd);
    SentRangeBegin = ContentRangeBegin;
    SentRangeEnd = ContentRangeEnd;
    ContentRangeBegin.clear();
    ContentRangeEnd.clear();
  }
  AcceptRanges.clear();
  // The handler may add, change or remove lines; each one still passes through SendCommand's
  // check.
  TriggerBeforeHeaderSend(method, lines);
  for (const std::string& line : lines) SendCommand(line);
  TriggerRequestHeaderEnd();
  // The empty line ends the header.
  SendCommand("");
  Socket->QueueSendData(HeaderStream.data(), static_cast<int>(HeaderStream.size()));
  HeaderStream.clear();
  Socket->Send(nullptr, 0);
}

void THttpSession::SendCommand(const std::string& line) {
  std::string text = line;
  // The check runs after OnCommand, so a line changed by the handler is checked too. The throw
  // reaches SocketSessionConnected, which fails the request.
  if (OnCommand) OnCommand(this, text);
  // A value carrying a line end or a NUL would forge header lines of its own.
  if (HasForbiddenByte(text))
    throw EHttpException("Refused to send a request header line holding CR, LF or NUL",
                         kHttpStatusBadRequest);
  HeaderStream += text;
  HeaderStream += "\r\n";
}

void THttpSession::SocketDataSent(uint16_t errCode) {
  (void)errCode;
  Touch();
  // Send-done events also come after the header; they read body data only while an upload is
  // running.
  if (!SendingBody) return;
  int64_t n = SendStream != nullptr
                  ? SendStream->Read(SendBuffer.data(), static_cast<int64_t>(SendBuffer.size()))
                  : 0;
  // A read of nothing ends the upload; no Send follows, so no further block goes out.
  if (n <= 0) {
    SendingBody = false;
    TriggerSendEnd();
    return;
  }
  // SentCount lets a retry or relocation rewind the stream by exactly what went out.
  SentCount += n;
  TriggerSendData(SendBuffer.data(), static_cast<int>(n));
  Socket->Send(SendBuffer.data(), static_cast<int>(n));
}

// =====================================================================================
// Failures, abort, the closed connection
// =====================================================================================

void THttpSession::FailRequest(int status, const std::string& reason) {
  // A request that has already ended keeps its first failure reason.
  if (Failed && State == httpReady) return;
  Failed = true;
  StatusCode = status;
  ReasonPhrase = reason;
  RequestDoneError = static_cast<uint16_t>(status);
  RelocationPending = false;
  NextHandler = TNextHandler::None;
  ReceiveLen = 0;
  SendingBody = false;
  // A lookup in progress is cancelled; any error from cancelling is ignored, since the request is
  // failing anyway.
  if (State == httpDnsLookup) {
    try {
      Socket->CancelDnsLookup();
    } catch (...) {
    }
  }
  // With the socket closed no close event will come, so the closed path is run directly.
  if (Socket->State() != wsClosed)
    Socket->Abort();  // the closed path ends the request
  else
    SocketSessionClosed(0);
}

void THttpSession::Abort() {
  // Off the owner's thread the abort is posted and runs later in WndProc.
  if (!OnOwnerThread()) {
    platform::PostMessage(WindowHandle, WM_HTTP_ABORT, 0, 0);
    return;
  }
  DoAbort();
}

void THttpSession::DoAbort() {
  // Drops any queued next-request message.
  ++NextSerial;
  // A credential retry waiting for its next-request message is a running request.
  if (State != httpReady || NextPending) {
    NextPending = false;
    const bool lookup = State == httpDnsLookup;
    StateChange(httpAborting);
    if (lookup) {
      try {
        Socket->CancelDnsLookup();
      } catch (...) {
      }
    }
    StatusCode = 404;
    ReasonPhrase = "Connection aborted on request";
    RequestDoneError = 3;
    Failed = true;
    RelocationPending = false;
    // A cancelled lookup has no connection to close, so the closed path is run directly.
    if (lookup)
      SocketSessionClosed(0);
    else
      Socket->Close();
    // Ends the request with Failed set, so StateChange tries no credentials.
    StateChange(httpReady);
    return;
  }
  // No request is running: any kept connection is dropped and success is reported at once. State
  // is set directly so StateChange's retry logic does not run, and RequestDoneSeen is set so
  // WaitForRequestDone also ends.
  State = httpAborting;
  if (Socket->State() != wsClosed) Socket->Abort();
  StatusCode = 200;
  ReasonPhrase = "OK";
  RequestDoneError = 0;
  State = httpReady;
  TriggerStateChange();
  RequestDoneSeen = true;
  if (OnRequestDone) OnRequestDone(this, RequestType, RequestDoneError);
}

void THttpSession::SocketSessionClosed(uint16_t errCode) {
  Connected = false;
  TunnelOpen = false;
  // Only these states had a request on the wire whose answer a close could cut short.
  const bool running = State == httpConnected || State == httpWaitingHeader || State == httpWaitingBody ||
                       State == httpWaitingProxyConnect;
  if (running && !Failed && !AnswerComplete && RetryOnFreshConnection()) return;
  if (running && !Failed && !AnswerComplete) {
    // A body with neither a length nor chunks ends at a clean close, and that close completes the
    // answer.
    if (State == httpWaitingBody && BodyUntilClose && errCode == 0) {
      AnswerComplete = true;  // the close is this body's end
    } else {
      // Whatever was announced did not all come: never a success.
      Failed = true;
      StatusCode = kHttpStatusIncomplete;
      ReasonPhrase = HeaderInProgress || State != httpWaitingBody
                         ? "Connection closed before the answer header was complete"
                         : "Connection closed before the whole document was received";
      RequestDoneError = static_cast<uint16_t>(kHttpStatusIncomplete);
      RelocationPending = false;
    }
  } else if (errCode != 0 && !AnswerComplete && !Failed && State != httpReady) {
    RequestDoneError = errCode;
  }
  NextHandler = TNextHandler::None;
  // Every begin event the owner has seen gets its matching end event, even after a cut-off answer.
  if (HeaderInProgress) {
    TriggerHeaderEnd();
  } else if (BodyCallCount > 0) {
    BodyCallCount = 0;
    StopBandwidthTimer();
    TriggerDocEnd();
  }
  // A relocation to another connection goes on once the old connection has closed.
  if (RelocationPending && !Failed) {
    FollowLocation(0);
    return;
  }
  RelocationPending = false;
  TriggerSessionClosed();
  // Posts the ready message; the request ends when WndProc handles it.
  if (State != httpReady) SetReady();
}

bool THttpSession::RetryOnFreshConnection() {
  // At most one retry per request, and only when a reused connection turned out to be dead.
  if (!ReusedConnection || FreshRetryDone) return false;
  // Something of the answer came: the server took the request, and a second
  // one could be taken twice.
  if (State != httpConnected && State != httpWaitingHeader) return false;
  if (HeaderLineCount != 0 || HeaderInProgress || ReceiveLen != 0 || BodyCallCount != 0) return false;
  // Only GET and HEAD are repeated, since sending them twice changes nothing on the server.
  if (RequestType != httpGET && RequestType != httpHEAD) return false;
  // An NTLM login belongs to its connection: a new one would have to start over.
  if (AuthNTLMState == ntlmNegotiateSent || AuthNTLMState == ntlmAuthenticateSent ||
      ProxyAuthNTLMState == ntlmNegotiateSent || ProxyAuthNTLMState == ntlmAuthenticateSent)
    return false;
  // The next connect attempt is a new connection, so a second close is not retried.
  FreshRetryDone = true;
  ReusedConnection = false;
  // The range went out with the lost request; the new one carries it again.
  ContentRangeBegin = SentRangeBegin;
  ContentRangeEnd = SentRangeEnd;
  NextHandler = TNextHandler::None;
  ReceiveLen = 0;
  StateChange(httpNotConnected);
  // Continued from the queue, after the socket has finished with its close.
  PostNextRequest();
  return true;
}

std::string THttpSession::KeyOf(const std::string& proto, const std::string& host,
                                const std::string& port) const {
  if (proto != "http" || host.empty() || !SocksServer.empty()) return std::string();
  return (Proxy.empty() ? std::string() : std::string("proxy ")) + proto + "://" + LowerCase(host) + ":" +
         port;
}

// The key a request for the current URL would use, worked out without starting it. An unknown
// scheme gives a non-http protocol and so an empty key.
std::string THttpSession::ConnectionKey() const {
  std::string proto, user, pass, host, port, path;
  RelativeToAbsoluteUrl(URL, proto, user, pass, host, port, path);
  if (proto.empty()) {
    const std::string scheme = SchemeOf(URL);
    proto = scheme.empty() ? std::string("http") : scheme;
  }
  if (Proxy.empty()) return KeyOf(proto, host, port.empty() ? std::string("80") : port);
  std::string pProto, pUser, pPass, pHost, pPort, pPath;
  RelativeToAbsoluteUrl(Proxy, pProto, pUser, pPass, pHost, pPort, pPath);
  return KeyOf(proto, pHost, pPort.empty() ? ProxyPort : pPort);
}

// Gives the connected handle to the caller only when the last answer ended cleanly and the
// connection is still in step. The socket then no longer holds the handle, and key is set only
// when a handle is returned.
SOCKET THttpSession::ReleaseConnection(std::string& key) {
  key.clear();
  if (State != httpReady || NextPending || Failed || !AnswerComplete || CloseExpected || ConnectionSpoiled ||
      ReceiveLen != 0 || TunnelOpen || BandwidthPaused || Socket->State() != wsConnected)
    return INVALID_SOCKET;
  const std::string k = KeyOf(CurrentProtocol, CurrentHost, CurrentPort);
  if (k.empty()) return INVALID_SOCKET;
  const SOCKET handle = Socket->DetachHandle();
  if (handle == INVALID_SOCKET) return INVALID_SOCKET;
  Connected = false;
  key = k;
  return handle;
}

bool THttpSession::AdoptConnection(SOCKET handle) {
  if (handle == INVALID_SOCKET) return false;
  // A refused handle is closed here, so the handle always belongs to this call once it is passed
  // in.
  if (State != httpReady || Socket->State() != wsClosed || ConnectionKey().empty()) {
    winsock::closesocket(handle);
    return false;
  }
  Socket->Adopt(handle);
  // A handle that the socket does not report as connected is dropped.
  if (Socket->State() != wsConnected) {
    if (Socket->State() != wsClosed) Socket->Abort();
    return false;
  }
  // What StartRequest compares to take the connection as its own.
  std::string proto, user, pass, host, port, path;
  RelativeToAbsoluteUrl(URL, proto, user, pass, host, port, path);
  if (Proxy.empty()) {
    CurrentHost = host;
    CurrentPort = port.empty() ? std::string("80") : port;
  } else {
    std::string pProto, pUser, pPass, pHost, pPort, pPath;
    RelativeToAbsoluteUrl(Proxy, pProto, pUser, pPass, pHost, pPort, pPath);
    CurrentHost = pHost;
    CurrentPort = pPort.empty() ? ProxyPort : pPort;
  }
  CurrentProtocol = proto.empty() ? std::string("http") : proto;
  ConnectionSpoiled = false;
  TunnelOpen = false;
  Connected = true;
  return true;
}

// =====================================================================================
// Receiving
// =====================================================================================

void THttpSession::SocketDataAvailable(uint16_t errCode) {
  (void)errCode;
  Touch();
  // The buffer is full and holds no line end, because ProcessReceived empties it whenever a line
  // is complete.
  if (ReceiveLen >= kMaxReceiveData) {
    // The whole buffer is one unfinished line: the answer is not one we can read.
    FailRequest(kHttpStatusBadAnswer, "Answer header line too long");
    return;
  }
  if (StreamingBody()) {
    int64_t want = std::min<int64_t>(BodyReadSize, kBodyReadSize);
    // Never asks for more than the body still owes, so bytes of a following answer are not read
    // into the body. With ContentLength 100000 and ReceivedCount 90000, want drops to 10000.
    if (!BodyUntilClose && ContentLength >= 0) want = std::min<int64_t>(want, ContentLength - ReceivedCount);
    if (want > 0) {
      // Sized by what the body still owes: most bodies are far smaller than a
      // full read, and the buffer is filled with zeros as it grows.
      if (BodyBuffer.size() < static_cast<size_t>(want))
        BodyBuffer.resize(std::min<size_t>(std::max<size_t>(static_cast<size_t>(want), 2 * BodyBuffer.size()),
                                           static_cast<size_t>(kBodyReadSize)));
      const int n = Socket->Receive(BodyBuffer.data(), static_cast<int>(want));
      if (n <= 0) return;
      AcceptStreamedBody(n);
      return;
    }
  }
  // Appends after whatever part of a line is still waiting in the buffer.
  const int n = Socket->Receive(ReceiveBuffer + ReceiveLen, kMaxReceiveData - ReceiveLen);
  if (n <= 0) return;
  AcceptReceived(n);
}

bool THttpSession::StreamingBody() const {
  // Large reads go straight to the body only when nothing is buffered, the length is known or runs
  // to the close, there are no chunks to decode, and no bandwidth limit is in force.
  return BodyReadSize > kMaxReceiveData && ReceiveLen == 0 && State == httpWaitingBody &&
         NextHandler == TNextHandler::Body && !Chunked && RequestType != httpABORT &&
         !Options.Has(httpoBandwidthControl);
}

void THttpSession::AcceptStreamedBody(int n) {
  BandwidthCount += n;
  // Handlers called from ReadBodyData may destroy the session; the weak reference shows whether it
  // is still there.
  std::weak_ptr<bool> alive = AliveToken;
  BodyData = BodyBuffer.data();
  BodyDataLen = n;
  BodyConsumed = n;
  ReadBodyData();
  if (alive.expired()) return;
  BodyDataLen = 0;
  // A handler may have ended the request; then nothing more is done with this answer.
  if (!*alive.lock() || Failed || State == httpReady || State == httpAborting) return;
  // Never more was read than the body still owed, so nothing is left over.
  if (NextHandler != TNextHandler::Body) AnswerFinished();
}

void THttpSession::AcceptReceived(int n) {
  BandwidthCount += n;
  // Once the period's allowance is used up, the socket is paused until the next sampling tick.
  if (Options.Has(httpoBandwidthControl) && BandwidthCount > BandwidthMaxCount && !BandwidthPaused) {
    BandwidthPaused = true;
    Socket->Pause();
  }
  // Bytes are expected only while a header or body is being read, or while waiting for the proxy's
  // answer to CONNECT.
  const bool expecting = (State == httpWaitingHeader && NextHandler == TNextHandler::Header) ||
                         (State == httpWaitingBody && NextHandler == TNextHandler::Body) ||
                         State == httpWaitingProxyConnect;
  if (!expecting || RequestType == httpABORT) {
    // Bytes nobody asked for: the connection is out of step and is not reused.
    ConnectionSpoiled = true;
    ReceiveLen = 0;
    return;
  }
  ReceiveLen += n;
  // Keeps the buffered bytes NUL-terminated after every append.
  ReceiveBuffer[ReceiveLen] = '\0';
  ProcessReceived();
}

void THttpSession::ProcessReceived() {
  std::weak_ptr<bool> alive = AliveToken;
  auto stopped = [&] {
    return alive.expired() || !*alive.lock() || Failed || State == httpReady || State == httpAborting;
  };
  auto drop = [&](int count) {
    std::memmove(ReceiveBuffer, ReceiveBuffer + count, static_cast<size_t>(ReceiveLen - count));
    ReceiveLen -= count;
    ReceiveBuffer[ReceiveLen] = '\0';
  };
  while (ReceiveLen > 0) {
    if (State == httpWaitingBody && NextHandler == TNextHandler::Body) {
      int len = ReceiveLen;
      // Only the bytes the body still owes are offered; bytes after them belong to no answer.
      if (!Chunked && ContentLength >= 0)
        len = static_cast<int>(std::min<int64_t>(len, ContentLength - ReceivedCount));
      BodyData = ReceiveBuffer;
      BodyDataLen = len;
      BodyConsumed = len;
      ReadBodyData();
      if (alive.expired()) return;
      BodyDataLen = 0;
      if (stopped()) {
        if (!alive.expired()) ReceiveLen = 0;
        return;
      }
      // Drops what the body reader reports as used, clamped to what is buffered.
      drop(std::clamp(BodyConsumed, 0, ReceiveLen));
      if (NextHandler != TNextHandler::Body) {
        // Bytes left after the body's end were not asked for, so the connection is not used again.
        if (ReceiveLen > 0) ConnectionSpoiled = true;
        ReceiveLen = 0;
        AnswerFinished();
        return;
      }
      continue;
    }
    const bool header = (State == httpWaitingHeader && NextHandler == TNextHandler::Header) ||
                        State == httpWaitingProxyConnect;
    if (!header) {
      ConnectionSpoiled = true;
      ReceiveLen = 0;
      return;
    }
    const char* lf =
        static_cast<const char*>(std::memchr(ReceiveBuffer, '\n', static_cast<size_t>(ReceiveLen)));
    // A partial line stays in the buffer until the next read completes it.
    if (lf == nullptr) return;  // wait for the rest of the line
    const int lineLen = static_cast<int>(lf - ReceiveBuffer);
    LastResponse.assign(ReceiveBuffer, static_cast<size_t>(lineLen));
    // Lines may end in CRLF or in LF alone.
    if (!LastResponse.empty() && LastResponse.back() == '\r') LastResponse.pop_back();
    drop(lineLen + 1);
    // The limit on the whole header counts every line with its line end.
    HeaderBytes += static_cast<size_t>(lineLen) + 1;
    if (LastResponse.find('\0') != std::string::npos) {
      FailRequest(kHttpStatusBadAnswer, "NUL byte in the answer header");
      return;
    }
    if (HeaderBytes > kMaxHeaderBytes) {
      FailRequest(kHttpStatusBadAnswer, "Answer header too long");
      return;
    }
    if (State == httpWaitingProxyConnect) {
      // Each line of the proxy's answer goes to OnDataPush; the blank line that ends that answer
      // fails the request, since no TLS can follow.
      if (OnDataPush) OnDataPush(this, 0);
      if (alive.expired()) return;
      // Nothing here can speak TLS through the tunnel the proxy opened.
      if (LastResponse.empty() && State == httpWaitingProxyConnect)
        FailRequest(501, "Protocol \"" + Protocol + "\" not implemented");
      if (stopped()) return;
      continue;
    }
    ReadNextHeaderLine();
    if (alive.expired()) return;
    if (stopped()) {
      ReceiveLen = 0;
      return;
    }
    // No body follows, so this answer is finished.
    if (NextHandler == TNextHandler::None) {
      // The answer had no body: anything after it does not belong to it.
      if (ReceiveLen > 0) ConnectionSpoiled = true;
      ReceiveLen = 0;
      return;
    }
  }
}

void THttpSession::ReadNextHeaderLine() {
  if (HeaderLineCount == 0)
    TriggerHeaderBegin();
  else if (HeaderLineCount == -1)
    HeaderLineCount = 0;
  ++HeaderLineCount;
  // A first line starting with "<html>" in any case means the answer has no status line or header.
  if (HeaderLineCount == 1 && LowerCase(LastResponse.substr(0, 6)) == "<html>") {
    // An answer without status line or header: it is all body, ended by the close.
    if (ContentType.empty()) ContentType = "text/html";
    CloseExpected = true;
    StatusCode = 200;
    if (RequestType == httpHEAD) {
      // A HEAD answer never has a body, not even one sent without a header.
      TriggerHeaderEnd();
      if (Failed || State == httpReady || State == httpAborting) return;
      ConnectionSpoiled = true;
      AnswerFinished();
      return;
    }
    BodyUntilClose = true;
    StateChange(httpWaitingBody);
    NextHandler = TNextHandler::Body;
    TriggerHeaderEnd();
    if (Failed || State != httpWaitingBody) return;
    // The first line is itself body data; the line end removed while parsing is put back.
    const std::string block = LastResponse + "\n";
    BodyData = block.data();
    BodyDataLen = static_cast<int>(block.size());
    ReadBodyData();
    return;
  }
  if (LastResponse.empty()) {
    // The blank line ends the header.
    HeaderLineEnd();
    return;
  }
  ReceivedHeader.push_back(LastResponse);
  if (HeaderLineCount == 1) {
    const std::string& s = LastResponse;
    // "HTTP/1.1 200 OK": version "1.1" from position 5, a blank at 8, the digits "200" at 9-11,
    // and the reason "OK" from 13. "HTTP/1.1 200" gives an empty reason. Any other version text is
    // refused.
    if (s.rfind("HTTP/1.0", 0) == 0 || s.rfind("HTTP/1.1", 0) == 0) {
      ResponseVersion = s.substr(5, 3);
      const bool digits = s.size() >= 12 && s[8] == ' ' && std::isdigit(static_cast<unsigned char>(s[9])) &&
                          std::isdigit(static_cast<unsigned char>(s[10])) &&
                          std::isdigit(static_cast<unsigned char>(s[11])) && (s.size() == 12 || s[12] == ' ');
      if (!digits) {
        FailRequest(kHttpStatusBadAnswer, "Bad status line in the answer");
        return;
      }
      StatusCode = std::stoi(s.substr(9, 3));
      ReasonPhrase = s.size() > 13 ? s.substr(13) : std::string();
    } else {
      if (OnDataPush2) OnDataPush2(this);
      FailRequest(kHttpStatusBadAnswer, "The answer has no status line");
      return;
    }
  } else if (IsBlank(LastResponse[0])) {
    // A folded line continues the field before it.
    if (!PendingHeaderLine.empty()) PendingHeaderLine.append(" ").append(TrimBlanks(LastResponse));
  } else {
    // A field is interpreted only once the next one starts, so folded lines have been joined by
    // then; HeaderLineEnd handles the last one.
    InterpretPendingHeaderLine();
    if (Failed) return;
    PendingHeaderLine = LastResponse;
  }
  if (OnHeaderData) OnHeaderData(this);
}

void THttpSession::InterpretPendingHeaderLine() {
  if (PendingHeaderLine.empty()) return;
  const std::string line = std::move(PendingHeaderLine);
  PendingHeaderLine.clear();
  // Split at the first colon; the name is compared in lower case, and the value is trimmed at both
  // ends. A line without a colon is ignored.
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  const std::string name = LowerCase(line.substr(0, colon));
  size_t v = colon + 1;
  while (v < line.size() && IsBlank(line[v])) ++v;
  std::string value = line.substr(v);
  while (!value.empty() && IsBlank(value.back())) value.pop_back();
  InterpretHeaderField(name, value);
}

void THttpSession::InterpretHeaderField(const std::string& name, const std::string& value) {
  if (name == "location") {
    // A PUT answer's Location is only recorded; for other requests it is kept until the header
    // ends, when HeaderLineEnd decides on following it.
    if (RequestType == httpPUT)
      Location = value;
    else
      PendingLocation = value;
  } else if (name == "content-length") {
    int64_t length = -1;
    if (!ParseUnsigned64(TrimBlanks(value), length)) {
      FailRequest(kHttpStatusBadAnswer, "Bad Content-Length in the answer");
      return;
    }
    // A repeated Content-Length must carry the same value: "10" and "10" pass, while "10" and "12"
    // fail the request.
    if (ContentLengthSeen && length != ContentLength) {
      FailRequest(kHttpStatusBadAnswer, "Conflicting Content-Length values in the answer");
      return;
    }
    ContentLength = length;
    ContentLengthSeen = true;
  } else if (name == "transfer-encoding") {
    // Codings from several fields are joined; HeaderLineEnd looks only at the last of them.
    TransferEncoding = TransferEncoding.empty() ? value : TransferEncoding + ", " + value;
  } else if (name == "content-range") {
    const size_t blank = value.find(' ');
    const std::string rangeText = blank == std::string::npos ? value : value.substr(blank + 1);
    const size_t dash = rangeText.find('-');
    const size_t slash = rangeText.find('/');
    if (dash != std::string::npos && (slash == std::string::npos || dash < slash)) {
      ContentRangeBegin = TrimBlanks(rangeText.substr(0, dash));
      ContentRangeEnd = TrimBlanks(
          rangeText.substr(dash + 1, slash == std::string::npos ? std::string::npos : slash - dash - 1));
    } else {
      ContentRangeBegin.clear();
      ContentRangeEnd.clear();
    }
  } else if (name == "accept-ranges") {
    AcceptRanges = value;
  } else if (name == "content-type") {
    ContentType = LowerCase(value);
  } else if (name == "www-authenticate" || name == "proxy-authenticate") {
    AuthChallenges.push_back(value);
  } else if (name == "set-cookie") {
    bool accept = true;
    TriggerCookie(value, accept);
  } else if (name == "connection" || name == "proxy-connection") {
    // Each comma-separated token is checked in order, so the last of "close" and "keep-alive"
    // wins: "keep-alive, close" expects a close.
    const std::string v = LowerCase(value);
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      const std::string token(TrimBlanks(v.substr(start, comma - start)));
      if (token == "close") {
        CloseExpected = true;
      } else if (token == "keep-alive") {
        CloseExpected = false;
        KeepAliveSeen = true;
      }
      start = comma + 1;
    }
  }
}

std::string THttpSession::AbsoluteLocation(const std::string& value) const {
  std::string v = value;
  // The fragment is dropped. An empty value gives "", and then no relocation takes place.
  const size_t hash = v.find('#');
  if (hash != std::string::npos) v.resize(hash);
  v = std::string(TrimBlanks(v));
  if (v.empty()) return std::string();
  // Any scheme makes the value an address of its own ("javascript:..." is no
  // path below this one); whether it can be followed is the owner's question.
  if (!SchemeOf(v).empty()) return v;
  // "//host/x" keeps the current protocol.
  if (v.rfind("//", 0) == 0) return Protocol + ":" + v;
  const std::string origin = TargetOrigin();
  std::string base = ResourcePath;
  const size_t q = base.find('?');
  if (q != std::string::npos) base.resize(q);
  // "/x" gives origin + "/x", and "?q=1" gives origin + current path without its query + "?q=1".
  if (v[0] == '/') return origin + v;
  if (v[0] == '?') return origin + base + v;
  // Dot segments are resolved against the current path, and a leading '/' is added if the result
  // lacks one.
  if (v.rfind("./", 0) == 0 || v.rfind("../", 0) == 0) {
    std::string proto, user, pass, host, port, path = base;
    RelativeToAbsoluteUrl(v, proto, user, pass, host, port, path);
    return origin + (path.empty() || path[0] != '/' ? "/" + path : path);
  }
  // Any other value is taken as relative to the directory of the current path.
  std::string dir = UrlBasePath(base);
  if (dir.empty()) dir = "/";
  return origin + dir + v;
}

void THttpSession::HeaderLineEnd() {
  InterpretPendingHeaderLine();
  if (Failed) return;
  // A 1.1 interim answer other than 101: everything read of it is dropped, and the next line is
  // read as a new status line.
  if (ResponseVersion == "1.1" && StatusCode >= 100 && StatusCode < 200 && StatusCode != 101) {
    // An interim answer: the real one follows.
    ReceivedHeader.clear();
    HeaderLineCount = -1;
    ContentLength = -1;
    ContentLengthSeen = false;
    TransferEncoding.clear();
    PendingLocation.clear();
    AuthChallenges.clear();
    ContentType.clear();
    return;
  }
  {
    std::string te = LowerCase(TransferEncoding);
    const size_t comma = te.rfind(',');
    if (comma != std::string::npos) te = te.substr(comma + 1);
    // Chunked only when "chunked" is the last coding named: "gzip, chunked" is chunked, "chunked,
    // gzip" is not.
    Chunked = TrimBlanks(te) == "chunked";
  }
  if (Chunked) ContentLength = -1;
  // An HTTP/1.0 answer without keep-alive ends with the close.
  if (ResponseVersion == "1.0" && !KeepAliveSeen) CloseExpected = true;
  const bool redirect =
      StatusCode == 301 || StatusCode == 302 || StatusCode == 303 || StatusCode == 307 || StatusCode == 308;
  // A redirect status is followed only when FollowRelocation is set, the request is not a PUT, and
  // a Location came.
  if (redirect && FollowRelocation && RequestType != httpPUT && !PendingLocation.empty()) {
    const std::string target = AbsoluteLocation(PendingLocation);
    if (!target.empty()) {
      // Counts relocations of the whole request; one past kMaxRelocations fails it.
      if (++RelocationCount > kMaxRelocations) {
        FailRequest(kHttpStatusTooManyRelocations, "Too many relocations");
        return;
      }
      // Credentials of the new address are only those it carries itself.
      {
        std::string proto, user, pass, host, port, path;
        RelativeToAbsoluteUrl(target, proto, user, pass, host, port, path);
        if (proto.empty()) proto = "http";
        const std::string origin =
            proto + "://" + LowerCase(host) + ":" + (port.empty() ? DefaultPort(proto) : port);
        if (origin != AuthOrigin) {
          Username.clear();
          Password.clear();
          AuthBasicState = basicIdle;
          AuthNTLMState = ntlmIdle;
          AuthOrigin = origin;
        }
      }
      // The target is already absolute, so it is not read relative to the current path.
      ResolveTarget(target, false);
      Location = target;
      // The move happens once this answer's body, if any, has been read; AnswerFinished or the
      // close then follows it.
      RelocationPending = true;
    }
  }
  TriggerHeaderEnd();
  // A header-end handler may have ended the request; leftover bytes are dropped.
  if (Failed || State == httpReady || State == httpAborting) {
    ReceiveLen = 0;
    return;
  }
  const bool noBody = RequestType == httpHEAD || (StatusCode >= 100 && StatusCode < 200) ||
                      StatusCode == 204 || StatusCode == 304 || (!Chunked && ContentLength == 0) ||
                      (!Chunked && ContentLength == -1 && (StatusCode == 301 || StatusCode == 302));
  if (noBody) {
    AnswerFinished();
    return;
  }
  {
    const size_t dot = DocName.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : LowerCase(DocName.substr(dot));
    // An HTML document named "x.exe", or with no extension, is given ".htm".
    if ((ext == ".exe" || ext.empty()) && ContentType == "text/html") ReplaceExt(DocName, "htm");
  }
  // With neither chunks nor a length, the body runs until the server closes.
  BodyUntilClose = !Chunked && ContentLength < 0;
  StateChange(httpWaitingBody);
  NextHandler = TNextHandler::Body;
}

void THttpSession::AnswerFinished() {
  AnswerComplete = true;
  NextHandler = TNextHandler::None;
  // A relocation takes precedence over the close or ready that would otherwise follow.
  if (RelocationPending) {
    Relocate();
    return;
  }
  if (CloseExpected) {
    // The session becomes ready only once the close has completed.
    Socket->CloseDelayed();  // the closed path makes the client ready
    return;
  }
  SetReady();
}

void THttpSession::EndOfDocument() {
  AnswerComplete = true;
  BodyCallCount = 0;
  NextHandler = TNextHandler::None;
  // A document end is reported at most once: SocketSessionClosed sends one only while
  // BodyCallCount is not zero.
  StateChange(httpBodyReceived);
  StopBandwidthTimer();
  TriggerDocEnd();
}

void THttpSession::ReadBodyData() {
  if (BodyCallCount == 0) {
    // The first block of a body starts a fresh chunk decoder and the document-begin event.
    Chunks.Reset();
    TriggerDocBegin();
    if (Failed || State != httpWaitingBody) return;
  }
  ++BodyCallCount;
  // Returns false once a handler has ended the request, so nothing more is delivered.
  auto deliver = [&](const char* data, int len) -> bool {
    if (len <= 0) return true;
    ReceivedCount += len;
    if (DocStream != nullptr) DocStream->Write(data, len);
    TriggerDocData(data, len);
    return !Failed && State == httpWaitingBody;
  };
  if (!Chunked) {
    BodyConsumed = BodyDataLen;
    if (!deliver(BodyData, BodyDataLen)) return;
    // A body of known length ends as soon as that many bytes have been delivered.
    if (ContentLength >= 0 && ReceivedCount >= ContentLength) EndOfDocument();
    return;
  }
  int used = 0;
  // The decoder may use less than it is given; BodyConsumed reports the bytes used, so bytes after
  // the last chunk stay buffered.
  while (used < BodyDataLen && !Chunks.Finished()) {
    const TChunkDecoder::TResult step = Chunks.Decode(BodyData + used, BodyDataLen - used);
    used += step.Used;
    if (step.Error != TChunkDecoder::TError::None) {
      BodyConsumed = used;
      // A malformed chunk fails the request with the decoder's own text.
      FailRequest(kHttpStatusBadAnswer, TChunkDecoder::ErrorText(step.Error));
      return;
    }
    if (!deliver(step.Data, step.DataLen)) {
      BodyConsumed = used;
      return;
    }
  }
  BodyConsumed = used;
  if (Chunks.Finished()) EndOfDocument();
}

// =====================================================================================
// Relocation
// =====================================================================================

void THttpSession::Relocate() {
  // The redirect answer's own body is no part of the document.
  if (DocStream != nullptr && ReceivedCount > 0) {
    DocStream->SetSize(std::max<int64_t>(0, DocStream->Size() - ReceivedCount));
    DocStream->Seek(0, TSeekOrigin::End);
  }
  ReceivedCount = 0;
  ReceiveLen = 0;
  HeaderLineCount = 0;
  BodyCallCount = 0;
  // A different connection, or one that cannot carry another request, is closed first;
  // SocketSessionClosed then calls FollowLocation.
  if (HostName != CurrentHost || Port != CurrentPort || Protocol != CurrentProtocol || CloseExpected ||
      ConnectionSpoiled || Socket->State() != wsConnected) {
    // Continued by the close (SocketSessionClosed sees RelocationPending).
    if (Socket->State() == wsClosed)
      FollowLocation(0);
    else
      Socket->CloseDelayed();
    return;
  }
  if (OnLocationChange) OnLocationChange(this);
  // A location-change handler may have aborted or closed the request.
  if (State == httpReady || State == httpAborting) return;
  const std::string location = Location;
  PrepareRequest();
  Location = location;
  DocName = ResourcePath;
  SetDocName();
  // A POST that is redirected is repeated as a GET.
  if (RequestType == httpPOST) RequestType = httpGET;
  PostNextRequest();
}

void THttpSession::FollowLocation(uint16_t errCode) {
  (void)errCode;
  // Called by the closed path or by Relocate; the new connection is made from the posted
  // next-request message.
  DocName = ResourcePath;
  SetDocName();
  Connected = false;
  TunnelOpen = false;
  RelocationPending = false;
  if (RequestType == httpPOST) RequestType = httpGET;
  if (OnLocationChange) OnLocationChange(this);
  if (State == httpReady || State == httpAborting) return;
  if (DocStream != nullptr && ReceivedCount > 0) {
    DocStream->SetSize(std::max<int64_t>(0, DocStream->Size() - ReceivedCount));
    DocStream->Seek(0, TSeekOrigin::End);
  }
  // Rewinds the upload stream by what went out, so its data is counted again from where it
  // started.
  if (SendStream != nullptr && SentCount > 0) SendStream->Seek(-SentCount, TSeekOrigin::Current);
  const std::string location = Location;
  const std::string docName = DocName;
  PrepareRequest();
  Location = location;
  DocName = docName;
  // Through a proxy the connection always goes back to the proxy's port.
  if (!Proxy.empty()) Port = ProxyConnectPort;
  ConnectionSpoiled = false;
  PostNextRequest();
}

// =====================================================================================
// Authentication
// =====================================================================================

namespace {
// The last challenge of a kind (any case), searched from the last one back.
const std::string* LastChallenge(const std::vector<std::string>& challenges, std::string_view kind) {
  // Searching from the end, the last challenge of the kind wins. The kind is matched in any case
  // at the start of the value, so "ntlm xyz" matches "NTLM".
  for (auto it = challenges.rbegin(); it != challenges.rend(); ++it)
    if (StartsWithNoCase(*it, kind)) return &*it;
  return nullptr;
}
}  // namespace

bool THttpSession::TryNtlmRetry() {
  // First the login states are updated from the answer; then a 401 or 407 with credentials and an
  // NTLM challenge starts or continues a step.
  if (Options.Has(httpoNoNTLMAuth)) return false;
  // A 407 comes from the proxy and tells nothing of the server's login.
  if (AuthNTLMState == ntlmAuthenticateSent && StatusCode != 401 && StatusCode != 407)
    AuthNTLMState = ntlmLoggedIn;
  else if (AuthNTLMState == ntlmLoggedIn && StatusCode == 401)
    AuthNTLMState = ntlmIdle;
  // Any answer but 407 accepts the proxy's NTLM login.
  if (ProxyAuthNTLMState == ntlmAuthenticateSent && StatusCode != 407) {
    ProxyAuthNTLMState = ntlmLoggedIn;
  } else if (ProxyAuthNTLMState == ntlmLoggedIn && StatusCode == 407) {
    ProxyAuthNTLMState = ntlmIdle;
    AuthNTLMState = ntlmIdle;
  }
  if (StatusCode == 401 && !AuthChallenges.empty() && !Username.empty() && !Password.empty()) {
    if (LastChallenge(AuthChallenges, "NTLM") != nullptr) {
      StartAuthNTLM();
      return true;
    }
    // A 401 without an NTLM challenge refuses the login that was sent.
    if (AuthNTLMState == ntlmAuthenticateSent) AuthNTLMState = ntlmIdle;  // refused without a new challenge
  } else if (StatusCode == 407 && !ProxyUsername.empty() && !ProxyPassword.empty()) {
    if (LastChallenge(AuthChallenges, "NTLM") != nullptr) {
      StartProxyAuthNTLM();
      return true;
    }
    if (ProxyAuthNTLMState == ntlmAuthenticateSent) ProxyAuthNTLMState = ntlmIdle;
  }
  return false;
}

bool THttpSession::TryBasicRetry() {
  if (Options.Has(httpoNoBasicAuth)) return false;
  // A 407 tells nothing of the server's login, so credentials still to be sent
  // to the server stay so: dropping them there would let a proxy and a server
  // that both ask for Basic take turns for ever.
  if (AuthBasicState == basicSent && StatusCode != 401 && StatusCode != 407)
    AuthBasicState = basicAccepted;
  else if (AuthBasicState == basicAccepted && StatusCode == 401)
    AuthBasicState = basicIdle;
  if (ProxyAuthBasicState == basicSent && StatusCode != 407)
    ProxyAuthBasicState = basicAccepted;
  else if (ProxyAuthBasicState == basicAccepted && StatusCode == 407)
    ProxyAuthBasicState = basicIdle;
  if (StatusCode == 401 && !AuthChallenges.empty() && !Username.empty() && !Password.empty()) {
    if (LastChallenge(AuthChallenges, "Basic") != nullptr) {
      StartAuthBasic();
      return true;
    }
  } else if (StatusCode == 407 && !ProxyUsername.empty() && !ProxyPassword.empty()) {
    if (LastChallenge(AuthChallenges, "Basic") != nullptr) {
      StartProxyAuthBasic();
      return true;
    }
  }
  return false;
}

// Undoes what the refused attempt left behind: the error page written to DocStream is cut off, and
// the upload stream is rewound. DocName and Location survive PrepareRequest.
void THttpSession::RestartForAuth() {
  // Counts toward the limit that StateChange checks before trying any credentials.
  ++AuthRetryCount;
  if (DocStream != nullptr && ReceivedCount > 0) {
    DocStream->SetSize(std::max<int64_t>(0, DocStream->Size() - ReceivedCount));
    DocStream->Seek(0, TSeekOrigin::End);
  }
  if (SendStream != nullptr && SentCount > 0) SendStream->Seek(-SentCount, TSeekOrigin::Current);
  ReceiveLen = 0;
  const std::string docName = DocName;
  const std::string location = Location;
  PrepareRequest();
  DocName = docName;
  Location = location;
  // The retry asks for the same bytes as the request it repeats.
  ContentRangeBegin = SentRangeBegin;
  ContentRangeEnd = SentRangeEnd;
}

void THttpSession::StartAuthNTLM() {
  StepAuthNTLM(AuthNTLMState, authServer, ServerChallenge, Connection, "Unexpected AuthNTLMState");
}

void THttpSession::StartProxyAuthNTLM() {
  StepAuthNTLM(ProxyAuthNTLMState, authProxy, ProxyChallenge, ProxyConnection,
               "Unexpected ProxyAuthNTLMState");
}

// Server and proxy logins run the same three steps; only the state, the
// challenge kept for the third message and the connection line differ.
void THttpSession::StepAuthNTLM(TNtlmAuthState& state, TAuthTarget target, TNtlmChallenge& kept,
                                std::string& connection, const char* unexpected) {
  // Idle sends the first message on a repeated request, negotiateSent answers the challenge with
  // the third message, and another challenge after that means the login was refused.
  switch (state) {
    case ntlmIdle:
      NtlmTarget = target;
      RestartForAuth();
      state = ntlmNegotiateSent;
      // HTTP/1.0 asks to keep the connection, since the three messages must share one connection.
      if (FRequestVer == "1.0") connection = "Keep-alive";
      PostNextRequest();
      break;
    case ntlmNegotiateSent: {
      const std::string* challenge = LastChallenge(AuthChallenges, "NTLM");
      TNtlmChallenge record;
      // Skips the four characters of "NTLM" before the challenge data; a missing challenge leaves
      // the record not valid.
      if (challenge != nullptr) record = NtlmGetMessage2(TrimBlanks(std::string_view(*challenge).substr(4)));
      if (!record.Valid) {
        // No usable challenge: the 401 or 407 stands.
        AuthChallenges.clear();
        state = ntlmIdle;
        TriggerRequestDone();
        break;
      }
      kept = record;
      RestartForAuth();
      state = ntlmAuthenticateSent;
      PostNextRequest();
      break;
    }
    case ntlmAuthenticateSent:
      AuthChallenges.clear();
      state = ntlmIdle;
      TriggerRequestDone();
      break;
    default:
      // The login state here is neither idle nor one of the sent steps; the exception ends the
      // call.
      throw EHttpException(unexpected, 6);
  }
}

void THttpSession::StartAuthBasic() {
  // Idle sends credentials on a repeated request; a refusal after they were sent ends the request
  // with the 401 standing.
  switch (AuthBasicState) {
    case basicIdle:
      BasicTarget = authServer;
      RestartForAuth();
      AuthBasicState = basicSent;
      PostNextRequest();
      break;
    case basicSent:
      AuthChallenges.clear();
      AuthBasicState = basicIdle;
      TriggerRequestDone();
      break;
    default:
      throw EHttpException("Unexpected AuthBasicState", 6);
  }
}

void THttpSession::StartProxyAuthBasic() {
  // The same single Basic try as StartAuthBasic, for the proxy's login, which is kept apart from
  // the server's.
  switch (ProxyAuthBasicState) {
    case basicIdle:
      BasicTarget = authProxy;
      RestartForAuth();
      ProxyAuthBasicState = basicSent;
      PostNextRequest();
      break;
    case basicSent:
      AuthChallenges.clear();
      ProxyAuthBasicState = basicIdle;
      TriggerRequestDone();
      break;
    default:
      throw EHttpException("Unexpected ProxyAuthBasicState", 6);
  }
}

}  // namespace quarrion
