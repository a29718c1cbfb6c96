// Our dial-up library over a fake NetworkManager client, through the binding
// the program uses: entries, dialling with its notifications, the password
// hand-over, errors, the connection table and hanging up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "engine/DialUp.h"
#include "platform/Nmcli.h"
#include "platform/RasApi.h"
#include "support/FakeNmcli.h"
#include "support/PeerProcess.h"

namespace {

using namespace platform;
using testsupport::TFakeNmcli;

// Notifications as the library sent them, with the thread they came from.
struct TNote {
  // Error is nonzero only on a failed dial; WaitForNote stops waiting at the first such note.
  uint32_t State, Error;
  std::thread::id Thread;
};
// Shared by Collect, which runs on the library's threads, and by the test thread; each access
// takes notesLock, and SetUp and each failure case clear the notes.
std::mutex notesLock;
std::condition_variable notesChanged;
std::vector<TNote> notes;

// The notifier every Dial hands to RasDialA. ASSERT_EQ in a void function only returns, so a note
// with an unexpected message type is dropped rather than recorded.
void Collect(uint32_t msg, uint32_t state, uint32_t error) {
  ASSERT_EQ(msg, WM_RASDIALEVENT);
  std::lock_guard<std::mutex> guard(notesLock);
  notes.push_back({state, error, std::this_thread::get_id()});
  notesChanged.notify_all();
}

// Waits until a notification with `state` or an error came; the notes so far.
std::vector<TNote> WaitForNote(uint32_t state) {
  std::unique_lock<std::mutex> guard(notesLock);
  // The predicate is checked under the lock before each sleep. After 20 seconds the wait gives up
  // and the notes so far are returned anyway, so a missing state fails the caller's checks instead
  // of hanging the run.
  notesChanged.wait_for(guard, std::chrono::seconds(20), [&] {
    for (const TNote& n : notes)
      if (n.State == state || n.Error != 0) return true;
    return false;
  });
  // Returns a copy taken under the lock, so the caller can read it while the library keeps
  // appending.
  return notes;
}

// Polls `done` every 10 ms and returns true as soon as it holds, or false once 20 seconds have
// passed.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls a file another process writes
  }
  return true;
}

// Four profiles: the gsm and vpn ones are what the tests expect as dial-up entries, while the
// ethernet and loopback ones are not listed.
constexpr const char* kProfiles = R"([
  {"name":"Wired","uuid":"u-eth","type":"802-3-ethernet","device":"eth0"},
  {"name":"lo","uuid":"u-lo","type":"loopback","device":"lo"},
  {"name":"Mobile: Stick","uuid":"u-gsm","type":"gsm","device":"ttyUSB0"},
  {"name":"Office VPN","uuid":"u-vpn","type":"vpn","device":"eth0"}])";

class RasNm : public ::testing::Test {
 protected:
  // Each test starts with the library unloaded, the notes empty, the four profiles, and only the
  // wired profile activated and default.
  void SetUp() override {
    SetRasLibraryPath(QUARRION_RAS_LIBRARY);
    UnloadRasApi();
    {
      std::lock_guard<std::mutex> guard(notesLock);
      notes.clear();
    }
    fake_.Write("profiles.json", kProfiles);
    fake_.Write("active.json", R"({"u-eth":{"state":"activated","default":true}})");
  }
  void TearDown() override {
    UnloadRasApi();  // joins the library's threads
    SetRasLibraryPath("");
  }

  // Fills the dial parameters from the three strings and dials with no extensions or phonebook.
  // The result is RasDialA's return value, and on success the connection handle is written to
  // `handle`. Progress reaches Collect.
  uint32_t Dial(const std::string& entry, const std::string& user, const std::string& password,
                HRASCONN& handle) {
    TRasDialParams params;
    std::strncpy(params.szEntryName, entry.c_str(), kRasMaxEntryName);
    std::strncpy(params.szUserName, user.c_str(), kRasMaxUserName);
    std::strncpy(params.szPassword, password.c_str(), kRasMaxPassword);
    return RasApi().RasDialA(nullptr, nullptr, &params, 0, Collect, &handle);
  }

  // Built anew for each test; the tests change the fake's answers by rewriting its JSON files.
  TFakeNmcli fake_;
};

