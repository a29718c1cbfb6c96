// Dial-up before a run and hang-up after it: the connection functions over
// the bound remote-access services, and the dial-up dialog's state machine
// (already connected, dialling, redial countdown, final error, cancel) apart
// from any window, so it runs and is tested against a fake service. The
// dialog shows what the machine tells its view and forwards its clicks,
// timer ticks and the service's notifications to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/CrawlController.h"
#include "platform/RasApi.h"

namespace quarrion {

// --- Waiting without freezing the window ----------------------------------------------

// Blocks the calling thread for `ms` milliseconds while its main loop keeps
// running: by default the thread's message queue is served until the
// deadline; the window installs a wait on its own loop. Never spins.
using TMainLoopWait = std::function<void(uint32_t ms)>;
void SetMainLoopWait(TMainLoopWait wait);  // empty: the default again
void WaitOnMainLoop(uint32_t ms);

// --- Connection functions ----------------------------------------------------------------

// Fills `list` with the phone-book entry names and returns their number;
// 0, leaving `list` alone, when the services are missing or `list` is null.
int32_t GetRasEntries(std::vector<std::string>* list);
// The phone book was read and has no entry `name` (in any case): it was
// removed since it was chosen. False when it cannot be told.
bool RasEntryGone(const std::string& name);
// Dial-up can be used: the services are bound and their phone book has an
// entry (filled into `entries` when given). Without NetworkManager's client
// the library loads but lists nothing, and dial-up is then as unavailable as
// without the library.
bool DialUpServiceAvailable(std::vector<std::string>* entries = nullptr);
// Online through a modem (dial-up) connection.
bool IsModemConnection();
// Hangs up `handle` and lets the line settle for 3 seconds; 1 without the
// services, else the hang-up's result.
uint32_t HangUpConnection(platform::HRASCONN handle);
// The first active connection whose status says connected; 0 when none.
platform::HRASCONN GetActiveRasConnection();
// Waits `seconds` on the main loop.
void WaitSeconds(int32_t seconds);
// Display text of a connection state; "Connection state #N" outside the table.
std::string RasConnStateToText(uint32_t state);
// The service's text for an error number ("" without the services).
std::string RasErrorText(uint32_t error);

// --- The notifier ---------------------------------------------------------------------------

// Where the service's notifications go: a function that only posts them to
// the dialog's thread. One target per process (one dial-up dialog at a time).
using TRasDialSink = std::function<void(uint32_t state, uint32_t error)>;
// Makes `sink` the target and returns a token for ClearRasDialTarget.
uint64_t SetRasDialTarget(TRasDialSink sink);
// Drops the target when it is still the one `token` set. Once this returns no
// call of the old sink is running or will start.
void ClearRasDialTarget(uint64_t token);
// The notifier handed to the dial; runs on a thread of the service.
void RasDialNotify(uint32_t unMsg, uint32_t state, uint32_t error);

// --- The dialog's state machine ---------------------------------------------------------

// Modal results of the dialog.
inline constexpr int32_t kDialConnected = 1;
inline constexpr int32_t kDialFailed = 7;

// What the dialog shows and does on the machine's behalf.
class IRasDialView {
 public:
  virtual ~IRasDialView() = default;
  virtual void SetCaption(const std::string& text) = 0;
  virtual void SetName(const std::string& text) = 0;      // lName
  virtual void SetStatus(const std::string& text) = 0;    // lStatus
  virtual void SetResponse(const std::string& text) = 0;  // lResponse
  virtual void SetCancelEnabled(bool enabled) = 0;
  virtual void SetTimerEnabled(bool enabled) = 0;  // the one-second wait timer
  virtual void Repaint() = 0;
  // Sets the modal result and lets the dialog close once control returns.
  virtual void Close(int32_t result) = 0;
  // A sink that posts a notification to the dialog's thread, where it is
  // handed to DialEvent; it must never call into the machine directly.
  virtual TRasDialSink DialSink() = 0;
};

class TRasDialer {
 public:
  explicit TRasDialer(IRasDialView& view);
  ~TRasDialer();
  TRasDialer(const TRasDialer&) = delete;
  TRasDialer& operator=(const TRasDialer&) = delete;

  // Set by the caller before the dialog is shown.
  int32_t RedialCount = 1;  // attempts; 0 or less: unlimited
  std::string EntryName;
  std::string UserName;
  std::string Password;
  int32_t RedialDelay = 0;  // seconds between attempts

  // The dialog's events.
  void Create();
  void Activate();
  void DialEvent(uint32_t state, uint32_t error);
  void TimerTick();
  void CancelClick();

  int32_t Attempt() const { return attempt_; }
  int32_t Countdown() const { return countdown_; }
  bool Cancelled() const { return cancelled_; }
  bool Connected() const { return connected_; }
  bool TimerEnabled() const { return timerEnabled_; }
  bool Closing() const { return closing_; }
  int32_t Result() const { return result_; }
  platform::HRASCONN RasHandle() const { return rasHandle_; }

 private:
  void Dial();
  void AttemptFailed(bool final);
  void CloseWith(int32_t result);
  void SetTimer(bool enabled);
  void ForgetTarget();

  IRasDialView& view_;
  int32_t countdown_ = 0;
  bool cancelled_ = false;
  bool connected_ = false;
  bool firstActivation_ = true;
  bool timerEnabled_ = false;
  bool closing_ = false;
  int32_t result_ = 0;
  platform::HRASCONN rasHandle_ = 0;
  std::vector<platform::TRasConn> connTable_;
  uint32_t connCount_ = 0;
  int32_t attempt_ = 0;
  uint64_t target_ = 0;
};

// The run control's dial-up line over the connection functions; the dialog
// itself is asked through the crawl view.
class TRasDialUpLine final : public IDialUpLine {
 public:
  bool IsModemConnection() override;
  bool DialUpAvailable() override;
  bool HangUpActiveConnection() override;
};

}  // namespace quarrion
