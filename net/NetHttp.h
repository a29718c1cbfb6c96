// THttpSession: the asynchronous HTTP/1.0-1.1 client component. A request runs
// from the events of its one owned TNetSocket and the messages of its own hidden
// window: connection (direct or through an HTTP proxy), request header and body
// upload, the answer's header and body (plain, by length, chunked or until close),
// relocation, Basic and NTLM authentication and the per-period bandwidth pause.
// Owns its socket, its hidden window, its header lists and its timers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/uClientUnit.h"
#include "net/ChunkDecoder.h"
#include "net/NetSocket.h"
#include "net/NtlmMsgs.h"
#include "platform/DateTime.h"
#include "platform/MessageQueue.h"

namespace quarrion {

// Raised for misuse only: code 1 busy, 2 nothing to post or put, 5 bad HTTP
// version, 6 impossible authentication state; the blocking waits also raise it
// with the final status code of a failed request.
class EHttpException : public Exception {
 public:
  EHttpException(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  int ErrorCode;
};

enum THttpRequest : uint8_t { httpABORT, httpGET, httpPOST, httpPUT, httpHEAD, httpCLOSE };

enum THttpState : uint8_t {
  httpReady = 0,
  httpNotConnected = 1,
  httpConnected = 2,
  httpDnsLookup = 3,
  httpDnsLookupDone = 4,
  httpWaitingHeader = 5,
  httpWaitingBody = 6,
  httpBodyReceived = 7,
  httpWaitingProxyConnect = 8,
  httpClosing = 9,
  httpAborting = 10
};

// Where a login stands; the server and the proxy each have one of each kind.
// The values are what the session has always kept in these fields.
enum TNtlmAuthState : uint8_t {
  ntlmIdle = 0,
  ntlmNegotiateSent = 1,     // the first message went out: waiting for the challenge
  ntlmAuthenticateSent = 3,  // the answer to the challenge went out: waiting for the verdict
  ntlmLoggedIn = 4,          // the connection is logged in
};
enum TBasicAuthState : uint8_t {
  basicIdle = 0,
  basicSent = 1,      // the credentials went out: waiting for the verdict
  basicAccepted = 2,  // the last answer took them
};
// Which login an exchange answers.
enum TAuthTarget : uint8_t { authProxy = 0, authServer = 1 };

enum THttpSessionOption { httpoNoBasicAuth, httpoNoNTLMAuth, httpoBandwidthControl };

class THttpSessionOptions {
 public:
  THttpSessionOptions() = default;
  THttpSessionOptions(std::initializer_list<THttpSessionOption> options) {
    for (THttpSessionOption o : options) Include(o);
  }
  bool Has(THttpSessionOption o) const { return (Bits_ & (1u << o)) != 0; }
  void Include(THttpSessionOption o) { Bits_ |= (1u << o); }
  void Exclude(THttpSessionOption o) { Bits_ &= ~(1u << o); }
  bool Empty() const { return Bits_ == 0; }

