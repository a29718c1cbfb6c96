// Reads the known-answer file of the authentication primitives
// (tests/fixtures/auth-vectors.txt): one vector a line, a kind word
// first, then fields separated by blanks, a field in double quotes taken as is.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct TAuthVector {
  std::string Kind;
  std::vector<std::string> Fields;
};

inline std::string AuthVectorsPath() {
  return std::string(QUARRION_FIXTURES_DIR) + "/auth-vectors.txt";
}

// Every vector of the given kind ("md4", "des", "base64", "ntlm"), in file
// order. An empty result means the file is missing or holds none.
inline std::vector<TAuthVector> LoadAuthVectors(std::string_view kind) {
  std::vector<TAuthVector> out;
  std::ifstream in(AuthVectorsPath());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    TAuthVector v;
    std::size_t pos = 0;
    bool first = true;
    while (pos < line.size()) {
      if (line[pos] == ' ' || line[pos] == '\t') {
        ++pos;
        continue;
      }
      std::string field;
      if (line[pos] == '"') {
        const std::size_t end = line.find('"', pos + 1);
        field = line.substr(pos + 1, (end == std::string::npos ? line.size() : end) - pos - 1);
        pos = end == std::string::npos ? line.size() : end + 1;
      } else {
        const std::size_t end = line.find_first_of(" \t", pos);
        field = line.substr(pos, (end == std::string::npos ? line.size() : end) - pos);
        pos = end == std::string::npos ? line.size() : end;
      }
      if (first) {
        v.Kind = field;
        first = false;
      } else {
        v.Fields.push_back(field);
      }
    }
    if (v.Kind == kind) out.push_back(std::move(v));
  }
  return out;
}

// "0a1B" -> the bytes 0x0A 0x1B. Upper or lower case.
inline std::string HexToBytes(std::string_view hex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

// Lower-case hexadecimal of the bytes.
inline std::string BytesToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace testsupport
