// The three messages of NTLM version 1 authentication, as base64 text for the
// HTTP authorization lines: the negotiate message (type 1) we send, the
// server's challenge (type 2) we read, and our authenticate message (type 3)
// with the LM and NT responses. Numbers in the messages are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Exception.h"

namespace quarrion {

// Raised when a text is too long for the 16-bit lengths of a message.
class ENtlmException : public Exception {
 public:
  using Exception::Exception;
};

using TNtlmChallengeBytes = std::array<uint8_t, 8>;
using TNtlmResponse = std::array<uint8_t, 24>;

// What a challenge message told us. The three names are the raw UTF-16LE bytes
// of the message, one byte per character. Valid is false, and Error says why,
// when the text was empty or the message malformed; the other fields are then
// not to be used.
struct TNtlmChallenge {
  bool Valid = false;
  std::string Domain;      // target name
  std::string DomainName;  // target information entry 2
  std::string ServerName;  // target information entry 1
  TNtlmChallengeBytes Challenge{};
  std::string Error;
};

inline constexpr uint32_t kNtlmMessage1Flags = 0x8207;
inline constexpr uint32_t kNtlmHostSuppliedFlag = 0x2000;
inline constexpr uint32_t kNtlmDomainSuppliedFlag = 0x1000;
inline constexpr uint32_t kNtlmMessage3Flags = 0x8205;

// Type 1, base64. Host and domain are sent upper-cased, 8-bit.
std::string NtlmGetMessage1(std::string_view host, std::string_view domain);

// Type 2 from its base64 text (blanks around the text are ignored). Invalid
// when the text is not base64 or not a challenge message of at least 32 bytes.
// Every offset and length is checked against the message: a target name or
// target information that does not lie inside it is left empty (the challenge
// still counts), and nothing is read outside the data.
TNtlmChallenge NtlmGetMessage2(std::string_view base64Text);
// The same for the decoded bytes of a message.
TNtlmChallenge NtlmDecodeMessage2(std::string_view message);

// Type 3, base64. Domain, user and host go out as UTF-16LE made from the bytes.
std::string NtlmGetMessage3(std::string_view domain, std::string_view host, std::string_view user,
                            std::string_view password, const TNtlmChallengeBytes& challenge);

// Each byte followed by a zero byte.
std::string AsciiToUnicodeLE(std::string_view text);

// DES of 8 data bytes under a key made from 7 bytes: the 56 bits spread over 8
// bytes, 7 bits each in the high bits (the parity bit, which DES ignores, is 0).
std::array<uint8_t, 8> NtlmDesEncrypt7(const uint8_t* key7, const uint8_t* data8);

TNtlmResponse NtlmLmResponse(std::string_view password, const TNtlmChallengeBytes& challenge);
TNtlmResponse NtlmNtResponse(std::string_view password, const TNtlmChallengeBytes& challenge);

}  // namespace quarrion
