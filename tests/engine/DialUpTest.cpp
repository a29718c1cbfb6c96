// The dial-up binding, the connection functions and the dial-up dialog's
// state machine, against the fake service of tests/fakeras.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>

#include "engine/DialUp.h"
#include "platform/MessageQueue.h"
#include "support/FakeRasControl.h"
#include "support/PumpUntil.h"

namespace {

using namespace quarrion;
using platform::HRASCONN;
using Script = std::vector<std::pair<uint32_t, uint32_t>>;

// The fake, loaded by the test as well, so its script stays while the binding
// unloads and loads it.
class TFakeService {
 public:
  // Opens its own handle on the fake and throws with the loader's message if that fails. The
  // control block is fetched once by calling FakeRasControl. The reset function is kept to be
  // called later.
  TFakeService() {
    handle_ = dlopen(QUARRION_FAKE_RAS, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    control_ = reinterpret_cast<TFakeRasControlFunc>(dlsym(handle_, "FakeRasControl"))();
    reset_ = reinterpret_cast<TFakeRasResetFunc>(dlsym(handle_, "FakeRasReset"));
  }
  // Declared as a fixture member, so this runs after TearDown has reset the fake and unloaded the
  // binding. The test's handle is then the last one released.
  ~TFakeService() { dlclose(handle_); }
  TFakeRasControl& operator*() { return *control_; }
  TFakeRasControl* operator->() { return control_; }
  void Reset() { reset_(); }

 private:
  void* handle_ = nullptr;
  TFakeRasControl* control_ = nullptr;
  TFakeRasResetFunc reset_ = nullptr;
};

class DialUpBase : public ::testing::Test {
 protected:
  // The path is set before unloading so that the next load, whether inside the test or lazily,
  // binds the fake. Reset clears whatever script, entries or records the previous test left in the
  // shared library.
  void SetUp() override {
    platform::SetRasLibraryPath(QUARRION_FAKE_RAS);
    platform::UnloadRasApi();
    fake_.Reset();
    // Waits are recorded and only serve what is already queued, so a test
    // sees every wait and never sleeps through one.
    SetMainLoopWait([this](uint32_t ms) {
      waits_.push_back(ms);
      platform::PumpPending();
    });
  }
  // The wait hook is removed so tests outside this fixture, such as DialUpWait, get the default
  // wait. The path is cleared after the unload so no later load finds the fake by accident.
  void TearDown() override {
    fake_.Reset();
    SetMainLoopWait(nullptr);
    platform::UnloadRasApi();
    platform::SetRasLibraryPath("");
  }
  // Returns a copy taken under the fake's own lock, the same lock Dials() takes, so the caller
  // never reads the vector while it is being changed.
  std::vector<HRASCONN> HungUp() {
    std::lock_guard<std::mutex> guard(fake_->Lock);
    return fake_->HungUp;
  }

