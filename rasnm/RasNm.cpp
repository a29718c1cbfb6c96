// The dial-up services over NetworkManager. Phone-book entries are connection
// profiles (the modem, mobile-broadband, PPPoE, ADSL and VPN kinds; every
// profile when there is none of those), dialling brings one up on a thread of
// this library that reports to the caller's notifier, hanging up brings it
// down, and the connection table is the entries' active connections. Every
// answer comes from the client, run with an argument vector; a password
// reaches it only through a pipe it reads as a file, never through a disk.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Nmcli.h"
#include "platform/RasApi.h"

using namespace platform;

#define RAS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct TProfile {
  std::string Name, Uuid, Type;
};

// Setting names under which a kind of profile keeps its login.
struct TLoginKeys {
  const char* Type;
  const char* User;      // nullptr: the kind has no user name
  const char* Password;  // nullptr: no password to hand over
};
constexpr TLoginKeys kLoginKeys[] = {
    {"gsm", "gsm.username", "gsm.password"},
    {"cdma", "cdma.username", "cdma.password"},
    {"pppoe", "pppoe.username", "pppoe.password"},
    {"adsl", "adsl.username", "adsl.password"},
    {"vpn", "vpn.user-name", "vpn.secrets.password"},
    {"802-11-wireless", nullptr, "802-11-wireless-security.psk"},
};

const TLoginKeys* LoginKeys(const std::string& type) {
  for (const TLoginKeys& keys : kLoginKeys)
    if (type == keys.Type) return &keys;
  return nullptr;
}

// One dial, from RasDialA until its thread has finished.
struct TDial {
  HRASCONN Handle = 0;
  TProfile Profile;
  std::string UserName, Password;
  TRasDialFunc Notifier = nullptr;
  std::atomic<bool> HungUp{false};
  std::atomic<int> ChildPid{0};
  std::atomic<uint32_t> State{kRasOpenPort};
  std::atomic<bool> Finished{false};
  std::thread Worker;
};

// Everything the library keeps. A static object, so unloading the library
// stops its dials and waits for its threads before the code goes away.
class TLibrary {
 public:
  ~TLibrary() {
    std::vector<std::shared_ptr<TDial>> dials;
    std::vector<std::unique_ptr<TDown>> downs;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (auto& [handle, dial] : dials_) dials.push_back(dial);
      downs.swap(downs_);
    }
    for (auto& dial : dials) {
      dial->HungUp = true;
      const int pid = dial->ChildPid.load();
      if (pid > 0) kill(pid, SIGTERM);
    }
    for (auto& dial : dials)
      if (dial->Worker.joinable()) dial->Worker.join();
    for (auto& down : downs)
      if (down->Worker.joinable()) down->Worker.join();
  }

  std::mutex& Lock() { return lock_; }

  // The handle of a profile's connection, made on first sight and kept, so
  // enumerations agree with each other and with the dial that made it.
  HRASCONN HandleFor(const std::string& uuid) {
    auto it = handles_.find(uuid);
    if (it != handles_.end()) return it->second;
    const HRASCONN handle = ++lastHandle_;
    handles_[uuid] = handle;
    return handle;
  }
  HRASCONN NewHandleFor(const std::string& uuid) { return handles_[uuid] = ++lastHandle_; }
  std::string UuidOf(HRASCONN handle) const {
    for (const auto& [uuid, known] : handles_)
      if (known == handle) return uuid;
    return "";
  }

  std::map<HRASCONN, std::shared_ptr<TDial>>& Dials() { return dials_; }

  void SetErrorText(uint32_t error, const std::string& text) {
    std::lock_guard<std::mutex> guard(textLock_);
    if (!text.empty()) texts_[error] = text;
  }
  std::string ErrorText(uint32_t error) {
    std::lock_guard<std::mutex> guard(textLock_);
    auto it = texts_.find(error);
    return it != texts_.end() ? it->second : "";
  }

  // Brings a connection down on a thread of its own: the caller waits for
  // the line to settle as it sees fit, without being held by the client.
  // Threads of earlier hang-ups that have ended are joined here.
  void StartDown(const std::string& uuid) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = downs_.begin(); it != downs_.end();) {
      if ((*it)->Done) {
        (*it)->Worker.join();
        it = downs_.erase(it);
      } else {
        ++it;
      }
    }
    // The record outlives its thread: it leaves the list only once joined.
    auto down = std::make_unique<TDown>();
    TDown* record = down.get();
    record->Worker = std::thread([uuid, record] {
      RunNmcli({"connection", "down", "uuid", uuid});
      record->Done = true;
    });
    downs_.push_back(std::move(down));
  }

 private:
  std::mutex lock_;  // handles, dials, downs
  std::map<std::string, HRASCONN> handles_;
  HRASCONN lastHandle_ = 0;
  std::map<HRASCONN, std::shared_ptr<TDial>> dials_;
  struct TDown {
    std::thread Worker;
    std::atomic<bool> Done{false};
  };
  std::vector<std::unique_ptr<TDown>> downs_;
  std::mutex textLock_;  // texts
  std::map<uint32_t, std::string> texts_;
};

