// The program's start-up step for the browser's context menu, against the
// settings store of the test and a program folder in a scratch folder: the
// catcher registered from beside the program, the pages byte for byte, the
// menu keys, and what happens when any of it is missing or cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Paths.h"
#include "platform/Registry.h"
#include "support/PeerProcess.h"
#include "support/StoreDump.h"
#include "support/TestFiles.h"
#include "ui/MenuExtensions.h"

namespace quarrion {
namespace {

using platform::TRegistry;
using platform::TRegRoot;
namespace fs = std::filesystem;

const std::string kFixtures = QUARRION_FIXTURES_DIR "/catcher/";

class MenuExtensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    for (TRegRoot root : {TRegRoot::CurrentUser, TRegRoot::ClassesRoot})
      fs::remove(platform::ConfigDir() + "/" + platform::RegistryFileName(root), ec);
    progPath_ = dir_.Path() + "/my program/";
    fs::create_directories(progPath_);
  }
  // The library beside the program, as the build puts it.
  void InstallLibrary() { fs::copy_file(QUARRION_CATCHER_LIBRARY, progPath_ + "libJXIeCatcher.so"); }
  static std::string MenuValue(std::string_view key, int32_t* contexts) {
    TRegistry user(TRegRoot::CurrentUser);
    std::string page;
    if (!user.OpenKey(key, false)) return "<no key>";
    user.ReadString("", page);
    user.ReadInteger("contexts", *contexts);
    return page;
  }
  void ExpectMenuKeysFor(const std::string& folder) {
    int32_t contexts = 0;
    EXPECT_EQ(MenuValue(kLinkMenuKey, &contexts), "file://" + folder + "jxiectx.htm");
    EXPECT_EQ(contexts, 32);
    EXPECT_EQ(MenuValue(kPageMenuKey, &contexts), "file://" + folder + "jxiectx_all.htm");
    EXPECT_EQ(contexts, 127);
  }

  testsupport::TScratchDir dir_;
  std::string progPath_;
};

TEST_F(MenuExtensionsTest, PagesAreTheBrowserScriptsByteForByte) {
  EXPECT_EQ(IeLinkMenuPage(), testsupport::ReadFile(kFixtures + "jxiectx.htm"));
  EXPECT_EQ(IePageMenuPage(), testsupport::ReadFile(kFixtures + "jxiectx_all.htm"));
}

TEST_F(MenuExtensionsTest, RegistersTheCatcherBesideTheProgramAndWritesPagesAndKeys) {
  InstallLibrary();
  const TMenuExtensionsResult result = RegisterIeMenuExtensions(progPath_);
  EXPECT_TRUE(result.Registered);
  EXPECT_EQ(result.PageError, "");
  {
    TRegistry classes(TRegRoot::ClassesRoot);
    ASSERT_TRUE(classes.OpenKey("/JXCatcher.JXIeCatcher/Clsid", false));
    std::string clsid;
    ASSERT_TRUE(classes.ReadString("", clsid));
    ASSERT_TRUE(classes.OpenKey("/CLSID/" + clsid + "/InprocServer32", false));
    std::string library;
    ASSERT_TRUE(classes.ReadString("", library));
    EXPECT_EQ(library, progPath_ + "libJXIeCatcher.so");
  }
  EXPECT_EQ(testsupport::ReadFile(progPath_ + "jxiectx.htm"),
            testsupport::ReadFile(kFixtures + "jxiectx.htm"));
  EXPECT_EQ(testsupport::ReadFile(progPath_ + "jxiectx_all.htm"),
            testsupport::ReadFile(kFixtures + "jxiectx_all.htm"));
  ExpectMenuKeysFor(progPath_);
}

TEST_F(MenuExtensionsTest, WithoutTheCatcherNothingIsWritten) {
  const TMenuExtensionsResult result = RegisterIeMenuExtensions(progPath_);
  EXPECT_FALSE(result.Registered);
  EXPECT_TRUE(fs::is_empty(progPath_));
  EXPECT_TRUE(testsupport::DumpStore(TRegRoot::CurrentUser).empty());
  EXPECT_TRUE(testsupport::DumpStore(TRegRoot::ClassesRoot).empty());
}

TEST_F(MenuExtensionsTest, PagesAreKeptAndKeysFollowTheProgramWhenItMoves) {
  InstallLibrary();
  ASSERT_TRUE(RegisterIeMenuExtensions(progPath_).Registered);
  std::ofstream(progPath_ + "jxiectx.htm", std::ios::binary | std::ios::trunc) << "edited by the user";
  fs::remove(progPath_ + "libJXIeCatcher.so");  // registered already: not needed again
  ASSERT_TRUE(RegisterIeMenuExtensions(progPath_).Registered);
  EXPECT_EQ(testsupport::ReadFile(progPath_ + "jxiectx.htm"), "edited by the user");

  // The program moved: a registered catcher, pages written anew in the new
  // folder, keys pointing there.
  const std::string moved = dir_.Path() + "/moved/";
  fs::create_directories(moved);
  ASSERT_TRUE(RegisterIeMenuExtensions(moved).Registered);
  EXPECT_EQ(testsupport::ReadFile(moved + "jxiectx.htm"), IeLinkMenuPage());
  ExpectMenuKeysFor(moved);
}

TEST_F(MenuExtensionsTest, APageThatCannotBeWrittenLeavesItsEntryOut) {
  {
    TRegistry classes(TRegRoot::ClassesRoot);
    classes.OpenKey("/JXCatcher.JXIeCatcher", true);
    classes.CloseKey();
  }
  // A folder that is not there: neither page can be written.
  const std::string gone = dir_.Path() + "/gone/";
  TMenuExtensionsResult result = RegisterIeMenuExtensions(gone);
  EXPECT_TRUE(result.Registered);
  EXPECT_NE(result.PageError.find("jxiectx.htm"), std::string::npos) << result.PageError;
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(testsupport::DumpStore(TRegRoot::CurrentUser).empty());

  // Only the page entry's page is missing and cannot be made.
  fs::create_directories(gone);
  fs::create_directories(gone + "jxiectx_all.htm.part/x");
  result = RegisterIeMenuExtensions(gone);
  EXPECT_NE(result.PageError.find("jxiectx_all.htm"), std::string::npos) << result.PageError;
  EXPECT_EQ(testsupport::ReadFile(gone + "jxiectx.htm"), IeLinkMenuPage());
  EXPECT_FALSE(fs::exists(gone + "jxiectx_all.htm"));
  int32_t contexts = 0;
  EXPECT_EQ(MenuValue(kLinkMenuKey, &contexts), "file://" + gone + "jxiectx.htm");
  EXPECT_EQ(MenuValue(kPageMenuKey, &contexts), "<no key>");
}

}  // namespace
}  // namespace quarrion
