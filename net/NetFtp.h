// The event-driven FTP client: one control connection and one data connection,
// each a TNetSocket, driven by socket events and the messages of its own hidden
// window; every request ends with OnRequestDone. Owns both sockets, the hidden
// window, the reply buffer and the local file of the current transfer.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/uClientUnit.h"
#include "net/NetSocket.h"
#include "platform/MessageQueue.h"

namespace quarrion {

// Raised through RaiseError when nobody listens to OnError: misuse only.
class FtpException : public Exception {
 public:
  using Exception::Exception;
};

// Messages of the component's hidden window.
constexpr platform::UINT WM_FTP_REQUEST_DONE = platform::WM_USER + 1;  // 1025
constexpr platform::UINT WM_FTP_SENDDATA = platform::WM_USER + 2;      // 1026

enum TFtpState : uint8_t {
  ftpNotConnected = 0,
  ftpReady = 1,
  ftpInternalReady = 2,
  ftpDnsLookup = 3,
  ftpConnected = 4,
  ftpAbort = 5,
  ftpWaitingBanner = 7,
  ftpWaitingResponse = 8
};

// Step codes; a step set holds them as bits (1 << code).
enum TFtpFunction : uint8_t {
  ftpFctNone = 0,
  ftpFctOpen = 1,
  ftpFctUser = 2,
  ftpFctPass = 3,
  ftpFctCwd = 4,
  ftpFctSize = 5,
  ftpFctMkd = 6,
  ftpFctRmd = 7,
  ftpFctRenFrom = 8,
  ftpFctRenTo = 9,
  ftpFctGet = 10,
  ftpFctDir = 11,
  ftpFctQuit = 12,
  ftpFctSyst = 13,
  ftpFctDele = 14,
  ftpFctPwd = 15,
  ftpFctQuote = 16,
  ftpFctPut = 17,
  ftpFctTypeSet = 18,
  ftpFctRest = 19,
  ftpFctCDup = 20,
  ftpFctLs = 21,
  ftpFctAppend = 22,
  ftpFctPort = 23,
  ftpFctAbor = 24,
  ftpFctNoop = 25,
  ftpFctChmod = 26,
  ftpFctFeat = 28
};
using TFtpFctSet = uint32_t;
constexpr TFtpFctSet FtpFct(TFtpFunction f) {
  return 1u << f;
}

// Kinds of request, reported by OnRequestDone.
enum TFtpRequest : uint8_t {
  ftpRqNone = 0,
  ftpRqOpen = 1,
  ftpRqUser = 2,
  ftpRqPass = 3,
  ftpRqCwd = 4,
  ftpRqConnect = 5,
  ftpRqReceive = 6,
  ftpRqDir = 7,
  ftpRqLs = 8,
  ftpRqPort = 9,
  ftpRqGet = 10,
  ftpRqDirSession = 11,
  ftpRqLsSession = 12,
  ftpRqSystSession = 13,
  ftpRqSyst = 14,
  ftpRqQuit = 15,
  ftpRqAbor = 16,
  ftpRqSize = 17,
  ftpRqPut = 18,
  ftpRqAppend = 19,
  ftpRqMkd = 22,
  ftpRqRmd = 23,
  ftpRqRenameSession = 24,
  ftpRqDele = 25,
  ftpRqRename = 26,
  ftpRqRnto = 27,
  ftpRqRnfr = 28,
  ftpRqDeleSession = 29,
  ftpRqMkdSession = 30,
  ftpRqRmdSession = 31,
  ftpRqPwd = 32,
  ftpRqQuote = 33,
  ftpRqCDup = 34,
  ftpRqQuoteSession = 35,
  ftpRqTransmit = 36,
  ftpRqType = 37,
  ftpRqRest = 38,
  ftpRqRestGet = 39,
  ftpRqRestGetSession = 40,
  ftpRqRestPut = 41,
  ftpRqRestPutSession = 42,
  ftpRqNoop = 43,
  ftpRqChmod = 44,
  ftpRqFeat = 46
};

enum TFtpConnectionType : uint8_t {
  ftpDirect = 0,
  ftpProxy = 1,
  ftpSocks4 = 2,
  ftpSocks4A = 3,
  ftpSocks5 = 4
};

// Options bits.
constexpr uint8_t ftpAcceptLF = 0x01;        // reply lines end at LF alone
constexpr uint8_t ftpNoAutoResumeAt = 0x02;  // StartRest keeps the caller's ResumeAt

class TCustomFtpSession;

using TFtpDisplay = std::function<void(TCustomFtpSession* sender, std::string& text)>;
using TFtpCommand = std::function<void(TCustomFtpSession* sender, std::string& command)>;
using TFtpNotify = std::function<void(TCustomFtpSession* sender)>;
using TFtpSessionEvent = std::function<void(TCustomFtpSession* sender, uint16_t error)>;
using TFtpRequestDone = std::function<void(TCustomFtpSession* sender, TFtpRequest request, uint16_t error)>;
using TFtpProgress = std::function<void(TCustomFtpSession* sender, int64_t count, bool& abort)>;
using TFtpReadyToTransmit = std::function<void(TCustomFtpSession* sender, bool& cancel)>;
using TFtpBgException =
    std::function<void(TCustomFtpSession* sender, const std::exception& e, bool& canAbort)>;

// A component of its creating thread: every event runs there, driven by that
// thread's message queue. Not copyable; it owns both sockets and its window.
class TCustomFtpSession {
 public:
  TCustomFtpSession();
  virtual ~TCustomFtpSession();
  TCustomFtpSession(const TCustomFtpSession&) = delete;
  TCustomFtpSession& operator=(const TCustomFtpSession&) = delete;