TLibrary library;

// The connection profiles; false when the client could not give them.
bool ListProfiles(std::vector<TProfile>& profiles, uint32_t& error) {
  const TNmcliResult result = RunNmcli({"-t", "-e", "yes", "-f", "NAME,UUID,TYPE", "connection", "show"});
  if (!result.Started) {
    error = 0;  // no client: no entries, and nothing wrong with that
    return false;
  }
  if (result.ExitCode != 0) {
    error = kRasErrorServiceUnavailable;
    library.SetErrorText(error, NmcliAnswerText(result));
    return false;
  }
  for (auto& line : ParseNmcliTerse(result.Out))
    if (line.size() >= 3) profiles.push_back({line[0], line[1], line[2]});
  return true;
}

// The phone book: the dial-up kinds, or every profile when there is none of
// those (the loopback profile is never one).
std::vector<TProfile> Entries(const std::vector<TProfile>& profiles) {
  std::vector<TProfile> entries;
  for (const TProfile& p : profiles)
    if (IsDialUpConnectionType(p.Type)) entries.push_back(p);
  if (entries.empty())
    for (const TProfile& p : profiles)
      if (p.Type != "loopback") entries.push_back(p);
  return entries;
}

void CopyText(char* target, std::size_t capacity, const std::string& text) {
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(target, text.data(), n);
  target[n] = '\0';
}

std::string FixedText(const char* field, std::size_t capacity) {
  return std::string(field, strnlen(field, capacity));
}

void RememberChild(int pid, void* context) {
  auto* dial = static_cast<TDial*>(context);
  dial->ChildPid = pid;
  // A hang-up that came before the child existed still ends it.
  if (dial->HungUp) kill(pid, SIGTERM);
}

void Notify(TDial& dial, uint32_t state, uint32_t error) {
  if (dial.HungUp) return;  // the caller hung up: it hears nothing more of this dial
  dial.State = state;
  dial.Notifier(WM_RASDIALEVENT, state, error);
}