  TFakeService fake_;
  // Each millisecond count handed to the main-loop wait, in call order. Tests compare it whole, so
  // an extra or missing wait fails them.
  std::vector<uint32_t> waits_;
};

// --- Binding and connection functions ---------------------------------------------------------

using DialUpBinding = DialUpBase;

// A second load reports false because the API is already bound. The loop then tries a library
// lacking an entry point and a path that does not exist. Each time, every function falls back: the
// entry list is left untouched, a hang-up returns 1, no connection is found, and error text is
// empty.
TEST_F(DialUpBinding, LoadsOnceAndAMissingLibraryOrEntryPointLeavesDialUpUnavailable) {
  EXPECT_TRUE(platform::LoadRasApi());
  EXPECT_FALSE(platform::LoadRasApi());  // already loaded
  EXPECT_TRUE(platform::RasAvailable());

  for (const char* path : {QUARRION_FAKE_RAS_PARTIAL, "/nonexistent/libquarrion-ras.so"}) {
    platform::UnloadRasApi();
    platform::SetRasLibraryPath(path);
    EXPECT_FALSE(platform::LoadRasApi()) << path;
    EXPECT_FALSE(platform::RasAvailable()) << path;
    EXPECT_EQ(platform::RasApi().RasDialA, nullptr);
    std::vector<std::string> entries{"kept"};
    EXPECT_EQ(GetRasEntries(&entries), 0);
    EXPECT_EQ(entries, std::vector<std::string>{"kept"});
    EXPECT_EQ(HangUpConnection(5), 1u);
    EXPECT_EQ(GetActiveRasConnection(), 0u);
    EXPECT_EQ(RasErrorText(619), "");
    EXPECT_FALSE(TRasDialUpLine().DialUpAvailable());
  }
  // HangUpConnection(5) ran twice on an unbound API, yet no wait was recorded, so the settling
  // wait follows only a real hang-up.
  EXPECT_TRUE(waits_.empty());  // no hang-up, no wait
}

TEST_F(DialUpBinding, EntriesBeyondTheFirstBufferAreListedToo) {
  // The API binds, but with an empty phone book there is nothing to dial, so dial-up counts as
  // unavailable.
  EXPECT_FALSE(TRasDialUpLine().DialUpAvailable());  // bound, but nothing to dial
  for (int i = 0; i < 20; ++i) fake_->Entries.push_back("Line " + std::to_string(i));
  std::vector<std::string> entries{"old"};
  // The vector starts with "old" and ends with exactly the 20 listed names in order, so listing
  // replaces rather than appends. A null vector yields 0.
  EXPECT_EQ(GetRasEntries(&entries), 20);
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front(), "Line 0");
  EXPECT_EQ(entries.back(), "Line 19");
  EXPECT_TRUE(TRasDialUpLine().DialUpAvailable());
  EXPECT_EQ(GetRasEntries(nullptr), 0);
}

// With no active connection there is nothing to hang up and no wait. Once connection 9 is active
// it is hung up, followed by one 3000 ms settling wait.
TEST_F(DialUpBinding, ActiveConnectionAndHangUpWithItsWait) {
  EXPECT_EQ(GetActiveRasConnection(), 0u);
  EXPECT_FALSE(TRasDialUpLine().HangUpActiveConnection());
  fake_->Active = {{"Office", 9}};
  EXPECT_EQ(GetActiveRasConnection(), 9u);
  EXPECT_TRUE(TRasDialUpLine().HangUpActiveConnection());
  EXPECT_EQ(HungUp(), std::vector<HRASCONN>{9});
  EXPECT_EQ(waits_, std::vector<uint32_t>{3000});
}

TEST(DialUpText, ConnectionStatesAsShown) {
  // States 0–21, 4096–4099 and 8192–8193 have names. 22 and 23 map to empty strings. Any other
  // value, up to the largest 32-bit value printed unsigned, becomes "Connection state #N".
  const std::pair<uint32_t, const char*> table[] = {
      {0, "Opening Port"},
      {1, "Port Opened"},
      {2, "Connecting Device"},
      {3, "Device Connected"},
      {4, "All Devices Connected"},
      {5, "Starting Authentication"},
      {6, "Authentication Notify"},
      {7, "Authentication Retry"},
      {8, "Callback Requested"},
      {9, "Change Password Requested"},
      {10, "Projection Phase Started"},
      {11, "Link Speed Calculation"},
      {12, "Authentication Acknowledged"},
      {13, "Reauthentication Started"},
      {14, "Authenticated"},
      {15, "Preparation For Callback"},
      {16, "Waiting For Modem Reset"},
      {17, "Waiting For Callback"},
      {18, "Projected"},
      {19, "Start Authentication"},
      {20, "Callback Complete"},
      {21, "Logon Network"},
      {22, ""},
      {23, ""},
      {4096, "Interactive"},
      {4097, "Retry Authentication"},
      {4098, "Callback Set By Caller"},
      {4099, "Password Expired"},
      {8192, "Connected"},
      {8193, "Disconnected"},
      {24, "Connection state #24"},
      {4095, "Connection state #4095"},
      {4100, "Connection state #4100"},
      {8194, "Connection state #8194"},
      {4294967295u, "Connection state #4294967295"},
  };
  for (const auto& [state, text] : table) EXPECT_EQ(RasConnStateToText(state), text) << state;
}

// The default wait serves the thread's queue until its deadline and rests
// the processor meanwhile.
TEST(DialUpWait, BlocksOnTheQueueWithoutSpinning) {
  // A null hook restores the default wait. The task is posted before the wait, so `served` can
  // only turn true if the wait pumps the queue.
  SetMainLoopWait(nullptr);
  bool served = false;
  platform::PostTask(platform::MessageQueue::Current(), [&] { served = true; });
  // Returns this thread's user plus system CPU time in microseconds.
  auto cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1000000L +
           usage.ru_stime.tv_usec;
  };
  const long cpuBefore = cpu();
  const auto started = std::chrono::steady_clock::now();
  WaitSeconds(1);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(served);
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
  // 200000 µs is 0.2 s of CPU across a wait of at least one second of wall time, so a busy loop
  // would fail here.
  EXPECT_LT(cpu() - cpuBefore, 200000L) << "the wait burnt the processor";
}