  // --- Properties ---
  std::string HostName;
  std::string Port = "ftp";
  std::string LocalAddr = "0.0.0.0";
  std::string UserName;
  std::string Password;
  std::string HostFileName;
  std::string HostDirName;
  char TransferType = 'I';
  uint16_t ShareMode = fmShareExclusive;
  std::string ProxyServer;
  std::string ProxyPort = "ftp";
  bool DataToDisplay = false;
  uint8_t Options = ftpAcceptLF;
  int64_t ResumeAt = 0;

  const std::string& LocalFileName() const { return FLocalFileName; }
  void SetLocalFileName(std::string_view name);
  // A stream of the caller's for the next transfers (not owned); clears the name.
  void SetLocalStream(TStream* stream);
  TStream* LocalStream() const { return FLocalStream; }
  bool StreamSupplied() const { return FStreamSupplied; }
  bool Binary() const { return TransferType == 'I'; }
  void SetBinary(bool binary);
  uint8_t DataDisplayMode() const { return FDataDisplayMode; }
  void SetDataDisplayMode(uint8_t mode);
  TFtpConnectionType ConnectionType() const { return FConnectionType; }
  void SetConnectionType(TFtpConnectionType type);
  bool Passive() const { return FPassive; }
  // A file retrieval reads up to this many bytes of data at a time into one
  // block; listings, and retrievals while the owner keeps a rate, read 4096.
  static constexpr int kDataReadSize = 256 * 1024;
  int DataReadSize = kDataReadSize;
  void SetPassive(bool passive);

  TFtpState State() const { return FState; }
  int StatusCode() const { return FStatusCode; }
  int StepResult() const { return FStepResult; }
  TFtpFunction CurrentStep() const { return FCurrentStep; }
  TFtpRequest RequestType() const { return FRequestType; }
  const std::string& LastResponse() const { return FLastResponse; }
  const std::string& ErrorMessage() const { return FErrorMessage; }
  const std::string& PasvResponse() const { return FPasvResponse; }
  const std::string& DirResult() const { return FDirResult; }
  const std::string& ControlAddr() const { return FControlAddr; }
  int64_t SizeResult() const { return FSizeResult; }
  int64_t ByteCount() const { return FByteCount; }
  bool AppendMode() const { return FAppendMode; }
  uint32_t TransferStart() const { return FTransferStart; }
  uint32_t TransferEnd() const { return FTransferEnd; }
  bool ControlConnected() const { return FControlConnected; }
  bool Connected() const;
  TNetSocket* ControlSocket() const { return FControlSocket.get(); }
  TNetSocket* DataSocket() const { return FDataSocket.get(); }
  platform::HWND Handle() const { return FWindowHandle; }