 private:
  unsigned Bits_ = 0;
};

// Messages of the client's hidden window.
constexpr platform::UINT WM_HTTP_REQUEST_DONE = platform::WM_USER + 1;  // 1025
constexpr platform::UINT WM_HTTP_SET_READY = platform::WM_USER + 2;     // 1026
constexpr platform::UINT WM_HTTP_NEXT_REQUEST = platform::WM_USER + 3;  // 1027
// Abort, pause and resume asked for from another thread run on the client's own.
constexpr platform::UINT WM_HTTP_ABORT = platform::WM_USER + 10;
constexpr platform::UINT WM_HTTP_PAUSE = platform::WM_USER + 11;
constexpr platform::UINT WM_HTTP_RESUME = platform::WM_USER + 12;

// Status codes the client gives a request that failed on its side after the
// connection was made (the server's own codes are below 1000). Each also goes
// to OnRequestDone as the error code.
constexpr int kHttpStatusIncomplete = 20010;  // closed before the answer was complete
constexpr int kHttpStatusBadAnswer = 20011;   // the answer breaks the protocol
constexpr int kHttpStatusBadRequest = 20012;  // the request could not be written
constexpr int kHttpStatusTooManyRelocations = 20310;
constexpr int kHttpStatusTimeout = 20050;  // no sign of life within TimeoutMs

// Relocations followed for one request before it ends with an error.
constexpr int kMaxRelocations = 20;
// Credential retries made for one request (server and proxy, NTLM steps and
// Basic) before it ends with the answer it has; a full NTLM login at both ends
// takes four.
constexpr int kMaxAuthRetries = 8;
// Received header bytes (all lines of one answer) beyond which the answer is refused.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
// The longest request line sent; a longer one fails the request before a byte
// of it leaves (servers refuse far shorter ones, and a hostile page must not
// make us send megabytes of address).
constexpr size_t kMaxRequestLineBytes = 8192;

class THttpSession;

using THttpNotifyEvent = std::function<void(THttpSession* sender)>;
using THttpCommandEvent = std::function<void(THttpSession* sender, std::string& s)>;
using THttpDataEvent = std::function<void(THttpSession* sender, const void* buffer, int len)>;
using THttpRequestDone = std::function<void(THttpSession* sender, THttpRequest rqType, uint16_t errCode)>;
using THttpCookieEvent = std::function<void(THttpSession* sender, const std::string& data, bool& accept)>;
using THttpErrCodeEvent = std::function<void(THttpSession* sender, uint16_t errCode)>;
using THttpSocksAuthStateEvent = std::function<void(THttpSession* sender, TSocksAuthState authState)>;
using THttpSocksErrorEvent = std::function<void(THttpSession* sender, int error, const std::string& msg)>;
using THttpBeforeHeaderSend =
    std::function<void(THttpSession* sender, const std::string& method, std::vector<std::string>& headers)>;

// One client serves one request at a time; all its work and events run on the
// thread that created it. Abort, PauseSocket-like calls from other threads are
// posted to that thread.
class THttpSession {
 public:
  THttpSession();
  virtual ~THttpSession();
  THttpSession(const THttpSession&) = delete;
  THttpSession& operator=(const THttpSession&) = delete;

  // --- Published properties ---
  std::string Name = "HttpCli";
  std::string URL;
  std::string LocalAddr = "0.0.0.0";
  std::string Proxy;
  std::string ProxyPort = "80";
  std::string Sender;
  std::string Agent = "Mozilla/4.0 (compatible)";
  std::string Accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
  std::string AcceptLanguage;
  std::string Reference;
  std::string Connection;
  std::string ProxyConnection;
  std::string Username;
  std::string Password;
  std::string ProxyUsername;
  std::string ProxyPassword;
  bool NoCache = false;
  platform::TDateTime ModifiedSince = 0;
  std::string Cookie;
  std::string ContentTypePost = "application/x-www-form-urlencoded";
  std::string ContentRangeBegin;
  std::string ContentRangeEnd;
  std::string AcceptRanges;  // read-only: last received Accept-Ranges
  bool MultiThreaded() const { return FMultiThreaded; }
  virtual void SetMultiThreaded(bool value);
  const std::string& RequestVer() const { return FRequestVer; }
  void SetRequestVer(std::string_view value);
  bool FollowRelocation = true;
  int BandwidthLimit = 100000;
  int BandwidthSampling = 1000;
  THttpSessionOptions Options;
  std::string SocksServer;
  std::string SocksLevel;
  std::string SocksPort;
  std::string SocksUsercode;
  std::string SocksPassword;
  TSocksAuthentication SocksAuthentication = socksNoAuthentication;
  // Longest silence (no lookup answer, connection, data sent or received) a
  // running request may meet before it ends with kHttpStatusTimeout; 0 = none.
  int TimeoutMs = 0;

