/*
 * Encodes bytes as Base64 or uuencode and decodes Base64. Encoding works on 24-bit groups of three
 * bytes, cut into four 6-bit indexes into a 64-character alphabet. Decoding goes the other way
 * through a 256-entry reverse table built at compile time, in which every byte outside the
 * alphabet is marked invalid. EncodeBuffer picks the scheme from its mode, and the string helpers
 * forward to it or to the decoder.
 */
#include "net/Base64Util.h"

#include <array>
#include <cstdint>

namespace quarrion {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  // Every byte starts as invalid, including "=", so any "=" not stripped as closing padding makes
  // decoding fail.
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// uuencode's 64 characters: the grave accent stands for 0 so a line never ends in a blank.
char UuChar(unsigned value) {
  value &= 63;
  // A 6-bit value of 0 becomes "`" and any other value v becomes the character v + 32.
  return value == 0 ? '`' : static_cast<char>(value + 32);
}

}  // namespace

std::string Base64Encode(std::string_view text) {
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    const uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(text[i + 1])) << 8 |
                           static_cast<uint8_t>(text[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // A short last group is zero-filled. "M" (0x4D) gives "TQ==", and "Ma" gives "TWE=" because its
  // third index still carries bits of the second byte.
  const std::size_t rest = text.size() - i;
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << 16;
    if (rest == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(text[i + 1])) << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64TryDecode(std::string_view text) {
  // Padding is only allowed to close the text, and only as the end of a group.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two "=" are stripped, and padded text must be a whole number of 4-character groups.
  // Unpadded text of any length except 4k+1 is accepted, so "TQ" decodes to "M".
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - padding);
  // A lone leftover character carries only 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (const char ch : body) {
    const uint8_t value = kDecode[static_cast<uint8_t>(ch)];
    if (value == kInvalid) return std::nullopt;
    bits = (bits << 6) | value;
    held += 6;
    if (held >= 8) {
      held -= 8;
      // A byte is emitted whenever 8 bits are held. The 2 or 4 bits left at the end of a short
      // group are dropped, and older bits shifted out of the top are never read, because of the
      // mask.
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  // A rejected text and an empty text both give "", so callers that must tell them apart use
  // Base64TryDecode.
  return Base64TryDecode(text).value_or(std::string());
}

std::string EncodeBuffer(int mode, const void* data, std::size_t len) {
  const std::string_view text(static_cast<const char*>(data), len);
  // Any non-zero mode selects Base64; only 0 selects uuencode.
  if (mode != 0) return Base64Encode(text);

  std::string out;
  // The line starts with its byte count plus 32, with "`" for an empty buffer, just as UuChar
  // writes a zero value.
  out += len == 0 ? '`' : static_cast<char>(static_cast<uint8_t>(len + 32));
  for (std::size_t i = 0; i < len; i += 3) {
    uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group <<= 8;
      // Bytes past the end count as zero, so the output always has four characters for each
      // started group of three.
      if (i + k < len) group |= static_cast<uint8_t>(text[i + k]);
    }
    out += UuChar(group >> 18);
    out += UuChar(group >> 12);
    out += UuChar(group >> 6);
    out += UuChar(group);
  }
  return out;
}

std::string EncodeString(int mode, std::string_view text) {
  return EncodeBuffer(mode, text.data(), text.size());
}

}  // namespace quarrion
