// Single-block DES, for the NTLM responses. Blocks and keys are 8-byte arrays;
// the cipher works on bit arrays numbered from 1, the most significant bit of
// byte 0 first, as the standard's tables count them. No modes, no padding.
#pragma once

#include <array>
#include <cstdint>

namespace quarrion {

using TDesBlock = std::array<uint8_t, 8>;
using TDesKeyHalf = std::array<uint8_t, 4>;  // 28 bits used
using TDesSubKey = std::array<uint8_t, 6>;   // 48 bits
using TDesHalfBlock = std::array<uint8_t, 4>;

// Bit `bit` (1-based, MSB of data[0] is bit 1).
bool DesGetBit(const uint8_t* data, int bit);
void DesSetBit(uint8_t* data, int bit, bool value);

// Rotates the 28 bits of a key half left by `count` places.
void DesRotateKeyHalf(TDesKeyHalf& half, int count);
// Round key from the two key halves through PC-2.
TDesSubKey DesSubKey(const TDesKeyHalf& c, const TDesKeyHalf& d);
// One Feistel round: left := right, right := left xor f(right, key).
void DesRound(TDesHalfBlock& left, TDesHalfBlock& right, const TDesSubKey& key);

// Enciphers (encrypt true) or deciphers one block. The low bit of each key
// byte is the parity bit and is ignored.
void DesEncryptBlock(const TDesBlock& data, TDesBlock& out, const TDesBlock& key, bool encrypt);

}  // namespace quarrion
