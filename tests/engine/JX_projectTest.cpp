/*
 * Tests for reading and writing the project file. Each test builds a project in memory or lays its
 * bytes out by hand with TBytes, then saves or loads it through the engine's save and read
 * functions, and compares bytes, fields, rows and tree nodes. TSmallProject and SmallProjectBytes
 * must describe the same project, because several tests compare the writer's output with those
 * hand-built bytes. TTargets starts out holding a project of its own, so a refused load can be
 * checked to have left it unchanged. The tests that touch disk get a fresh temporary folder for
 * each test, and that folder is removed afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/JX_project.h"
#include "foundation/uCrypt.h"
#include "support/SmallDisk.h"
#include "support/TestFiles.h"

namespace quarrion {
namespace {

namespace fs = std::filesystem;

// Builds expected file bytes by hand, independently of the writer, and
// remembers where named places start so damage can be aimed at them.
class TBytes {
 public:
  // The file bytes so far, appended in call order; every writer below adds to the end.
  std::string Data;
  // Offsets into Data under a name, taken by Mark before the bytes they name are added, so a test
  // can overwrite exactly that field.
  std::map<std::string, size_t> At;

  // Records the current length as the start of the next field; marking the same name again moves
  // it.
  TBytes& Mark(const std::string& name) {
    At[name] = Data.size();
    return *this;
  }
  TBytes& Raw(std::string_view s) {
    Data.append(s);
    return *this;
  }
  TBytes& U8(uint8_t v) {
    Data.push_back(static_cast<char>(v));
    return *this;
  }
  // Little-endian: U16(258) appends 0x02 then 0x01, the two bytes the header test expects at
  // offset 3.
  TBytes& U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
  TBytes& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  TBytes& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  // Copies the double's IEEE bit pattern and writes the low 32 bits first, so 1.5 comes out as
  // eight little-endian bytes.
  TBytes& F64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return U32(static_cast<uint32_t>(bits)).U32(static_cast<uint32_t>(bits >> 32));
  }
  // A stored string is a 16-bit length followed by its raw bytes with no terminator; Str("") is
  // just two zero bytes.
  TBytes& Str(std::string_view s) { return U16(static_cast<uint16_t>(s.size())).Raw(s); }
  // The four-byte marker that closes the settings, results, list and tree sections; written
  // little-endian, it reads AB 41 4A BB in the file.
  TBytes& Marker() { return U32(0xBB4A41AB); }
  // Overwrites four bytes in place, little-endian, without changing the length; Data must already
  // reach at + 4.
  void PatchU32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) Data[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
};

// The small project of the golden file: its records ...
struct TSmallProject {
  TJXprojectOption Options;
  TDownloadList List;
  TContentTree Tree;

  // Fills every option and two items with distinct values, so that a field the writer misplaces
  // shows up as a byte difference against SmallProjectBytes.
  TSmallProject() {
    TJXprojectOption& p = Options;
    p.Status = 4;
    p.Created = 1.5;
    p.LevelLimit = 2;
    p.FolderLimit = 3;
    p.FileCheckMethod = 1;
    p.FileSizeMin = 10;
    p.FileSizeMax = 20;
    p.Authentication = 0;
    p.ConvertFollowed = 1;
    p.ConvertUnfollowed = 0;
    p.FollowedPageLocation = 2;
    p.FollowedMediaLocation = 1;
    p.ProjectName = "site";
    p.Url = "http://h/";
    p.Username = "u";
    p.Password = "pw";
    p.RootPath = "/r/";
    p.LocalUrl = "h/index.htm";
    p.FilterExclude = "x";
    // Clears every extension list first, so the six groups after the first two are stored as empty
    // strings.
    for (TFileType& t : p.FileType) t.Extensions.clear();
    p.FileType[0].Extensions = "+.htm-.php";
    p.FileType[1].Extensions = "+.gif";
    p.Schedule.Kind = 2;
    p.Schedule.Spare1 = 7;
    p.Schedule.Spare2 = 0x1234;
    p.Schedule.NextRun = 2.25;
    p.Schedule.SpareDate = 0;
    // Seven day flags, stored as seven single bytes: here 1,0,0,0,1,0,0.
    p.Schedule.Days = {true, false, false, false, true, false, false};
    p.Marks = {};
    p.Marks[0] = 0x5A;
    p.LastRun = 3.0;
    p.TotalTime = 60;
    p.TotalLink = 2;
    p.TotalSaved = 1;
    p.TotalError = 0;
    p.TotalFiltered = 1;
    p.TotalPages = 1;
    p.TotalMedia = 0;
    p.TotalSize = 1234;
    p.ResultMarks = {};

    auto page = std::make_unique<TDownload>();
    page->Url = "http://h/";
    page->Title = "T";
    page->SaveAs = "/r/site/h/index.htm";
    // Two set flags, which the stored bytes list as two flag codes before the terminating zero.
    page->Flags = dfDone | dfMoved;
    page->FileType = 1;
    page->Level = 0;
    page->Received = 100;
    page->Size = 100;
    page->LastModified = 4.0;
    page->ResumeSupported = 1;
    page->ContentType = "text/html";
    page->PartCount = 2;
    // Two parts of three values each; the bytes store the count 2 and then six integers.
    page->Parts[0] = {1, 2, 3};
    page->Parts[1] = {4, 5, 6};
    auto image = std::make_unique<TDownload>();
    image->Url = "http://h/a.gif";
    image->SaveAs = "/r/site/h/a.gif";
    image->Flags = dfQueued;
    image->FileType = 2;
    image->Level = 1;
    // A size of -1 is kept as it is and written as the integer -1.
    image->Size = -1;
    // Add returns the ids the tree nodes refer to; list order (page first) decides the item
    // indexes the tree stores.
    const TItemId pageId = List.Add(std::move(page));
    const TItemId imageId = List.Add(std::move(image));
    Tree.Reset("site");
    // Attaches the page under the root and the image under the page, giving stored levels 1 and 2.
    const TNodeId pageNode = Tree.AddChild(Tree.Root(), pageId, "index.htm", 15, 15);
    Tree.AddChild(pageNode, imageId, "a.gif", 40, 40);
  }
};

// ... and its bytes, laid out by hand.
TBytes SmallProjectBytes() {
  // Lays out the header, settings, results, list and tree in the order the writer emits them,
  // marking the places the damage and truncation tests aim at.
  TBytes b;
  // Magic, version word 258, and a placeholder results offset that is patched at the end, once the
  // offset is known.
  b.Raw("ZJX").U16(258).Mark("offset").U32(0);
  // The status sits at offset 9 (3 + 2 + 4); the double and the eleven integers after it bring the
  // spare string to offset 61.
  b.Mark("status").I32(4).F64(1.5).I32(2).I32(3).I32(1).I32(10).I32(20).I32(0).I32(1).I32(0).I32(2).I32(1);
  b.Mark("spare").Str("").Mark("name").Str("site").Str("http://h/").Str("u");
  // The password is stored encrypted with the project key, then come the root path, the start
  // page, an empty include filter and the exclude filter.
  b.Str(EncryptStr("pw", kProjectFileKey)).Str("/r/").Str("h/index.htm").Str("").Str("x");
  // Extension lists are stored with their sign characters swapped for the bytes that
  // EncodeSignChars produces.
  b.Mark("types").Str("\x01.htm\x02.php").Str("\x01.gif");
  // Groups 2 to 7 have no extensions, so each is an empty string.
  for (int i = 2; i < 8; ++i) b.Str("");
  // Schedule: kind, the first spare as an int, the second spare as only 16 bits, then the next-run
  // and spare dates.
  b.I32(2).I32(7).U16(0x1234).F64(2.25).F64(0);
  b.U8(1).U8(0).U8(0).U8(0).U8(1).U8(0).U8(0);
  // Sixteen mark bytes: 0x5A first and fifteen zeros.
  b.U8(0x5A);
  for (int i = 1; i < 16; ++i) b.U8(0);
  b.Mark("settingsMarker").Marker();
  // Results section: a five-byte tag with its zero, the last-run date, then seven totals in the
  // order they were set.
  b.Mark("results")
      .Raw(std::string_view("RSLT\0", 5))
      .F64(3.0)
      .I32(60)
      .I32(2)
      .I32(1)
      .I32(0)
      .I32(1)
      .I32(1)
      .I32(0);
  // The total size is stored as an unsigned 32-bit value.
  b.U32(1234);
  for (int i = 0; i < 16; ++i) b.U8(0);
  b.Mark("resultsMarker").Marker();
  // The item count is marked on its own, so the damage cases can replace it.
  b.Mark("list").Raw(std::string_view("LIST\0", 5)).Mark("count").I32(2);
  // Per item: url, title, user name, password, save path, result code, then the error text.
  b.Str("http://h/").Str("T").Str("").Str("").Str("/r/site/h/index.htm").I32(0).Str("");
  // Flags as increasing codes ended by a zero byte; the damage cases show that out-of-order,
  // repeated or too-large codes are refused.
  b.Mark("flags0").U8(5).U8(6).U8(0);
  // File type, level, received, size, two dates, resume support, content type, referrer and two
  // spare integers.
  b.Mark("fileType0")
      .I32(1)
      .I32(0)
      .I32(100)
      .I32(100)
      .F64(4.0)
      .F64(0)
      .I32(1)
      .Str("text/html")
      .Str("")
      .I32(0)
      .I32(0);
  // A part count byte, then three integers for each part.
  b.Mark("parts0").U8(2).I32(1).I32(2).I32(3).I32(4).I32(5).I32(6);
  b.Mark("item1").Str("http://h/a.gif").Str("").Str("").Str("").Str("/r/site/h/a.gif").I32(0).Str("");
  b.Mark("flags1").U8(1).U8(0);
  // The image item's numeric fields, with its size of -1 written as the integer -1.
  b.I32(2).I32(1).I32(0).I32(-1).F64(0).F64(0).I32(0).Str("").Str("").I32(0).I32(0);
  // No parts: the count byte alone.
  b.Mark("parts1").U8(0);
  b.Mark("listMarker").Marker();
  // Tree section: the root itself is not written; only its descendants follow, each as five
  // integers.
  b.Mark("tree").Raw(std::string_view("TREE\0", 5));
  // A node is its depth below the root, its item's 0-based index in the list, then the two image
  // numbers given to AddChild with -1 between them.
  b.Mark("node0").I32(1).I32(0).I32(15).I32(-1).I32(15);
  b.Mark("node1").I32(2).I32(1).I32(40).I32(-1).I32(40);
  b.Mark("treeMarker").Marker();
  // The header offset points at the results tag, so a file that holds only settings ends exactly
  // there.
  b.PatchU32(b.At["offset"], static_cast<uint32_t>(b.At["results"]));
  return b;
}

// Whole file as bytes; a missing file gives an empty string rather than an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The targets of a load hold a project of their own, so a refused load can
// be seen to leave them alone.
struct TTargets {
  TJXprojectOption Options;
  TDownloadList List;
  TContentTree Tree;

  TTargets() {
    Options.ProjectName = "keep";
    auto item = std::make_unique<TDownload>();
    item->Url = "http://keep/";
    List.Add(std::move(item));
    Tree.Reset("keep");
  }
  // Loads from memory with default-constructed defaults, straight into this holder's own project.
  TProjectReadResult Load(const std::string& bytes) {
    TMemoryStream stream(bytes);
    return ReadProjectStream(stream, TJXprojectOption{}, Options, List, Tree);
  }
  // True only while every target still shows the "keep" project: its name, its one item and url,
  // and a tree holding nothing but its root.
  bool Untouched() const {
    return Options.ProjectName == "keep" && List.Count() == 1 && List[0].Url == "http://keep/" &&
           Tree.Count() == 1 && Tree.Find(Tree.Root())->Text == "keep";
  }
};

class ProjectFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of the
    // string is passed.
    std::string pattern = (fs::temp_directory_path() / "projfileXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Names only, in directory order; the tests compare against one-element lists, so that order
  // does not matter.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    return names;
  }

  std::string dir_;
};

// The writer must produce exactly the hand-built bytes, which pins every field's order, width and
// encoding.
TEST_F(ProjectFileTest, WritesTheLayoutByteForByte) {
  TSmallProject project;
  const TBytes expected = SmallProjectBytes();
  SaveProjectData(Path("site.ZJX"), project.Options, project.List, project.Tree);
  const std::string written = ReadAll(Path("site.ZJX"));
  // Sizes first, so a length mismatch fails plainly before a long byte diff.
  ASSERT_EQ(written.size(), expected.Data.size());
  EXPECT_EQ(written, expected.Data);
  // The fixed places of the header.
  EXPECT_EQ(expected.At.at("status"), 9u);
  EXPECT_EQ(expected.At.at("spare"), 61u);
  EXPECT_EQ(written.substr(3, 2), std::string("\x02\x01", 2));
  EXPECT_EQ(written.substr(expected.At.at("settingsMarker"), 4), "\xAB\x41\x4A\xBB");
}

// A settings-only save writes the header and settings, stopping where the results offset points;
// loading such a file gives no items and only a root node.
TEST_F(ProjectFileTest, ASettingsOnlyFileEndsAtItsResultsOffsetAndLoadsReady) {
  TSmallProject project;
  // Also when saved at the start of a run that never ended (state 2).
  project.Options.Status = 2;
  // Status 2 is still written as stored; only loading maps it, which the patch of the expected
  // status below reflects.
  SaveProjectOptions(Path("site.ZJX"), project.Options);
  const std::string written = ReadAll(Path("site.ZJX"));
  TBytes expected = SmallProjectBytes();
  const size_t results = expected.At.at("results");
  expected.PatchU32(expected.At.at("status"), 2);
  EXPECT_EQ(written, expected.Data.substr(0, results));

  TTargets targets;
  const TProjectReadResult result =
      ReadProjectFile(Path("site.ZJX"), TJXprojectOption{}, targets.Options, targets.List, targets.Tree);
  // A settings-only file is its own result kind, and its stored state 2 comes back as 1.
  EXPECT_EQ(result.Kind, TProjectRead::SettingsOnly);
  EXPECT_EQ(result.State, 1);
  EXPECT_EQ(targets.Options.Status, 1);
  EXPECT_EQ(targets.Options.Url, "http://h/");
  EXPECT_EQ(targets.List.Count(), 0u);
  EXPECT_EQ(targets.Tree.Count(), 1u);
}

// Loads the hand-built bytes with extra bytes after the tree marker; they are ignored, and the
// result is checked field by field.
TEST_F(ProjectFileTest, ReadsTheHandBuiltFileBack) {
  TTargets t;
  TJXprojectOption defaults;
  defaults.FileType[0].Name = "HTML";
  // The tail stands for bytes left by an earlier, longer save; the read stops at the tree marker.
  TMemoryStream stream(SmallProjectBytes().Data + "stale bytes of an older save");
  const TProjectReadResult result = ReadProjectStream(stream, defaults, t.Options, t.List, t.Tree);
  ASSERT_EQ(result.Kind, TProjectRead::Complete) << result.Error;
  EXPECT_EQ(result.State, 4);
  const TJXprojectOption& p = t.Options;
  EXPECT_EQ(p.Password, "pw");
  EXPECT_EQ(p.FileType[0].Extensions, "+.htm-.php");
  EXPECT_EQ(p.FileType[0].Name, "HTML");  // names come from the defaults
  EXPECT_EQ(p.Schedule.Spare2, 0x1234);
  EXPECT_TRUE(p.Schedule.Days[4]);
  EXPECT_EQ(p.Marks[0], 0x5A);
  EXPECT_EQ(p.TotalSize, 1234u);
  // The project folder is derived on load from the root path plus the project name.
  EXPECT_EQ(p.ProjectFolder, "/r/site/");
  ASSERT_EQ(t.List.Count(), 2u);
  EXPECT_EQ(t.List[0].Parts[1].Value3, 6);
  EXPECT_EQ(t.List[0].Flags, dfDone | dfMoved);
  // The loaded state is derived from the stored flags, not read from the file.
  EXPECT_EQ(t.List[0].LoadState, 2);
  EXPECT_EQ(t.List[1].Flags, dfQueued);  // queued alone stays queued
  // The page row's state comes from LoadedRowState: done html at level 0, within the level limit
  // of 2, counts as parsed.
  EXPECT_EQ(t.List.RowOf(t.List.IdAt(0))->StateImage, kRowParsed);
  EXPECT_EQ(t.List.RowOf(t.List.IdAt(1))->Image, 16);

  const auto order = t.Tree.DisplayOrder();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].first, 1);
  EXPECT_EQ(order[1].first, 2);
  const TContentNode* child = t.Tree.Find(order[1].second);
  EXPECT_EQ(child->Text, "a.gif");
  EXPECT_EQ(child->Item, t.List.IdAt(1));
  EXPECT_EQ(child->ImageIndex, 40);
  // Loaded nodes come back expanded, the root included.
  EXPECT_TRUE(t.Tree.Find(order[0].second)->Expanded);
  EXPECT_TRUE(t.Tree.Find(t.Tree.Root())->Expanded);
}

// A project with every field set, parts, passwords and a deeper tree.
struct TFullProject : TSmallProject {
  // Extends the small project with a third and a fourth item, stored passwords with an embedded
  // zero byte, and two more tree nodes, so that every optional part of the layout is used.
  TFullProject() {
    Options.Spare = "spare";
    Options.FilterInclude = "a-b+c";
    // Five bytes with a zero inside; this checks that the stored length, not a terminator, bounds
    // the string.
    Options.Password = std::string("p\0w|d", 5);
    Options.ResultMarks[15] = 0xEE;
    Options.Status = 7;
    auto third = std::make_unique<TDownload>();
    third->Url = "ftp://h/x.zip";
    third->Title = "zip";
    third->UserName = "anon";
    third->Password = "secret";
    third->SaveAs = "/r/site/h/x.zip";
    third->ResultCode = 404;
    third->ErrorText = "Not Found";
    third->Flags = dfError | dfRetryPending | dfRequeue;
    // A negative file type is accepted on load, while the damage cases refuse 9 and the lowest
    // integer.
    third->FileType = -6;
    third->Level = 2;
    third->Received = -5;
    third->Size = 1 << 30;
    third->SpareDate = 9.5;
    third->Referer = "http://h/";
    third->SpareInt2 = -2;
    third->SpareInt3 = 3;
    // Eight parts is the most a load accepts; a stored count of nine is refused.
    third->PartCount = 8;
    for (int i = 0; i < 8; ++i) third->Parts[i] = {i, -i, i * 1000};
    auto fourth = std::make_unique<TDownload>();
    fourth->Url = "http://h/c.htm";
    fourth->SaveAs = "/r/site/h/c.htm";
    fourth->Flags = dfCanceled;
    fourth->FileType = 1;
    fourth->PartCount = 1;
    fourth->Parts[0] = {7, 7, 7};  // one part: not stored
    const TItemId thirdId = List.Add(std::move(third));
    const TItemId fourthId = List.Add(std::move(fourth));
    const auto order = Tree.DisplayOrder();
    // order[1] is the image node, so x.zip sits at depth 3; c.htm goes directly under the root,
    // giving five nodes with the root.
    Tree.AddChild(order[1].second, thirdId, "x.zip", 52, 52);
    Tree.AddChild(Tree.Root(), fourthId, "c.htm", 31, 31);
  }
};

// Writes options then data into memory, producing the same bytes as a file save without touching
// disk.
std::string SaveToBytes(const TJXprojectOption& p, const TDownloadList& list, const TContentTree& tree) {
  TMemoryStream stream;
  WriteProjectOptions(stream, p);
  WriteProjectData(stream, p, list, tree);
  return stream.Bytes();
}

// Save, load into fresh targets, and save again: the second save must be byte-identical, so
// nothing is lost or reordered on the way.
TEST_F(ProjectFileTest, AFullProjectRoundTripsAndSavesAgainToTheSameBytes) {
  TFullProject project;
  const std::string first = SaveToBytes(project.Options, project.List, project.Tree);
  TTargets t;
  ASSERT_EQ(t.Load(first).Kind, TProjectRead::Complete);
  EXPECT_EQ(t.Options.Password, project.Options.Password);
  EXPECT_EQ(t.Options.FilterInclude, "a-b+c");
  EXPECT_EQ(t.Options.ResultMarks[15], 0xEE);
  ASSERT_EQ(t.List.Count(), 4u);
  const TDownload& third = t.List[2];
  EXPECT_EQ(third.Password, "secret");
  EXPECT_EQ(third.ErrorText, "Not Found");
  EXPECT_EQ(third.Flags, dfError | dfRetryPending | dfRequeue);
  EXPECT_EQ(third.PartCount, 8);
  EXPECT_EQ(third.Parts[7].Value3, 7000);
  EXPECT_EQ(third.Size, 1 << 30);
  EXPECT_EQ(t.List[3].PartCount, 1);
  // The single part the fourth item held is not stored, so its values come back as zero while its
  // count stays 1.
  EXPECT_EQ(t.List[3].Parts[0].Value1, 0);
  EXPECT_EQ(t.Tree.Count(), 5u);

  const std::string second = SaveToBytes(t.Options, t.List, t.Tree);
  EXPECT_EQ(second, first);
}

// Each case saves the image item with some flags and checks what a load turns them into.
TEST(ProjectFileLoad, InterruptedItemsComeBackCancelledAndRunBitsAreDropped) {
  struct TCase {
    uint32_t Saved;
    uint32_t Loaded;
  };
  // In-flight states become cancelled alone, cancelled wins over done and error, and the resume,
  // selection, parse and update bits are dropped; queued, unchanged and requeue survive.
  const TCase cases[] = {
      {dfQueued | dfRequesting, dfCanceled},
      {dfQueued | dfHeader, dfCanceled},  // the header had arrived, no data yet
      {dfReceiving, dfCanceled},
      {dfCanceled | dfDone | dfError, dfCanceled},
      {dfDone | dfResume, dfDone},
      {dfDone | dfSelected | dfParsing | dfUpdate, dfDone},
      {dfQueued, dfQueued},
      {dfDone | dfUnchanged | dfRequeue, dfDone | dfUnchanged | dfRequeue},
  };
  for (const TCase& c : cases) {
    TSmallProject project;
    project.List[1].Flags = c.Saved;
    TTargets t;
    ASSERT_EQ(t.Load(SaveToBytes(project.Options, project.List, project.Tree)).Kind, TProjectRead::Complete);
    EXPECT_EQ(t.List[1].Flags, c.Loaded) << std::hex << c.Saved;
    // A cancelled item also gets the cancelled row state and a changed tree image.
    if (c.Loaded == dfCanceled) {
      EXPECT_EQ(t.List.RowOf(t.List.IdAt(1))->StateImage, kRowCanceled);
      EXPECT_EQ(t.Tree.Find(t.Tree.NodeOfItem(t.List.IdAt(1)))->ImageIndex, 32);  // |2| + 30
    }
  }
}

// Stored statuses 4, 7 and 9 are kept; 0 to 3, 6 and 10 load as 1; 11 and negative values are
// refused in the damage test.
TEST(ProjectFileLoad, StoredStatusMapsToTheShownState) {
  struct TCase {
    int32_t Stored;
    int32_t State;
    int32_t Status;
    TProjectRead Kind;
  };
  const TCase cases[] = {
      {0, 1, 1, TProjectRead::Complete},  {1, 1, 1, TProjectRead::Complete},
      {2, 1, 1, TProjectRead::Complete},  {3, 1, 1, TProjectRead::Complete},
      {4, 4, 4, TProjectRead::Complete},  {6, 1, 1, TProjectRead::Complete},
      {7, 7, 7, TProjectRead::Complete},  {9, 9, 9, TProjectRead::Complete},
      {10, 1, 1, TProjectRead::Complete},
  };
  for (const TCase& c : cases) {
    TSmallProject project;
    project.Options.Status = c.Stored;
    TTargets t;
    const TProjectReadResult result = t.Load(SaveToBytes(project.Options, project.List, project.Tree));
    EXPECT_EQ(result.Kind, c.Kind) << c.Stored;
    EXPECT_EQ(result.State, c.State) << c.Stored;
    EXPECT_EQ(t.Options.Status, c.Status) << c.Stored;
  }
}

// A project saved mid-run loads as state 1 with its items, and saving and reopening that loaded
// copy keeps the items and totals.
TEST(ProjectFileLoad, AProjectSavedWhileRunningKeepsItsItemsThroughReopenAndSave) {
  TSmallProject project;
  project.Options.Status = 2;
  TTargets first;
  const TProjectReadResult opened = first.Load(SaveToBytes(project.Options, project.List, project.Tree));
  ASSERT_EQ(opened.Kind, TProjectRead::Complete);
  EXPECT_EQ(opened.State, 1);
  TTargets second;
  const TProjectReadResult reopened = second.Load(SaveToBytes(first.Options, first.List, first.Tree));
  EXPECT_EQ(reopened.Kind, TProjectRead::Complete);
  EXPECT_EQ(reopened.State, 1);
  EXPECT_EQ(second.List.Count(), 2u);
  EXPECT_EQ(second.Options.TotalSize, 1234u);
}

// A different magic is no project file: the targets are reset to the defaults and an empty list
// instead of being left alone.
TEST(ProjectFileLoad, OtherMagicGivesAnEmptyProjectWithTheDefaults) {
  TTargets t;
  TJXprojectOption defaults;
  defaults.Url = "default";
  TMemoryStream stream(std::string("ZJY") + SmallProjectBytes().Data.substr(3));
  const TProjectReadResult result = ReadProjectStream(stream, defaults, t.Options, t.List, t.Tree);
  EXPECT_EQ(result.Kind, TProjectRead::NotProject);
  EXPECT_EQ(t.Options.Url, "default");
  EXPECT_EQ(t.List.Count(), 0u);
}

// Only the magic is checked in the header; the version word at offsets 3 and 4 is not.
TEST(ProjectFileLoad, AnyOtherVersionWordIsAccepted) {
  std::string bytes = SmallProjectBytes().Data;
  bytes[3] = 7;
  bytes[4] = 0;
  TTargets t;
  EXPECT_EQ(t.Load(bytes).Kind, TProjectRead::Complete);
}

// With no items and a tree holding only its root, the list section is followed by the bare tree
// tag and its marker.
TEST(ProjectFileLoad, AProjectWithoutItemsHasTheTreeTagThenTheMarker) {
  TSmallProject project;
  TDownloadList empty;
  TContentTree tree;
  tree.Reset("site");
  const std::string bytes = SaveToBytes(project.Options, empty, tree);
  // Nine bytes: the five-byte tag with its zero, then the four marker bytes.
  EXPECT_EQ(bytes.substr(bytes.size() - 9), std::string("TREE\0\xAB\x41\x4A\xBB", 9));
  TTargets t;
  EXPECT_EQ(t.Load(bytes).Kind, TProjectRead::Complete);
  EXPECT_EQ(t.List.Count(), 0u);
  EXPECT_EQ(t.Tree.Count(), 1u);
}

// Every shorter prefix of the file, including the empty one, is refused with a message, and the
// targets keep their own project.
TEST(ProjectFileLoad, EveryTruncationIsRefusedAndLeavesTheTargetsAlone) {
  const std::string full = SmallProjectBytes().Data;
  const size_t settingsOnly = SmallProjectBytes().At.at("results");
  // Loops over more than a thousand lengths; ASSERT stops at the first failing length so the log
  // names it.
  for (size_t length = 0; length < full.size(); ++length) {
    if (length == settingsOnly) continue;  // a whole file of settings only, below
    TTargets t;
    const TProjectReadResult result = t.Load(full.substr(0, length));
    ASSERT_EQ(result.Kind, TProjectRead::Damaged) << length;
    EXPECT_FALSE(result.Error.empty());
    ASSERT_TRUE(t.Untouched()) << length;
  }
}

// Each case overwrites bytes at a marked place in a good file; every result must be Damaged with
// the targets unchanged.
TEST(ProjectFileLoad, DamagedContentIsRefusedAndLeavesTheTargetsAlone) {
  const TBytes good = SmallProjectBytes();
  const auto at = [&](const char* name) { return good.At.at(name); };
  struct TCase {
    const char* Name;
    size_t Offset;
    std::string Bytes;  // written over the file at Offset
  };
  // Builds the four little-endian bytes of a value to overwrite with.
  const auto u32 = [](uint32_t v) { return TBytes().U32(v).Data; };
  // Offset 5 is the results offset in the header; the tree cases at node + 4 replace the item
  // index, and at the node itself the level.
  const TCase cases[] = {
      {"settings marker", at("settingsMarker"), u32(0xBB4A41AC)},
      {"results marker", at("resultsMarker"), u32(0)},
      {"list marker", at("listMarker"), u32(0xAB414ABB)},
      {"results tag", at("results"), "RSLX"},
      {"results tag without its zero", at("results") + 4, "!"},
      {"list tag", at("list"), "LISTS"},
      {"tree tag", at("tree") + 4, "\x01"},
      {"results offset past the end", 5, u32(0x7FFFFFF0)},
      {"results offset inside the header", 5, u32(3)},
      {"results offset inside the settings", 5, u32(static_cast<uint32_t>(at("settingsMarker")))},
      {"results offset at the list", 5, u32(static_cast<uint32_t>(at("list")))},
      {"huge item count", at("count"), u32(0x7FFFFFFF)},
      {"negative item count", at("count"), u32(0xFFFFFFFF)},
      {"one item more than stored", at("count"), u32(3)},
      {"flag byte beyond the stored bits", at("flags0"), "\x1D"},
      {"flag bytes not increasing", at("flags0"), std::string("\x06\x05", 2)},
      {"flag byte repeated", at("flags0"), std::string("\x05\x05", 2)},
      {"file type beyond the groups", at("fileType0"), u32(9)},
      {"file type at the lowest integer", at("fileType0"), u32(0x80000000)},
      {"nine parts", at("parts0"), "\x09"},
      {"tree level 0", at("node0"), u32(0)},
      {"tree level jumps", at("node1"), u32(3)},
      {"negative tree level", at("node1"), u32(0xFFFFFFFF)},
      {"tree item index out of range", at("node1") + 4, u32(2)},
      {"negative tree item index", at("node1") + 4, u32(0xFFFFFFFF)},
      {"one item in two nodes", at("node1") + 4, u32(0)},
      {"state out of range", at("status"), u32(11)},
      {"negative state", at("status"), u32(0xFFFFFFFE)},
      {"project name with a climb", at("name"),
       std::string("\x04\x00"
                   "a/..",
                   6)},
      {"project name with a separator", at("name"),
       std::string("\x04\x00"
                   "a/bc",
                   6)},
  };
  for (const TCase& c : cases) {
    std::string bytes = good.Data;
    // The replacement has the same length as the bytes it covers, so all later offsets stay valid.
    bytes.replace(c.Offset, c.Bytes.size(), c.Bytes);
    TTargets t;
    const TProjectReadResult result = t.Load(bytes);
    EXPECT_EQ(result.Kind, TProjectRead::Damaged) << c.Name;
    EXPECT_TRUE(t.Untouched()) << c.Name;
  }
}

// When loading from a stream, a stored name that is empty, "." or ".." is refused before anything
// changes.
TEST(ProjectFileLoad, NamesThatLeaveTheRootAreRefused) {
  for (const std::string& name : {std::string(), std::string("."), std::string("..")}) {
    TSmallProject project;
    project.Options.ProjectName = name;
    TTargets t;
    EXPECT_EQ(t.Load(SaveToBytes(project.Options, project.List, project.Tree)).Kind, TProjectRead::Damaged)
        << name;
    EXPECT_TRUE(t.Untouched());
  }
}

// A save path is accepted only as a plain descendant of root + name + "/": no climbing, no empty,
// "." or "//" parts, no sibling sharing the prefix, no relative path, no zero byte.
TEST(ProjectFileLoad, ItemsAndAStartPageOutsideTheProjectFolderAreRefused) {
  const std::string refused[] = {"/etc/passwd",
                                 "/r/site/../../etc/passwd",
                                 "/r/site/h/../../../x",
                                 "/r/site",
                                 "/r/site/",
                                 "/r/sitex/a.gif",
                                 "/r/a.gif",
                                 "/r/site/./a.gif",
                                 "/r/site//a.gif",
                                 "h/a.gif",
                                 "site/h/a.gif",
                                 "",
                                 std::string("/r/site/a\0/b", 12)};
  for (const std::string& saveAs : refused) {
    TSmallProject project;
    project.List[1].SaveAs = saveAs;
    TTargets t;
    const TProjectReadResult result = t.Load(SaveToBytes(project.Options, project.List, project.Tree));
    EXPECT_EQ(result.Kind, TProjectRead::Damaged) << saveAs;
    // The error names the offending item by its 1-based position; the image is item 2.
    EXPECT_NE(result.Error.find("Item 2"), std::string::npos) << result.Error;
    EXPECT_TRUE(t.Untouched()) << saveAs;
  }
  // A start page that climbs out of the project folder is refused in the same way.
  for (const std::string& localUrl :
       {std::string("../../etc/passwd"), std::string("h/../../x"), std::string("..")}) {
    TSmallProject project;
    project.Options.LocalUrl = localUrl;
    TTargets t;
    EXPECT_EQ(t.Load(SaveToBytes(project.Options, project.List, project.Tree)).Kind, TProjectRead::Damaged)
        << localUrl;
    EXPECT_TRUE(t.Untouched()) << localUrl;
  }
  // Dots inside names, such as "a..b" or ".x.gif", are not a climb and are accepted.
  TSmallProject project;
  project.List[1].SaveAs = "/r/site/h/deep/a..b/.x.gif";
  TTargets t;
  ASSERT_EQ(t.Load(SaveToBytes(project.Options, project.List, project.Tree)).Kind, TProjectRead::Complete);
  EXPECT_EQ(t.List[1].SaveAs, "/r/site/h/deep/a..b/.x.gif");
}

// Loaded from a file, the root becomes the file's own folder and every save path is rebased onto
// it, whatever root the file stored.
TEST_F(ProjectFileTest, TheProjectLivesBesideItsFileWhateverRootItNames) {
  struct TCase {
    std::string StoredRoot;
    std::string StoredFolder;  // where the items were saved
  };
  const TCase cases[] = {{"/r/", "/r/site/"},
                         {"", "site/"},
                         {"relative/", "relative/site/"},
                         {"/home/someone", "/home/someone/site/"}};
  fs::create_directories(Path("moved"));
  // The path given has a ".." in it; the expected root below has no "..", so the read resolves it.
  const std::string file = Path("moved/../moved/site.ZJX");
  for (const TCase& c : cases) {
    TSmallProject project;
    project.Options.RootPath = c.StoredRoot;
    project.List[0].SaveAs = c.StoredFolder + "h/index.htm";
    project.List[1].SaveAs = c.StoredFolder + "h/a.gif";
    SaveProjectData(file, project.Options, project.List, project.Tree);
    TTargets t;
    ASSERT_EQ(ReadProjectFile(file, TJXprojectOption{}, t.Options, t.List, t.Tree).Kind,
              TProjectRead::Complete)
        << c.StoredRoot;
    EXPECT_EQ(t.Options.RootPath, Path("moved/"));
    EXPECT_EQ(t.Options.ProjectFolder, Path("moved/site/"));
    EXPECT_EQ(t.Options.ProjectName, "site");
    EXPECT_EQ(t.List[0].SaveAs, Path("moved/site/h/index.htm"));
    EXPECT_EQ(t.List[1].SaveAs, Path("moved/site/h/a.gif"));
  }
}

// The project name is the file name without its last ".zjx" ending, matched without regard to
// case; saved paths move under that name.
TEST_F(ProjectFileTest, TheProjectIsNamedByItsFileWhateverNameItStores) {
  struct TCase {
    std::string File;
    std::string Name;
    std::string Stored;
  };
  // The ending in any case: the open dialog lists "*.zjx", and a file system
  // that folds case shows either. The stored name is never checked: one
  // that could name no folder (or another one) does not keep the file shut.
  const TCase cases[] = {{"site.ZJX", "site", "Documents"},
                         {"site.zjx", "site", "Documents"},
                         {"Web Copy.v2.Zjx", "Web Copy.v2", "Documents"},
                         {"x.ZJX.ZJX", "x.ZJX", "Documents"},
                         {"odd.ZJX", "odd", "a/b"},
                         {"odd.ZJX", "odd", ".."},
                         {"odd.ZJX", "odd", ""},
                         {"odd.ZJX", "odd", "tab\there\x01"},
                         {"snap 10:00.ZJX", "snap 10:00", "snap 10:00"}};
  for (const TCase& c : cases) {
    TSmallProject project;
    project.Options.ProjectName = c.Stored;
    // Places the first item under the stored name's folder, so the load has to rebase it onto the
    // file's name.
    project.List[0].SaveAs = ProjectFolderOf(project.Options) + "h/index.htm";
    project.List[1].SaveAs = Path(c.Name + "/h/a.gif");  // saved here already
    const std::string file = Path(c.File);
    SaveProjectData(file, project.Options, project.List, project.Tree);
    TTargets t;
    const TProjectReadResult read = ReadProjectFile(file, TJXprojectOption{}, t.Options, t.List, t.Tree);
    ASSERT_EQ(read.Kind, TProjectRead::Complete) << c.File << " " << c.Stored << ": " << read.Error;
    EXPECT_EQ(read.StoredName, c.Stored);
    EXPECT_EQ(t.Options.ProjectName, c.Name);
    EXPECT_EQ(t.Options.RootPath, Path(""));
    EXPECT_EQ(t.Options.ProjectFolder, Path(c.Name + "/"));
    EXPECT_EQ(t.List[0].SaveAs, Path(c.Name + "/h/index.htm"));
    EXPECT_EQ(t.List[1].SaveAs, Path(c.Name + "/h/a.gif"));
    EXPECT_EQ(t.Tree.Find(t.Tree.Root())->Text, c.Name);
    // Removed so that the next case, which may use the same file name, starts clean.
    fs::remove(file);
  }
}

// A save and an open of the same project elsewhere meet in the folder: the
// open takes only what a killed save left, never the file a save is writing.
TEST_F(ProjectFileTest, ASaveUnderWayIsNeverTakenForALeftover) {
  // Titles of 60000 characters make each save slow enough to overlap with the sweeping thread.
  TFullProject big;
  for (std::size_t i = 0; i < big.List.Count(); ++i) big.List[i].Title.assign(60000, 't');
  const std::string file = Path("site.ZJX");
  std::atomic<bool> stop{false};
  // Sweeps without pause for leftovers of an interrupted save while the main thread saves 40
  // times.
  std::thread opener([&] {
    while (!stop.load()) RemoveSaveLeftovers(file);
  });
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    try {
      SaveProjectData(file, big.Options, big.List, big.Tree);
    } catch (const EStreamError&) {
      ++failed;
    }
  }
  stop = true;
  opener.join();
  EXPECT_EQ(failed, 0);
  // No save failed, and nothing but the project file is left in the folder.
  EXPECT_EQ(Files(), std::vector<std::string>{"site.ZJX"});
}

// A project file that is a link is saved where the link leads, so a save
// killed at its rename leaves its new file there, named after that file. The
// open's sweep looks in the same place, under the same name, and takes it;
// the person's link stays a link to the same file.
TEST_F(ProjectFileTest, WhatASaveThroughALinkLeftGoesFromBesideTheFileItReplaces) {
  // Saves through a link and checks where the new file is made and that a sweep through the link
  // finds what an interrupted save leaves.
  TFullProject big;
  for (std::size_t i = 0; i < big.List.Count(); ++i) big.List[i].Title.assign(60000, 't');
  fs::create_directories(Path("store"));
  const std::string real = Path("store/other.ZJX");
  SaveProjectOptions(real, big.Options);
  fs::create_symlink("store/other.ZJX", Path("site.ZJX"));
  // The new file's name, caught while a save through the link writes it.
  const std::string temp = testsupport::NameSeenWhile(Path("store"), {"other.ZJX"}, [&] {
    SaveProjectData(Path("site.ZJX"), big.Options, big.List, big.Tree);
  });
  ASSERT_FALSE(temp.empty());
  // The new file's name starts with a dot, then the name of the file the link leads to, then a
  // dot.
  EXPECT_EQ(temp.rfind(".other.ZJX.", 0), 0u) << temp;
  // What the killed save leaves: the file, complete, under that name.
  fs::copy_file(real, Path("store/" + temp));

  // Sweeping through the link removes the copy beside the target and leaves the link and its
  // target as they were.
  RemoveSaveLeftovers(Path("site.ZJX"));
  EXPECT_FALSE(fs::exists(Path("store/" + temp))) << temp;
  EXPECT_TRUE(fs::is_symlink(Path("site.ZJX")));
  EXPECT_EQ(fs::read_symlink(Path("site.ZJX")), "store/other.ZJX");
  EXPECT_EQ(ReadAll(Path("site.ZJX")), ReadAll(real));
  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(Path("store")))
    stored.push_back(entry.path().filename().string());
  EXPECT_EQ(stored, std::vector<std::string>{"other.ZJX"});
}

// Checks IsValidProjectName case by case, the file and folder paths built from the root, and root
// normalization on load.
TEST(ProjectFileNames, ValidNamesAndTheRootPathFormulasAgree) {
  struct TCase {
    std::string Name;
    bool Valid;
  };
  // Only an empty name, ".", "..", a slash or a zero byte makes a name invalid; a backslash and
  // "..." are accepted.
  const TCase cases[] = {
      {"site", true}, {"my site.v2", true}, {"...", true}, {"", false},    {".", false},
      {"..", false},  {"a/b", false},       {"/", false},  {"a\\b", true}, {std::string("a\0b", 3), false}};
  for (const TCase& c : cases) EXPECT_EQ(IsValidProjectName(c.Name), c.Valid) << c.Name;

  TJXprojectOption p;
  p.ProjectName = "site";
  // A root with or without its trailing slash gives the same file and folder paths.
  for (const char* root : {"/data/web", "/data/web/"}) {
    p.RootPath = root;
    EXPECT_EQ(ProjectFileNameOf(p), "/data/web/site.ZJX");
    EXPECT_EQ(ProjectFolderOf(p), "/data/web/site/");
  }
  // An empty root stays empty instead of becoming "/".
  EXPECT_EQ(NormalizeRootPath(""), "");
  EXPECT_EQ(NormalizeRootPath("/x"), "/x/");

  TSmallProject project;
  project.Options.RootPath = "/r";  // as an older file may hold it
  TTargets t;
  ASSERT_EQ(t.Load(SaveToBytes(project.Options, project.List, project.Tree)).Kind, TProjectRead::Complete);
  EXPECT_EQ(t.Options.RootPath, "/r/");
  EXPECT_EQ(t.Options.ProjectFolder, "/r/site/");
}

// What a failed save raised, for a person.
template <class E, class F>
std::string SaveFailureOf(F save) {
  // Returns the message of the first E the call raises, or "(saved)" if it raises none; other
  // exception types propagate.
  try {
    save();
  } catch (const E& failure) {
    return failure.Message();
  }
  return "(saved)";
}

// Every failed save names the file as it was given, why, and what is left:
// the previous version, or no project file at all.
TEST_F(ProjectFileTest, AFailedSaveLeavesTheOldFileAndNoLeftovers) {
  TSmallProject project;
  const std::string file = Path("site.ZJX");
  SaveProjectData(file, project.Options, project.List, project.Tree);
  const std::string before = ReadAll(file);

  // 70000 is beyond the 65535 that a 16-bit string length can hold, so the save fails partway
  // through.
  project.List[1].Title.assign(70000, 't');  // longer than a stored string can be
  const std::string tooLong =
      SaveFailureOf<EWriteError>([&] { SaveProjectData(file, project.Options, project.List, project.Tree); });
  EXPECT_EQ(tooLong.rfind("The project file " + file + " could not be saved: String too long to store", 0),
            0u)
      << tooLong;
  EXPECT_TRUE(tooLong.ends_with(". Its previous version is kept.")) << tooLong;
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_EQ(Files(), std::vector<std::string>{"site.ZJX"});

  // With no folder to make the new file in, the save fails before writing and says that no project
  // file exists.
  EXPECT_EQ(
      SaveFailureOf<EFileStreamError>([&] { SaveProjectOptions(Path("missing/site.ZJX"), project.Options); }),
      "The project file " + Path("missing/site.ZJX") +
          " could not be saved: its new file cannot be made beside it (No such file or directory). No "
          "project file was written.");
  EXPECT_EQ(Files(), std::vector<std::string>{"site.ZJX"});
}

// A folder at the project file's name, or a link to one, is no earlier
// version of the file: the save says that no project file was written, and
// the folder is left as it was.
TEST_F(ProjectFileTest, ASaveOverAFolderSaysNoProjectFileWasWritten) {
  // Both a real folder and a link to one at the file's name refuse the save, and neither is
  // changed.
  TSmallProject project;
  std::filesystem::create_directories(Path("folder/inside"));
  std::filesystem::create_directory_symlink(Path("folder"), Path("linked.ZJX"));
  std::filesystem::create_directories(Path("plain.ZJX"));
  for (const std::string name : {"linked.ZJX", "plain.ZJX"}) {
    const std::string said =
        SaveFailureOf<EFCreateError>([&] { SaveProjectOptions(Path(name), project.Options); });
    EXPECT_EQ(said, "The project file " + Path(name) +
                        " could not be saved: a folder stands at its name. No project file was written.");
  }
  EXPECT_TRUE(std::filesystem::is_symlink(Path("linked.ZJX")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("folder/inside")));
  EXPECT_TRUE(std::filesystem::is_empty(Path("plain.ZJX")));
}

// On a disk with no room left a save fails at its first byte: it says so,
// naming the file, and the previous version stays byte for byte; a project
// saved there for the first time is said to have no file, and has none.
// Nothing is left beside either.
TEST(ProjectFileFullDisk, ASaveOnAFullDiskSaysWhichFileAndWhatIsKept) {
  // A small mounted disk of 256 KiB; the test is skipped where one cannot be mounted.
  testsupport::TSmallDisk disk(256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
  TFullProject project;
  const std::string file = disk.Path() + "/site.ZJX";
  const std::string link = disk.Path() + "/link.ZJX";
  SaveProjectData(file, project.Options, project.List, project.Tree);
  fs::create_symlink("site.ZJX", link);
  const std::string before = ReadAll(file);
  // After Fill, any further write gets no space, so each save below fails.
  ASSERT_TRUE(disk.Fill());

  struct TCase {
    std::string File;
    std::function<void(const std::string&)> Save;
    std::string Said;
  };
  // Saving to an existing file, directly or through the link, keeps the previous version; a first
  // save to a new name reports that no file was written.
  const TCase cases[] = {
      {file, [&](const std::string& f) { SaveProjectData(f, project.Options, project.List, project.Tree); },
       "Its previous version is kept."},
      {file, [&](const std::string& f) { SaveProjectOptions(f, project.Options); },
       "Its previous version is kept."},
      {link, [&](const std::string& f) { SaveProjectData(f, project.Options, project.List, project.Tree); },
       "Its previous version is kept."},
      {disk.Path() + "/new.ZJX", [&](const std::string& f) { SaveProjectOptions(f, project.Options); },
       "No project file was written."},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(SaveFailureOf<EWriteError>([&] { c.Save(c.File); }),
              "The project file " + c.File + " could not be saved: No space left on device. " + c.Said);
  }
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_TRUE(fs::is_symlink(link));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(disk.Path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the disk's filler, the link and the old file remain, so no failed save left a new file
  // behind.
  EXPECT_EQ(names, (std::vector<std::string>{".filler", "link.ZJX", "site.ZJX"}));
}

// Replacing a larger file with a smaller project leaves exactly the smaller bytes, no old tail,
// and keeps the permission bits set before.
TEST_F(ProjectFileTest, ASaveReplacesALongerFileWholeAndKeepsItsMode) {
  TFullProject big;
  const std::string file = Path("site.ZJX");
  SaveProjectData(file, big.Options, big.List, big.Tree);
  ::chmod(file.c_str(), 0600);
  TSmallProject small;
  SaveProjectData(file, small.Options, small.List, small.Tree);
  EXPECT_EQ(ReadAll(file), SmallProjectBytes().Data);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Files(), std::vector<std::string>{"site.ZJX"});
}

// A save through a link writes the file the link names, and the link stays a link.
TEST_F(ProjectFileTest, ASaveThroughALinkReplacesTheFileItNames) {
  TSmallProject project;
  fs::create_directories(Path("real"));
  SaveProjectOptions(Path("real/site.ZJX"), project.Options);
  fs::create_symlink(Path("real/site.ZJX"), Path("site.ZJX"));
  SaveProjectData(Path("site.ZJX"), project.Options, project.List, project.Tree);
  EXPECT_TRUE(fs::is_symlink(Path("site.ZJX")));
  EXPECT_EQ(ReadAll(Path("real/site.ZJX")), SmallProjectBytes().Data);
}

// An open of a file that does not exist raises EFOpenError and leaves the targets as they were.
TEST_F(ProjectFileTest, AMissingFileRaisesTheOpenError) {
  TTargets t;
  EXPECT_THROW(ReadProjectFile(Path("none.ZJX"), TJXprojectOption{}, t.Options, t.List, t.Tree), EFOpenError);
  EXPECT_TRUE(t.Untouched());
}

// LoadedRowState checks its rules in order and the first match decides; the cases put one rule
// ahead of a later one.
TEST(ProjectFileRows, LoadedRowsFollowTheFirstMatchingRule) {
  struct TCase {
    uint32_t Flags;
    int32_t ResultCode;
    const char* ContentType;
    int32_t Level;
    int32_t LevelLimit;
    int32_t Row;
  };
  // Cancelled beats error, a result code gives an error, a size limit filters, and html at or
  // below a non-negative level limit (or with limit -1) is parsed, otherwise saved.
  const TCase cases[] = {
      {dfCanceled | dfError, 0, "", 0, 1, kRowCanceled},
      {dfDone, 404, "", 0, 1, kRowError},
      {dfSizeLimit | dfDone, 0, "", 0, 1, kRowFiltered},
      {dfMoved | dfRedirectKnown, 0, "text/html", 0, 1, kRowSaved},
      {dfMoved, 0, "text/html", 3, -1, kRowParsed},
      {dfMoved, 0, "text/html", 3, 2, kRowSaved},
      {dfDone, 0, "text/html", 2, 2, kRowParsed},
      {dfDone, 0, "image/gif", 0, 2, kRowSaved},
      {dfOtherSite, 0, "", 0, 1, kRowFiltered},
      {dfQueued, 0, "", 0, 1, kRowNone},
  };
  for (const TCase& c : cases) {
    TDownload d;
    d.Flags = c.Flags;
    d.ResultCode = c.ResultCode;
    d.ContentType = c.ContentType;
    d.Level = c.Level;
    EXPECT_EQ(LoadedRowState(d, c.LevelLimit), c.Row) << std::hex << c.Flags;
  }
}

// '+' and '-' swap with the bytes 1 and 2 wherever they appear, and decoding reverses the
// encoding.
TEST(ProjectFileSigns, SignCharactersSwapEveryOccurrence) {
  EXPECT_EQ(EncodeSignChars("+.a-.b+-"), "\x01.a\x02.b\x01\x02");
  EXPECT_EQ(DecodeSignChars("\x01.a\x02.b\x01\x02"), "+.a-.b+-");
  // A byte that is neither sign nor sign code passes through both steps unchanged.
  EXPECT_EQ(DecodeSignChars(EncodeSignChars("x\x03y")), "x\x03y");
}

}  // namespace
}  // namespace quarrion
