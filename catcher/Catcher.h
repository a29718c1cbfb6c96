// The catcher library's inside: the automation object a browser's script
// creates by name, its class factory, the count that says when the library
// may be unloaded, and its self-registration in the classes store. The four
// exported entry points only forward here (Exports.cpp), so tests can reach
// the same code in-process and put fakes in place of what AddUrl does outside
// the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Com.h"

namespace catcher {

// The text of the warning when the program cannot be started, and the
// caption used when the host process's path cannot be had.
inline constexpr std::string_view kLoadFailedText = "Ostrevel could not be loaded.";
inline constexpr std::string_view kFallbackCaption = "Ostrevel";
// The warning for an address that cannot be handed over on a command line.
inline constexpr std::string_view kRefusedAddressText =
    "The address holds a line break or a NUL character; it was not handed over.";

// Where the warning helper is looked for: beside the library.
inline constexpr std::string_view kWarningHelperName = "quarrion-warning";

// Starts the program: argv is {executable, "/ie", address}. True when it runs.
using TLauncher = std::function<bool(const std::vector<std::string>& argv)>;
// Tells the user something went wrong, without any toolkit in this process.
using TWarner = std::function<void(const std::string& text, const std::string& caption)>;

// Each replaces what AddUrl uses; an empty function restores the default
// (a process start with an argument vector; the warning helper, falling back
// to standard error).
void SetLauncher(TLauncher launcher);
void SetWarner(TWarner warner);

// The entry points' work.
platform::HRESULT GetClassObject(const platform::CLSID& clsid, const platform::IID& iid, void** object);
platform::HRESULT CanUnloadNow();
platform::HRESULT RegisterServer();
platform::HRESULT UnregisterServer();

// Live objects, server locks and factory references held by clients.
long UseCount();

// What AddUrl does with an address, as plain strings: the settings read, the
// program started or the warning shown. Always ends normally.
void HandOver(const std::string& url);

// The full path of the file this code was loaded from (the library, or the
// program it is linked into); "" when unknown.
std::string ModulePath();

// The key paths in the classes store that registration writes, parents first.
std::vector<std::string> RegisteredKeys();

}  // namespace catcher
