// Arbitrary bytes as the listing of a folder, made into its "Index of" page as
// the FTP item thread does. Beyond not crashing: the only markup in the page is
// our own (the frame and one link per entry), no link leaves the folder, and
// nothing a server sent can end an attribute or open a tag.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/JX_thread.h"

namespace {

constexpr std::string_view kHead =
    "<HTML><HEAD><TITLE>Index of root</TITLE></HEAD>\r\n<BODY>\r\n<H2>Index of root</H2><HR><PRE>\r\n";
constexpr std::string_view kTail = "</PRE><HR>\r\n</BODY></HTML>";

bool StartsWith(std::string_view s, std::string_view head) {
  return s.substr(0, head.size()) == head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  const std::string page = quarrion::FtpDirectoryIndex(listing, "Index of root", "");
  std::string_view rest(page);
  if (!StartsWith(rest, kHead)) __builtin_trap();
  rest.remove_prefix(kHead.size());
  if (rest.size() < kTail.size() || rest.substr(rest.size() - kTail.size()) != kTail) __builtin_trap();
  rest.remove_suffix(kTail.size());
  // Every entry: text without markup, then <A HREF="link">name</A> and CR LF.
  while (!rest.empty()) {
    const size_t open = rest.find('<');
    if (open == std::string_view::npos) __builtin_trap();
    if (rest.substr(0, open).find_first_of(">\"") != std::string_view::npos) __builtin_trap();
    rest.remove_prefix(open);
    if (!StartsWith(rest, "<A HREF=\"")) __builtin_trap();
    rest.remove_prefix(9);
    const size_t quote = rest.find('"');
    if (quote == std::string_view::npos) __builtin_trap();
    const std::string_view link = rest.substr(0, quote);
    if (link.empty() || link.find_first_of("<>'\\ :?#") != std::string_view::npos) __builtin_trap();
    // A folder link ends with its one "/"; no other "/" and no dot segment.
    const std::string_view name = link.back() == '/' ? link.substr(0, link.size() - 1) : link;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
      __builtin_trap();
    rest.remove_prefix(quote + 1);
    if (!StartsWith(rest, ">")) __builtin_trap();
    rest.remove_prefix(1);
    const size_t close = rest.find("</A>\r\n");
    if (close == std::string_view::npos) __builtin_trap();
    if (rest.substr(0, close).find_first_of("<>\"") != std::string_view::npos) __builtin_trap();
    rest.remove_prefix(close + 6);
  }
  return 0;
}
