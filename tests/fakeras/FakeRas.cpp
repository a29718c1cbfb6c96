// A fake dial-up service with the nine entry points of the real one, scripted
// by the test that loads it (see tests/support/FakeRasControl.h). Built once
// complete and once without RasEnumConnectionsA, to prove that a library
// missing one entry point leaves dial-up unavailable.
#include <cstring>
#include <string>
#include <thread>

#include "support/FakeRasControl.h"

using namespace platform;

// extern "C" keeps the names unmangled and default visibility exports them, so the loader finds
// each by its dial-up name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The one state shared with the test through FakeRasControl. Every read and write here holds
// control.Lock.
TFakeRasControl control;
std::mutex threadsLock;
std::vector<std::thread> threads;

// Swaps the threads out under threadsLock and joins outside it. A notifier that dials again needs
// threadsLock from the very thread being joined.
void JoinAll() {
  std::vector<std::thread> joinable;
  {
    std::lock_guard<std::mutex> guard(threadsLock);
    joinable.swap(threads);
  }
  for (std::thread& t : joinable) t.join();
}

// The static object's destructor joins at unload, so no notification thread is still running code
// in the unloaded library.
struct TJoinAtUnload {
  ~TJoinAtUnload() { JoinAll(); }
} joinAtUnload;

// Writes at most size-1 bytes and never touches the last byte. The text ends only if the field was
// zeroed before.
void Copy(char* field, std::size_t size, const std::string& text) {
  std::strncpy(field, text.c_str(), size - 1);
}

}  // namespace

FAKE_EXPORT TFakeRasControl* FakeRasControl() {
  return &control;
}

// Joins first, so no thread from an earlier test adds to Active or NotificationsSent after the
// clear.
FAKE_EXPORT void FakeRasReset() {
  JoinAll();
  std::lock_guard<std::mutex> guard(control.Lock);
  control.Entries.clear();
  control.Active.clear();
  control.EnumConnectionsError = 0;
  control.DialError = 0;
  control.Attempts.clear();
  control.Dials = 0;
  control.DialParams.clear();
  control.HungUp.clear();
  control.NotificationsSent = 0;
}

// Params and the dial count are recorded even when DialError fails the call. Handles are 100 plus
// the dial index. Each dial plays Attempts at its own index, and later dials reuse the last entry:
// with two attempts, the third dial plays Attempts[1].
FAKE_EXPORT uint32_t RasDialA(const void*, const char*, const TRasDialParams* params, uint32_t,
                              TRasDialFunc notifier, HRASCONN* handle) {
  std::vector<std::pair<uint32_t, uint32_t>> script;
  {
    std::lock_guard<std::mutex> guard(control.Lock);
    control.DialParams.push_back(*params);
    const int dial = control.Dials++;
    if (control.DialError != 0) return control.DialError;
    *handle = static_cast<HRASCONN>(100 + dial);
    if (!control.Attempts.empty())
      script = control.Attempts[std::min<std::size_t>(dial, control.Attempts.size() - 1)];
  }
  // Copied before returning, so the thread does not read the caller's params afterwards.
  const std::string name = params->szEntryName;
  const HRASCONN h = *handle;
  std::lock_guard<std::mutex> guard(threadsLock);
  threads.emplace_back([script, notifier, name, h] {
    for (const auto& [state, error] : script) {
      {
        std::lock_guard<std::mutex> guard(control.Lock);
        // The connection joins Active before the notifier hears about it. The lock is released
        // before the call, so the notifier can use the other entry points.
        if (state == kRasConnected) control.Active.emplace_back(name, h);
        ++control.NotificationsSent;
      }
      notifier(WM_RASDIALEVENT, state, error);
    }
  });
  return 0;
}

FAKE_EXPORT uint32_t RasGetErrorStringA(uint32_t error, char* buffer, uint32_t size) {
  Copy(buffer, size, "fake error " + std::to_string(error));
  return 0;
}

FAKE_EXPORT uint32_t RasHangUpA(HRASCONN handle) {
  std::lock_guard<std::mutex> guard(control.Lock);
  control.HungUp.push_back(handle);
  // Removes every row with this handle. An unknown handle is only recorded.
  std::erase_if(control.Active, [handle](const auto& row) { return row.second == handle; });
  return 0;
}

FAKE_EXPORT uint32_t RasGetConnectStatusA(HRASCONN handle, TRasConnStatus* status) {
  std::lock_guard<std::mutex> guard(control.Lock);
  for (const auto& row : control.Active) {
    if (row.second != handle) continue;
    status->rasconnstate = kRasConnected;
    return 0;
  }
  return kRasErrorInvalidHandle;
}

#ifndef FAKE_RAS_WITHOUT_ENUM_CONNECTIONS
FAKE_EXPORT uint32_t RasEnumConnectionsA(TRasConn* table, uint32_t* bytes, uint32_t* count) {
  std::lock_guard<std::mutex> guard(control.Lock);
  if (control.EnumConnectionsError != 0) return control.EnumConnectionsError;
  // Count is set before the size check, so a caller with a short buffer still learns it. *bytes is
  // left unchanged here.
  if (table[0].dwSize != sizeof(TRasConn)) return kRasErrorInvalidSize;
  const uint32_t needed = static_cast<uint32_t>(control.Active.size() * sizeof(TRasConn));
  *count = static_cast<uint32_t>(control.Active.size());
  if (*bytes < needed) return kRasErrorBufferTooSmall;
  for (std::size_t i = 0; i < control.Active.size(); ++i) {
    table[i] = TRasConn{};
    table[i].hrasconn = control.Active[i].second;
    Copy(table[i].szEntryName, sizeof table[i].szEntryName, control.Active[i].first);
  }
  return 0;
}
#endif

FAKE_EXPORT uint32_t RasEnumEntriesA(const char*, const char*, TRasEntryName* entries, uint32_t* bytes,
                                     uint32_t* count) {
  std::lock_guard<std::mutex> guard(control.Lock);
  if (entries[0].dwSize != sizeof(TRasEntryName)) return kRasErrorInvalidSize;
  const uint32_t needed = static_cast<uint32_t>(control.Entries.size() * sizeof(TRasEntryName));
  *count = static_cast<uint32_t>(control.Entries.size());
  // Reports the bytes needed, so the caller can retry with a larger buffer.
  if (*bytes < needed) {
    *bytes = needed;
    return kRasErrorBufferTooSmall;
  }
  for (std::size_t i = 0; i < control.Entries.size(); ++i) {
    // Zeroed first so that Copy leaves the name ended.
    entries[i] = TRasEntryName{};
    Copy(entries[i].szEntryName, sizeof entries[i].szEntryName, control.Entries[i]);
  }
  return 0;
}

// Succeeds without filling anything.
FAKE_EXPORT uint32_t RasGetEntryDialParamsA(const char*, TRasDialParams*, int32_t*) {
  return 0;
}

FAKE_EXPORT uint32_t RasEditPhonebookEntryA(void*, const char*, const char*) {
  return kRasErrorNotSupported;
}

FAKE_EXPORT uint32_t RasCreatePhonebookEntryA(void*, const char*) {
  return kRasErrorNotSupported;
}
