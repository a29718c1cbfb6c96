// Base64 with the standard alphabet and "=" padding, for NTLM messages and
// Basic credentials, and the one-line encoder of the HTTP client (uuencode or
// base64 by mode). Nothing here wraps lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarrion {

// 3 bytes -> 4 characters; a final group of 1 byte ends in "==", of 2 in "=".
std::string Base64Encode(std::string_view text);

// The bytes of `text`, or nothing when it is not base64: a character outside
// the alphabet (blanks and line breaks included), "=" anywhere but in the last
// one or two places, or a final group of a single character. A final group of
// 2 or 3 characters without its "=" is taken as if the padding were there.
std::optional<std::string> Base64TryDecode(std::string_view text);

// Base64TryDecode, with malformed text decoding to an empty string.
std::string Base64Decode(std::string_view text);

// The HTTP client's encoder. Mode 0: one uuencoded line (a length character,
// then 4 characters per 3 bytes, the input padded with zero bytes to whole
// groups); the length character is only meaningful up to 63 bytes. Any other
// mode: Base64Encode.
std::string EncodeBuffer(int mode, const void* data, std::size_t len);
std::string EncodeString(int mode, std::string_view text);

}  // namespace quarrion
