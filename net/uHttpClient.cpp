/*
 * Extends the HTTP session so a download worker gets the answer's sizes as 64-bit values, its
 * Content-MD5, its multipart flag and the last Location, and can block on a request. The base
 * session drives each request and calls the overrides here from inside its own steps.
 * PrepareRequest resets the sizes, and each header field reaches InterpretHeaderField after the
 * base has read it. TriggerHeaderEnd fixes the final values before the base ends the header. A
 * relocation to an ftp address ends the request instead of being followed.
 */
#include "net/uHttpClient.h"

#include "foundation/AsciiText.h"

namespace quarrion {

THttpClient::THttpClient() {
  // A download that hears nothing for the program's default time-out ends.
  TimeoutMs = 60000;
}

// The bits are read as unsigned before widening, so -1 gives 4294967295 rather than -1.
int64_t THttpClient::IntToInt64(int32_t value) {
  return static_cast<int64_t>(static_cast<uint32_t>(value));
}

void THttpClient::PrepareRequest() {
  THttpSession::PrepareRequest();
  // Both start unknown for every request, so values from an earlier answer never carry over.
  ContentLength64 = -1;
  TotalSize = -1;
}

void THttpClient::ReadNextHeaderLine() {
  // The first line of each answer clears the flag, so a multipart answer before a relocation does
  // not mark the next one.
  if (HeaderLineCount == 0) Multipart = false;
  // An empty last line means the blank line that ends the header has been read.
  if (LastResponse.empty() && OnDebugText) OnDebugText(this, "end of header");
  THttpSession::ReadNextHeaderLine();
}

void THttpClient::InterpretHeaderField(const std::string& name, const std::string& value) {
  THttpSession::InterpretHeaderField(name, value);
  // When the base has failed the request on this field, nothing more is taken from it.
  if (Failed) return;
  if (name == "content-length") {
    ContentLength64 = ContentLength;
  } else if (name == "content-range") {
    // Only the part after the slash is the total: "bytes 0-99/1000" gives 1000.
    const size_t slash = value.find('/');
    if (slash == std::string::npos) return;
    const std::string total(TrimBlanks(value.substr(slash + 1)));
    if (total == "*") {
      TotalSize = -1;  // the server does not know the total: legal
      return;
    }
    int64_t v = 0;
    bool ok = !total.empty();
    for (char c : total) {
      // The bound test refuses a digit that would push the value past INT64_MAX, so an overlong
      // total fails the request instead of wrapping. An empty total fails too.
      if (c < '0' || c > '9' || v > (INT64_MAX - (c - '0')) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (!ok) {
      FailRequest(kHttpStatusBadAnswer, "Bad Content-Range in the answer");
      return;
    }
    TotalSize = v;
  } else if (name == "content-type") {
    const size_t slash = value.find('/');
    // Without a slash the whole value is taken as the media type; "Multipart/byteranges" counts,
    // since case is ignored.
    Multipart = LowerCase(TrimBlanks(value.substr(0, slash))) == "multipart";
  } else if (name == "content-md5") {
    ContentMD5 = value;
  }
}

void THttpClient::TriggerHeaderEnd() {
  ContentLength64 = ContentLength;  // -1 for chunked answers, whose length is unknown
  FinalLocation = Location;
  // Each location line overwrites the one before, so the last one in the received header wins. A
  // line with nothing after the blanks gives an empty location.
  for (const std::string& line : ReceivedHeader) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (LowerCase(line.substr(0, colon)) != "location") continue;
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    FinalLocation = line.substr(v);
  }
  THttpSession::TriggerHeaderEnd();
}

void THttpClient::FollowLocation(uint16_t errCode) {
  if (Protocol != "ftp") {
    THttpSession::FollowLocation(errCode);
    return;
  }
  // The worker hands FTP addresses to the FTP side: this request ends here.
  DocName = ResourcePath;
  SetDocName();
  Connected = false;
  RelocationPending = false;
  if (RequestType == httpPOST) RequestType = httpGET;
  if (OnLocationChange) OnLocationChange(this);
  // Only a request still running is marked failed with status 504, so an aborted or finished
  // request keeps its own result.
  if (State != httpAborting && State != httpReady) {
    RequestDoneError = errCode;
    StatusCode = 504;
    ReasonPhrase = "Redirected to ftp server";
    Failed = true;
  }
  SocketSessionClosed(errCode);
}

void THttpClient::DoRequestWait(THttpRequest rqType) {
  StartRequest(rqType);
  WaitForRequestDone();
  // Only the final status is checked, after credential retries and relocations have run.
  if (StatusCode > 399) throw EHttpException(ReasonPhrase, StatusCode);
}

void THttpClient::Get() {
  // Credentials go out with the first request; nothing is posted for it.
  if (!Username.empty() && !Password.empty() && AuthBasicState == basicIdle) {
    BasicTarget = authServer;
    AuthBasicState = basicSent;
  }
  DoRequestWait(httpGET);
}

void THttpClient::PauseSocket() {
  // Off the owner thread the socket is not touched; the posted message hands the work to the
  // client's thread.
  if (!OnOwnerThread()) {
    platform::PostMessage(WindowHandle, WM_HTTP_PAUSE, 0, 0);
    return;
  }
  // A closed socket is left alone.
  if (Socket->State() != wsClosed) Socket->Pause();
}

void THttpClient::ResumeSocket() {
  if (!OnOwnerThread()) {
    platform::PostMessage(WindowHandle, WM_HTTP_RESUME, 0, 0);
    return;
  }
  if (Socket->State() != wsClosed) Socket->Resume();
}

}  // namespace quarrion
