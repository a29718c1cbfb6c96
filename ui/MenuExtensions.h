// The program's side of the browser hand-off, run once at start-up: the
// catcher library registered (from beside the program) when its name is not
// yet in the classes store, the two script pages the browser's context-menu
// entries run, and the two menu-extension keys that name those pages.
#pragma once

#include <string>
#include <string_view>

namespace quarrion {

// The catcher library as the build puts it beside the program.
inline constexpr std::string_view kCatcherLibraryFile = "libJXIeCatcher.so";
inline constexpr std::string_view kCatcherProgId = "JXCatcher.JXIeCatcher";

// The pages in the program folder: the link entry's and the page entry's.
inline constexpr std::string_view kLinkMenuPageFile = "jxiectx.htm";
inline constexpr std::string_view kPageMenuPageFile = "jxiectx_all.htm";

// The two entries under the current user's root, and what each lists.
inline constexpr std::string_view kLinkMenuKey =
    "/Software/Microsoft/Internet Explorer/MenuExt/Download using Quarrion";
inline constexpr std::string_view kPageMenuKey =
    "/Software/Microsoft/Internet Explorer/MenuExt/Download current page with Quarrion";
inline constexpr int32_t kLinkMenuContexts = 32;
inline constexpr int32_t kPageMenuContexts = 127;

// The pages' bytes, every line ended by CR LF.
std::string IeLinkMenuPage();
std::string IePageMenuPage();

// Each writes its page to `file` in full or not at all (a page cut short
// would count as present and never be rewritten); "" on success, else why not.
std::string WriteIeLinkMenuPage(const std::string& file);
std::string WriteIePageMenuPage(const std::string& file);

struct TMenuExtensionsResult {
  bool Registered = false;  // the catcher was or became registered
  std::string PageError;    // why a page could not be written; "" when none
};

// `progPath`: the program's folder with its trailing "/". Nothing is written
// unless the catcher is registered; an existing page is left as it is; a
// menu key is written only while its page is there, so a page that cannot be
// written leaves its menu entry out instead of stopping the program.
// Failures of the settings store are silent.
TMenuExtensionsResult RegisterIeMenuExtensions(const std::string& progPath);

}  // namespace quarrion