  // --- Published events ---
  THttpNotifyEvent OnTrace;
  THttpNotifyEvent OnSessionConnected;
  THttpNotifyEvent OnSessionClosed;
  THttpNotifyEvent OnHeaderData;
  THttpCommandEvent OnCommand;
  THttpNotifyEvent OnHeaderBegin;
  THttpNotifyEvent OnHeaderEnd;
  THttpNotifyEvent OnRequestHeaderBegin;
  THttpNotifyEvent OnRequestHeaderEnd;
  THttpNotifyEvent OnDocBegin;
  THttpDataEvent OnDocData;
  THttpNotifyEvent OnDocEnd;
  THttpNotifyEvent OnSendBegin;
  THttpDataEvent OnSendData;
  THttpNotifyEvent OnSendEnd;
  THttpNotifyEvent OnStateChange;
  THttpRequestDone OnRequestDone;
  THttpNotifyEvent OnLocationChange;
  THttpCookieEvent OnCookie;
  THttpErrCodeEvent OnDataPush;
  THttpNotifyEvent OnDataPush2;
  THttpErrCodeEvent OnSocksConnected;
  THttpSocksAuthStateEvent OnSocksAuthState;
  THttpSocksErrorEvent OnSocksError;
  THttpNotifyEvent OnSocketError;
  THttpBeforeHeaderSend OnBeforeHeaderSend;

  // --- Requests ---
  void Get() { StartRequest(httpGET); }
  void Post() { StartRequest(httpPOST); }
  void Put() { StartRequest(httpPUT); }
  void Head() { StartRequest(httpHEAD); }
  void Close() { StartRequest(httpCLOSE); }
  void GetSync() { RunRequestAndWait(httpGET); }
  void PostSync() { RunRequestAndWait(httpPOST); }
  void HeadSync() { RunRequestAndWait(httpHEAD); }
  // Ends the running request (404 "Connection aborted on request"); from another
  // thread the abort is posted to the client's thread.
  virtual void Abort();

  virtual void StartRequest(THttpRequest rqType);

  // --- Handing a kept connection to another client ---
  // Two clients may pass a connection between them only when their keys are
  // equal: the scheme, the host and port connected to (the proxy's when there is
  // one) and the proxy in use. Empty when a request for URL would not go out on
  // a plain kept connection (another scheme, a SOCKS server).
  std::string ConnectionKey() const;
  // After a request: gives up the connection the last answer left open, when the
  // server keeps it and nothing stray came on it; `key` is its ConnectionKey.
  // INVALID_SOCKET (and the connection stays) otherwise.
  SOCKET ReleaseConnection(std::string& key);
  // While ready and unconnected: takes a connection another client released
  // under this client's ConnectionKey(), so the next request goes out on it.
  // False when it cannot (the handle is then closed).
  bool AdoptConnection(SOCKET handle);
  // Starts the request and handles this thread's messages until it is done;
  // raises EHttpException for a final status of 400 or more other than 401 and 407.
  virtual void RunRequestAndWait(THttpRequest rqType);

  // --- Run-time fields ---
  std::unique_ptr<TNetSocket> Socket;
  platform::HWND WindowHandle = 0;
  THttpState State = httpReady;
  std::string HostName;
  std::string TargetHost;
  std::string TargetPort;
  std::string Port;
  std::string Protocol;
  bool TunnelOpen = false;
  std::string Location;
  std::string CurrentHost;
  std::string CurrentPort;
  std::string CurrentProtocol;
  bool Connected = false;
  std::string DnsResult;
  THttpRequest RequestType = httpABORT;
  static constexpr int kReceiveBufferSize = 8193;
  static constexpr int kMaxReceiveData = 8190;
  char ReceiveBuffer[kReceiveBufferSize] = {};
  int ReceiveLen = 0;
  // While a body streams with nothing to find in it (no chunk lines), a read
  // takes up to this many bytes straight into one document block; at most
  // kMaxReceiveData (the receive buffer's own reads, block by block) while a rate
  // limit is kept, here or by the owner.
  static constexpr int kBodyReadSize = 256 * 1024;
  int BodyReadSize = kBodyReadSize;
  std::string LastResponse;
  int HeaderLineCount = 0;
  int BodyCallCount = 0;
  bool SendingBody = false;
  std::string Path;          // request-URI (absolute through a proxy)
  std::string ResourcePath;  // path and query of the resource, proxy or not
  std::string DocName;
  int StatusCode = 0;
  std::string ReasonPhrase;
  std::string ResponseVersion;
  int64_t ContentLength = -1;
  std::string ContentType;
  std::string TransferEncoding;
  std::vector<std::string> AuthChallenges;
  bool RelocationPending = false;
  bool HeaderInProgress = false;
  std::vector<std::string> ReceivedHeader;
  TStream* DocStream = nullptr;  // not owned
  int64_t ReceivedCount = 0;
  int64_t SentCount = 0;
  TStream* SendStream = nullptr;  // not owned
  uint16_t RequestDoneError = 0;
  bool CloseExpected = false;
  int RelocationCount = 0;
  int AuthRetryCount = 0;  // credential retries of the running request

