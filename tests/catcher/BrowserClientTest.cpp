// The real library, found and loaded as a browser finds and loads it: through
// the name and class entries its registration wrote to the classes store.
// AddUrl starts a stand-in program that records its arguments.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catcher/JXCatcherLib.h"
#include "foundation/JX_const.h"
#include "foundation/JX_utilities.h"
#include "platform/Com.h"
#include "platform/DynLib.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "support/ArgvLog.h"
#include "support/ComClient.h"
#include "support/PeerProcess.h"
#include "support/StoreDump.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

class BrowserClientTest : public ::testing::Test {
 protected:
  // Deletes the stored files of both the user and classes stores so each test starts from empty
  // stores; the error_code overload keeps a missing file from throwing.
  void SetUp() override {
    std::error_code ec;
    for (TRegRoot root : {TRegRoot::CurrentUser, TRegRoot::ClassesRoot})
      fs::remove(ConfigDir() + "/" + RegistryFileName(root), ec);
  }
  // Reaps every child that has already exited without blocking; the loop stops once waitpid
  // returns 0 (children still running) or -1 (none left).
  void TearDown() override {
    // The stand-in programs this test started.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  // Splits the program path into directory and file name: "/opt/bin/rec" gives ProgPath
  // "/opt/bin/" and ProgName "rec", so the directory keeps its trailing slash.
  static void RecordProgram(const std::string& exe) {
    const fs::path path(exe);
    TRegistry reg(TRegRoot::CurrentUser);
    reg.OpenKey(quarrion::kSettingKey, true);
    reg.WriteString("ProgPath", path.parent_path().string() + "/");
    reg.WriteString("ProgName", path.filename().string());
    reg.CloseKey();
  }
  testsupport::TScratchDir dir_;
};

TEST_F(BrowserClientTest, RegisteredLibraryStartsTheProgramWithTheAddressAsOneArgument) {
  // Canonical, so comparing it with the path the registration stores does not fail on a relative
  // or symlinked build path.
  const std::string library = fs::canonical(QUARRION_CATCHER_LIBRARY).string();
  // The program's way: load the library and call its self-registration.
  ASSERT_EQ(quarrion::RegisterComDll(library), 0);
  {
    TRegistry classes(TRegRoot::ClassesRoot);
    std::string path;
    ASSERT_TRUE(
        classes.OpenKey("/CLSID/" + GuidToString(catcher::CLSID_JXIeCatcher) + "/InprocServer32", false));
    ASSERT_TRUE(classes.ReadString("", path));
    EXPECT_EQ(path, library);
  }
  RecordProgram(QUARRION_ARGV_RECORDER);

  testsupport::TComClient client;
  std::string error;
  ASSERT_TRUE(client.Create("JXCatcher.JXIeCatcher", &error)) << error;
  EXPECT_EQ(client.LibraryPath(), library);
  // A live object keeps the library loaded, so it must answer S_FALSE here.
  EXPECT_EQ(client.CanUnloadNow(), S_FALSE);

  // Blanks, quotes, a fake "/ie" switch and shell syntax; each address must still reach the
  // program as one unchanged argument.
  const std::vector<std::string> urls = {
      "http://127.0.0.1/plain.html",
      "http://127.0.0.1/a page/with blanks.html?q=two words",
      "http://127.0.0.1/\"quoted\"\" /ie \"x",
      "http://127.0.0.1/$(touch " + dir_.Path() + "/ran)`touch " + dir_.Path() + "/ran`;touch " +
          dir_.Path() + "/ran&",
  };
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    // One log per address, so a log from an earlier call can never satisfy a later wait.
    const std::string log = dir_.Path() + "/argv" + std::to_string(i);
    setenv("QUARRION_ARGV_LOG", log.c_str(), 1);
    // The referrer carries a quote and a semicolon, yet the expected arguments have no referrer at
    // all.
    ASSERT_EQ(client.Call("AddUrl", {urls[i], "http://127.0.0.1/referer \" ;"}), S_OK);
    const auto seen = testsupport::WaitForArgvLog(log, 20000);
    ASSERT_TRUE(seen.has_value()) << "the program was not started";
    // The program receives exactly three arguments: its own path, "/ie" and the address.
    EXPECT_EQ(*seen, (std::vector<std::string>{QUARRION_ARGV_RECORDER, "/ie", urls[i]}));
  }
  unsetenv("QUARRION_ARGV_LOG");
  // The file could only appear if a shell had run the command substitutions in the fourth address.
  EXPECT_FALSE(fs::exists(dir_.Path() + "/ran"));

  client.Release();
  // With its last object released, the library reports that it may be unloaded.
  EXPECT_EQ(client.CanUnloadNow(), S_OK);
}

TEST_F(BrowserClientTest, LibraryExportsItsFourEntryPointsAndUnregistersItself) {
  HMODULE module = LoadLibrary(QUARRION_CATCHER_LIBRARY);
  ASSERT_NE(module, nullptr) << LastLibraryError();
  auto registerServer = reinterpret_cast<TDllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
  auto unregisterServer =
      reinterpret_cast<TDllUnregisterServer>(GetProcAddress(module, "DllUnregisterServer"));
  ASSERT_NE(registerServer, nullptr);
  ASSERT_NE(unregisterServer, nullptr);
  EXPECT_NE(GetProcAddress(module, "DllGetClassObject"), nullptr);
  EXPECT_NE(GetProcAddress(module, "DllCanUnloadNow"), nullptr);
  // Nothing of its inside is visible to the host.
  EXPECT_EQ(GetProcAddress(module, "_ZN8platform11GuidToStringERKNS_4GUIDE"), nullptr);

  // The shared parents exist already, as they always do for a browser.
  {
    TRegistry classes(TRegRoot::ClassesRoot);
    // The parents are created before the snapshot, so unregistering must leave them in place while
    // removing everything else it wrote.
    for (const char* key : {"/CLSID", "/TypeLib", "/Interface"}) classes.OpenKey(key, true);
    classes.CloseKey();
  }
  const testsupport::TStoreDump before = testsupport::DumpStore(TRegRoot::ClassesRoot);
  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_EQ(testsupport::DumpStore(TRegRoot::ClassesRoot).count("JXCatcher.JXIeCatcher/Clsid"), 1u);
  ASSERT_EQ(unregisterServer(), S_OK);
  // The whole store must match the snapshot exactly, with no leftover keys.
  EXPECT_EQ(testsupport::DumpStore(TRegRoot::ClassesRoot), before);

  // Unregistered, the browser finds nothing to load.
  testsupport::TComClient client;
  std::string error;
  // With the class entries gone, the lookup by name must fail.
  EXPECT_FALSE(client.Create("JXCatcher.JXIeCatcher", &error));
  FreeLibrary(module);
}

}  // namespace