  // --- Events (sender first; fired only when bound) ---
  TFtpDisplay OnDisplay;
  TFtpDisplay OnDataDisplay;
  TFtpDisplay OnError;
  TFtpCommand OnCommand;
  TFtpNotify OnResponse;
  TFtpSessionEvent OnSessionConnected;
  TFtpSessionEvent OnSessionClosed;
  TFtpNotify OnStateChange;
  TFtpRequestDone OnRequestDone;
  TFtpProgress OnProgress;
  TFtpReadyToTransmit OnReadyToTransmit;
  TFtpBgException OnBgException;

  // --- Single-command starters ---
  virtual void StartOpen();
  virtual void StartUser();
  virtual void StartPass();
  virtual void StartCwd();
  virtual void StartCDup();
  virtual void StartPwd();
  virtual void StartSize();
  virtual void StartMkd();
  virtual void StartRmd();
  virtual void StartRnfr();
  virtual void StartRnto();
  virtual void StartDele();
  virtual void StartSyst();
  virtual void StartQuote();
  virtual void StartType();
  virtual void StartTypeBinary();
  virtual void StartTypeAscii();
  virtual void StartRest();
  virtual void StartAbor();
  virtual void StartQuit();
  virtual void StartPort();
  virtual void StartRetr();
  virtual void StartList();
  virtual void StartNlst();
  virtual void StartStor();
  virtual void StartAppe();
  // Local and immediate: closes both connections.
  virtual void Abort();

  // --- Multi-step starters ---
  virtual void StartConnect();
  virtual void StartReceive();
  virtual void StartDir();
  virtual void StartLs();
  virtual void StartGet();
  virtual void StartDirSession();
  virtual void StartLsSession();
  virtual void StartSystSession();
  virtual void StartSizeSession();
  virtual void StartPut();
  virtual void StartAppend();
  virtual void StartRenameSession();
  virtual void StartRename();
  virtual void StartDeleSession();
  virtual void StartMkdSession();
  virtual void StartRmdSession();
  virtual void StartQuoteSession();
  virtual void StartTransmit();
  virtual void StartAppendSession();
  virtual void StartRestGet();
  virtual void StartRestGetSession();
  virtual void StartRestPut();
  virtual void StartRestPutSession();

  // The six numbers of a 227 reply, read strictly: each 0-255, port not 0.
  // Returns the port (1-65535), or 0 when the reply is unusable.
  static int ParsePasvReply(std::string_view line);
  // The code of a reply line: 3 digits followed by a space, "-" or the end;
  // -1 otherwise. `continued` tells whether "-" followed.
  static int ReplyCode(std::string_view line, bool* continued = nullptr);

 protected:
  using TMethod = void (TCustomFtpSession::*)();

  // --- Engine ---
  bool CheckReady();
  void RaiseError(const std::string& text);
  void SetState(TFtpState state);
  void SetErrorMessage();
  // Refuses a command argument carrying CR, LF or NUL; true when it is clean.
  bool CheckArgument(std::string_view what, std::string_view value);
  void SendRequest(TFtpRequest kind, const std::string& command, std::initializer_list<int> okCodes,
                   TMethod doneAsync);
  void StartSteps(TFtpRequest kind, TFtpFctSet steps);
  void NextStep();
  void TriggerRequestDone(uint16_t error);
  void CheckReply();
  void ParseReplyResult();
  // Ends the step at once with success, sending nothing.
  void CompleteStepAtOnce();
  // Ends the running request with a local failure: code and "code text".
  void FailRequest(int code, const std::string& text);
  void QuitDone();

  // Control socket handlers.
  void ControlDnsLookupDone(uint16_t error);
  virtual void ControlSessionConnected(uint16_t error);
  virtual void ControlDataAvailable(uint16_t error);
  virtual void ControlSessionClosed(uint16_t error);
  // Bytes read from the control connection: split into reply lines and handled.
  // At most what fits the receive buffer is taken.
  void AcceptReplyBytes(const char* data, int len);
  void HandleReplyLine(const std::string& line);

  // --- Data side ---
  virtual void DataSessionAvailable(uint16_t error);
  virtual void SendCommand(std::string text);
  virtual void TriggerDisplay(const std::string& text);
  virtual void TriggerReadyToTransmit(bool& cancel);
  virtual void TriggerDataDisplay(std::string& text);
  virtual void TriggerError(const std::string& text);
  virtual bool Progress();
  virtual void TransferStats();
  virtual void WndProc(platform::TMessage& msg);
  virtual void HandleBackgroundException(const std::exception& e);

