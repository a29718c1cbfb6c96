// The string cipher that keeps stored passwords from standing readable in the
// settings store and in project files: a 128-bit-key stream cipher run byte by
// byte, written out as capital letters "A".."P". Values stored by earlier runs
// must stay readable, so every detail here is part of the stored format.
#pragma once

#include <string>
#include <string_view>

namespace quarrion {

// The key under which project files store their passwords.
inline constexpr std::string_view kProjectFileKey = "TRAXU";

// Enciphers `text` under the key bytes. The text is padded with zero bytes to
// a multiple of 24 and every byte becomes two letters, high nibble first. The
// first key byte is not used, and only the next 16 fit the key block.
std::string EncryptString(std::string_view key, std::string_view text);

// The reverse of EncryptString. Only the zero padding the cipher added is
// removed (at most 23 trailing zero bytes), so blanks at either end survive.
std::string DecryptString(std::string_view key, std::string_view code);

// As above with the bytes of `keyText` as key; an empty input gives "".
std::string EncryptStr(std::string_view text, std::string_view keyText);
std::string DecryptStr(std::string_view code, std::string_view keyText);

// As above with the settings store's fixed key; an empty input gives "".
std::string EncryptPassword(std::string_view text);
std::string DecryptPassword(std::string_view code);

}  // namespace quarrion