void RunDial(const std::shared_ptr<TDial>& dialPtr) {
  TDial& dial = *dialPtr;
  Notify(dial, kRasOpenPort, 0);
  Notify(dial, kRasPortOpened, 0);
  Notify(dial, kRasConnectDevice, 0);
  const TLoginKeys* keys = LoginKeys(dial.Profile.Type);
  if (!dial.HungUp && keys != nullptr && keys->User != nullptr && !dial.UserName.empty())
    RunNmcli({"connection", "modify", "--temporary", "uuid", dial.Profile.Uuid, keys->User, dial.UserName});
  std::vector<std::string> args = {"--wait", "90", "connection", "up", "uuid", dial.Profile.Uuid};
  // The one line the profile's kind expects, read by the client from a pipe:
  // no file holds it, so nothing is left behind whenever this process dies.
  std::string passwordLine;
  if (keys != nullptr && keys->Password != nullptr && !dial.Password.empty()) {
    passwordLine = std::string(keys->Password) + ":" + dial.Password + "\n";
    args.push_back("passwd-file");
    args.push_back(kNmcliHandOverFile);
  }
  std::fill(dial.Password.begin(), dial.Password.end(), '\0');
  TNmcliResult result;
  if (!dial.HungUp) result = RunNmcli(args, RememberChild, &dial, passwordLine);
  std::fill(passwordLine.begin(), passwordLine.end(), '\0');
  dial.ChildPid = 0;
  if (dial.HungUp) {
    // The client may be gone, but NetworkManager goes on activating.
    RunNmcli({"connection", "down", "uuid", dial.Profile.Uuid});
  } else if (result.Started && result.ExitCode == 0) {
    Notify(dial, kRasDeviceConnected, 0);
    Notify(dial, kRasConnected, 0);
  } else {
    uint32_t error = kRasErrorDeviceError;
    if (!result.Started || result.ExitCode == 8 || result.ExitCode == 10)
      error = kRasErrorDisconnected;  // no service, or the profile went away: redialling cannot help
    else if (result.ExitCode == 3)
      error = kRasErrorNoAnswer;
    library.SetErrorText(error, NmcliAnswerText(result));
    Notify(dial, kRasConnectDevice, error);
  }
  dial.Finished = true;
}

// Active connections that are phone-book entries.
struct TActive {
  TProfile Profile;
  std::string Device, State;
};

bool ListActive(std::vector<TActive>& active, uint32_t& error) {
  std::vector<TProfile> profiles;
  if (!ListProfiles(profiles, error)) return error == 0;
  const std::vector<TProfile> entries = Entries(profiles);
  const TNmcliResult result =
      RunNmcli({"-t", "-e", "yes", "-f", "NAME,UUID,TYPE,DEVICE,STATE", "connection", "show", "--active"});
  if (!result.Started || result.ExitCode != 0) {
    error = kRasErrorServiceUnavailable;
    library.SetErrorText(error, NmcliAnswerText(result));
    return false;
  }
  for (auto& line : ParseNmcliTerse(result.Out)) {
    if (line.size() < 5) continue;
    const bool entry =
        std::any_of(entries.begin(), entries.end(), [&](const TProfile& p) { return p.Uuid == line[1]; });
    if (entry) active.push_back({{line[0], line[1], line[2]}, line[3], line[4]});
  }
  return true;
}

uint32_t StateOf(const std::string& state) {
  if (state == "activated") return kRasConnected;
  if (state == "activating") return kRasConnectDevice;
  return kRasDisconnected;
}

const char* BuiltInText(uint32_t error) {
  switch (error) {
    case 0:
      return "The operation completed successfully.";
    case kRasErrorInvalidHandle:
      return "The connection handle is not valid.";
    case kRasErrorNotSupported:
      return "Connection entries are edited in the network settings.";
    case kRasErrorBufferTooSmall:
      return "The buffer is too small.";
    case kRasErrorDisconnected:
      return "The connection was ended.";
    case kRasErrorEntryNotFound:
      return "There is no network connection of that name.";
    case kRasErrorUserDisconnected:
      return "The connection was hung up.";
    case kRasErrorInvalidSize:
      return "The structure size is not valid.";
    case kRasErrorDeviceError:
      return "The connection could not be brought up.";
    case kRasErrorNoAnswer:
      return "The connection did not come up in time.";
    case kRasErrorServiceUnavailable:
      return "NetworkManager cannot be reached.";
    default:
      return nullptr;
  }
}

}  // namespace