  // Authentication (server and proxy, NTLM and Basic).
  TNtlmAuthState AuthNTLMState = ntlmIdle;
  TNtlmAuthState ProxyAuthNTLMState = ntlmIdle;
  TAuthTarget NtlmTarget = authProxy;
  TBasicAuthState AuthBasicState = basicIdle;
  TBasicAuthState ProxyAuthBasicState = basicIdle;
  TAuthTarget BasicTarget = authProxy;
  TNtlmChallenge ServerChallenge;
  TNtlmChallenge ProxyChallenge;

  // Bandwidth control.
  int64_t BandwidthCount = 0;
  int64_t BandwidthMaxCount = 0;
  bool BandwidthTimerOn = false;
  bool BandwidthPaused = false;

  // Helpers kept public for the worker and the tests.
  static std::string RFC1123Date(platform::TDateTime dateTime);
  static void ReplaceExt(std::string& fileName, std::string_view ext);
  // Byte-exact request-target: spaces, control and non-ASCII bytes percent-encoded.
  static std::string EncodeRequestTarget(std::string_view target);

 protected:
  enum class TNextHandler { None, Header, Body };

  virtual std::unique_ptr<TNetSocket> CreateSocket();
  virtual void ConfigureSocket();
  virtual void SendRequest(const std::string& method, const std::string& version);
  virtual void ReadNextHeaderLine();
  virtual void ReadBodyData();
  virtual void SendCommand(const std::string& line);
  virtual void ConnectForRequest();
  virtual void CloseConnection();
  virtual void PrepareRequest();
  virtual void Relocate();
  virtual void StartAuthNTLM();
  virtual void StartProxyAuthNTLM();
  void StepAuthNTLM(TNtlmAuthState& state, TAuthTarget target, TNtlmChallenge& kept, std::string& connection,
                    const char* unexpected);
  virtual void StartAuthBasic();
  virtual void StartProxyAuthBasic();
  virtual void SocketDNSLookupDone(uint16_t errCode);
  virtual void SocketSessionClosed(uint16_t errCode);
  virtual void SocketSessionConnected(uint16_t errCode);
  virtual void SocketDataSent(uint16_t errCode);
  virtual void SocketDataAvailable(uint16_t errCode);
  virtual void FollowLocation(uint16_t errCode);
  virtual void StateChange(THttpState newState);
  // One interpreted header field (name lower-cased, value without leading blanks).
  virtual void InterpretHeaderField(const std::string& name, const std::string& value);

  virtual void TriggerStateChange();
  virtual void TriggerCookie(const std::string& data, bool& accept);
  virtual void TriggerSessionConnected();
  virtual void TriggerSessionClosed();
  virtual void TriggerBeforeHeaderSend(const std::string& method, std::vector<std::string>& headers);
  virtual void TriggerRequestHeaderBegin();
  virtual void TriggerRequestHeaderEnd();
  virtual void TriggerHeaderBegin();
  virtual void TriggerHeaderEnd();
  virtual void TriggerDocBegin();
  virtual void TriggerDocData(const void* buffer, int len);
  virtual void TriggerDocEnd();
  virtual void TriggerSendBegin();
  virtual void TriggerSendData(const void* buffer, int len);
  virtual void TriggerSendEnd();
  virtual void TriggerRequestDone();
  virtual void WndProc(platform::TMessage& msg);
  virtual void SetReady();
  virtual void SetDocName();

