// TFtpSession: the FTP client one download worker creates inside its thread.
// Each request of the event-driven client becomes a call that returns once the
// request has ended, bounded by an inactivity time-out; the waits block on the
// thread's message queue. Adds SITE CHMOD, NOOP and FEAT.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "net/NetFtp.h"

namespace quarrion {

class TFtpSession;

using TFtpStatusEvent = std::function<void(TFtpSession* sender, TFtpFunction step)>;
using TFtpClientSessionConnected = std::function<void(TFtpSession* sender, uint16_t error)>;
using TFtpClientProgress = std::function<void(TFtpSession* sender, int64_t count, bool& abort)>;

// The reply code a wait reports when it gave up.
constexpr int kFtpTimeoutCode = 1426;

class TFtpSession : public TCustomFtpSession {
 public:
  TFtpSession();

  int32_t Timeout = 15;  // seconds of silence allowed; 0 or less: no deadline
  uint32_t Deadline = 0;
  bool ThreadMode = false;
  int32_t SavedTimeout = 0;
  std::string ChmodMode = "700";

  TFtpStatusEvent OnStatus;
  // Unlike the base class's event of the same name, this one fires as soon as the
  // control connection is up, before the greeting.
  TFtpClientSessionConnected OnSessionConnected;
  TFtpClientProgress OnProgress;

  // Synchronous calls: true when the request ended without error.
  bool Open();
  bool User();
  bool Pass();
  bool Cwd();
  bool Pwd();
  bool CDup();
  bool SetType();
  bool Get();
  bool Dir();
  bool Size();
  bool RestGet();
  bool Rest();

  virtual void StartChmod();
  virtual void StartNoop();
  virtual void StartFeat();
  void StartRest() override;

  // Runs one starter of this object and waits for its request to end.
  virtual bool RunAndWait(TMethod starter);
  bool RunAndWait(void (TFtpSession::*starter)()) { return RunAndWait(static_cast<TMethod>(starter)); }
  virtual bool WaitUntilReady();
  void ResetTimeout();
  void ClearReply();
  // Called when the owning thread goes on after a pause.
  void Resume();
  // Handles the messages already waiting in this thread's queue.
  void PumpMessages();

 protected:
  bool Progress() override;
  void TransferStats() override;
  void DataSessionAvailable(uint16_t error) override;
  void ControlSessionConnected(uint16_t error) override;
  void ControlDataAvailable(uint16_t error) override;
  void ControlSessionClosed(uint16_t error) override;

 private:
  bool Call(TFtpFunction status, TMethod starter);
  void Renew();
};

}  // namespace quarrion
