/*
 * Tests the NTLM helpers: the DES step with 7-byte keys, the LM and NT hashes and responses
 * (checked against stored vectors), the base64 negotiate and authenticate messages the client
 * builds, and the parsing of the server's challenge message. Small local helpers read and write
 * little-endian fields in byte strings. They also assemble challenge messages field by field, so
 * that each header field can be patched to test how the parser copes with bad offsets, lengths and
 * entries. Built messages are decoded and checked byte by byte against the expected layout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "net/Base64Util.h"
#include "net/Des.h"
#include "net/Md4.h"
#include "net/NtlmMsgs.h"
#include "support/AuthVectors.h"

namespace quarrion {
namespace {

using testsupport::BytesToHex;
using testsupport::HexToBytes;

// Every computed response and every built challenge message uses this challenge.
const TNtlmChallengeBytes kChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr uint8_t kLmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

// Str copies raw array bytes into a string, so results can be hex-encoded, concatenated or
// compared with message substrings.
template <std::size_t N>
std::string Str(const std::array<uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}

uint32_t LE16(const std::string& m, std::size_t at) {
  // Each byte is cast to uint8_t first; a signed char such as 0x82 would otherwise sign-extend and
  // spoil the upper bits. For example, bytes 07 82 give 0x8207.
  return static_cast<uint8_t>(m[at]) | static_cast<uint8_t>(m[at + 1]) << 8;
}
uint32_t LE32(const std::string& m, std::size_t at) {
  // The lower 16 bits come first, so bytes 33 82 02 00 read as 0x00028233.
  return LE16(m, at) | LE16(m, at + 2) << 16;
}
void PutLE16(std::string& m, std::size_t at, uint32_t v) {
  m[at] = static_cast<char>(v & 0xFF);
  m[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void PutLE32(std::string& m, std::size_t at, uint32_t v) {
  // PutLE32 is the mirror of LE32: low half at at, high half at at + 2.
  PutLE16(m, at, v & 0xFFFF);
  PutLE16(m, at + 2, v >> 16);
}

// The LM hash: the two 7-byte halves of the upper-cased, padded password each
// encipher the fixed constant.
std::string LmHash(const std::string& password14) {
  // The key starts as 14 zero bytes and the password overwrites its front, so shorter passwords
  // end in zeros. Only the first 14 bytes feed the two DES keys. LmHash does not upper-case the
  // text; its callers pass upper-case passwords.
  std::string key(14, '\0');
  key.replace(0, password14.size(), password14);
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  return Str(NtlmDesEncrypt7(k, kLmMagic)) + Str(NtlmDesEncrypt7(k + 7, kLmMagic));
}

std::map<std::string, std::string> NtlmVectors() {
  std::map<std::string, std::string> out;
  for (const auto& v : testsupport::LoadAuthVectors("ntlm")) {
    // Only two-field records count, as name and hex value; a repeated name keeps its last value.
    if (v.Fields.size() == 2) out[v.Fields[0]] = v.Fields[1];
  }
  return out;
}

TEST(NtlmMsgs, HashesAndResponsesMatchTheWorkedExample) {
  auto v = NtlmVectors();
  // The message prints the vector file's path, so a missing or wrong file is easy to spot.
  ASSERT_EQ(v.size(), 4u) << testsupport::AuthVectorsPath();
  // The NT hash is MD4 over the password as UTF-16LE text, case kept.
  EXPECT_EQ(BytesToHex(MD4String(AsciiToUnicodeLE("Password"))), v["NTOWFv1"]);
  EXPECT_EQ(BytesToHex(LmHash("PASSWORD")), v["LMOWFv1"]);
  EXPECT_EQ(BytesToHex(Str(NtlmNtResponse("Password", kChallenge))), v["NTChallengeResponse"]);
  EXPECT_EQ(BytesToHex(Str(NtlmLmResponse("Password", kChallenge))), v["LMChallengeResponse"]);
}

TEST(NtlmMsgs, LmResponseIgnoresCaseAndAllBeyondFourteenCharacters) {
  // The three passwords differ only in case and beyond the fourteenth character, which the LM
  // response drops.
  const auto lm = NtlmLmResponse("Password123456", kChallenge);
  EXPECT_EQ(NtlmLmResponse("PASSWORD123456", kChallenge), lm);
  EXPECT_EQ(NtlmLmResponse("password123456-and-more", kChallenge), lm);
  // The NT response uses the whole password and its case.
  EXPECT_NE(NtlmNtResponse("Password123456", kChallenge), NtlmNtResponse("password123456", kChallenge));
  EXPECT_NE(NtlmNtResponse("Password123456", kChallenge), NtlmNtResponse("Password123456X", kChallenge));
}

TEST(NtlmMsgs, EmptyPasswordUsesTheWellKnownEmptyHashes) {
  // LM hash of nothing: two zero halves; NT hash: MD4 of the empty text.
  EXPECT_EQ(BytesToHex(LmHash("")), "aad3b435b51404eeaad3b435b51404ee");
  // Each hash is zero-padded to 21 bytes and split into three 7-byte keys. Each key enciphers the
  // challenge, which gives the 24-byte response the library must match.
  const auto responseFrom = [](const std::string& hexHash) {
    const std::string key21 = HexToBytes(hexHash) + std::string(5, '\0');
    const auto* k = reinterpret_cast<const uint8_t*>(key21.data());
    std::string out;
    for (int third = 0; third < 3; ++third) out += Str(NtlmDesEncrypt7(k + 7 * third, kChallenge.data()));
    return out;
  };
  EXPECT_EQ(Str(NtlmLmResponse("", kChallenge)), responseFrom("aad3b435b51404eeaad3b435b51404ee"));
  EXPECT_EQ(Str(NtlmNtResponse("", kChallenge)), responseFrom("31d6cfe0d16ae931b73c59d7e0c089c0"));
}

TEST(NtlmMsgs, SevenByteKeySpreadsOverTheHighBitsOfEight) {
  // All 56 key bits set: every key byte is FE, the parity bit clear.
  const uint8_t ones[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t zeros[8] = {};
  // NtlmDesEncrypt7 spreads the 56 key bits over eight bytes, seven high bits each, with the low
  // parity bit clear. Enciphering with FE in every byte must give the same block.
  const auto out = NtlmDesEncrypt7(ones, zeros);
  TDesBlock direct{};
  TDesBlock key;
  key.fill(0xFE);
  DesEncryptBlock(TDesBlock{}, direct, key, true);
  EXPECT_EQ(out, direct);
  // Bit 8 of the 56 lands at the top of the second key byte.
  const uint8_t bit8[7] = {0x01, 0, 0, 0, 0, 0, 0};
  // 0x01 is the eighth of the 56 bits counted from the top. The first key byte takes bits 1 to 7,
  // all zero here, so bit 8 becomes the top of the second byte, 0x80.
  key = {0x00, 0x80, 0, 0, 0, 0, 0, 0};
  DesEncryptBlock(TDesBlock{}, direct, key, true);
  EXPECT_EQ(NtlmDesEncrypt7(bit8, zeros), direct);
}

TEST(NtlmMsgs, NegotiateMessageWithoutHostOrDomainIsTheBareHeader) {
  // With neither name, only the 32-byte header remains: signature, type 1, flags and two all-zero
  // name descriptors.
  const std::string msg = Base64Decode(NtlmGetMessage1("", ""));
  ASSERT_EQ(msg.size(), 32u);
  EXPECT_EQ(msg.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(LE32(msg, 8), 1u);
  EXPECT_EQ(LE32(msg, 12), 0x8207u);
  EXPECT_EQ(msg.substr(16), std::string(16, '\0'));
}

TEST(NtlmMsgs, NegotiateMessageCarriesUpperCasedHostThenDomain) {
  const std::string msg = Base64Decode(NtlmGetMessage1("workstation", "Domain"));
  ASSERT_EQ(msg.size(), 32u + 11 + 6);
  // The host-only message below carries 0x2000 alone, so 0x1000 marks the domain.
  EXPECT_EQ(LE32(msg, 12), 0x8207u | 0x2000u | 0x1000u);
  // Domain buffer: length, maximum length, offset after the host.
  EXPECT_EQ(LE16(msg, 16), 6u);
  EXPECT_EQ(LE16(msg, 18), 6u);
  EXPECT_EQ(LE32(msg, 20), 32u + 11);
  EXPECT_EQ(LE16(msg, 24), 11u);
  EXPECT_EQ(LE16(msg, 26), 11u);
  EXPECT_EQ(LE32(msg, 28), 32u);
  EXPECT_EQ(msg.substr(32), "WORKSTATIONDOMAIN");

  const std::string hostOnly = Base64Decode(NtlmGetMessage1("pc", ""));
  EXPECT_EQ(LE32(hostOnly, 12), 0x8207u | 0x2000u);
  // An absent domain leaves its whole descriptor zero, offset included.
  EXPECT_EQ(hostOnly.substr(16, 8), std::string(8, '\0'));
}

TEST(NtlmMsgs, AuthenticateMessageLaysOutNamesThenResponses) {
  const std::string msg = Base64Decode(NtlmGetMessage3("Domain", "COMPUTER", "User", "Password", kChallenge));
  // UTF-16LE byte lengths: Domain 6 characters is 12, User 4 is 8, COMPUTER 8 is 16. The final 48
  // is the two 24-byte responses after the names.
  const std::size_t d = 12, u = 8, h = 16;
  ASSERT_EQ(msg.size(), 64 + d + u + h + 48);
  EXPECT_EQ(msg.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(LE32(msg, 8), 3u);
  const struct {
    std::size_t at, len, offset;
  } buffers[] = {
      {12, 24, 64 + d + u + h},       // LM response
      {20, 24, 64 + 24 + d + u + h},  // NT response
      {28, d, 64},                    // domain
      {36, u, 64 + d},                // user
      {44, h, 64 + d + u},            // host
      {52, 0, 0},                     // session key
  };
  // Each descriptor holds its length twice, then a 32-bit offset. The session key's is all zero.
  for (const auto& b : buffers) {
    EXPECT_EQ(LE16(msg, b.at), b.len) << b.at;
    EXPECT_EQ(LE16(msg, b.at + 2), b.len) << b.at;
    EXPECT_EQ(LE32(msg, b.at + 4), b.offset) << b.at;
  }
  // The flags follow the six descriptors, at 60.
  EXPECT_EQ(LE32(msg, 60), 0x8205u);
  EXPECT_EQ(msg.substr(64, d), AsciiToUnicodeLE("Domain"));
  EXPECT_EQ(msg.substr(64 + d, u), AsciiToUnicodeLE("User"));
  EXPECT_EQ(msg.substr(64 + d + u, h), AsciiToUnicodeLE("COMPUTER"));
  EXPECT_EQ(msg.substr(64 + d + u + h, 24), Str(NtlmLmResponse("Password", kChallenge)));
  EXPECT_EQ(msg.substr(64 + d + u + h + 24, 24), Str(NtlmNtResponse("Password", kChallenge)));

  // What the HTTP client sends: no domain, so the names start at 64 with the user.
  const std::string bare = Base64Decode(NtlmGetMessage3("", "pc", "User", "Password", kChallenge));
  // An empty domain still has offset 64, where the user then starts. In the negotiate message an
  // empty descriptor is all zero instead.
  EXPECT_EQ(LE16(bare, 28), 0u);
  EXPECT_EQ(LE32(bare, 28 + 4), 64u);
  EXPECT_EQ(bare.substr(64, 8), AsciiToUnicodeLE("User"));
}

TEST(NtlmMsgs, TooLongTextsAreRefusedRatherThanTruncated) {
  // The descriptors hold 16-bit lengths, at most 65535. 80000 bytes of user name and 70000 bytes
  // of host cannot fit, so both calls must throw rather than wrap.
  const std::string huge(40000, 'x');  // 80000 bytes as UTF-16LE
  EXPECT_THROW(NtlmGetMessage3("", "pc", huge, "pw", kChallenge), ENtlmException);
  EXPECT_THROW(NtlmGetMessage1(std::string(70000, 'h'), ""), ENtlmException);
}

// A challenge message: 48-byte header, then the target name, then the target
// information.
std::string Challenge(const std::string& target, const std::string& info) {
  // Layout: signature, type 2 at 8, and the target name descriptor at 12 with offset 48. Flags are
  // at 20 and the challenge at 24; bytes 32 to 39 stay zero. The target information descriptor at
  // 40 points just past the target name.
  std::string m(48, '\0');
  std::memcpy(m.data(), "NTLMSSP\0", 8);
  PutLE32(m, 8, 2);
  PutLE16(m, 12, static_cast<uint32_t>(target.size()));
  PutLE16(m, 14, static_cast<uint32_t>(target.size()));
  PutLE32(m, 16, 48);
  PutLE32(m, 20, 0x00028233);
  std::memcpy(m.data() + 24, kChallenge.data(), 8);
  PutLE16(m, 40, static_cast<uint32_t>(info.size()));
  PutLE16(m, 42, static_cast<uint32_t>(info.size()));
  PutLE32(m, 44, static_cast<uint32_t>(48 + target.size()));
  return m + target + info;
}

std::string Entry(uint16_t type, const std::string& value) {
  // Each entry holds a 16-bit type, a 16-bit length and then the value; type 0 ends the list.
  std::string e(4, '\0');
  PutLE16(e, 0, type);
  PutLE16(e, 2, static_cast<uint32_t>(value.size()));
  return e + value;
}

TEST(NtlmMsgs, ChallengeMessageGivesTargetNamesAndChallenge) {
  // In order: a domain name (type 2), an unknown type 7, a server name (type 1), the end entry,
  // and a second server name that must be ignored.
  const std::string info = Entry(2, AsciiToUnicodeLE("DOMAIN")) + Entry(7, std::string(8, '\x55')) +
                           Entry(1, AsciiToUnicodeLE("SERVER")) + Entry(0, "") +
                           Entry(1, AsciiToUnicodeLE("AFTER-END"));
  const TNtlmChallenge c = NtlmGetMessage2(Base64Encode(Challenge(AsciiToUnicodeLE("Domain"), info)));
  ASSERT_TRUE(c.Valid) << c.Error;
  EXPECT_EQ(c.Error, "");
  EXPECT_EQ(c.Domain, AsciiToUnicodeLE("Domain"));
  EXPECT_EQ(c.DomainName, AsciiToUnicodeLE("DOMAIN"));
  // The unknown entry 7 is stepped over; nothing after the end entry counts.
  EXPECT_EQ(c.ServerName, AsciiToUnicodeLE("SERVER"));
  EXPECT_EQ(c.Challenge, kChallenge);
}

TEST(NtlmMsgs, ChallengeMessageReadsShortAndLongForms) {
  // The oldest servers stop after the challenge (32 bytes), with no target information.
  std::string old = Challenge("", "").substr(0, 32);
  // The cut keeps signature, type, target name descriptor, flags and challenge. The offset, which
  // would point at 48, is zeroed to lie inside the shortened message.
  PutLE32(old, 16, 0);
  TNtlmChallenge c = NtlmGetMessage2(Base64Encode(old));
  ASSERT_TRUE(c.Valid) << c.Error;
  EXPECT_EQ(c.Challenge, kChallenge);
  EXPECT_EQ(c.Domain, "");

  // A long message is read whole: its text runs far beyond a thousand characters.
  const std::string server = AsciiToUnicodeLE(std::string(700, 'S'));
  const std::string text = Base64Encode(Challenge("", Entry(1, server)));
  ASSERT_GT(text.size(), 1000u);
  c = NtlmGetMessage2(text);
  ASSERT_TRUE(c.Valid) << c.Error;
  EXPECT_EQ(c.ServerName, server);

  // Blanks around the text, as they come from a header line, do not matter.
  c = NtlmGetMessage2("  " + text + " \r\n");
  EXPECT_TRUE(c.Valid) << c.Error;
}

TEST(NtlmMsgs, MalformedChallengeMessageIsInvalidWithAReason) {
  std::string good = Challenge(AsciiToUnicodeLE("Dom"), "");
  std::string badSignature = good;
  badSignature[0] = 'X';
  std::string wrongType = good;
  PutLE32(wrongType, 8, 3);

  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blanks only", "   "},
      {"not base64", "TlRMTVNTUAACAAAA*"},
      {"too short", Base64Encode(good.substr(0, 31))},
      {"signature", Base64Encode(badSignature)},
      {"message type", Base64Encode(wrongType)},
  };
  for (const auto& c : cases) {
    const TNtlmChallenge r = NtlmGetMessage2(c.text);
    EXPECT_FALSE(r.Valid) << c.what;
    EXPECT_FALSE(r.Error.empty()) << c.what;
  }
  // The unpatched message is valid, so each failure above comes from its single change.
  EXPECT_TRUE(NtlmGetMessage2(Base64Encode(good)).Valid);
}

// The names are only told to the client; a name it cannot read is left empty
// and the challenge, which is all the answer needs, still counts.
TEST(NtlmMsgs, UnreadableNamesLeaveTheChallengeUsable) {
  const std::string dom = AsciiToUnicodeLE("Dom");
  const std::string srv = AsciiToUnicodeLE("SRV");
  const std::string good = Challenge(dom, Entry(1, srv) + Entry(0, ""));
  // Each copy of good has one 16- or 32-bit header field overwritten.
  const auto patched = [&](std::size_t at, uint32_t value, bool wide) {
    std::string m = good;
    if (wide) {
      PutLE32(m, at, value);
    } else {
      PutLE16(m, at, value);
    }
    return m;
  };
  std::string entryPastEnd = Challenge("", Entry(2, dom) + Entry(1, "abcd"));
  // The offset skips the header, the first entry's 4-byte header and value, and the second entry's
  // type, so it lands on that entry's length. That length becomes 5 while only four bytes follow.
  PutLE16(entryPastEnd, 48 + 4 + dom.size() + 2, 5);
  // The three trailing bytes are shorter than a 4-byte entry header; the server entry before them
  // is still read.
  const std::string halfEntry = Challenge("", Entry(1, srv) + std::string("\x01\x00\x02", 3));
  // As squid's fake NTLM helper sends it: the target name's offset points far
  // beyond the message and the target information fields hold name bytes.
  const std::string helper =
      Base64Decode("TlRMTVNTUAACAAAACQAJAK6qqqoHggAACV85ERuPeoQAAAAAAAA6AFdPUktHUk9VUA==");
  const TNtlmChallengeBytes helperChallenge{0x09, 0x5f, 0x39, 0x11, 0x1b, 0x8f, 0x7a, 0x84};

  // Each descriptor is checked apart from the other. A bad target name leaves Domain empty but the
  // server name read; bad target information leaves Domain read but both information names empty.
  const struct {
    const char* what;
    std::string message;
    std::string domain, domainName, serverName;
    TNtlmChallengeBytes challenge;
  } cases[] = {
      {"target name offset past the end", patched(16, static_cast<uint32_t>(good.size()) + 1, true), "", "",
       srv, kChallenge},
      {"target name offset that wraps", patched(16, 0xFFFFFFF0u, true), "", "", srv, kChallenge},
      {"target name length past the end", patched(12, 0xFFFF, false), "", "", srv, kChallenge},
      {"target information offset past the end", patched(44, 0x7FFFFFFF, true), dom, "", "", kChallenge},
      {"target information length past the end", patched(40, static_cast<uint32_t>(good.size()), false), dom,
       "", "", kChallenge},
      {"entry longer than its block", entryPastEnd, "", dom, "", kChallenge},
      {"entry header cut short", halfEntry, "", "", srv, kChallenge},
      {"proxy helper's message", helper, "", "", "", helperChallenge},
  };
  for (const auto& c : cases) {
    const TNtlmChallenge r = NtlmGetMessage2(Base64Encode(c.message));
    // Every case must stay valid; only the affected names may be empty.
    ASSERT_TRUE(r.Valid) << c.what << ": " << r.Error;
    EXPECT_EQ(r.Domain, c.domain) << c.what;
    EXPECT_EQ(r.DomainName, c.domainName) << c.what;
    EXPECT_EQ(r.ServerName, c.serverName) << c.what;
    EXPECT_EQ(r.Challenge, c.challenge) << c.what;
  }
}

}  // namespace
}  // namespace quarrion