// --- The dialog's state machine --------------------------------------------------------

class TRecordingDialView final : public IRasDialView {
 public:
  void SetCaption(const std::string& text) override { Log.push_back("caption " + text); }
  void SetName(const std::string& text) override { Name = text; }
  // Empty statuses update Status but are not appended, so Statuses lists only the texts actually
  // shown.
  void SetStatus(const std::string& text) override {
    Status = text;
    if (!text.empty()) Statuses.push_back(text);
  }
  void SetResponse(const std::string& text) override { Response = text; }
  void SetCancelEnabled(bool enabled) override { CancelEnabled = enabled; }
  void SetTimerEnabled(bool) override {}
  void Repaint() override {}
  void Close(int32_t result) override {
    Log.push_back("close " + std::to_string(result));
    Result = result;
  }
  // The queue is taken when the sink is made and held shared by the callback. Whoever calls the
  // sink only posts a task, and DialEvent runs later when this thread pumps. Delivered counts the
  // tasks that actually ran.
  TRasDialSink DialSink() override {
    auto queue = platform::MessageQueue::CurrentShared();
    return [this, queue](uint32_t state, uint32_t error) {
      platform::PostTask(*queue, [this, state, error] {
        ++Delivered;
        Dialer->DialEvent(state, error);
      });
    };
  }

  // Must be set before any notification is pumped, since the posted task calls through it.
  TRasDialer* Dialer = nullptr;
  std::vector<std::string> Log, Statuses;
  std::string Name, Status, Response;
  bool CancelEnabled = false;
  // Zero means the view has not been closed. WaitClosed and the loops below rely on every close
  // result being non-zero.
  int32_t Result = 0;
  int Delivered = 0;
};

class DialUpDialer : public DialUpBase {
 protected:
  void SetUp() override {
    DialUpBase::SetUp();
    view_.Dialer = &dialer_;
    // Two entries, so the tests can tell a dialled entry from one that is merely listed.
    fake_->Entries = {"Office", "Home"};
    dialer_.EntryName = "Office";
    dialer_.UserName = "alice";
    dialer_.Password = "pw";
    dialer_.RedialCount = 3;
    dialer_.RedialDelay = 2;
  }
  // Create starts the timer and Activate performs the first dial; the first test shows the two are
  // separate steps.
  void Start() {
    dialer_.Create();
    dialer_.Activate();
  }
  bool WaitClosed() {
    return testsupport::PumpUntil([&] { return view_.Result != 0; });
  }
  // Waits for the attempt's failure, then ticks through the countdown.
  void WaitAndTickToNextAttempt() {
    // Stops early if the view closes instead, then requires the timer, so a premature close fails
    // here rather than hanging.
    ASSERT_TRUE(testsupport::PumpUntil([&] { return dialer_.TimerEnabled() || view_.Result != 0; }));
    ASSERT_TRUE(dialer_.TimerEnabled());
    // RedialDelay + 1 ticks, e.g. delay 2 gives 3 ticks showing 2, 1 and 0 seconds, and the last
    // one dials. With delay 0 a single tick dials.
    for (int i = 0; i <= dialer_.RedialDelay; ++i) dialer_.TimerTick();
  }
  int Dials() {
    std::lock_guard<std::mutex> guard(fake_->Lock);
    return fake_->Dials;
  }

