// Case folding, case-blind comparison and trimming of the protocol and file
// texts the program handles. ASCII only, whatever the process locale: a byte
// above 127 is never changed and matches only itself.
#pragma once

#include <string>
#include <string_view>

namespace quarrion {

// Inline: the tokeniser and the link look-ups call these once a byte.
constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);

// Equal but for the case of ASCII letters.
bool SameText(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

// A space or a tab.
constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsHexDigit(char c);
// 0..15 for a hexadecimal digit of either case, -1 for anything else.
int HexValue(char c);

// Without the spaces and tabs at either end (header and listing fields).
std::string_view TrimBlanks(std::string_view s);
// Without every byte up to and including the space at either end: blanks, line
// ends and other control bytes.
std::string_view TrimSpace(std::string_view s);

}  // namespace quarrion
