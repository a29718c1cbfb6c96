// Whole-file reads for tests that compare what was saved with what was
// served; one copy so every test reads bytes the same way.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

// The file's bytes, or an empty string when it cannot be opened.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