  TRecordingDialView view_;
  // Declared after view_, so the view it references is already constructed.
  TRasDialer dialer_{view_};
};

TEST_F(DialUpDialer, TheTimerRunsFromCreationButDialsNothingBeforeActivation) {
  dialer_.Create();
  EXPECT_TRUE(dialer_.TimerEnabled());
  dialer_.TimerTick();
  EXPECT_EQ(Dials(), 0);
  EXPECT_EQ(view_.Status, "");
  dialer_.Activate();
  EXPECT_FALSE(dialer_.TimerEnabled());
  EXPECT_EQ(Dials(), 1);
  // Cancels so the attempt left open by Activate is hung up before TearDown.
  dialer_.CancelClick();
}

TEST_F(DialUpDialer, AnEntryAlreadyConnectedClosesAtOnceWithoutDialling) {
  // The active name differs from EntryName only in case, yet it is taken as already connected,
  // handle 42, with only the 1000 ms closing wait.
  fake_->Active = {{"OFFICE", 42}};
  Start();
  EXPECT_EQ(view_.Result, kDialConnected);
  EXPECT_EQ(dialer_.RasHandle(), 42u);
  EXPECT_EQ(Dials(), 0);
  EXPECT_FALSE(view_.CancelEnabled);
  EXPECT_EQ(waits_, std::vector<uint32_t>{1000});
}

TEST_F(DialUpDialer, SucceedsAfterARedialWithCountdown) {
  // The first attempt reaches state 2 and fails there with 651. The second goes from 0 to 8192,
  // connected. The fake numbers the handles 100 and 101.
  fake_->Attempts = {{{0, 0}, {2, 0}, {2, 651}}, {{0, 0}, {8192, 0}}};
  Start();
  EXPECT_EQ(view_.Name, "Dialing 'Office'");
  EXPECT_TRUE(view_.CancelEnabled);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return dialer_.TimerEnabled(); }));
  EXPECT_EQ(view_.Status, "Error");
  EXPECT_EQ(view_.Response, "fake error 651");
  EXPECT_EQ(HungUp(), std::vector<HRASCONN>{100});
  EXPECT_EQ(dialer_.RasHandle(), 0u);

  dialer_.TimerTick();
  EXPECT_EQ(view_.Status, "Waiting for 2 second...");
  dialer_.TimerTick();
  EXPECT_EQ(view_.Status, "Waiting for 1 second...");
  // Countdown() reads 2, the RedialDelay value, once the second attempt is under way.
  dialer_.TimerTick();  // "0 second...", then the second attempt
  EXPECT_FALSE(dialer_.TimerEnabled());
  EXPECT_EQ(dialer_.Countdown(), 2);
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(view_.Result, kDialConnected);
  EXPECT_TRUE(dialer_.Connected());
  EXPECT_EQ(dialer_.RasHandle(), 101u);
  EXPECT_EQ(view_.Log,
            (std::vector<std::string>{"caption Attempt 1 of 3", "caption Attempt 2 of 3", "close 1"}));
  EXPECT_EQ(view_.Statuses,
            (std::vector<std::string>{"Opening Port", "Connecting Device", "Error", "Waiting for 2 second...",
                                      "Waiting for 1 second...", "Waiting for 0 second...", "Opening Port",
                                      "Connected"}));
  // 3000 ms follows hanging up attempt 1 (handle 100); 1000 ms precedes the close.
  EXPECT_EQ(waits_, (std::vector<uint32_t>{3000, 1000}));  // the hang-up's settling, the close

  std::lock_guard<std::mutex> guard(fake_->Lock);
  // The parameters of the first dial: the stored user and password, an empty phone number, and "*"
  // for callback number and domain.
  const platform::TRasDialParams& params = fake_->DialParams.at(0);
  EXPECT_EQ(params.dwSize, 1052u);
  EXPECT_STREQ(params.szEntryName, "Office");
  EXPECT_STREQ(params.szUserName, "alice");
  EXPECT_STREQ(params.szPassword, "pw");
  EXPECT_STREQ(params.szPhoneNumber, "");
  EXPECT_STREQ(params.szCallbackNumber, "*");
  EXPECT_STREQ(params.szDomain, "*");
}

