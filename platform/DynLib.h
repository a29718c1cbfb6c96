// Loading shared libraries and looking up their exported entry points by name,
// in place of the system's library loader. A loaded library stays loaded
// until FreeLibrary is called on it.
#pragma once

#include <string>

namespace platform {

using HMODULE = void*;

// nullptr when the library cannot be loaded; LastLibraryError then says why.
HMODULE LoadLibrary(const std::string& path);
// nullptr when the library exports no such name.
void* GetProcAddress(HMODULE module, const char* name);
bool FreeLibrary(HMODULE module);
// The loader's text for the last failure on this thread ("" when none).
std::string LastLibraryError();

}  // namespace platform
