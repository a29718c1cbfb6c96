/*
 * Checks the string cipher that turns bytes into letters. Pinned vectors fix the stored format. A
 * separately written encipherer is compared on random input, and round trips run through all three
 * entry pairs: key and text, password, and project file key. Further tests pin the output length,
 * the key bytes that count, determinism, and the decoding of damaged letter strings.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "foundation/uCrypt.h"

namespace quarrion {
namespace {

// An independent encipherer in the cipher's classic register-shuffle form
// (ax/bx/cx/dx and the swaps), so the unit's step-by-step version is checked
// against a differently written one.
std::string ReferenceEncrypt(std::string_view key, std::string text) {
  // Only key bytes 1 through 16 are used, index 0 is skipped, and missing bytes stay zero, so an
  // empty or one-byte key gives an all-zero key block.
  uint16_t cle[16] = {};
  for (size_t j = 1; j < key.size() && j <= 16; ++j) cle[j - 1] = static_cast<uint8_t>(key[j]);
  uint16_t x1a0[8] = {};
  uint16_t x1a2 = 0, si = 0, i = 0;
  // One step of the word mixer: it updates word i of x1a0 and the running x1a2, advances i, and
  // returns the XOR of the two new values. x1a2 and si are never reset, so their state carries
  // from each text byte to the next.
  auto code = [&]() -> uint16_t {
    uint16_t dx = static_cast<uint16_t>(x1a2 + i);
    uint16_t ax = x1a0[i];
    uint16_t cx = 0x015a;
    const uint16_t bx = 0x4e35;
    std::swap(ax, si);
    std::swap(ax, dx);
    if (ax != 0) ax = static_cast<uint16_t>(ax * bx);
    std::swap(ax, cx);
    if (ax != 0) {
      ax = static_cast<uint16_t>(ax * si);
      cx = static_cast<uint16_t>(ax + cx);
    }
    std::swap(ax, si);
    ax = static_cast<uint16_t>(ax * bx);
    dx = static_cast<uint16_t>(cx + dx);
    ax = static_cast<uint16_t>(ax + 1);
    x1a2 = dx;
    x1a0[i] = ax;
    ++i;
    return static_cast<uint16_t>(ax ^ dx);
  };
  // Restarts i, rebuilds the eight words from the key block, each XOR-chained with the previous
  // word, and XORs together the results of eight mixer steps.
  auto assemble = [&]() -> uint16_t {
    i = 0;
    x1a0[0] = static_cast<uint16_t>(cle[0] * 256 + cle[1]);
    uint16_t inter = code();
    for (int k = 1; k < 8; ++k) {
      x1a0[k] = static_cast<uint16_t>(x1a0[k - 1] ^ (cle[2 * k] * 256 + cle[2 * k + 1]));
      inter ^= code();
    }
    return inter;
  };
  while (text.size() % 24 != 0) text += '\0';
  std::string out;
  // Each plaintext byte is folded into every key byte after its 16-bit value is built, so each
  // later byte depends on all the earlier ones.
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    const uint16_t inter = assemble();
    for (auto& k : cle) k = static_cast<uint8_t>(k ^ c);
    // The byte is XORed with both halves of the 16-bit value and written as two letters, high
    // nibble first: 0x3C gives 'A'+3 and 'A'+12, "DM".
    const auto e = static_cast<uint8_t>(c ^ (inter >> 8) ^ (inter & 0xFF));
    out += static_cast<char>('A' + (e >> 4));
    out += static_cast<char>('A' + (e & 15));
  }
  return out;
}

// Builds n bytes from the generator's low bits, so every byte value, zero included, can occur.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Values once written by the stored format; they must never change.
TEST(uCrypt, PinnedVectors) {
  // Every output is 48 letters (24 padded bytes) except the 25-byte text, which pads to 48 bytes
  // and gives 96.
  const struct {
    std::string key;
    std::string text;
    const char* code;
  } cases[] = {
      {"Morvenk", "secret", "DBCMJCLPKCMKLOFBHDLADOPPJOBHCCODJBBIPCMNNGEFKKFB"},
      {"Morvenk", " pw ", "GCANAKHPBDBCLLHEHCPOOHPPPJGNEDBLCMNBHPMECBBCHNGE"},
      {"TRAXU", "password", "FJMAOBAMIOBMLPFBHHOCOPKMPODFIMIDCJADMLLJOAFDAACB"},
      {"TRAXU", "A", "GIKCHODDJPLELHOGKBPCNAABBLNLCMDBLEMMGPHAPAPPAAJK"},
      {"xMorvenk", "abc", "AJLADHMIAAKIOCMMLKIJBNEFBBPEKMCFJJBJEJBHFFOFPADH"},
      {"", "z", "BODLJCOAPPNAMIDPHCPEJMABIAABNAAICDMCODIJLEGLEPGJ"},
      {"Morvenk", std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17\20\21\22\23\24\25\26\27\30", 25),
       "ECFIIBIJLGLPNHPHABKANOONIABOABBPOOBHKBNBANOFBPMMCKHGOFBILBGOMJNEENPOPNLIABCGFJFMGFMGBFHIEBOOOJGE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncryptString(c.key, c.text), c.code) << c.key << " / " << c.text;
    EXPECT_EQ(DecryptString(c.key, c.code), c.text) << c.key;
  }
  // The password and project-file entry points must produce the same letters as the matching rows
  // above, tying them to the pinned format.
  EXPECT_EQ(EncryptPassword("secret"), cases[0].code);
  EXPECT_EQ(EncryptStr("password", kProjectFileKey), cases[2].code);
  EXPECT_EQ(DecryptStr(cases[3].code, kProjectFileKey), "A");
}

TEST(uCrypt, AgreesWithReferenceOnRandomInput) {
  // A fixed seed makes the 200 rounds repeat exactly, so a failing round can be rerun.
  std::mt19937 rng(12345);
  const std::string keys[] = {"Morvenk", "TRAXU", "", "K", "a much longer key than the block holds"};
  for (int round = 0; round < 200; ++round) {
    const std::string& key = keys[round % std::size(keys)];
    const std::string text = RandomBytes(rng, rng() % 80);
    // Key lengths 0, 1 and beyond 17 check the skipped first byte and the ignored tail against the
    // reference.
    ASSERT_EQ(EncryptString(key, text), ReferenceEncrypt(key, text)) << "round " << round;
  }
}

TEST(uCrypt, RandomBytesRoundTrip) {
  std::mt19937 rng(777);
  for (int round = 0; round < 300; ++round) {
    std::string text = RandomBytes(rng, 1 + rng() % 100);
    // Decoding strips zero padding from the end, so a text ending in a zero byte would lose it;
    // the last byte is replaced to keep the round trip exact.
    if (text.back() == '\0') text.back() = 'x';  // a trailing zero is indistinguishable from padding
    const std::string key = RandomBytes(rng, rng() % 20);
    ASSERT_EQ(DecryptString(key, EncryptString(key, text)), text) << "round " << round;
    ASSERT_EQ(DecryptPassword(EncryptPassword(text)), text);
    ASSERT_EQ(DecryptStr(EncryptStr(text, kProjectFileKey), kProjectFileKey), text);
  }
}

TEST(uCrypt, LengthIsTwoLettersPerPaddedByte) {
  const struct {
    size_t plain;
    size_t letters;
  } cases[] = {{1, 48}, {23, 48}, {24, 48}, {25, 96}, {48, 96}, {49, 144}};
  for (const auto& c : cases) {
    const std::string code = EncryptPassword(std::string(c.plain, 'q'));
    EXPECT_EQ(code.size(), c.letters) << c.plain;
    // Each nibble 0 to 15 becomes 'A' to 'P', so no other character can appear.
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOP"), std::string::npos) << code;
  }
}

// Empty input gives empty output rather than one padded block.
TEST(uCrypt, EmptyInputGivesEmptyResult) {
  EXPECT_EQ(EncryptPassword(""), "");
  EXPECT_EQ(DecryptPassword(""), "");
  EXPECT_EQ(EncryptStr("", "TRAXU"), "");
  EXPECT_EQ(DecryptStr("", "TRAXU"), "");
}

TEST(uCrypt, KeyBytesThatDoNotCount) {
  // The first byte is never used ...
  EXPECT_EQ(EncryptString("Morvenk", "hello"), EncryptString("Xorvenk", "hello"));
  EXPECT_NE(EncryptString("Morvenk", "hello"), EncryptString("Marvenk", "hello"));
  // ... nor anything past the 16 bytes after it.
  const std::string longKey = "_0123456789abcdef";
  EXPECT_EQ(EncryptString(longKey + "tail", "hello"), EncryptString(longKey, "hello"));
  EXPECT_NE(EncryptString(longKey, "hello"), EncryptString("_0123456789abcdeF", "hello"));
}

TEST(uCrypt, SameTextSameLetters) {
  // The same text always gives the same letters, since no random value enters the cipher.
  EXPECT_EQ(EncryptPassword("again"), EncryptPassword("again"));
  EXPECT_NE(EncryptPassword("again"), EncryptPassword("Again"));
}

TEST(uCrypt, BlanksAndControlCharactersSurvive) {
  const std::string texts[] = {" pw ", "  ", "\tpw\n", std::string("\0pw", 3), "pw\x1f"};
  for (const auto& text : texts) EXPECT_EQ(DecryptPassword(EncryptPassword(text)), text);
}

TEST(uCrypt, DamagedCodeNeverFails) {
  // Odd lengths, letters beyond "P" and bytes that are no letters at all still
  // decode to some bytes: one per complete pair.
  EXPECT_EQ(DecryptPassword("A").size(), 0u);
  EXPECT_EQ(DecryptPassword("ZZZ").size(), 1u);
  const std::string junk = "\xff\x01zz!!~~";
  EXPECT_LE(DecryptPassword(junk).size(), 4u);
  const std::string code = EncryptPassword("secret");
  // The extra letter has no partner and is dropped, so the valid code before it still decodes.
  EXPECT_EQ(DecryptPassword(code + "Q"), "secret");
}

}  // namespace
}  // namespace quarrion
