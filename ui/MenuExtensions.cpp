/*
 * Prepares the browser hand-off at start-up. RegisterIeMenuExtensions first makes sure the catcher
 * is registered, checking the classes store and otherwise registering the library beside the
 * program. Only then does it create each missing script page through EnsurePage, which calls a
 * page writer, and write a current-user menu key for each page that exists. The page writers build
 * their text with Lines and write it through WritePage, which goes by way of a temporary file so
 * that a failed write leaves no partial page.
 */
#include "ui/MenuExtensions.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>

#include "foundation/JX_utilities.h"
#include "platform/Registry.h"

namespace quarrion {

namespace {

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (const std::string_view line : lines) {
    text += line;
    // Every line, the last one included, ends with CR LF.
    text += "\r\n";
  }
  return text;
}

std::string WritePage(const std::string& file, const std::string& bytes) {
  // The bytes go to FILE.part first and are renamed into place only after a complete write.
  const std::string temp = file + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so that a failed flush on closing also counts as a failure.
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return "cannot write " + file;
    }
  }
  std::error_code error;
  std::filesystem::rename(temp, file, error);
  if (error) {
    // This only cleans up the temporary file; a failure here is ignored, since the rename error is
    // the one reported.
    std::filesystem::remove(temp, error);
    return "cannot write " + file;
  }
  return {};
}

bool CatcherRegistered(const std::string& progPath) {
  try {
    platform::TRegistry classes(platform::TRegRoot::ClassesRoot);
    if (classes.KeyExists("/" + std::string(kCatcherProgId))) return true;
  } catch (const std::exception&) {
    // An unreadable store: the library's own registration says what it can.
  }
  // A result of 0 from the registration call counts as registered.
  return RegisterComDll(progPath + std::string(kCatcherLibraryFile)) == 0;
}

// The page, written when missing; false when it is not there afterwards.
bool EnsurePage(const std::string& file, std::string (*write)(const std::string&), std::string& error) {
  std::error_code ec;
  // An existence check that itself fails counts as missing, so the page gets written.
  if (std::filesystem::exists(file, ec)) return true;
  const std::string why = write(file);
  if (why.empty()) return true;
  // Only the first failure is kept when both pages fail.
  if (error.empty()) error = why;
  return false;
}

void WriteMenuKey(std::string_view key, const std::string& page, int32_t contexts) {
  try {
    platform::TRegistry user(platform::TRegRoot::CurrentUser);
    // A key that cannot be opened leaves nothing written.
    if (!user.OpenKey(key, true)) return;
    user.WriteString("", "file://" + page);
    user.WriteInteger("contexts", contexts);
    user.CloseKey();
  } catch (const std::exception&) {
    // A key that cannot be written is skipped.
  }
}

}  // namespace

// The link page walks up from the element under the mouse to the nearest A, AREA or HTML element.
// An IMG under the cursor replaces the link's href with its own src.
std::string IeLinkMenuPage() {
  return Lines({
      R"(<SCRIPT LANGUAGE="JavaScript">)",
      "",
      R"(var JX = new ActiveXObject("JXCatcher.JXIeCatcher");)",
      "if(JX)",
      "{",
      "  var sDoc = external.menuArguments.document;",
      "  var sEvent = external.menuArguments.event;",
      "  var sRefURL = external.menuArguments.location.href;",
      "  var sElement = sDoc.elementFromPoint(sEvent.clientX, sEvent.clientY);",
      "  var sAnchor = sElement;",
      R"(  var sURL = "";)",
      "",
      R"(  while(sAnchor.tagName != "A" && sAnchor.tagName != "AREA" && sAnchor.tagName != "HTML"))",
      "  {",
      "    sAnchor = sAnchor.parentElement;",
      "  }",
      R"(  if(sEvent.type == "MenuExtUnknown" || sEvent.type == "MenuExtImage" || sEvent.type == "MenuExtAnchor"))",
      "  {",
      R"(    if(sAnchor.tagName == "A" || sAnchor.tagName == "AREA"))",
      "    {",
      "      sURL = sAnchor.href;",
      "    }",
      R"(    if(sElement.tagName == "IMG"))",
      "    {",
      "      sURL = sElement.src;",
      "    }",
      "  }",
      "",
      R"(  if(sURL != ""))",
      "  {",
      "    JX.AddUrl(sURL, sRefURL);",
      "  }",
      "}",
      "else",
      "{",
      R"(  alert("JXIeCatcher.dll is not registered or corrupted.");)",
      "}",
      "",
      "</script>",
  });
}

std::string IePageMenuPage() {
  return Lines({
      R"(<SCRIPT LANGUAGE="JavaScript">)",
      "",
      R"(var JX = new ActiveXObject("JXCatcher.JXIeCatcher");)",
      "if(JX)",
      "{",
      R"(  JX.AddUrl(external.menuArguments.document.location, "");)",
      "}",
      "else",
      "{",
      R"(  alert("JXIeCatcher.dll is not registered or corrupted.");)",
      "}",
      "",
      "</script>",
  });
}

std::string WriteIeLinkMenuPage(const std::string& file) {
  return WritePage(file, IeLinkMenuPage());
}

std::string WriteIePageMenuPage(const std::string& file) {
  return WritePage(file, IePageMenuPage());
}

TMenuExtensionsResult RegisterIeMenuExtensions(const std::string& progPath) {
  TMenuExtensionsResult result;
  result.Registered = CatcherRegistered(progPath);
  if (!result.Registered) return result;
  const std::string linkPage = progPath + std::string(kLinkMenuPageFile);
  const std::string pagePage = progPath + std::string(kPageMenuPageFile);
  // Both pages are tried even when the first one fails, so one bad page costs only its own menu
  // entry.
  const bool haveLink = EnsurePage(linkPage, &WriteIeLinkMenuPage, result.PageError);
  const bool havePage = EnsurePage(pagePage, &WriteIePageMenuPage, result.PageError);
  if (haveLink) WriteMenuKey(kLinkMenuKey, linkPage, kLinkMenuContexts);
  if (havePage) WriteMenuKey(kPageMenuKey, pagePage, kPageMenuContexts);
  return result;
}

}  // namespace quarrion