TEST_F(RasNm, EntriesAreTheDialUpProfilesOrEveryProfileWhenThereIsNone) {
  std::vector<std::string> entries;
  ASSERT_TRUE(RasAvailable());
  EXPECT_EQ(quarrion::GetRasEntries(&entries), 2);
  EXPECT_EQ(entries, (std::vector<std::string>{"Mobile: Stick", "Office VPN"}));
  EXPECT_TRUE(quarrion::TRasDialUpLine().DialUpAvailable());

  // With no gsm, vpn or pppoe profile, every profile but the loopback one is an entry, in file
  // order: three profiles give two entries.
  fake_.Write("profiles.json", R"([{"name":"Wired","uuid":"u1","type":"802-3-ethernet"},
                                   {"name":"lo","uuid":"u2","type":"loopback"},
                                   {"name":"Home Wi-Fi","uuid":"u3","type":"802-11-wireless"}])");
  EXPECT_EQ(quarrion::GetRasEntries(&entries), 2);
  EXPECT_EQ(entries, (std::vector<std::string>{"Wired", "Home Wi-Fi"}));

  // More than the usual buffer of 16 holds: every one is listed.
  std::string many = "[";
  for (int i = 0; i < 20; ++i)
    many += (i ? "," : "") + std::string(R"({"name":"Line )") + std::to_string(i) + R"(","uuid":"m)" +
            std::to_string(i) + R"(","type":"pppoe"})";
  fake_.Write("profiles.json", many + "]");
  EXPECT_EQ(quarrion::GetRasEntries(&entries), 20);
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries[19], "Line 19");
}

TEST_F(RasNm, WithoutTheClientTheLibraryLoadsAndListsNothing) {
  // The client path now names a file that does not exist.
  setenv("QUARRION_NMCLI", "/nonexistent/nmcli", 1);
  // Starts non-empty so that the result shows GetRasEntries clears the list.
  std::vector<std::string> entries{"kept"};
  EXPECT_TRUE(RasAvailable());
  EXPECT_EQ(quarrion::GetRasEntries(&entries), 0);
  EXPECT_TRUE(entries.empty());
  // Nothing to dial: the run control goes on as without the library.
  EXPECT_FALSE(quarrion::TRasDialUpLine().DialUpAvailable());
  EXPECT_EQ(quarrion::GetActiveRasConnection(), 0u);
  HRASCONN handle = 0;
  // With no client, dialling fails at once and the handle stays 0.
  EXPECT_NE(Dial("Office VPN", "", "", handle), 0u);
  EXPECT_EQ(handle, 0u);
}

TEST_F(RasNm, DialBringsTheProfileUpReportingFromItsOwnThreadWithThePasswordThroughAPipe) {
  HRASCONN handle = 0;
  ASSERT_TRUE(RasAvailable());
  ASSERT_EQ(Dial("mobile: stick", "alice", "s3cret pw", handle), 0u);  // names compare without case
  EXPECT_NE(handle, 0u);
  // Returns once the connected note or any error note has arrived.
  const std::vector<TNote> seen = WaitForNote(kRasConnected);
  std::vector<uint32_t> states;
  for (const TNote& n : seen) {
    EXPECT_EQ(n.Error, 0u);
    EXPECT_NE(n.Thread, std::this_thread::get_id());
    states.push_back(n.State);
  }
  // Five notes, in this order, all without an error.
  EXPECT_EQ(states, (std::vector<uint32_t>{kRasOpenPort, kRasPortOpened, kRasConnectDevice,
                                           kRasDeviceConnected, kRasConnected}));

  const auto calls = fake_.Calls();
  std::vector<std::string> up;
  for (const auto& call : calls) {
    for (const std::string& arg : call)
      EXPECT_EQ(arg.find("s3cret"), std::string::npos) << "password on a command line";
    // Indexes 2 and 3 because the up call starts with "--wait" "90"; the last such call is kept.
    if (call.size() > 3 && call[2] == "connection" && call[3] == "up") up = call;
  }
  // Eight arguments: the wait option, "connection up uuid u-gsm", then passwd-file and the
  // hand-over path.
  ASSERT_EQ(up.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(up.begin(), up.begin() + 6),
            (std::vector<std::string>{"--wait", "90", "connection", "up", "uuid", "u-gsm"}));
  EXPECT_EQ(up[6], "passwd-file");
  EXPECT_EQ(up[7], kNmcliHandOverFile);
  // One hand-over, read with mode 600, holding the gsm.password setting; the password never
  // appears as an argument.
  EXPECT_EQ(fake_.PasswordFiles(),
            (std::vector<std::vector<std::string>>{{"600", "gsm.password:s3cret pw\\n"}}));
  // The user name is set by a temporary modify of the profile, not on the up call.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      std::vector<std::string>{"connection", "modify", "--temporary", "uuid", "u-gsm",
                                               "gsm.username", "alice"}),
            calls.end());

  // Now connected: in the table, found as the active connection, and hung up by "down".
  const HRASCONN active = quarrion::GetActiveRasConnection();
  EXPECT_EQ(active, handle);
  TRasConnStatus status;
  ASSERT_EQ(RasApi().RasGetConnectStatusA(active, &status), 0u);
  EXPECT_EQ(status.rasconnstate, kRasConnected);
  EXPECT_EQ(RasApi().RasHangUpA(active), 0u);
  // The profile goes down after RasHangUpA returns, so the test polls the fake's active file until
  // u-gsm leaves it.
  ASSERT_TRUE(WaitFor([&] { return fake_.Active().find("u-gsm") == std::string::npos; }));
  EXPECT_EQ(fake_.Calls().back(), (std::vector<std::string>{"connection", "down", "uuid", "u-gsm"}));
  // A handle that no dial or enumeration gave out is rejected.
  EXPECT_EQ(RasApi().RasHangUpA(4242), kRasErrorInvalidHandle);
}