RAS_EXPORT uint32_t RasDialA(const void*, const char*, const TRasDialParams* params, uint32_t,
                             TRasDialFunc notifier, HRASCONN* handle) {
  if (params == nullptr || handle == nullptr || notifier == nullptr) return kRasErrorInvalidHandle;
  if (params->dwSize != sizeof(TRasDialParams)) return kRasErrorInvalidSize;
  *handle = 0;
  const std::string name = FixedText(params->szEntryName, sizeof params->szEntryName);
  std::vector<TProfile> profiles;
  uint32_t error = 0;
  if (!ListProfiles(profiles, error)) return error != 0 ? error : kRasErrorEntryNotFound;
  const std::vector<TProfile> entries = Entries(profiles);
  auto found =
      std::find_if(entries.begin(), entries.end(), [&](const TProfile& p) { return p.Name == name; });
  if (found == entries.end()) {
    found = std::find_if(entries.begin(), entries.end(),
                         [&](const TProfile& p) { return strcasecmp(p.Name.c_str(), name.c_str()) == 0; });
  }
  if (found == entries.end()) return kRasErrorEntryNotFound;

  auto dial = std::make_shared<TDial>();
  dial->Profile = *found;
  dial->UserName = FixedText(params->szUserName, sizeof params->szUserName);
  dial->Password = FixedText(params->szPassword, sizeof params->szPassword);
  dial->Notifier = notifier;
  std::lock_guard<std::mutex> guard(library.Lock());
  // Dials that ended are forgotten here, on the caller's thread.
  for (auto it = library.Dials().begin(); it != library.Dials().end();) {
    if (it->second->Finished) {
      it->second->Worker.join();
      it = library.Dials().erase(it);
    } else {
      ++it;
    }
  }
  dial->Handle = library.NewHandleFor(found->Uuid);
  library.Dials()[dial->Handle] = dial;
  dial->Worker = std::thread(RunDial, dial);
  *handle = dial->Handle;
  return 0;
}

RAS_EXPORT uint32_t RasGetErrorStringA(uint32_t error, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return kRasErrorBufferTooSmall;
  std::string text = library.ErrorText(error);
  if (text.empty()) {
    const char* fixed = BuiltInText(error);
    text = fixed != nullptr ? fixed : "Connection error " + std::to_string(error) + ".";
  }
  CopyText(buffer, size, text);
  return 0;
}

RAS_EXPORT uint32_t RasHangUpA(HRASCONN handle) {
  std::string uuid;
  {
    std::lock_guard<std::mutex> guard(library.Lock());
    auto it = library.Dials().find(handle);
    if (it != library.Dials().end() && !it->second->Finished) {
      TDial& dial = *it->second;
      if (!dial.HungUp.exchange(true)) {
        const int pid = dial.ChildPid.load();
        if (pid > 0) kill(pid, SIGTERM);
      }
      return 0;  // its thread brings the connection down
    }
    uuid = library.UuidOf(handle);
  }
  if (uuid.empty()) return kRasErrorInvalidHandle;
  library.StartDown(uuid);
  return 0;
}

RAS_EXPORT uint32_t RasGetConnectStatusA(HRASCONN handle, TRasConnStatus* status) {
  if (status == nullptr) return kRasErrorInvalidHandle;
  if (status->dwSize != sizeof(TRasConnStatus)) return kRasErrorInvalidSize;
  std::string uuid;
  {
    std::lock_guard<std::mutex> guard(library.Lock());
    auto it = library.Dials().find(handle);
    if (it != library.Dials().end() && !it->second->Finished) {
      status->rasconnstate = it->second->State;
      status->dwError = 0;
      CopyText(status->szDeviceType, sizeof status->szDeviceType, it->second->Profile.Type);
      return 0;
    }
    uuid = library.UuidOf(handle);
  }
  if (uuid.empty()) return kRasErrorInvalidHandle;
  std::vector<TActive> active;
  uint32_t error = 0;
  if (!ListActive(active, error)) return error;
  status->rasconnstate = kRasDisconnected;
  status->dwError = 0;
  for (const TActive& a : active) {
    if (a.Profile.Uuid != uuid) continue;
    status->rasconnstate = StateOf(a.State);
    CopyText(status->szDeviceType, sizeof status->szDeviceType, a.Profile.Type);
    CopyText(status->szDeviceName, sizeof status->szDeviceName, a.Device);
  }
  return 0;
}

