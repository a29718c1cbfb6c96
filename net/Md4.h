// MD4 message digest, used for the NT password hash of NTLM. A context is
// filled with MD4Init, fed with MD4Update and emptied by MD4Final; using a
// context that was never initialised, or is already finished, raises.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Exception.h"

namespace quarrion {

class MD4Exception : public Exception {
 public:
  using Exception::Exception;
};

struct TMD4Context {
  bool Initialized = false;
  std::array<uint32_t, 2> Count{};  // message length in bits: low half, high half
  std::array<uint32_t, 4> State{};
  std::array<uint8_t, 64> Buffer{};
  uint32_t BufLen = 0;  // bytes waiting in Buffer
};

using TMD4Digest = std::array<uint8_t, 16>;

void MD4Init(TMD4Context& context);
// Raise MD4Exception "MD4 not initialized" on a context that is not initialised.
void MD4Update(TMD4Context& context, const void* data, std::size_t len);
void MD4UpdateStr(TMD4Context& context, std::string_view text);
// Writes the digest and clears the context; it needs MD4Init before further use.
void MD4Final(TMD4Context& context, TMD4Digest& digest);

// The 16 digest bytes of `text`.
std::string MD4String(std::string_view text);

}  // namespace quarrion