TEST_F(DialUpDialer, UnlimitedRedialsGoOnUntilCancelledWhileWaiting) {
  // A RedialCount of 0 means no limit, so the caption drops the "of N". A delay of 0 lets one tick
  // start each redial.
  dialer_.RedialCount = 0;
  dialer_.RedialDelay = 0;
  fake_->Attempts = {{{2, 651}}};
  Start();
  for (int i = 0; i < 5; ++i) WaitAndTickToNextAttempt();
  ASSERT_TRUE(testsupport::PumpUntil([&] { return dialer_.TimerEnabled(); }));
  EXPECT_EQ(Dials(), 6);
  EXPECT_EQ(view_.Log.back(), "caption Attempt 6");
  // Cancelling while the countdown runs closes as failed and stops the timer.
  dialer_.CancelClick();
  EXPECT_EQ(view_.Result, kDialFailed);
  EXPECT_EQ(view_.Status, "Canceled");
  EXPECT_FALSE(dialer_.TimerEnabled());
  dialer_.TimerTick();  // a tick already on its way dials no more
  EXPECT_EQ(Dials(), 6);
}

TEST_F(DialUpDialer, AttemptsRunOutOrAFinalErrorEndsTheDial) {
  const struct {
    int32_t redials;
    Script script;
    int dials;
  } cases[] = {
      {2, {{2, 651}}, 2},   // every attempt used
      {5, {{2, 619}}, 1},   // the final error ends it at once
      {2, {{8193, 0}}, 2},  // a disconnect fails its attempt without being final
  };
  for (const auto& c : cases) {
    fake_.Reset();
    fake_->Entries = {"Office"};
    waits_.clear();
    TRecordingDialView view;
    TRasDialer dialer(view);
    view.Dialer = &dialer;
    dialer.EntryName = "Office";
    dialer.RedialCount = c.redials;
    fake_->Attempts = {c.script};
    dialer.Create();
    dialer.Activate();
    // The guard caps the rounds at 10, so a dialer that never closes fails instead of looping.
    // Each round waits for a failure or a close, then ticks until the next dial.
    for (int guard = 0; guard < 10 && view.Result == 0; ++guard) {
      ASSERT_TRUE(testsupport::PumpUntil([&] { return dialer.TimerEnabled() || view.Result != 0; }));
      while (dialer.TimerEnabled()) dialer.TimerTick();
    }
    EXPECT_EQ(view.Result, kDialFailed) << c.redials;
    EXPECT_EQ(Dials(), c.dials) << c.redials;
    // Every dial ended in failure, so each must have produced exactly one hang-up.
    EXPECT_EQ(HungUp().size(), static_cast<std::size_t>(c.dials)) << "every failed attempt is hung up";
  }
}

TEST_F(DialUpDialer, CancelWhileDiallingHangsUpAndClosesEvenWithAttemptsLeft) {
  fake_->Attempts = {{{0, 0}}};  // the service never reports the end of this attempt
  Start();
  // Cancels once the first state has been shown, while the attempt is still open.
  ASSERT_TRUE(testsupport::PumpUntil([&] { return view_.Status == "Opening Port"; }));
  dialer_.CancelClick();
  EXPECT_EQ(view_.Result, kDialFailed);
  EXPECT_EQ(view_.Status, "Canceled");
  EXPECT_FALSE(view_.CancelEnabled);
  EXPECT_EQ(HungUp(), std::vector<HRASCONN>{100});
  // 3000 ms follows hanging up handle 100 and 1000 ms precedes the close, even though two attempts
  // remained.
  EXPECT_EQ(waits_, (std::vector<uint32_t>{3000, 1000}));
  EXPECT_EQ(Dials(), 1);
}

