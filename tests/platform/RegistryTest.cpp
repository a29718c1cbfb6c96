/*
 * Tests TRegistry, a key/value store kept as one text file per root under ConfigDir(). Most tests
 * write through one object and read through a fresh one, so each check passes through the file.
 * SetUp deletes the whole config folder, so each test starts without a store file and sees no keys
 * from other tests. Pending writes reach the file on CloseKey or when the object is destroyed,
 * which is why writers sit in an inner scope that closes before reading starts.
 * NormalizeRegistryText is also checked directly, for the canonical text it produces.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Paths.h"
#include "platform/Registry.h"
#include "support/TestFiles.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Gives the store file's path so tests can stat, read or overwrite it directly; the default root
// matches what a default-constructed TRegistry writes, as the file-format test shows.
std::string StorePath(TRegRoot root = TRegRoot::CurrentUser) {
  return ConfigDir() + "/" + RegistryFileName(root);
}

using testsupport::ReadFile;

// Creates the parent folders first because SetUp removed them; binary mode keeps "\r\n" in the
// corrupt cases byte for byte.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class RegistryTest : public ::testing::Test {
 protected:
  // The error_code overload keeps a missing folder from throwing.
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(ConfigDir(), ec);
  }
};

TEST_F(RegistryTest, ValuesOfEveryTypeRoundTripThroughTheFile) {
  // The explicit length keeps the embedded NUL and the bytes after it; built from the literal
  // alone, the string would end at the NUL.
  const std::string oddBytes("a b%c\n\r\t\0\x7f\xff/\\=\"", 14);
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software/Test", true));
    reg.WriteString("Text", oddBytes);
    // An empty value name must be stored and found like any other name.
    reg.WriteString("", "default value");
    // The same awkward bytes used as a value name, so names must survive the file's escaping as
    // well as data does.
    reg.WriteString(oddBytes, "odd name");
    reg.WriteString("Empty", "");
    reg.WriteInteger("Min", INT32_MIN);
    reg.WriteInteger("Max", INT32_MAX);
    reg.WriteBool("On", true);
    reg.WriteBinary("Bytes", oddBytes);
    reg.WriteBinary("NoBytes", "");
    reg.WriteFloat("Rate", 5.6);
    // Closing writes the changes before the second object loads the file.
    reg.CloseKey();
  }
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software/Test", false));
  std::string s;
  int32_t i = 0;
  bool b = false;
  double d = 0;
  EXPECT_TRUE(reg.ReadString("Text", s));
  EXPECT_EQ(s, oddBytes);
  EXPECT_TRUE(reg.ReadString("", s));
  EXPECT_EQ(s, "default value");
  EXPECT_TRUE(reg.ReadString(oddBytes, s));
  EXPECT_EQ(s, "odd name");
  EXPECT_TRUE(reg.ReadString("Empty", s));
  EXPECT_EQ(s, "");
  EXPECT_TRUE(reg.ReadInteger("Min", i));
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_TRUE(reg.ReadInteger("Max", i));
  EXPECT_EQ(i, INT32_MAX);
  EXPECT_TRUE(reg.ReadBool("On", b));
  EXPECT_TRUE(b);
  // A bool reads back as the integer 1, so the two types share one stored form.
  EXPECT_TRUE(reg.ReadInteger("On", i));
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(reg.ReadBinary("Bytes", s));
  EXPECT_EQ(s, oddBytes);
  EXPECT_TRUE(reg.ReadBinary("NoBytes", s));
  EXPECT_EQ(s, "");
  EXPECT_TRUE(reg.ReadFloat("Rate", d));
  EXPECT_EQ(d, 5.6);
  // The float's stored entry also reads as binary: its 8 raw bytes.
  EXPECT_TRUE(reg.ReadBinary("Rate", s));
  EXPECT_EQ(s, std::string("\x66\x66\x66\x66\x66\x66\x16\x40", 8));  // little-endian IEEE double
  EXPECT_EQ(reg.GetDataType("Text"), TRegDataType::String);
  EXPECT_EQ(reg.GetDataType("Max"), TRegDataType::Integer);
  EXPECT_EQ(reg.GetDataType("Bytes"), TRegDataType::Binary);
  // An absent value reports None instead of throwing.
  EXPECT_EQ(reg.GetDataType("Nothing"), TRegDataType::None);
}

// A read that finds nothing returns false and must not touch the caller's variable.
TEST_F(RegistryTest, MissingValueLeavesTheCallersDefault) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software/Test", true));
  std::string s = "keep";
  int32_t i = 7;
  bool b = true;
  double d = 1.5;
  EXPECT_FALSE(reg.ValueExists("Absent"));
  EXPECT_FALSE(reg.ReadString("Absent", s));
  EXPECT_FALSE(reg.ReadInteger("Absent", i));
  EXPECT_FALSE(reg.ReadBool("Absent", b));
  EXPECT_FALSE(reg.ReadBinary("Absent", s));
  EXPECT_FALSE(reg.ReadFloat("Absent", d));
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 1.5);
}

// Type checks throw rather than convert: "12" is not read as a number, and the 4-byte "Short" is
// too small for an 8-byte float and cannot be read as a string.
TEST_F(RegistryTest, WrongTypeRaisesAndLeavesTheValue) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software/Test", true));
  reg.WriteString("S", "12");
  reg.WriteInteger("I", 12);
  reg.WriteBinary("Short", "abcd");
  std::string s = "keep";
  int32_t i = 7;
  bool b = false;
  double d = 1.5;
  EXPECT_THROW(reg.ReadInteger("S", i), ERegistryTypeError);
  EXPECT_THROW(reg.ReadBool("S", b), ERegistryTypeError);
  EXPECT_THROW(reg.ReadString("I", s), ERegistryTypeError);
  EXPECT_THROW(reg.ReadBinary("I", s), ERegistryTypeError);
  EXPECT_THROW(reg.ReadFloat("Short", d), ERegistryTypeError);
  EXPECT_THROW(reg.ReadString("Short", s), ERegistryTypeError);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 7);
  EXPECT_EQ(d, 1.5);
  try {
    reg.ReadInteger("S", i);
  } catch (const Exception& e) {  // caught through the common base, with a message naming the value
    EXPECT_NE(e.Message().find("\"S\""), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("Software/Test"), std::string::npos) << e.Message();
  }
}

// Without create, OpenKey returns false and leaves no key open. With create, every missing parent
// is made as well.
TEST_F(RegistryTest, OpeningWithoutCreateFailsForAnAbsentKey) {
  TRegistry reg;
  EXPECT_FALSE(reg.OpenKey("Software/Nothing", false));
  EXPECT_FALSE(reg.HasCurrentKey());
  // With no key open, relative paths start at the root.
  EXPECT_FALSE(reg.KeyExists("Software"));
  EXPECT_TRUE(reg.OpenKey("Software/A/B", true));
  EXPECT_TRUE(reg.KeyExists("/Software"));
  EXPECT_TRUE(reg.KeyExists("/Software/A"));
  reg.CloseKey();
  TRegistry other;
  EXPECT_TRUE(other.OpenKey("Software/A", false));  // a parent made on the way exists on its own
  EXPECT_TRUE(other.OpenKey("B", false));           // relative to the open key
}

// A backslash and an empty path segment are misuse: they throw instead of returning false.
TEST_F(RegistryTest, PathsAreRelativeToTheOpenKeyUnlessTheyStartWithASlash) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Root/Sub", true));
  ASSERT_TRUE(reg.OpenKey("Deeper", true));
  EXPECT_EQ(reg.CurrentPath(), "Root/Sub/Deeper");
  ASSERT_TRUE(reg.OpenKey("/Other", true));
  EXPECT_EQ(reg.CurrentPath(), "Other");
  EXPECT_TRUE(reg.KeyExists("/Root/Sub/Deeper"));
  EXPECT_FALSE(reg.KeyExists("Root"));  // relative to "Other"
  EXPECT_THROW(reg.OpenKey("Software\\Belvarro", true), ERegistryException);
  EXPECT_THROW(reg.OpenKey("a//b", true), ERegistryException);
}

// Lookups ignore case, but CurrentPath reports the spelling stored first; a new segment keeps the
// spelling it was given.
TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software/MixedCase", true));
    reg.WriteInteger("Value", 1);
    reg.CloseKey();
  }
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("SOFTWARE/mixedcase", false));
  EXPECT_EQ(reg.CurrentPath(), "Software/MixedCase");
  int32_t i = 0;
  EXPECT_TRUE(reg.ReadInteger("VALUE", i));
  EXPECT_EQ(i, 1);
  ASSERT_TRUE(reg.OpenKey("/SOFTWARE/MIXEDCASE/New", true));
  EXPECT_EQ(reg.CurrentPath(), "Software/MixedCase/New");
}

// The expected text shows the file layout: a header line, then one "key" line for each key,
// parents included, with each value on a line after its key giving type, name and data.
TEST_F(RegistryTest, StoreFileIsPrivateAndReplacedWhole) {
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software/Test", true));
    reg.WriteString("A", "1");
    reg.CloseKey();
  }
  struct stat st {};
  ASSERT_EQ(::stat(StorePath().c_str(), &st), 0);
  // Only the owner may read or write the store.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(StorePath()), "QuarrionRegistry 1\nkey Software\nkey Software/Test\nstr A 1\n");
  for (const auto& entry : fs::directory_iterator(ConfigDir()))
    EXPECT_EQ(entry.path().filename(), RegistryFileName(TRegRoot::CurrentUser));  // no temporary file left
}

// A value under ClassesRoot must not appear in the CurrentUser file.
TEST_F(RegistryTest, RootsAreSeparateFiles) {
  {
    TRegistry classes(TRegRoot::ClassesRoot);
    ASSERT_TRUE(classes.OpenKey(".ZJX", true));
    classes.WriteString("", "JXProjectFile");
    classes.CloseKey();
  }
  TRegistry user;
  EXPECT_FALSE(user.KeyExists(".ZJX"));
  EXPECT_TRUE(fs::exists(StorePath(TRegRoot::ClassesRoot)));
}

// Both objects open the key before either writes. The second close must add to what the first put
// in the file, not replace it with its own copy.
TEST_F(RegistryTest, WritersMergeInsteadOfOverwritingEachOther) {
  TRegistry first;
  TRegistry second;
  ASSERT_TRUE(first.OpenKey("Software/Test", true));
  ASSERT_TRUE(second.OpenKey("Software/Test", true));
  first.WriteInteger("One", 1);
  second.WriteInteger("Two", 2);
  first.CloseKey();
  second.CloseKey();
  TRegistry reader;
  ASSERT_TRUE(reader.OpenKey("Software/Test", false));
  EXPECT_TRUE(reader.ValueExists("One"));
  EXPECT_TRUE(reader.ValueExists("Two"));
}

// No CloseKey here: the destructor alone must write the value.
TEST_F(RegistryTest, PendingWritesReachTheFileWhenTheObjectEnds) {
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software/Test", true));
    reg.WriteInteger("Late", 5);
  }
  TRegistry reg;
  int32_t i = 0;
  ASSERT_TRUE(reg.OpenKey("Software/Test", false));
  EXPECT_TRUE(reg.ReadInteger("Late", i));
  EXPECT_EQ(i, 5);
}

// DeleteKey removes the key with its subkeys. Deleting a missing value or key a second time
// returns false.
TEST_F(RegistryTest, DeletingValuesAndKeys) {
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software/Gone/Child", true));
    reg.WriteInteger("X", 1);
    ASSERT_TRUE(reg.OpenKey("/Software/Kept", true));
    reg.WriteInteger("X", 1);
    reg.WriteInteger("Y", 2);
    EXPECT_TRUE(reg.DeleteValue("Y"));
    EXPECT_FALSE(reg.DeleteValue("Y"));
    reg.CloseKey();
  }
  TRegistry reg;
  EXPECT_TRUE(reg.DeleteKey("Software/Gone"));
  EXPECT_FALSE(reg.DeleteKey("Software/Gone"));
  reg.CloseKey();
  TRegistry check;
  EXPECT_FALSE(check.KeyExists("Software/Gone/Child"));
  EXPECT_FALSE(check.KeyExists("Software/Gone"));
  ASSERT_TRUE(check.OpenKey("Software/Kept", false));
  EXPECT_TRUE(check.ValueExists("X"));
  EXPECT_FALSE(check.ValueExists("Y"));
}

// With no key open, value access throws instead of returning false as an absent value would.
TEST_F(RegistryTest, ValueAccessWithoutAnOpenKeyIsMisuse) {
  TRegistry reg;
  std::string s;
  EXPECT_THROW(reg.ReadString("A", s), ERegistryException);
  EXPECT_THROW(reg.WriteString("A", "b"), ERegistryException);
}

// Each case is written raw and then opened with create. Opening must throw ERegistryCorrupt naming
// the problem and the file, later calls must keep throwing, and the file must stay untouched.
// 2147483648 is INT32_MAX + 1.
TEST_F(RegistryTest, CorruptFileGivesAClearErrorAndIsNotOverwritten) {
  const struct {
    const char* text;
    const char* expected;  // part of the message
  } cases[] = {
      {"garbage\n", "line 1"},
      {"QuarrionRegistry 2\n", "line 1"},
      {"QuarrionRegistry 1\nstr A b\n", "line 2: a value comes before any key"},
      {"QuarrionRegistry 1\nkey K\nint A 12x\n", "line 3"},
      {"QuarrionRegistry 1\nkey K\nint A 2147483648\n", "not a 32-bit integer"},
      {"QuarrionRegistry 1\nkey K\nbin A ABC\n", "odd number"},
      {"QuarrionRegistry 1\nkey K\nbin A ZZ\n", "hex digit"},
      {"QuarrionRegistry 1\nkey K\nstr A %4\n", "cut short"},
      {"QuarrionRegistry 1\nkey K\nstr A %G0\n", "two hex digits"},
      {"QuarrionRegistry 1\nkey K\nstr A b c\n", "line 3"},
      {"QuarrionRegistry 1\nkey K\nstr A 1\nstr a 2\n", "listed twice"},
      {"QuarrionRegistry 1\nkey K\nkey k\n", "listed twice"},
      {"QuarrionRegistry 1\nkey K//L\n", "empty key name"},
      {"QuarrionRegistry 1\nkey K%5CL\n", "key name"},
      {"QuarrionRegistry 1\nkey K\nstr A b\r\n", "control character"},
      {"QuarrionRegistry 1\nkey K\nflt A 1\n", "unknown entry"},
  };
  for (const auto& c : cases) {
    WriteFile(StorePath(), c.text);
    TRegistry reg;
    try {
      reg.OpenKey("K", true);
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const ERegistryCorrupt& e) {
      EXPECT_NE(e.Message().find(c.expected), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(StorePath()), std::string::npos) << e.Message();
    }
    // The failure sticks to the object: KeyExists throws too, instead of treating the store as
    // empty.
    EXPECT_THROW(reg.KeyExists("K"), ERegistryCorrupt);
    // Even with create requested, the bad file is not rewritten.
    EXPECT_EQ(ReadFile(StorePath()), c.text);
  }
}

// The file is replaced after the write but before the close, so the close must re-read it and
// throw instead of overwriting it.
TEST_F(RegistryTest, WriterDoesNotReplaceAFileThatTurnedCorrupt) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software/Test", true));
  reg.WriteInteger("A", 1);
  WriteFile(StorePath(), "something else\n");
  EXPECT_THROW(reg.CloseKey(), ERegistryCorrupt);
  EXPECT_EQ(ReadFile(StorePath()), "something else\n");
}

// An empty file means no keys. Normalizing drops blank lines and '#' lines and adds the missing
// parent key "A".
TEST_F(RegistryTest, EmptyFileAndCommentsAreAccepted) {
  WriteFile(StorePath(), "");
  TRegistry reg;
  EXPECT_FALSE(reg.KeyExists("K"));
  EXPECT_EQ(NormalizeRegistryText("QuarrionRegistry 1\n\n# note\nkey A/B\nint x -5\n"),
            "QuarrionRegistry 1\nkey A\nkey A/B\nint x -5\n");
}

// A second normalization must change nothing. The inputs include an empty value name, a key line
// with an empty name, and a header with no final newline.
TEST(RegistryText, NormalFormIsStable) {
  const std::string texts[] = {
      "QuarrionRegistry 1\nkey b\nstr  %20\nkey a%20x/c\nbin z 00ff\nint y 0\n",
      "QuarrionRegistry 1\nkey \nstr root-level value\n",
      "QuarrionRegistry 1",
  };
  for (const auto& t : texts) {
    const std::string once = NormalizeRegistryText(t);
    EXPECT_EQ(NormalizeRegistryText(once), once) << t;
  }
}

}  // namespace
}  // namespace platform
