// Feeds arbitrary bytes to the challenge-message reader, both as the base64
// text a server sends and as the decoded message, and checks what it promises:
// no read outside the data, a reason for every refusal, and names that come
// from inside the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/Base64Util.h"
#include "net/NtlmMsgs.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRecord(const quarrion::TNtlmChallenge& r, std::size_t messageSize) {
  Check(r.Valid == r.Error.empty());
  if (!r.Valid) return;
  Check(messageSize >= 32);
  Check(r.Domain.size() <= messageSize);
  Check(r.DomainName.size() + r.ServerName.size() <= messageSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quarrion;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The bytes as the text of an authentication header.
  const auto decoded = Base64TryDecode(input);
  if (decoded) Check(decoded->size() <= size / 4 * 3 + 2);
  const TNtlmChallenge fromText = NtlmGetMessage2(input);
  CheckRecord(fromText, decoded ? decoded->size() : size);

  // The bytes as a decoded message, directly and through base64.
  const TNtlmChallenge direct = NtlmDecodeMessage2(input);
  CheckRecord(direct, size);
  const std::string encoded = Base64Encode(input);
  Check(Base64TryDecode(encoded) == std::optional<std::string>(std::string(input)));
  const TNtlmChallenge viaText = NtlmGetMessage2(encoded);
  Check(viaText.Valid == direct.Valid && viaText.Domain == direct.Domain &&
        viaText.DomainName == direct.DomainName && viaText.ServerName == direct.ServerName &&
        viaText.Challenge == direct.Challenge && (size == 0 || viaText.Error == direct.Error));
  return 0;
}