TEST_F(DialUpDialer, NotificationsWhileClosingOrAfterAreIgnored) {
  // Connected, then a stray error that arrives during the close's wait.
  fake_->Attempts = {{{0, 0}, {8192, 0}, {2, 651}}};
  Start();
  ASSERT_TRUE(WaitClosed());
  ASSERT_TRUE(testsupport::PumpUntil([&] {
    std::lock_guard<std::mutex> guard(fake_->Lock);
    return fake_->NotificationsSent == 3;
  }));
  // PumpFor drains whatever the third notification posted before the view is checked.
  testsupport::PumpFor(50);  // whatever was posted has been handled
  EXPECT_EQ(view_.Result, kDialConnected);
  EXPECT_EQ(view_.Status, "Connected");
  EXPECT_EQ(view_.Response, "");
  // The 651 pumped during the close's wait neither set an error response nor hung the connection
  // up.
  EXPECT_TRUE(HungUp().empty());

  // After the close the process-wide notifier reaches nobody.
  const int delivered = view_.Delivered;
  // The notifier is called directly, as the service would; Delivered must not move.
  RasDialNotify(platform::WM_RASDIALEVENT, 2, 651);
  testsupport::PumpFor(50);
  EXPECT_EQ(view_.Delivered, delivered);
  EXPECT_EQ(view_.Log.back(), "close 1");
}

TEST_F(DialUpDialer, AStateOutsideTheTableIsShownByNumber) {
  // 77 is not in the table, so the status shows it by number and the dial goes on.
  fake_->Attempts = {{{77, 0}}};
  Start();
  ASSERT_TRUE(testsupport::PumpUntil([&] { return !view_.Statuses.empty(); }));
  EXPECT_EQ(view_.Status, "Connection state #77");
  EXPECT_EQ(view_.Result, 0);  // still dialling
  dialer_.CancelClick();
}

// An entry removed from the phone book since it was chosen is reported gone,
// with the service's text, and never dialled; one listed in another case is.
TEST_F(DialUpDialer, AnEntryGoneFromThePhoneBookIsReportedAndNotDialled) {
  fake_->Entries = {"Home"};
  Start();
  EXPECT_EQ(view_.Result, kDialFailed);
  // The response carries the code and then the service's text. No attempt was counted and no
  // caption was set.
  EXPECT_EQ(view_.Response, "623 fake error 623");
  EXPECT_EQ(view_.Name, "");
  EXPECT_EQ(dialer_.Attempt(), 0);
  EXPECT_EQ(Dials(), 0);
  EXPECT_TRUE(RasEntryGone("Office"));
  // Matching ignores case: "HOME" is found as "Home", so the second dialer's "home" is dialled.
  EXPECT_FALSE(RasEntryGone("HOME"));

  TRecordingDialView view;
  TRasDialer dialer(view);
  view.Dialer = &dialer;
  dialer.EntryName = "home";
  dialer.Create();
  dialer.Activate();
  EXPECT_EQ(Dials(), 1);
  dialer.CancelClick();
}

TEST_F(DialUpDialer, ServiceErrorsBeforeDiallingCloseWithTheirText) {
  // A dial error returns the same "code text" response as a missing entry.
  fake_->DialError = 623;
  Start();
  EXPECT_EQ(view_.Result, kDialFailed);
  EXPECT_EQ(view_.Response, "623 fake error 623");
  EXPECT_EQ(view_.Name, "");

  fake_.Reset();
  TRecordingDialView view;
  TRasDialer dialer(view);
  fake_->EnumConnectionsError = 711;
  dialer.EntryName = "Office";
  dialer.Create();
  dialer.Activate();
  EXPECT_EQ(view.Result, kDialFailed);
  // An enumeration failure gives the text alone, without the code prefix, and nothing is dialled.
  EXPECT_EQ(view.Response, "fake error 711");
  EXPECT_EQ(Dials(), 0);
}

}  // namespace
