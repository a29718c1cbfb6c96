/*
 * Implements the ASCII helpers declared in the header. Case conversion copies the input and maps
 * each byte through LowerAscii or UpperAscii. Comparison folds both sides byte by byte. Both trims
 * share one template that peels matching bytes off the front, then off the back.
 */
#include "foundation/AsciiText.h"

#include <algorithm>

namespace quarrion {

namespace {

bool IsSpaceOrControl(char c) {
  // The cast to unsigned char keeps bytes above 127 from reading as negative and counting as
  // control bytes, so trimming stops at them.
  return static_cast<unsigned char>(c) <= ' ';
}

template <typename Strip>
std::string_view TrimWhere(std::string_view s, Strip strip) {
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string LowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), UpperAscii);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  // The size test comes first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool IsHexDigit(char c) {
  return HexValue(c) >= 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimBlanks(std::string_view s) {
  return TrimWhere(s, IsBlank);
}

std::string_view TrimSpace(std::string_view s) {
  return TrimWhere(s, IsSpaceOrControl);
}

}  // namespace quarrion
