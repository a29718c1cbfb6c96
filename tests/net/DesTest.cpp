/*
 * Checks the DES block cipher and its helpers: whole blocks against table vectors in both
 * directions, the key schedule against a worked example, the numbering of bits, and that key
 * parity bits make no difference. Keys, blocks and expected results are written as hex and turned
 * into eight-byte blocks by Block. Results are compared as hex, so a failure prints readable text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/Des.h"
#include "support/AuthVectors.h"

namespace quarrion {
namespace {

using testsupport::BytesToHex;
using testsupport::HexToBytes;

// Copies at most eight decoded bytes into a zeroed block, so short hex leaves trailing zeros:
// "0123" gives 01 23 00 00 00 00 00 00.
TDesBlock Block(const std::string& hex) {
  const std::string bytes = HexToBytes(hex);
  TDesBlock b{};
  std::memcpy(b.data(), bytes.data(), std::min<std::size_t>(bytes.size(), 8));
  return b;
}

std::string Hex(const TDesBlock& b) {
  return BytesToHex(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The last argument picks the direction: true enciphers and false deciphers. Deciphering the
// result must give the plain block again.
void ExpectEnciphersAndBack(const std::string& key, const std::string& plain, const std::string& cipher) {
  TDesBlock out{};
  DesEncryptBlock(Block(plain), out, Block(key), true);
  EXPECT_EQ(Hex(out), Hex(Block(cipher))) << "key " << key << " plain " << plain;
  TDesBlock back{};
  DesEncryptBlock(out, back, Block(key), false);
  EXPECT_EQ(Hex(back), Hex(Block(plain))) << "key " << key << " cipher " << cipher;
}

TEST(Des, GivesThePublishedExamples) {
  const auto vectors = testsupport::LoadAuthVectors("des");
  // Requiring at least four rows keeps an empty or unfound vector file from passing with no checks
  // at all.
  ASSERT_GE(vectors.size(), 4u) << testsupport::AuthVectorsPath();
  for (const auto& v : vectors) {
    ASSERT_EQ(v.Fields.size(), 3u);
    ExpectEnciphersAndBack(v.Fields[0], v.Fields[1], v.Fields[2]);
  }
}

TEST(Des, ReachesEveryEntryOfTheSubstitutionBoxes) {
  // The standard's substitution-table test set: between them these blocks use
  // every entry of the eight boxes, so a wrong table value cannot hide.
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
      {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
      {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
      {"43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A"},
      {"07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F"},
      {"04689104C2FD3B2F", "26955F6835AF609A", "5C513C9C4886C088"},
      {"37D06BB516CB7546", "164D5E404F275232", "0A2AEEAE3FF4AB77"},
      {"1F08260D1AC2465E", "6B056E18759F5CCA", "EF1BF03E5DFA575A"},
      {"584023641ABA6176", "004BD6EF09176062", "88BF0DB6D70DEE56"},
      {"025816164629B007", "480D39006EE762F2", "A1F9915541020B56"},
      {"49793EBC79B3258F", "437540C8698F3CFA", "6FBF1CAFCFFD0556"},
      {"4FB05E1515AB73A7", "072D43A077075292", "2F22E49BAB7CA1AC"},
      {"49E95D6D4CA229BF", "02FE55778117F12A", "5A6B612CC26CCE4A"},
      {"018310DC409B26D6", "1D9D5C5018F728C2", "5F4C038ED12B2E41"},
      {"1C587F1C13924FEF", "305532286D6F295A", "63FAC0D034D9F793"},
  };
  for (const auto& c : cases) ExpectEnciphersAndBack(c.key, c.plain, c.cipher);
}

TEST(Des, RoundKeysFollowTheWorkedExample) {
  // Key 133457799BBCDFF1 after PC-1: C0 = F0CCAAF, D0 = 556678F (28 bits each,
  // held left-aligned in four bytes).
  TDesKeyHalf c = {0xF0, 0xCC, 0xAA, 0xF0};
  TDesKeyHalf d = {0x55, 0x66, 0x78, 0xF0};
  DesRotateKeyHalf(c, 1);
  DesRotateKeyHalf(d, 1);
  // Rotating 28 bits left by one turns F0CCAAF into E19955F. It is stored as E1 99 55 F0, and the
  // low four bits of the last byte stay zero.
  EXPECT_EQ(c, (TDesKeyHalf{0xE1, 0x99, 0x55, 0xF0}));
  EXPECT_EQ(d, (TDesKeyHalf{0xAA, 0xCC, 0xF1, 0xE0}));
  // Combining the two rotated halves gives the first round key, 48 bits in six bytes.
  EXPECT_EQ(DesSubKey(c, d), (TDesSubKey{0x1B, 0x02, 0xEF, 0xFC, 0x70, 0x72}));
  // The rotation wraps within 28 bits, never into the unused low bits.
  TDesKeyHalf top = {0x80, 0x00, 0x00, 0x00};
  DesRotateKeyHalf(top, 2);
  EXPECT_EQ(top, (TDesKeyHalf{0x00, 0x00, 0x00, 0x20}));  // bit 1 -> bit 27
}

TEST(Des, BitsCountFromOneAtTheTopOfTheFirstByte) {
  // Bit 1 is 0x80 of byte 0 and bit 64 is 0x01 of byte 7, so bit 9 is 0x80 of byte 1.
  uint8_t data[8] = {0x80, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_TRUE(DesGetBit(data, 1));
  EXPECT_FALSE(DesGetBit(data, 2));
  EXPECT_TRUE(DesGetBit(data, 64));
  DesSetBit(data, 1, false);
  DesSetBit(data, 9, true);
  EXPECT_EQ(data[0], 0x00);
  EXPECT_EQ(data[1], 0x80);
}

// The lowest bit of each key byte is a parity bit that the key schedule drops. So 13 34 57 79 9B
// BC DF F1 and 12 35 56 78 9A BD DE F0 must encipher to the same block.
TEST(Des, ParityBitsOfTheKeyAreIgnored) {
  TDesBlock out1{}, out2{};
  DesEncryptBlock(Block("0123456789ABCDEF"), out1, Block("133457799BBCDFF1"), true);
  // Every key byte with its low bit flipped.
  DesEncryptBlock(Block("0123456789ABCDEF"), out2,
                  Block("12355678"
                        "9ABDDEF0"),
                  true);
  EXPECT_EQ(out1, out2);
}

}  // namespace
}  // namespace quarrion
