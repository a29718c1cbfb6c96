// A stand-in for the program in the hand-off tests: writes the arguments it
// was started with, each followed by a NUL byte, to the file named by
// $QUARRION_ARGV_LOG (through a temporary file and a rename, so a reader sees
// all of it or nothing), and exits.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* log = std::getenv("QUARRION_ARGV_LOG");
  if (log == nullptr) return 2;
  const std::string temp = std::string(log) + ".part";
  std::FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr) return 3;
  for (int i = 0; i < argc; ++i) std::fwrite(argv[i], 1, std::string(argv[i]).size() + 1, out);
  if (std::fclose(out) != 0) return 4;
  return std::rename(temp.c_str(), log) == 0 ? 0 : 5;
}
