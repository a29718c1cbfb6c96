#include "engine/DialUp.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/MessageQueue.h"
#include "platform/NetState.h"

namespace quarrion {

using platform::HRASCONN;
using platform::RasApi;
using platform::RasAvailable;

// --- Waiting ------------------------------------------------------------------------------

namespace {

std::mutex waitLock;
TMainLoopWait mainLoopWait;

// Serves the thread's queue until the deadline; each round blocks in the
// queue's wait, so the processor rests while nothing arrives.
void WaitOnQueue(uint32_t ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return;
    // Round up, so a sub-millisecond rest does not turn into a busy loop.
    platform::WaitAndProcessOne(static_cast<int>(left) + 1);
  }
}

}  // namespace

void SetMainLoopWait(TMainLoopWait wait) {
  std::lock_guard<std::mutex> guard(waitLock);
  mainLoopWait = std::move(wait);
}

void WaitOnMainLoop(uint32_t ms) {
  TMainLoopWait wait;
  {
    std::lock_guard<std::mutex> guard(waitLock);
    wait = mainLoopWait;
  }
  if (wait)
    wait(ms);
  else
    WaitOnQueue(ms);
}

// --- Connection functions ---------------------------------------------------------------------

namespace {

// The phone book's entry names; the service's error when it could not be read.
uint32_t ReadPhoneBook(std::vector<std::string>& names) {
  // One buffer of the usual 16 entries; when the phone book holds more the
  // service says how many, and a second call with room for all of them
  // lists every entry instead of dropping the rest.
  std::vector<platform::TRasEntryName> entries(platform::kRasEntryBufferBytes /
                                               sizeof(platform::TRasEntryName));
  uint32_t bytes = static_cast<uint32_t>(entries.size() * sizeof(platform::TRasEntryName));
  uint32_t count = 0;
  uint32_t error = RasApi().RasEnumEntriesA(nullptr, nullptr, entries.data(), &bytes, &count);
  if (error == platform::kRasErrorBufferTooSmall && count > entries.size()) {
    entries.assign(count, platform::TRasEntryName{});
    bytes = static_cast<uint32_t>(entries.size() * sizeof(platform::TRasEntryName));
    count = 0;
    error = RasApi().RasEnumEntriesA(nullptr, nullptr, entries.data(), &bytes, &count);
  }
  // An error leaves a count that may not describe the buffer: trust it only
  // as far as the buffer goes.
  if (error != 0 && count > entries.size()) count = 0;
  names.clear();
  for (uint32_t i = 0; i < count; ++i)
    names.emplace_back(entries[i].szEntryName,
                       strnlen(entries[i].szEntryName, sizeof entries[i].szEntryName));
  return error;
}

}  // namespace

int32_t GetRasEntries(std::vector<std::string>* list) {
  if (!RasAvailable() || list == nullptr) return 0;
  ReadPhoneBook(*list);
  return static_cast<int32_t>(list->size());
}

bool RasEntryGone(const std::string& name) {
  if (!RasAvailable()) return false;
  std::vector<std::string> names;
  // A phone book that cannot be read says nothing about the entry: the dial
  // itself then reports what is wrong.
  if (ReadPhoneBook(names) != 0) return false;
  return std::none_of(names.begin(), names.end(),
                      [&](const std::string& entry) { return strcasecmp(entry.c_str(), name.c_str()) == 0; });
}

bool DialUpServiceAvailable(std::vector<std::string>* entries) {
  std::vector<std::string> own;
  return GetRasEntries(entries != nullptr ? entries : &own) > 0;
}

bool IsModemConnection() {
  return platform::InternetModemConnection();
}

uint32_t HangUpConnection(HRASCONN handle) {
  if (!RasAvailable()) return 1;
  const uint32_t result = RasApi().RasHangUpA(handle);
  // The line needs a moment before it can be dialled again.
  WaitOnMainLoop(3000);
  return result;
}

HRASCONN GetActiveRasConnection() {
  if (!RasAvailable()) return 0;
  std::vector<platform::TRasConn> table(platform::kRasConnTableSize);
  uint32_t bytes = static_cast<uint32_t>(table.size() * sizeof(platform::TRasConn));
  uint32_t count = 0;
  if (RasApi().RasEnumConnectionsA(table.data(), &bytes, &count) != 0) return 0;
  for (uint32_t i = 0; i < count && i < table.size(); ++i) {
    if (table[i].hrasconn == 0) continue;
    platform::TRasConnStatus status;
    if (RasApi().RasGetConnectStatusA(table[i].hrasconn, &status) == 0 &&
        status.rasconnstate == platform::kRasConnected)
      return table[i].hrasconn;
  }
  return 0;
}

