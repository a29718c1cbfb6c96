#include "foundation/uCrypt.h"

#include <array>
#include <cstdint>

namespace quarrion {

namespace {

// The settings store's key, once for each direction; both must stay equal.
constexpr std::string_view kPasswordEncryptKey = "Morvenk";
constexpr std::string_view kPasswordDecryptKey = "Morvenk";

constexpr size_t kBlockSize = 24;

// The cipher's running state for one string. All arithmetic is on 16-bit
// words and wraps.
class TCipher {
 public:
  explicit TCipher(std::string_view key) {
    // The first key byte has never been part of the key; keep it that way so
    // stored values stay readable.
    for (size_t i = 1; i < key.size() && i - 1 < key_.size(); ++i) key_[i - 1] = static_cast<uint8_t>(key[i]);
  }

  uint8_t Encipher(uint8_t c) {
    const uint16_t inter = Assemble();
    Mix(c);
    return static_cast<uint8_t>(c ^ (inter >> 8) ^ (inter & 0xFF));
  }

  uint8_t Decipher(uint8_t c) {
    const uint16_t inter = Assemble();
    c = static_cast<uint8_t>(c ^ (inter >> 8) ^ (inter & 0xFF));
    Mix(c);
    return c;
  }

 private:
  // The plain byte is folded into the whole key block.
  void Mix(uint8_t c) {
    for (uint8_t& k : key_) k ^= c;
  }

  uint16_t Code() {
    uint16_t dx = static_cast<uint16_t>(s1_ + i_);
    const uint16_t oldS2 = s2_;
    s2_ = x_[i_];
    dx = static_cast<uint16_t>(dx * 20021u);
    uint16_t cx = static_cast<uint16_t>(s2_ * 346u);
    dx = static_cast<uint16_t>(dx + cx);
    cx = s2_;
    s2_ = static_cast<uint16_t>(x_[i_] * 346u);
    cx = static_cast<uint16_t>(cx * 20021u + 1u);
    s1_ = static_cast<uint16_t>(oldS2 + dx);
    x_[i_] = cx;
    const uint16_t res = static_cast<uint16_t>(cx ^ s1_);
    ++i_;
    return res;
  }

  uint16_t Assemble() {
    i_ = 0;
    x_[0] = static_cast<uint16_t>(key_[0] * 256u + key_[1]);
    uint16_t inter = Code();
    for (size_t k = 1; k < 8; ++k) {
      x_[k] = static_cast<uint16_t>(x_[k - 1] ^ (key_[2 * k] * 256u + key_[2 * k + 1]));
      inter ^= Code();
    }
    return inter;
  }

  std::array<uint8_t, 16> key_{};
  std::array<uint16_t, 8> x_{};
  uint16_t s1_ = 0;
  uint16_t s2_ = 0;
  uint16_t i_ = 0;
};

}  // namespace

std::string EncryptString(std::string_view key, std::string_view text) {
  TCipher cipher(key);
  const size_t padded = (text.size() + kBlockSize - 1) / kBlockSize * kBlockSize;
  std::string code;
  code.reserve(padded * 2);
  for (size_t n = 0; n < padded; ++n) {
    const uint8_t c = n < text.size() ? static_cast<uint8_t>(text[n]) : 0;
    const uint8_t e = cipher.Encipher(c);
    code += static_cast<char>('A' + (e >> 4));
    code += static_cast<char>('A' + (e & 15));
  }
  return code;
}

std::string DecryptString(std::string_view key, std::string_view code) {
  TCipher cipher(key);
  std::string text;
  text.reserve(code.size() / 2);
  for (size_t n = 0; n + 1 < code.size(); n += 2) {
    // Letters outside "A".."P" come from a damaged value; they still give a
    // byte (modulo 256) rather than an error, as they always have.
    const unsigned hi = static_cast<unsigned char>(code[n]) - unsigned{'A'};
    const unsigned lo = static_cast<unsigned char>(code[n + 1]) - unsigned{'A'};
    const auto c = static_cast<uint8_t>(((hi << 4) + lo) & 0xFF);
    text += static_cast<char>(cipher.Decipher(c));
  }
  // The padding is at most one block short of a byte; blanks are the user's.
  size_t strip = 0;
  while (strip < kBlockSize - 1 && strip < text.size() && text[text.size() - 1 - strip] == '\0') ++strip;
  text.resize(text.size() - strip);
  return text;
}

std::string EncryptStr(std::string_view text, std::string_view keyText) {
  return text.empty() ? std::string() : EncryptString(keyText, text);
}

std::string DecryptStr(std::string_view code, std::string_view keyText) {
  return code.empty() ? std::string() : DecryptString(keyText, code);
}

std::string EncryptPassword(std::string_view text) {
  return text.empty() ? std::string() : EncryptString(kPasswordEncryptKey, text);
}

std::string DecryptPassword(std::string_view code) {
  return code.empty() ? std::string() : DecryptString(kPasswordDecryptKey, code);
}

}  // namespace quarrion
