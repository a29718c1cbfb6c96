// AddUrl's work outside the object: finding the program through the settings
// it records at every start, starting it with the address, and the warning
// when that cannot be done.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "catcher/Catcher.h"
#include "foundation/JX_const.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"
#include "platform/Registry.h"

namespace catcher {

namespace {

std::mutex hooksLock;
TLauncher launcher;
TWarner warner;

bool DefaultLaunch(const std::vector<std::string>& argv) {
  return platform::StartProcess(argv);
}

// The helper beside the library shows a warning box on the desktop; without
// it (or when it cannot start) the text goes to standard error, which is all
// a process without a toolkit has.
void DefaultWarn(const std::string& text, const std::string& caption) {
  const std::string module = ModulePath();
  const std::size_t slash = module.rfind('/');
  if (slash != std::string::npos) {
    const std::string helper = module.substr(0, slash + 1) + std::string(kWarningHelperName);
    if (platform::StartProcess({helper, text, caption})) return;
  }
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

void Warn(std::string_view text) {
  std::string caption = platform::ExecutablePath();
  if (caption.empty()) caption = kFallbackCaption;
  TWarner warn;
  {
    std::lock_guard lock(hooksLock);
    warn = warner;
  }
  if (warn) {
    warn(std::string(text), caption);
  } else {
    DefaultWarn(std::string(text), caption);
  }
}

bool Launch(const std::vector<std::string>& argv) {
  TLauncher launch;
  {
    std::lock_guard lock(hooksLock);
    launch = launcher;
  }
  return launch ? launch(argv) : DefaultLaunch(argv);
}

// The program's folder and file name as it recorded them; false when the
// settings or either value are missing or unreadable.
bool ProgramPath(std::string& exe) {
  try {
    platform::TRegistry registry(platform::TRegRoot::CurrentUser);
    if (!registry.OpenKey(quarrion::kSettingKey, false)) return false;
    std::string folder;
    std::string name;
    if (!registry.ReadString("ProgPath", folder) || !registry.ReadString("ProgName", name)) return false;
    exe = folder + name;
    return true;
  } catch (const platform::ERegistryException&) {
    // A store we cannot read is no better than a missing one.
    return false;
  }
}

}  // namespace

void SetLauncher(TLauncher l) {
  std::lock_guard lock(hooksLock);
  launcher = std::move(l);
}

void SetWarner(TWarner w) {
  std::lock_guard lock(hooksLock);
  warner = std::move(w);
}

void HandOver(const std::string& url) {
  // The program reads its arguments as C strings and the settings store keeps
  // one value a line: a line break or NUL would change what it is given.
  if (url.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    Warn(kRefusedAddressText);
    return;
  }
  std::string exe;
  if (!ProgramPath(exe) || !Launch({exe, "/ie", url})) Warn(kLoadFailedText);
}

std::string ModulePath() {
  Dl_info info{};
  std::string path;
  if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) != 0 && info.dli_fname != nullptr)
    path = info.dli_fname;
  if (!path.empty() && path.front() == '/') return path;
  // A library loaded by a relative name, or the program itself, which the
  // loader may name as it was started.
  if (!path.empty()) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      path = resolved;
      std::free(resolved);
      return path;
    }
  }
  return platform::ExecutablePath();
}

}  // namespace catcher