void WaitSeconds(int32_t seconds) {
  if (seconds > 0) WaitOnMainLoop(static_cast<uint32_t>(seconds) * 1000);
}

std::string RasConnStateToText(uint32_t state) {
  static const char* const kLow[] = {"Opening Port",
                                     "Port Opened",
                                     "Connecting Device",
                                     "Device Connected",
                                     "All Devices Connected",
                                     "Starting Authentication",
                                     "Authentication Notify",
                                     "Authentication Retry",
                                     "Callback Requested",
                                     "Change Password Requested",
                                     "Projection Phase Started",
                                     "Link Speed Calculation",
                                     "Authentication Acknowledged",
                                     "Reauthentication Started",
                                     "Authenticated",
                                     "Preparation For Callback",
                                     "Waiting For Modem Reset",
                                     "Waiting For Callback",
                                     "Projected",
                                     "Start Authentication",
                                     "Callback Complete",
                                     "Logon Network",
                                     "",
                                     ""};
  static const char* const kPaused[] = {"Interactive", "Retry Authentication", "Callback Set By Caller",
                                        "Password Expired"};
  if (state < std::size(kLow)) return kLow[state];
  if (state >= 4096 && state < 4096 + std::size(kPaused)) return kPaused[state - 4096];
  if (state == platform::kRasConnected) return "Connected";
  if (state == platform::kRasDisconnected) return "Disconnected";
  return "Connection state #" + std::to_string(state);
}