TEST_F(RasNm, TheTableListsOnlyActiveEntriesAndChecksRowSizes) {
  // The vpn profile is activated and default, and the gsm profile is still activating.
  fake_.Write("active.json", R"({"u-eth":{"state":"activated","default":false},
                                "u-vpn":{"state":"activated","default":true},
                                "u-gsm":{"state":"activating"}})");
  std::vector<TRasConn> table(kRasConnTableSize);
  uint32_t bytes = static_cast<uint32_t>(table.size() * sizeof(TRasConn)), count = 0;
  // When the library is missing, the conditional yields 1, so the assertion fails instead of
  // calling into an unloaded API.
  ASSERT_EQ(RasAvailable() ? RasApi().RasEnumConnectionsA(table.data(), &bytes, &count) : 1u, 0u);
  ASSERT_EQ(count, 2u);  // the wired connection is no entry
  EXPECT_STREQ(table[0].szEntryName, "Mobile: Stick");
  EXPECT_STREQ(table[1].szEntryName, "Office VPN");
  EXPECT_STREQ(table[1].szDeviceType, "vpn");
  // The same handles on every enumeration; only the one that is up counts as connected.
  const HRASCONN vpn = table[1].hrasconn;
  // Only the activated, default vpn counts as connected; the activating gsm row does not.
  EXPECT_EQ(quarrion::GetActiveRasConnection(), vpn);

  // Room for one row while two are active: the call fails and writes the bytes needed back into
  // `small`, here 2 × sizeof(TRasConn).
  uint32_t small = sizeof(TRasConn);
  EXPECT_EQ(RasApi().RasEnumConnectionsA(table.data(), &small, &count), kRasErrorBufferTooSmall);
  EXPECT_EQ(small, 2 * sizeof(TRasConn));
  // Each row's dwSize is checked; a first row claiming 400 bytes fails the whole call.
  table[0].dwSize = 400;
  EXPECT_EQ(RasApi().RasEnumConnectionsA(table.data(), &bytes, &count), kRasErrorInvalidSize);

  // Hang-ups one after the other each bring their connection down.
  const HRASCONN gsm = table[0].hrasconn;
  EXPECT_EQ(RasApi().RasHangUpA(vpn), 0u);
  ASSERT_TRUE(WaitFor([&] { return fake_.Active().find("u-vpn") == std::string::npos; }));
  EXPECT_EQ(RasApi().RasHangUpA(gsm), 0u);
  ASSERT_TRUE(WaitFor([&] { return fake_.Active().find("u-gsm") == std::string::npos; }));
}