  // Ends the running request on the client's side with `status` and `reason`
  // (the connection is dropped; the request ends through the closed path).
  void FailRequest(int status, const std::string& reason);
  // The answer is complete: relocate, wait for the close, or become ready.
  void AnswerFinished();
  // Splits `url` into the target of the next request (proxy or direct).
  void ResolveTarget(const std::string& url, bool relativeToPath);
  // The absolute address a Location value names, relative to the current target.
  std::string AbsoluteLocation(const std::string& value) const;
  // Origin (scheme, host, non-default port) of the current target.
  std::string TargetOrigin() const;
  // The body block handler's report of bytes it used of BodyData.
  int BodyConsumed = 0;
  const char* BodyData = nullptr;
  int BodyDataLen = 0;
  TNextHandler NextHandler = TNextHandler::None;
  bool Failed = false;             // the request ended on the client's side
  bool AnswerComplete = false;     // the answer's header and body are all in
  bool BodyUntilClose = false;     // no length, not chunked: the close ends the body
  bool ConnectionSpoiled = false;  // stray bytes on the connection: never reuse it
  // The request went out on a connection an earlier answer left open; a server
  // may close such a one just as the request goes out.
  bool ReusedConnection = false;
  bool FreshRetryDone = false;  // the running request was sent again on a new connection
  // A reused connection closed before a byte of the answer came: the request
  // goes out again on a new connection, once. False when it may not.
  bool RetryOnFreshConnection();
  std::string KeyOf(const std::string& proto, const std::string& host, const std::string& port) const;
  bool RequestDoneSeen = false;
  bool Chunked = false;
  std::string PendingLocation;
  std::string PendingHeaderLine;  // interpreted when the next line shows it is not folded
  size_t HeaderBytes = 0;
  std::string SentRangeBegin, SentRangeEnd;  // the range of the last request, for retries
  std::string AuthOrigin;                    // scheme, host and port the server credentials belong to
  std::string ProxyConnectPort;
  uint64_t ReadySerial = 0;
  uint64_t NextSerial = 0;   // a next-request message carries it; an abort changes it
  bool NextPending = false;  // a next-request message is on its way
  void PostNextRequest();

  // Authentication decisions made when the client becomes ready.
  bool TryNtlmRetry();
  bool TryBasicRetry();
  std::vector<std::string> AuthorizationLines();  // the server's and the proxy's, each when due
  void RestartForAuth();
  std::string CurrentAuthOrigin() const;

  void Touch();  // a sign of life of the running request
  void StartActivityTimer();
  void StopActivityTimer();
  void OnActivityTimer();
  void BandwidthTimerTimer();
  void StopBandwidthTimer();
  bool OnOwnerThread() const { return std::this_thread::get_id() == OwnerThread; }
  void DoAbort();
  // Takes n bytes just received after the held ones in ReceiveBuffer.
  void AcceptReceived(int n);
  void ProcessReceived();
  // True when the next read may go straight into a document block (see BodyReadSize).
  bool StreamingBody() const;
  // Hands `n` bytes read into BodyBuffer to the document.
  void AcceptStreamedBody(int n);
  std::vector<char> BodyBuffer;
  void HeaderLineEnd();
  void InterpretPendingHeaderLine();
  void EndOfDocument();

  std::thread::id OwnerThread;
  std::shared_ptr<bool> AliveToken = std::make_shared<bool>(true);
  bool FMultiThreaded = false;
  std::string FRequestVer = "1.0";
  std::string HeaderStream;  // the request header being assembled
  std::vector<char> SendBuffer = std::vector<char>(8193);
  int64_t LastActivityMs = 0;
  bool ActivityTimerOn = false;
  bool ContentLengthSeen = false;
  bool KeepAliveSeen = false;
  TChunkDecoder Chunks;  // where a chunked body's framing stands
  bool NtlmNegotiating() const;
  void WaitForRequestDone();
};

}  // namespace quarrion
