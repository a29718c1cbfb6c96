/*
 * Builds and reads the three NTLM version 1 messages as raw little-endian byte strings, then
 * base64 text. The Put helpers write into a string already sized to the message header, and the
 * variable parts are appended after the header in the same order as the offsets that point at
 * them. The Get helpers read only at positions the decoder has first checked against the message
 * size. The LM and NT responses both go through ResponseFromHash, which runs DES with the
 * challenge as the data.
 */
#include "net/NtlmMsgs.h"

#include <cstring>

#include "foundation/AsciiText.h"
#include "net/Base64Util.h"
#include "net/Des.h"
#include "net/Md4.h"

namespace quarrion {

namespace {

constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
// The constant that the two halves of the LM key encipher.
constexpr uint8_t kLmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

constexpr std::size_t kMessage1HeaderSize = 32;
constexpr std::size_t kMessage3HeaderSize = 64;
constexpr std::size_t kMessage2MinSize = 32;        // up to and including the challenge
constexpr std::size_t kMessage2TargetInfoEnd = 48;  // a header that holds the target information buffer

// Writes into bytes that must already exist, because indexing does not grow the string. Example: v
// = 0x1234 puts 0x34 at `at` and 0x12 at `at + 1`.
void PutLE16(std::string& msg, std::size_t at, uint32_t v) {
  msg[at] = static_cast<char>(v & 0xFF);
  msg[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void PutLE32(std::string& msg, std::size_t at, uint32_t v) {
  PutLE16(msg, at, v & 0xFFFF);
  PutLE16(msg, at + 2, v >> 16);
}

// An 8-byte security buffer: the 16-bit length written twice, then the 32-bit offset of the data
// from the start of the message.
void PutSecurityBuffer(std::string& msg, std::size_t at, std::size_t len, std::size_t offset) {
  PutLE16(msg, at, static_cast<uint32_t>(len));
  PutLE16(msg, at + 2, static_cast<uint32_t>(len));
  PutLE32(msg, at + 4, static_cast<uint32_t>(offset));
}

// The caller guarantees that `at + 1` (and `at + 3` for GetLE32) lie inside `msg`.
uint32_t GetLE16(std::string_view msg, std::size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(msg[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(msg[at + 1])) << 8;
}

uint32_t GetLE32(std::string_view msg, std::size_t at) {
  return GetLE16(msg, at) | GetLE16(msg, at + 2) << 16;
}

// Every length field in the messages is 16 bits, so anything above 0xFFFF could not be written.
void CheckLength(std::size_t len, std::string_view what) {
  if (len > 0xFFFF) throw ENtlmException("NTLM " + std::string(what) + " is too long");
}

// The three 7-byte thirds of a 21-byte key each encipher the challenge.
TNtlmResponse ResponseFromHash(const uint8_t* hash16, const TNtlmChallengeBytes& challenge) {
  // The 16-byte hash is padded with zeros to 21 bytes. The third DES key is therefore hash bytes
  // 14 and 15 followed by five zeros, and the three 8-byte blocks make up the 24-byte response.
  uint8_t key21[21] = {};
  std::memcpy(key21, hash16, 16);
  TNtlmResponse response{};
  for (int third = 0; third < 3; ++third) {
    const auto block = NtlmDesEncrypt7(key21 + 7 * third, challenge.data());
    std::memcpy(response.data() + 8 * third, block.data(), 8);
  }
  return response;
}

// Valid keeps its default of false, so only Error carries meaning.
TNtlmChallenge Invalid(std::string error) {
  TNtlmChallenge record;
  record.Error = std::move(error);
  return record;
}

// Tests the offset first and then compares the length against the space left, so no addition can
// overflow. Example: for a 60-byte message, offset 56 with length 8 fails because 8 > 4.
bool InsideMessage(std::string_view msg, uint32_t offset, uint32_t len) {
  return offset <= msg.size() && len <= msg.size() - offset;
}

}  // namespace

std::string AsciiToUnicodeLE(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    out += ch;
    out += '\0';
  }
  return out;
}

// Each key byte takes 7 bits at positions 7*i+1 .. 7*i+7 (1 to 56 over the whole key). They are
// shifted up one place so the low bit is left 0; for example, i = 0 uses positions 1 to 7.
std::array<uint8_t, 8> NtlmDesEncrypt7(const uint8_t* key7, const uint8_t* data8) {
  TDesBlock key{};
  for (int i = 0; i < 8; ++i) {
    // Bits 7*i .. 7*i+6 of the 56, most significant first.
    uint32_t bits = 0;
    for (int b = 0; b < 7; ++b) bits = (bits << 1) | (DesGetBit(key7, 7 * i + b + 1) ? 1 : 0);
    key[i] = static_cast<uint8_t>(bits << 1);
  }
  TDesBlock data{};
  std::memcpy(data.data(), data8, 8);
  TDesBlock out{};
  DesEncryptBlock(data, out, key, true);
  return out;
}

TNtlmResponse NtlmLmResponse(std::string_view password, const TNtlmChallengeBytes& challenge) {
  // Passwords longer than 14 bytes are cut before upper-casing, and shorter ones are padded with
  // zeros. With "abcde", the second 7-byte half is all zeros.
  uint8_t key14[14] = {};
  const std::string upper = UpperCase(password.substr(0, 14));
  std::memcpy(key14, upper.data(), upper.size());
  uint8_t hash[16];
  for (int half = 0; half < 2; ++half) {
    const auto block = NtlmDesEncrypt7(key14 + 7 * half, kLmMagic);
    std::memcpy(hash + 8 * half, block.data(), 8);
  }
  return ResponseFromHash(hash, challenge);
}

TNtlmResponse NtlmNtResponse(std::string_view password, const TNtlmChallengeBytes& challenge) {
  // Unlike the LM response, the NT response takes the whole password, keeps its case and hashes
  // its UTF-16LE form with MD4.
  const std::string hash = MD4String(AsciiToUnicodeLE(password));
  return ResponseFromHash(reinterpret_cast<const uint8_t*>(hash.data()), challenge);
}

std::string NtlmGetMessage1(std::string_view host, std::string_view domain) {
  // A single check on the sum covers both 16-bit lengths.
  CheckLength(host.size() + domain.size(), "host and domain");
  std::string msg(kMessage1HeaderSize, '\0');
  std::memcpy(msg.data(), kSignature, sizeof(kSignature));
  PutLE32(msg, 8, 1);
  uint32_t flags = kNtlmMessage1Flags;
  if (!host.empty()) flags |= kNtlmHostSuppliedFlag;
  if (!domain.empty()) flags |= kNtlmDomainSuppliedFlag;
  PutLE32(msg, 12, flags);
  // Host bytes go right after the 32-byte header and the domain follows them. Example: host "pc1"
  // with domain "CORP" gives the host offset 32 and the domain offset 35. The buffer of an empty
  // name stays all zeros.
  if (!domain.empty()) PutSecurityBuffer(msg, 16, domain.size(), kMessage1HeaderSize + host.size());
  if (!host.empty()) PutSecurityBuffer(msg, 24, host.size(), kMessage1HeaderSize);
  msg += UpperCase(host);
  msg += UpperCase(domain);
  return Base64Encode(msg);
}

TNtlmChallenge NtlmDecodeMessage2(std::string_view msg) {
  // Checking 32 bytes first makes the reads at offsets 8 to 31 below stay in range.
  if (msg.size() < kMessage2MinSize) return Invalid("NTLM challenge message is too short");
  if (std::memcmp(msg.data(), kSignature, sizeof(kSignature)) != 0) {
    return Invalid("NTLM challenge message has no NTLMSSP signature");
  }
  if (GetLE32(msg, 8) != 2) return Invalid("NTLM message is not a challenge message");

  // What the answer needs is the challenge. The target name and information are
  // only told to us: a buffer that does not lie inside the message (squid's own
  // test helper sends such offsets, for one) or an entry cut short leaves those names
  // empty, and nothing is read outside the data.
  TNtlmChallenge record;
  const uint32_t targetLen = GetLE16(msg, 12);
  const uint32_t targetOffset = GetLE32(msg, 16);
  if (targetLen > 0 && InsideMessage(msg, targetOffset, targetLen)) {
    record.Domain.assign(msg.substr(targetOffset, targetLen));
  }
  std::memcpy(record.Challenge.data(), msg.data() + 24, 8);

  // Servers of the oldest kind end the message before the target information.
  if (msg.size() >= kMessage2TargetInfoEnd) {
    const uint32_t infoLen = GetLE16(msg, 40);
    const uint32_t infoOffset = GetLE32(msg, 44);
    if (infoLen > 0 && InsideMessage(msg, infoOffset, infoLen)) {
      const std::string_view info = msg.substr(infoOffset, infoLen);
      std::size_t pos = 0;
      // Each entry is a 16-bit type, a 16-bit length and then the value. A type-0, length-0 entry
      // ends the list, and an entry cut short stops the walk but keeps the names already read. A
      // repeated type overwrites the earlier value.
      while (info.size() - pos >= 4) {
        const uint32_t type = GetLE16(info, pos);
        const uint32_t len = GetLE16(info, pos + 2);
        pos += 4;
        if (type == 0 && len == 0) break;
        if (len > info.size() - pos) break;
        const std::string_view value = info.substr(pos, len);
        if (type == 1) record.ServerName.assign(value);
        if (type == 2) record.DomainName.assign(value);
        pos += len;
      }
    }
  }
  record.Valid = true;
  return record;
}

TNtlmChallenge NtlmGetMessage2(std::string_view base64Text) {
  const auto isBlank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  while (!base64Text.empty() && isBlank(base64Text.front())) base64Text.remove_prefix(1);
  while (!base64Text.empty() && isBlank(base64Text.back())) base64Text.remove_suffix(1);
  // Text that is only blanks counts as empty.
  if (base64Text.empty()) return Invalid("NTLM challenge message is empty");
  const auto message = Base64TryDecode(base64Text);
  if (!message) return Invalid("NTLM challenge message is not valid base64");
  return NtlmDecodeMessage2(*message);
}

std::string NtlmGetMessage3(std::string_view domain, std::string_view host, std::string_view user,
                            std::string_view password, const TNtlmChallengeBytes& challenge) {
  const std::string domainW = AsciiToUnicodeLE(domain);
  const std::string userW = AsciiToUnicodeLE(user);
  const std::string hostW = AsciiToUnicodeLE(host);
  // Lengths are checked after doubling. A name of 32768 characters becomes 65536 bytes and raises.
  CheckLength(domainW.size(), "domain");
  CheckLength(userW.size(), "user name");
  CheckLength(hostW.size(), "host name");
  const std::size_t d = domainW.size(), u = userW.size(), h = hostW.size();

  // Payload order is domain, user, host, LM response and NT response, matching the offsets below.
  // Example: domain "D" (2 bytes), user "bob" (6) and host "PC" (4) give offsets 64, 66, 72, 76
  // (LM) and 100 (NT), for a 124-byte message.
  std::string msg(kMessage3HeaderSize, '\0');
  std::memcpy(msg.data(), kSignature, sizeof(kSignature));
  PutLE32(msg, 8, 3);
  PutSecurityBuffer(msg, 12, 24, kMessage3HeaderSize + d + u + h);
  PutSecurityBuffer(msg, 20, 24, kMessage3HeaderSize + 24 + d + u + h);
  PutSecurityBuffer(msg, 28, d, kMessage3HeaderSize);
  PutSecurityBuffer(msg, 36, u, kMessage3HeaderSize + d);
  PutSecurityBuffer(msg, 44, h, kMessage3HeaderSize + d + u);
  // 52..59: the session key buffer stays empty.
  PutLE32(msg, 60, kNtlmMessage3Flags);

  const TNtlmResponse lm = NtlmLmResponse(password, challenge);
  const TNtlmResponse nt = NtlmNtResponse(password, challenge);
  msg += domainW;
  msg += userW;
  msg += hostW;
  msg.append(reinterpret_cast<const char*>(lm.data()), lm.size());
  msg.append(reinterpret_cast<const char*>(nt.data()), nt.size());
  return Base64Encode(msg);
}

}  // namespace quarrion
