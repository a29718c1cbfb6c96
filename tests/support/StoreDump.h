// The settings store as a test sees it from outside: every key of a root with
// its values, read from the store file itself, so a test can say exactly
// which keys and values a step added or removed.
#pragma once

#include <map>
#include <string>

#include "platform/Registry.h"

namespace testsupport {

// key path -> value name -> "type text", as the file writes them ("%" escapes kept).
using TStoreDump = std::map<std::string, std::map<std::string, std::string>>;

// Empty when the root's file does not exist yet.
TStoreDump DumpStore(platform::TRegRoot root);

}  // namespace testsupport
