// Arbitrary bytes as a stored password and as a plain text: deciphering
// damaged letters never fails, and enciphering then deciphering gives the
// text back, less only trailing zero bytes that look like padding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/uCrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)quarrion::DecryptPassword(input);
  // The first byte picks a key length, the rest is split into key and text.
  const size_t keyLen = size ? std::min<size_t>(data[0] % 24, size - 1) : 0;
  const std::string_view key = input.substr(size ? 1 : 0, keyLen);
  std::string text(input.substr(size ? 1 + keyLen : 0));
  const std::string code = quarrion::EncryptString(key, text);
  if (code.size() != (text.size() + 23) / 24 * 48) __builtin_trap();
  if (code.find_first_not_of("ABCDEFGHIJKLMNOP") != std::string::npos) __builtin_trap();
  // What comes back is the padded text less at most 23 trailing zero bytes.
  text.resize(code.size() / 2, '\0');
  size_t strip = 0;
  while (strip < 23 && strip < text.size() && text[text.size() - 1 - strip] == '\0') ++strip;
  text.resize(text.size() - strip);
  if (quarrion::DecryptString(key, code) != text) __builtin_trap();
  return 0;
}