  void StartReceiveCommand(const char* command, TFtpRequest kind);
  void StartStoreCommand();
  // Points the data socket at the control connection's peer and the port of the
  // last 227 reply; false (with the reply code set) when that is not possible.
  bool PreparePassiveConnect(int failCode);
  void CloseLocalStream();
  bool OpenReceiveStream();
  void ReceiveConnected(uint16_t error);
  void DataAvailable(uint16_t error);
  void ReceiveClosed(uint16_t error);
  void ReceiveFirstReply();
  void ReceiveFinalReply();
  void TryFinishTransfer();
  void UploadAccepted(uint16_t error);
  void UploadConnected(uint16_t error);
  void UploadFirstReply();
  void UploadFinalReply();
  void FinalTransferReply(const char* failedText);
  void UploadClosed(uint16_t error);
  void UploadDrain(uint16_t error);
  void SendNextBlock(uint16_t error);
  // Closes the data socket after a local failure of the transfer: the request
  // will end with `code` whatever the server replies.
  void FailTransfer(int code, const std::string& text);
  // Accepting a data connection: true when the peer is the control connection's peer.
  bool AcceptFromControlPeer(SOCKET& accepted);
  void CloseDataSocket();
  void DropReplyOfFailedTransfer();

  // --- Fields ---
  platform::HWND FWindowHandle = 0;
  std::string FLocalFileName;
  std::string FControlAddr;
  uint8_t FDataDisplayMode = 0;
  TFtpConnectionType FConnectionType = ftpDirect;
  bool FAppendMode = false;
  std::unique_ptr<TNetSocket> FControlSocket;
  std::unique_ptr<TNetSocket> FDataSocket;
  uint32_t FTransferStart = 0;
  uint32_t FTransferEnd = 0;
  TFtpState FState = ftpReady;
  int FStatusCode = 0;
  int FStepResult = 0;
  TFtpFctSet FStepSet = 0;
  TFtpFunction FCurrentStep = ftpFctNone;
  int FRequestResult = 0;
  bool FMultiStep = false;
  std::unique_ptr<TStream> FOwnedStream;
  TStream* FLocalStream = nullptr;
  TFtpRequest FRequestType = ftpRqNone;
  bool FRequestDoneFlag = false;
  static constexpr int kReceiveBufferSize = 4096;
  char FReceiveBuffer[kReceiveBufferSize] = {};
  std::vector<char> FDataBuffer;  // the large reads of a retrieval
  int FReceiveLen = 0;
  std::string FLastResponse;
  std::string FSavedResponse;
  int FSavedStatusCode = -1;
  std::string FPasvResponse;
  std::string FErrorMessage;
  uint16_t FDataCloseError = 0;
  std::string FDataCommand;
  bool FControlConnected = false;
  static constexpr int kSendBlockSize = 1460;
  char FSendBuffer[kSendBlockSize] = {};
  int64_t FByteCount = 0;
  int64_t FSizeResult = 0;
  std::string FDirResult;
  TMethod FNext = nullptr;
  TMethod FWhenConnected = nullptr;
  TMethod FDoneAsync = nullptr;
  std::vector<int> FOkResponses;
  bool FNextRequestSet = false;  // NextStep drives a multi-step request
  bool FTransferReplyDone = false;
  bool FReceiveClosed = false;
  bool FSendClosed = false;
  bool FPassive = false;
  bool FEofSent = false;
  bool FServerReady = false;
  bool FDataConnected = false;
  bool FStreamSupplied = false;

  // Added for sound behaviour (see the implementation for why).
  int FMultiLineCode = 0;          // code of the multi-line reply being read, 0 none
  int FRepliesToDrop = 0;          // final replies owed to a transfer that already ended
  int FTransferError = 0;          // local failure of the running transfer
  bool FClosingOnPurpose = false;  // QUIT's close or a greeting refusal: not a loss
  bool FStarterRefused = false;    // RaiseError ran since the flag was cleared
  std::string FRefusalText;
  bool FLoggedIn = false;        // USER or PASS was answered 230
  int FPendingDoneMessages = 0;  // request-done messages posted, not yet handled
  std::string FDataPeerAddr;     // the only address a data connection may come from
  std::string FTransferErrorText;
  bool FAcceptPending = false;
  uint64_t FControlCloseCount = 0;  // a data connection arrived before its transfer began
};

}  // namespace quarrion
