/*
 * Reads a root's store file in its normalized form and maps each key line to its values by name; a
 * key without values still gets an empty entry.
 */
#include "support/StoreDump.h"

#include <sstream>

#include "platform/Paths.h"
#include "support/TestFiles.h"

namespace testsupport {

TStoreDump DumpStore(platform::TRegRoot root) {
  const std::string path = platform::ConfigDir() + "/" + platform::RegistryFileName(root);
  // The canonical form: one "key" line before the values of each key.
  std::istringstream in(platform::NormalizeRegistryText(ReadFile(path), path));
  TStoreDump dump;
  std::string line;
  std::string key;
  while (std::getline(in, line)) {
    if (line.rfind("key ", 0) == 0) {
      key = line.substr(4);
      dump[key];
    } else if (line.size() > 4 && line[3] == ' ' && !key.empty()) {
      // For the line "abc Name x y" the name is "Name" and the value "abc x y"; with no blank
      // after the name, only the three-letter type is kept.
      const std::size_t blank = line.find(' ', 4);
      const std::string name = line.substr(4, blank == std::string::npos ? std::string::npos : blank - 4);
      dump[key][name] = line.substr(0, 3) + (blank == std::string::npos ? "" : line.substr(blank));
    }
  }
  return dump;
}

}  // namespace testsupport