TEST_F(RasNm, FailuresCarryTheClientsAnswer) {
  ASSERT_TRUE(RasAvailable());
  HRASCONN handle = 0;
  EXPECT_EQ(Dial("No Such Line", "", "", handle), kRasErrorEntryNotFound);
  EXPECT_EQ(handle, 0u);

  // Each script makes the fake exit with that code and write that stderr. The expected text is the
  // stderr without its "Error: " prefix; for example, exit 4 gives kRasErrorDeviceError and
  // "Connection activation failed: No modem found.".
  const struct {
    const char* script;
    uint32_t error;
    const char* text;
  } cases[] = {
      {R"j({"exit":4,"stderr":"Error: Connection activation failed: No modem found."})j",
       kRasErrorDeviceError, "Connection activation failed: No modem found."},
      {R"j({"exit":3,"stderr":"Error: Timeout expired (90 seconds)"})j", kRasErrorNoAnswer,
       "Timeout expired (90 seconds)"},
      {R"j({"exit":8,"stderr":"Error: NetworkManager is not running."})j", kRasErrorDisconnected,
       "NetworkManager is not running."},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> guard(notesLock);
      notes.clear();
    }
    fake_.Write("up.json", c.script);
    // The dial itself is accepted; the client's failure arrives later as the error of the last
    // note.
    ASSERT_EQ(Dial("Office VPN", "", "", handle), 0u);
    const std::vector<TNote> seen = WaitForNote(kRasConnected);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Error, c.error) << c.script;
    EXPECT_EQ(quarrion::RasErrorText(c.error), c.text);
  }
  // An unknown code falls back to a generic text that carries the number.
  EXPECT_EQ(quarrion::RasErrorText(9999), "Connection error 9999.");
}

TEST_F(RasNm, HangingUpADialInProgressEndsItQuietlyAndBringsTheProfileDown) {
  // Keeps the fake's up call running, so the dial is still in progress when it is hung up.
  fake_.Write("up.json", R"({"block":true})");
  ASSERT_TRUE(RasAvailable());
  HRASCONN handle = 0;
  ASSERT_EQ(Dial("Office VPN", "bob", "pw", handle), 0u);
  // The client is running once its call is logged.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& call : fake_.Calls())
      if (call.size() > 3 && call[3] == "up") return true;
    return false;
  }));
  // Times how long it takes from the hang-up until the down call is logged.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RasApi().RasHangUpA(handle), 0u);
  ASSERT_TRUE(WaitFor([&] {
    const auto calls = fake_.Calls();
    return !calls.empty() && calls.back() == std::vector<std::string>{"connection", "down", "uuid", "u-vpn"};
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(30));  // not the client's own minute
  // After the unload no more notes can arrive, so the checks below see the complete list.
  UnloadRasApi();                       // waits for the dial's thread
  std::lock_guard<std::mutex> guard(notesLock);
  for (const TNote& n : notes) EXPECT_EQ(n.Error, 0u) << "a hung-up dial reported " << n.Error;
  // No note may report a state past kRasConnectDevice in this numbering.
  for (const TNote& n : notes) EXPECT_LE(n.State, kRasConnectDevice);
  // The password file of the killed client is gone too.
  for (const auto& entry : std::filesystem::directory_iterator(fake_.Dir()))
    EXPECT_EQ(entry.path().filename().string().find("quarrion-dial-"), std::string::npos);
}

// A program killed outright while it dials leaves no file that holds the
// password, with or without a runtime folder of the user's.
TEST_F(RasNm, KilledWhileDiallingLeavesNoPasswordOnDisk) {
  fake_.Write("up.json", R"({"block":true})");
  // Two rounds: with the runtime folder set, and without it, so only TMPDIR is left.
  for (const bool withRuntime : {true, false}) {
    testsupport::TScratchDir runtime, tmp;
    // Counts earlier hand-overs so that the wait below notices only this round's.
    const std::size_t handedOver = fake_.PasswordFiles().size();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The dialling program: its own process group, so the client it started dies with it.
      setpgid(0, 0);
      if (withRuntime)
        setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
      else
        unsetenv("XDG_RUNTIME_DIR");
      setenv("TMPDIR", tmp.Path().c_str(), 1);
      HRASCONN handle = 0;
      // The child exits with 1 if it cannot dial; otherwise it waits until it is killed.
      if (!RasAvailable() || Dial("Office VPN", "bob", "kill-me-pw", handle) != 0) _exit(1);
      for (;;) pause();
    }
    // The parent also sets the group, so kill(-pid) finds it whichever process runs first.
    setpgid(pid, pid);
    // The client has read the password and is still bringing the line up.
    const bool read = WaitFor([&] { return fake_.PasswordFiles().size() > handedOver; });
    // The negative pid signals the whole group, including the client the child started.
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Checked only after the kill and reap, so a failure never leaves the child running.
    ASSERT_TRUE(read) << "the client never got the password";
    EXPECT_TRUE(WIFSIGNALED(status));
    // Every file under both folders is read in full and searched for the password.
    for (const std::string& folder : {runtime.Path(), tmp.Path()}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        std::ifstream in(entry.path());
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find("kill-me-pw"), std::string::npos) << entry.path() << " holds the password";
      }
    }
  }
}

}  // namespace
