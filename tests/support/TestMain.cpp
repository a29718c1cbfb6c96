// Test entry point shared by every test program: each run gets its own
// configuration, data and download folders, so tests never touch a person's
// real settings, desktop files or copies, and the folders are removed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string scratch;
  if (std::getenv("QUARRION_CONFIG_DIR") == nullptr) {
    std::string templ = (std::filesystem::temp_directory_path() / "quarrion-test-XXXXXX").string();
    if (char* dir = ::mkdtemp(templ.data())) {
      scratch = dir;
      std::filesystem::create_directories(scratch + "/config");
      std::filesystem::create_directories(scratch + "/data");
      ::setenv("QUARRION_CONFIG_DIR", (scratch + "/config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);
      // New projects go to the user's download folder unless a test names a root.
      ::setenv("XDG_DOWNLOAD_DIR", (scratch + "/downloads").c_str(), 1);
    }
  }
  const int rc = RUN_ALL_TESTS();
  if (!scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  return rc;
}
