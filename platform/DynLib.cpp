/*
 * Maps library loading, lookup and release onto dlopen, dlsym and dlclose; a loader failure leaves
 * its text in a per-thread string that LastLibraryError returns, so threads never see each other's
 * errors.
 */
#include "platform/DynLib.h"

#include <dlfcn.h>

namespace platform {

namespace {

thread_local std::string lastError;

void Remember() {
  const char* text = dlerror();
  lastError = text != nullptr ? text : "";
}

}  // namespace

HMODULE LoadLibrary(const std::string& path) {
  if (path.empty()) {
    lastError = "empty library path";
    return nullptr;
  }
  HMODULE module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) Remember();
  return module;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  // Clears any earlier loader text, so a failed lookup reports its own.
  dlerror();
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) Remember();
  return symbol;
}

bool FreeLibrary(HMODULE module) {
  if (module == nullptr) return false;
  if (dlclose(module) != 0) {
    Remember();
    return false;
  }
  return true;
}

std::string LastLibraryError() {
  return lastError;
}

}  // namespace platform
