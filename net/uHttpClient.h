// THttpClient: the HTTP client one download worker creates inside its thread.
// Over THttpSession it keeps the 64-bit sizes of the answer, its Content-MD5 and
// the final Location, refuses relocation to FTP, and offers a blocking Get that
// waits on the thread's message queue and raises on an error status.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "net/NetHttp.h"

namespace quarrion {

class THttpClient : public THttpSession {
 public:
  THttpClient();

  std::string FinalLocation;  // the last Location of the last answer
  bool Multipart = false;     // media type of Content-Type is "multipart"
  int64_t TotalSize = -1;     // total after "/" in Content-Range; -1 none or "*"
  int64_t ContentLength64 = -1;
  std::string ContentMD5;

  // Texts the client hands up for diagnostics ("end of header").
  std::function<void(THttpClient* sender, const std::string& text)> OnDebugText;

  // Starts the request and handles this thread's messages until it is done
  // (credential retries and relocations included); raises EHttpException with
  // the status for a final status above 399.
  void DoRequestWait(THttpRequest rqType);
  // Blocking GET. With both credentials set the first request already carries
  // the Basic authorization line.
  void Get();
  // Stop and restart the socket's receive notifications; from another thread
  // the call is posted to the client's thread.
  void PauseSocket();
  void ResumeSocket();
  // A 32-bit integer taken as unsigned.
  static int64_t IntToInt64(int32_t value);

 protected:
  void PrepareRequest() override;
  void ReadNextHeaderLine() override;
  void InterpretHeaderField(const std::string& name, const std::string& value) override;
  void FollowLocation(uint16_t errCode) override;
  void TriggerHeaderEnd() override;
};

}  // namespace quarrion