RAS_EXPORT uint32_t RasEnumConnectionsA(TRasConn* table, uint32_t* bytes, uint32_t* count) {
  if (table == nullptr || bytes == nullptr || count == nullptr) return kRasErrorInvalidHandle;
  if (table[0].dwSize != sizeof(TRasConn)) return kRasErrorInvalidSize;
  std::vector<TActive> active;
  uint32_t error = 0;
  *count = 0;
  if (!ListActive(active, error)) return error;
  const uint32_t needed = static_cast<uint32_t>(active.size() * sizeof(TRasConn));
  if (*bytes < needed) {
    *bytes = needed;
    *count = static_cast<uint32_t>(active.size());
    return kRasErrorBufferTooSmall;
  }
  std::lock_guard<std::mutex> guard(library.Lock());
  for (std::size_t i = 0; i < active.size(); ++i) {
    TRasConn& row = table[i];
    row = TRasConn{};
    row.hrasconn = library.HandleFor(active[i].Profile.Uuid);
    CopyText(row.szEntryName, sizeof row.szEntryName, active[i].Profile.Name);
    CopyText(row.szDeviceType, sizeof row.szDeviceType, active[i].Profile.Type);
    CopyText(row.szDeviceName, sizeof row.szDeviceName, active[i].Device);
  }
  *count = static_cast<uint32_t>(active.size());
  return 0;
}

RAS_EXPORT uint32_t RasEnumEntriesA(const char*, const char*, TRasEntryName* entries, uint32_t* bytes,
                                    uint32_t* count) {
  if (entries == nullptr || bytes == nullptr || count == nullptr) return kRasErrorInvalidHandle;
  if (entries[0].dwSize != sizeof(TRasEntryName)) return kRasErrorInvalidSize;
  *count = 0;
  std::vector<TProfile> profiles;
  uint32_t error = 0;
  if (!ListProfiles(profiles, error)) return error;
  const std::vector<TProfile> list = Entries(profiles);
  const uint32_t needed = static_cast<uint32_t>(list.size() * sizeof(TRasEntryName));
  if (*bytes < needed) {
    *bytes = needed;
    *count = static_cast<uint32_t>(list.size());
    return kRasErrorBufferTooSmall;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    entries[i] = TRasEntryName{};
    CopyText(entries[i].szEntryName, sizeof entries[i].szEntryName, list[i].Name);
  }
  *count = static_cast<uint32_t>(list.size());
  return 0;
}

RAS_EXPORT uint32_t RasGetEntryDialParamsA(const char*, TRasDialParams* params, int32_t* passwordRetrieved) {
  if (params == nullptr) return kRasErrorInvalidHandle;
  if (params->dwSize != sizeof(TRasDialParams)) return kRasErrorInvalidSize;
  if (passwordRetrieved != nullptr) *passwordRetrieved = 0;
  const std::string name = FixedText(params->szEntryName, sizeof params->szEntryName);
  std::vector<TProfile> profiles;
  uint32_t error = 0;
  if (!ListProfiles(profiles, error)) return error != 0 ? error : kRasErrorEntryNotFound;
  for (const TProfile& p : Entries(profiles)) {
    if (strcasecmp(p.Name.c_str(), name.c_str()) != 0) continue;
    // Secrets stay with NetworkManager; the program keeps its own login.
    TRasDialParams filled;
    CopyText(filled.szEntryName, sizeof filled.szEntryName, p.Name);
    *params = filled;
    return 0;
  }
  return kRasErrorEntryNotFound;
}

RAS_EXPORT uint32_t RasEditPhonebookEntryA(void*, const char*, const char*) {
  return kRasErrorNotSupported;
}

RAS_EXPORT uint32_t RasCreatePhonebookEntryA(void*, const char*) {
  return kRasErrorNotSupported;
}
