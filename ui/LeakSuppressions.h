// The font and display libraries under Qt keep caches for the life of the
// process and never free them; the leak checker of sanitizer builds is told
// so, once per program (include this in the one file that holds main()).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libfreetype\nleak:libxcb\nleak:libX11\nleak:libdbus\nleak:libglib\n"
         "leak:libQt6DBus\nleak:libQt6WebEngineCore\n";
}
#endif