std::string RasErrorText(uint32_t error) {
  if (!RasAvailable()) return "";
  char buffer[256] = {};
  if (RasApi().RasGetErrorStringA(error, buffer, sizeof buffer) != 0) return "";
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

// --- The notifier ---------------------------------------------------------------------------

namespace {

// Held while a sink runs, so clearing the target waits for a post in flight.
std::mutex targetLock;
TRasDialSink target;
uint64_t targetToken = 0;

}  // namespace

uint64_t SetRasDialTarget(TRasDialSink sink) {
  std::lock_guard<std::mutex> guard(targetLock);
  target = std::move(sink);
  return ++targetToken;
}

void ClearRasDialTarget(uint64_t token) {
  std::lock_guard<std::mutex> guard(targetLock);
  if (token == targetToken) target = nullptr;
}

void RasDialNotify(uint32_t unMsg, uint32_t state, uint32_t error) {
  if (unMsg != platform::WM_RASDIALEVENT) return;
  std::lock_guard<std::mutex> guard(targetLock);
  if (target) target(state, error);
}

// --- The dialog's state machine ---------------------------------------------------------

TRasDialer::TRasDialer(IRasDialView& view) : view_(view) {}

TRasDialer::~TRasDialer() {
  ForgetTarget();
}

void TRasDialer::ForgetTarget() {
  if (target_ != 0) ClearRasDialTarget(target_);
  target_ = 0;
}

void TRasDialer::SetTimer(bool enabled) {
  timerEnabled_ = enabled;
  view_.SetTimerEnabled(enabled);
}

void TRasDialer::Create() {
  SetTimer(RasAvailable());
  attempt_ = 0;
  connected_ = false;
  firstActivation_ = true;
  rasHandle_ = 0;
}

void TRasDialer::Activate() {
  if (!firstActivation_) return;
  view_.SetName("");
  view_.SetStatus("");
  view_.SetResponse("");
  countdown_ = RedialDelay;
  cancelled_ = false;
  SetTimer(false);
  view_.SetCancelEnabled(true);
  firstActivation_ = false;
  Dial();
}

void TRasDialer::Dial() {
  if (closing_) return;
  view_.SetStatus("");
  view_.SetResponse("");
  if (!RasAvailable()) {
    CloseWith(kDialFailed);
    return;
  }

  connTable_.assign(platform::kRasConnTableSize, platform::TRasConn{});
  uint32_t bytes = static_cast<uint32_t>(connTable_.size() * sizeof(platform::TRasConn));
  connCount_ = 0;
  const uint32_t enumError = RasApi().RasEnumConnectionsA(connTable_.data(), &bytes, &connCount_);
  if (enumError != 0) {
    view_.SetResponse(RasErrorText(enumError));
    CloseWith(kDialFailed);
    return;
  }
  for (uint32_t i = 0; i < connCount_ && i < connTable_.size(); ++i) {
    const platform::TRasConn& row = connTable_[i];
    const std::string name(row.szEntryName, strnlen(row.szEntryName, sizeof row.szEntryName));
    if (strcasecmp(name.c_str(), EntryName.c_str()) == 0) {
      rasHandle_ = row.hrasconn;
      CloseWith(kDialConnected);
      return;
    }
  }

  // An entry taken out of the phone book since it was chosen is not dialled:
  // the dialog says it is gone, as the service would.
  if (RasEntryGone(EntryName)) {
    view_.SetResponse(std::to_string(platform::kRasErrorEntryNotFound) + " " +
                      RasErrorText(platform::kRasErrorEntryNotFound));
    CloseWith(kDialFailed);
    return;
  }

  ++attempt_;
  char caption[64];
  if (RedialCount < 1)
    std::snprintf(caption, sizeof caption, "Attempt %d", attempt_);
  else
    std::snprintf(caption, sizeof caption, "Attempt %d of %d", attempt_, RedialCount);
  view_.SetCaption(caption);

  platform::TRasDialParams params;
  // Cut to the field, always terminated.
  auto copy = [](char* field, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
  };
  copy(params.szEntryName, sizeof params.szEntryName, EntryName);
  copy(params.szUserName, sizeof params.szUserName, UserName);
  copy(params.szPassword, sizeof params.szPassword, Password);
  copy(params.szCallbackNumber, sizeof params.szCallbackNumber, "*");
  copy(params.szDomain, sizeof params.szDomain, "*");

  if (target_ == 0) target_ = SetRasDialTarget(view_.DialSink());
  rasHandle_ = 0;
  const uint32_t error = RasApi().RasDialA(nullptr, nullptr, &params, 0, RasDialNotify, &rasHandle_);
  std::memset(params.szPassword, 0, sizeof params.szPassword);
  if (error != 0) {
    view_.SetResponse(std::to_string(error) + " " + RasErrorText(error));
    CloseWith(kDialFailed);
    return;
  }
  view_.SetName("Dialing '" + EntryName + "'");
}

void TRasDialer::DialEvent(uint32_t state, uint32_t error) {
  // A notification that was on its way when the dialog began to close (or
  // that outlived the attempt) has nothing left to drive.
  if (closing_ || !RasAvailable()) return;
  if (error != 0) {
    view_.SetStatus("Error");
    view_.SetResponse(RasErrorText(error));
    AttemptFailed(error == platform::kRasErrorDisconnected);
    return;
  }
  view_.SetStatus(RasConnStateToText(state));
  if (state == platform::kRasConnected) {
    connected_ = true;
    CloseWith(kDialConnected);
  } else if (state == platform::kRasDisconnected) {
    view_.SetResponse(RasErrorText(error));
    AttemptFailed(false);
  }
}

void TRasDialer::AttemptFailed(bool final) {
  if (rasHandle_ != 0) {
    // Forgotten before the wait, so nothing met during it hangs up twice.
    const HRASCONN handle = rasHandle_;
    rasHandle_ = 0;
    HangUpConnection(handle);
    if (closing_) return;  // the dialog was closed during the wait
  }
  if ((RedialCount > 0 && attempt_ >= RedialCount) || final) {
    CloseWith(kDialFailed);
    return;
  }
  if (!cancelled_) SetTimer(true);
}

void TRasDialer::TimerTick() {
  // The timer runs from creation; a tick before the first activation (the
  // dialog slow to come up) would dial before the dialog is set up.
  if (closing_ || !timerEnabled_ || firstActivation_) return;
  view_.SetStatus("Waiting for " + std::to_string(countdown_) + " second...");
  --countdown_;
  if (countdown_ < 0) {
    countdown_ = RedialDelay;
    SetTimer(false);
    Dial();
  }
}

void TRasDialer::CancelClick() {
  if (closing_ || cancelled_) return;
  view_.SetCancelEnabled(false);
  cancelled_ = true;
  view_.SetStatus("Canceled");
  AttemptFailed(false);
  // Hung up, waiting between attempts or not: the dialog is done. (Waiting
  // for the attempt's last notification could wait for ever: a hung-up dial
  // reports nothing more.)
  if (!closing_) CloseWith(kDialFailed);
}

void TRasDialer::CloseWith(int32_t result) {
  if (closing_) return;
  closing_ = true;
  // Notifications still in flight are dropped from here on.
  ForgetTarget();
  SetTimer(false);
  view_.SetCancelEnabled(false);
  view_.Repaint();
  WaitSeconds(1);
  result_ = result;
  view_.Close(result);
}

// --- The run control's line ------------------------------------------------------------------

bool TRasDialUpLine::IsModemConnection() {
  return quarrion::IsModemConnection();
}

bool TRasDialUpLine::DialUpAvailable() {
  return DialUpServiceAvailable();
}

bool TRasDialUpLine::HangUpActiveConnection() {
  const HRASCONN handle = GetActiveRasConnection();
  if (handle == 0) return false;
  HangUpConnection(handle);
  return true;
}

}  // namespace quarrion
