// The URL canonicaliser the program asks the system for: trims an address,
// encodes its spaces and removes "." and ".." segments from its path. It is
// deliberately small and predictable; nothing else about the address changes
// (no case folding, no other escaping, no decoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Encode spaces as "%20" and nothing else. The only mode we offer.
inline constexpr uint32_t ICU_ENCODE_SPACES_ONLY = 0x1;

// Why the last InternetCanonicalizeUrl on this thread failed (0 after a success).
enum TCanonicalizeError : int {
  kCanonOk = 0,
  kCanonInvalidParameter = 1,    // flags other than ICU_ENCODE_SPACES_ONLY, or a zero buffer
  kCanonInvalidUrl = 2,          // no "scheme://", an empty or bad scheme, or a control byte inside
  kCanonInsufficientBuffer = 3,  // the result does not fit the caller's buffer
};

// Canonicalises `url` into `result`. `bufferLength` is the size of the caller's
// character buffer including its terminating NUL, so at most bufferLength - 1
// characters come back. Steps, in order:
//   1. trim leading and trailing bytes <= 0x20 (blanks and control characters);
//   2. refuse a text without "scheme://" where the scheme is one or more of
//      letters, digits, "+", "-", "." (case is kept), and any byte below 0x20
//      or 0x7F left inside;
//   3. every blank becomes "%20", everywhere in the address;
//   4. the path (from the first "/" after the authority up to "?" or "#") loses
//      its dot segments: "." disappears, ".." removes the segment before it and
//      never climbs above "/". Only literal dots count; "%2e" is left alone.
// Returns false and leaves `result` empty on failure; LastCanonicalizeError()
// then says why.
bool InternetCanonicalizeUrl(std::string_view url, std::string& result, std::size_t bufferLength,
                             uint32_t flags);

TCanonicalizeError LastCanonicalizeError();

}  // namespace platform
