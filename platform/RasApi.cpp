/*
 * Loads the dial-up library and fills one shared table of entry points, all under one lock.
 * RasAvailable loads on first use, LoadRasApi loads explicitly, and UnloadRasApi frees the library
 * and clears the table so the next call loads again. loadCount is only ever 0 or 1, and is 1 only
 * when all nine names were bound.
 */
#include "platform/RasApi.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "platform/DynLib.h"
#include "platform/Paths.h"

namespace platform {

namespace {

// The binding is process-wide and loaded once, but callers may sit on any
// thread: the lock guards the handle, the count and the table together.
std::mutex bindingLock;
HMODULE library = nullptr;
int loadCount = 0;
TRasApi api;
std::string overridePath;

template <typename T>
bool Bind(T& slot, const char* name) {
  slot = reinterpret_cast<T>(GetProcAddress(library, name));
  return slot != nullptr;
}

std::string PathLocked() {
  if (!overridePath.empty()) return overridePath;
  const char* env = std::getenv("QUARRION_RAS_LIBRARY");
  if (env != nullptr && *env != '\0') return env;
  const std::string folder = ExecutableFolder();
  if (!folder.empty()) {
    // For a program in "/" this gives "/libquarrion-ras.so" rather than a doubled separator.
    const std::string beside = folder + (folder == "/" ? "" : "/") + kRasLibraryName;
    struct stat info {};
    if (stat(beside.c_str(), &info) == 0) return beside;
  }
  // When no file sits beside the program, the bare name leaves the search to the loader.
  return kRasLibraryName;
}

bool LoadLocked() {
  // An already loaded library also answers false, so callers that need to know whether it can be
  // used check loadCount, as RasAvailable does.
  if (loadCount > 0) return false;
  library = LoadLibrary(PathLocked());
  if (library == nullptr) return false;
  const bool bound =
      Bind(api.RasDialA, "RasDialA") && Bind(api.RasGetErrorStringA, "RasGetErrorStringA") &&
      Bind(api.RasHangUpA, "RasHangUpA") && Bind(api.RasGetConnectStatusA, "RasGetConnectStatusA") &&
      Bind(api.RasEnumConnectionsA, "RasEnumConnectionsA") && Bind(api.RasEnumEntriesA, "RasEnumEntriesA") &&
      Bind(api.RasGetEntryDialParamsA, "RasGetEntryDialParamsA") &&
      Bind(api.RasEditPhonebookEntryA, "RasEditPhonebookEntryA") &&
      Bind(api.RasCreatePhonebookEntryA, "RasCreatePhonebookEntryA");
  // A partly bound library is freed and the table reset, so no entry point is left pointing into a
  // freed library.
  if (!bound) {
    FreeLibrary(library);
    library = nullptr;
    api = TRasApi{};
    return false;
  }
  loadCount = 1;
  return true;
}

}  // namespace

const TRasApi& RasApi() {
  // Read without the lock: the entries are null before a load and after an unload.
  return api;
}

std::string RasLibraryPath() {
  std::lock_guard<std::mutex> guard(bindingLock);
  return PathLocked();
}

void SetRasLibraryPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(bindingLock);
  overridePath = path;
}

bool LoadRasApi() {
  std::lock_guard<std::mutex> guard(bindingLock);
  return LoadLocked();
}

bool RasAvailable() {
  std::lock_guard<std::mutex> guard(bindingLock);
  // LoadLocked's answer is not needed here; loadCount tells whether the library is now bound.
  if (loadCount == 0) LoadLocked();
  return loadCount > 0;
}

void UnloadRasApi() {
  std::lock_guard<std::mutex> guard(bindingLock);
  if (library != nullptr) FreeLibrary(library);
  library = nullptr;
  loadCount = 0;
  api = TRasApi{};
}

}  // namespace platform
