/*
 * Checks the little-endian stream helpers and the two stream classes under them. The primitives
 * are pinned to exact bytes, read back in write order, made to raise EReadError on short input and
 * EWriteError on an oversized string. TMemoryStream is checked for seeking, resizing and gap
 * filling. TMyFileStream is checked in a temporary folder per test for open modes, error messages,
 * handle closing and its write-behind store. Writes are gathered up to a set size and sent out
 * before any other call, and the position the stream keeps must match the descriptor offset after
 * every kind of call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "foundation/uClientUnit.h"

namespace quarrion {
namespace {

// Renders bytes as spaced uppercase hex pairs. 0xAB gives digits[10] and digits[11], "AB", so the
// expected bytes can be written as text.
std::string Hex(const std::string& bytes) {
  std::ostringstream out;
  static const char* digits = "0123456789ABCDEF";
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (i > 0) out << ' ';
    // Casting to unsigned char first keeps bytes above 0x7F from going negative and indexing
    // outside the table.
    out << digits[b >> 4] << digits[b & 15];
  }
  return out.str();
}

// Each primitive writes its least significant byte first. "ab" becomes the length 2 as "02 00"
// plus the raw bytes, -2 is the two's complement FE FF FF FF, and 1.0 is the IEEE double
// 0x3FF0000000000000 written back to front.
TEST(uClientUnitTest, PrimitivesWriteLittleEndianBytes) {
  const struct {
    const char* Name;
    std::function<void(TStream&)> Write;
    const char* Bytes;
  } cases[] = {
      {"empty string", [](TStream& s) { WriteStr(s, ""); }, "00 00"},
      {"ab", [](TStream& s) { WriteStr(s, "ab"); }, "02 00 61 62"},
      {"bytes kept as they are", [](TStream& s) { WriteStr(s, std::string("\0\xFF", 2)); }, "02 00 00 FF"},
      {"int 1", [](TStream& s) { WriteInt(s, 1); }, "01 00 00 00"},
      {"int -2", [](TStream& s) { WriteInt(s, -2); }, "FE FF FF FF"},
      {"int min", [](TStream& s) { WriteInt(s, std::numeric_limits<int32_t>::min()); }, "00 00 00 80"},
      {"section marker", [](TStream& s) { WriteCard(s, 0xBB4A41AB); }, "AB 41 4A BB"},
      {"double 1.0", [](TStream& s) { WriteDouble(s, 1.0); }, "00 00 00 00 00 00 F0 3F"},
      {"double -2.5", [](TStream& s) { WriteDouble(s, -2.5); }, "00 00 00 00 00 00 04 C0"},
      {"date 2000-01-01", [](TStream& s) { WriteDouble(s, 36526.0); }, "00 00 00 00 C0 D5 E1 40"},
      {"word", [](TStream& s) { WriteWord(s, 0x1234); }, "34 12"},
      {"word max", [](TStream& s) { WriteWord(s, 0xFFFF); }, "FF FF"},
      {"byte", [](TStream& s) { WriteByte(s, 0xAB); }, "AB"},
  };
  // Each case gets a fresh stream, so the bytes checked are exactly what that one call wrote.
  for (const auto& c : cases) {
    TMemoryStream stream;
    c.Write(stream);
    EXPECT_EQ(Hex(stream.Bytes()), c.Bytes) << c.Name;
  }
}

TEST(uClientUnitTest, ValuesReadBackAsWritten) {
  TMemoryStream stream;
  // The longest string the 16-bit length field can hold; one byte more is refused.
  const std::string longest(kMaxStreamString, 'x');
  WriteStr(stream, "");
  WriteStr(stream, "Quarrion \xE9");
  WriteStr(stream, longest);
  WriteInt(stream, std::numeric_limits<int32_t>::min());
  WriteInt(stream, -1);
  WriteCard(stream, 0xFFFFFFFF);
  WriteDouble(stream, -1.25);
  WriteDouble(stream, std::numeric_limits<double>::quiet_NaN());
  WriteWord(stream, 0xFFFF);
  WriteByte(stream, 0xFF);

  // Reads must come back in the same order and with the same widths they were written, since the
  // stream carries no type marks.
  stream.SetPosition(0);
  EXPECT_EQ(ReadStr(stream), "");
  EXPECT_EQ(ReadStr(stream), "Quarrion \xE9");
  EXPECT_EQ(ReadStr(stream), longest);
  EXPECT_EQ(ReadInt(stream), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(ReadInt(stream), -1);
  EXPECT_EQ(ReadCard(stream), 0xFFFFFFFFu);
  EXPECT_EQ(ReadDouble(stream), -1.25);
  // NaN never compares equal, even to itself, so it is checked with isnan.
  EXPECT_TRUE(std::isnan(ReadDouble(stream)));
  EXPECT_EQ(ReadWord(stream), 0xFFFF);  // zero-extended, not sign-extended
  EXPECT_EQ(ReadByte(stream), 0xFF);
  // Ending exactly at the size shows every value was read with the width it was written with, with
  // no bytes left over.
  EXPECT_EQ(stream.Position(), stream.Size());
}

// Every primitive, given one byte fewer than it needs, must fail loudly.
TEST(uClientUnitTest, ShortReadsRaiseInsteadOfReturningStaleValues) {
  // Each row holds one byte fewer than its read needs. "ReadStr body cut short" announces 3 bytes
  // but carries only "ab", and the explicit length keeps the zero byte of the length field in the
  // string.
  const struct {
    const char* Name;
    std::string Bytes;
    std::function<void(TStream&)> Read;
  } cases[] = {
      {"ReadStr empty stream", "", [](TStream& s) { ReadStr(s); }},
      {"ReadStr half a length", "\x02", [](TStream& s) { ReadStr(s); }},
      {"ReadStr body cut short",
       std::string("\x03\x00"
                   "ab",
                   4),
       [](TStream& s) { ReadStr(s); }},
      {"ReadInt", "\x01\x02\x03", [](TStream& s) { ReadInt(s); }},
      {"ReadCard", "\xAB\x41\x4A", [](TStream& s) { ReadCard(s); }},
      {"ReadDouble", "1234567", [](TStream& s) { ReadDouble(s); }},
      {"ReadWord", "\x01", [](TStream& s) { ReadWord(s); }},
      {"ReadByte", "", [](TStream& s) { ReadByte(s); }},
  };
  for (const auto& c : cases) {
    // The stream is built over the row's bytes and read from position 0.
    TMemoryStream stream(c.Bytes);
    try {
      c.Read(stream);
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EReadError& e) {
      EXPECT_NE(e.Message().find("Stream read error"), std::string::npos) << c.Name << ": " << e.Message();
    }
  }
}

// kMaxStreamString + 1 is 65,536, one past what two length bytes can count, and the error message
// must name that length.
TEST(uClientUnitTest, WriteStrRefusesStringsLongerThanTheLengthField) {
  TMemoryStream stream;
  // The leading byte lets the final check show the refusal left the stream exactly as it was.
  WriteByte(stream, 7);
  const std::string tooLong(kMaxStreamString + 1, 'y');
  try {
    WriteStr(stream, tooLong);
    ADD_FAILURE() << "a 65,536-byte string was accepted";
  } catch (const EWriteError& e) {
    EXPECT_NE(e.Message().find("65536"), std::string::npos) << e.Message();
  }
  // Nothing of the refused string reached the stream.
  EXPECT_EQ(Hex(stream.Bytes()), "07");
}

// Traced: the four bytes 01 02 03 04 go in, seeking to 1 before the end gives 3, and reading that
// byte gives 4 and leaves the position at 4.
TEST(uClientUnitTest, MemoryStreamSeeksAndResizes) {
  TMemoryStream stream;
  WriteCard(stream, 0x04030201);
  EXPECT_EQ(stream.Seek(-1, TSeekOrigin::End), 3);
  EXPECT_EQ(ReadByte(stream), 4);
  // A seek to before the start returns -1 and leaves the position where it was.
  EXPECT_EQ(stream.Seek(-10, TSeekOrigin::Current), -1);
  EXPECT_EQ(stream.Position(), 4);
  // Cutting the stream to 2 bytes pulls a position past the new end back to 2.
  EXPECT_TRUE(stream.SetSize(2));
  EXPECT_EQ(stream.Position(), 2);
  stream.SetPosition(4);  // writing past the end fills the gap with zeros
  WriteByte(stream, 9);
  EXPECT_EQ(Hex(stream.Bytes()), "01 02 00 00 09");
}

// Each test gets its own fresh temporary folder, removed with everything in it afterwards.
class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarrion-stream-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so the pattern string itself holds the
    // created folder's name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// A 3-byte string writes 2 length bytes plus 3, and the marker 4 more: 9 bytes.
TEST_F(FileStreamTest, CreateWritesAndOpenReadsBack) {
  const std::string path = PathOf("project.zjx");
  {
    // The inner scope closes the writer before the file is reopened for reading.
    TMyFileStream out(path, fmCreate);
    WriteStr(out, "ZJX");
    WriteCard(out, 0xBB4A41AB);
    EXPECT_EQ(out.Size(), 9);
  }
  TMyFileStream in(path, fmOpenRead);
  EXPECT_EQ(in.Size(), 9);
  EXPECT_EQ(ReadStr(in), "ZJX");
  EXPECT_EQ(ReadCard(in), 0xBB4A41ABu);
  // At the end of the file one more read raises instead of returning a value.
  EXPECT_THROW(ReadByte(in), EReadError);
}

// fmCreate on an existing file cuts it to zero bytes instead of writing over it in place.
TEST_F(FileStreamTest, CreatingOverAnExistingFileTruncatesIt) {
  const std::string path = PathOf("old.bin");
  std::ofstream(path) << "previous contents";
  { TMyFileStream out(path, fmCreate); }
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// Error messages are "Cannot open file " or "Cannot create file " followed by the exact path
// passed in, with open and create failures raising different types.
TEST_F(FileStreamTest, FailuresNameTheFile) {
  const std::string missing = PathOf("missing.zjx");
  try {
    TMyFileStream in(missing, fmOpenRead);
    ADD_FAILURE() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + missing);
  }
  const std::string noFolder = PathOf("no/such/folder.zjx");
  try {
    TMyFileStream out(noFolder, fmCreate);
    ADD_FAILURE() << "created a file in a missing folder";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file " + noFolder);
  }
  // A folder is not a file, though the system would open it for reading.
  EXPECT_THROW(TMyFileStream(dir_.string(), fmOpenRead), EFOpenError);
  EXPECT_THROW(TMyFileStream(dir_.string(), fmCreate), EFCreateError);
  // Access part 3 does not exist.
  std::ofstream(PathOf("x")) << "x";
  // An access value of 3 is refused even though the file exists.
  EXPECT_THROW(TMyFileStream(PathOf("x"), 3), EFOpenError);
}

TEST_F(FileStreamTest, OpenModesGiveTheirAccess) {
  const std::string path = PathOf("data.bin");
  std::ofstream(path) << "abcdef";
  {
    // 34: read and write, others may read.
    TMyFileStream both(path, fmOpenReadWrite | fmShareDenyWrite);
    // Reading 'a' moves to position 1, so the write replaces the second byte and the file becomes
    // "aBcdef".
    EXPECT_EQ(ReadByte(both), 'a');
    WriteByte(both, 'B');
    EXPECT_EQ(both.Position(), 2);
  }
  {
    TMyFileStream readOnly(path, fmOpenRead);
    EXPECT_THROW(WriteByte(readOnly, 'x'), EWriteError);
    // A word is read low byte first, so "aB" gives 'a' | ('B' << 8).
    EXPECT_EQ(ReadWord(readOnly), 'a' | ('B' << 8));
  }
  {
    TMyFileStream writeOnly(path, fmOpenWrite);
    // A stream opened only for writing refuses reads.
    EXPECT_THROW(ReadByte(writeOnly), EReadError);
    // Shrinking leaves the position at the new end, ready to append.
    EXPECT_TRUE(writeOnly.SetSize(3));
    EXPECT_EQ(writeOnly.Position(), 3);
    WriteByte(writeOnly, 'Z');
  }
  std::ifstream in(path);
  std::string content;
  in >> content;
  // The file, "aBcdef" after the first block, is cut to "aBc" and then gets 'Z' appended. It has
  // no whitespace, so one extraction reads it whole.
  EXPECT_EQ(content, "aBcZ");
}

// After the stream is destroyed, fstat on its old descriptor number must fail, showing the
// descriptor was closed.
TEST_F(FileStreamTest, HandleIsClosedOnDestruction) {
  int handle = -1;
  {
    TMyFileStream out(PathOf("f"), fmCreate);
    handle = out.Handle();
    ASSERT_GE(handle, 0);
  }
  struct stat st {};
  EXPECT_NE(fstat(handle, &st), 0);
}

// Writes gathered behind reach the file in order and whole, the position counts
// them at once, every other call writes them out first, and a file that refuses
// them says so: at the write that needed the room, and at Flush.
TEST_F(FileStreamTest, WriteBehindKeepsOrderPositionAndRefusals) {
  const std::string path = PathOf("f.JX");
  auto onDisk = [&] { return std::filesystem::file_size(path); };
  TMyFileStream out(path, fmCreate);
  // Gathers up to 64 bytes before writing to the file.
  out.SetWriteBehind(64);
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    const std::string piece(10, static_cast<char>('a' + i));
    ASSERT_EQ(out.Write(piece.data(), 10), 10);
    expected += piece;
  }
  // Five 10-byte pieces fit in the 64-byte store, so nothing is on disk yet, though the position
  // already counts all 50 bytes.
  EXPECT_EQ(onDisk(), 0u);
  EXPECT_EQ(out.Position(), 50);
  const std::string more(30, 'z');  // does not fit: the gathered bytes go first
  // 50 gathered plus 30 would exceed 64, so the 50 are written out and the 30 take their place in
  // the store, leaving 50 bytes on disk.
  ASSERT_EQ(out.Write(more.data(), 30), 30);
  expected += more;
  EXPECT_EQ(onDisk(), 50u);
  const std::string big(100, 'B');  // larger than the store: written through
  // 100 bytes exceed the whole store: the 30 gathered go out first, then the 100 go straight
  // through, so the disk holds all 180 bytes.
  ASSERT_EQ(out.Write(big.data(), 100), 100);
  expected += big;
  EXPECT_EQ(onDisk(), expected.size());
  ASSERT_EQ(out.Write("tail", 4), 4);
  expected += "tail";
  // Size includes the 4 gathered bytes: 184.
  EXPECT_EQ(out.Size(), static_cast<int64_t>(expected.size()));
  ASSERT_EQ(out.Write("!", 1), 1);
  expected += "!";
  ASSERT_TRUE(out.SetSize(static_cast<int64_t>(expected.size())));  // writes out first, then cuts
  ASSERT_EQ(out.Seek(0, TSeekOrigin::Beginning), 0);
  EXPECT_TRUE(out.Flush());
  std::string back(expected.size(), '\0');
  TMyFileStream in(path, fmOpenRead);
  ASSERT_EQ(in.Read(back.data(), static_cast<int64_t>(back.size())), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, expected);

  // A device that is always full stands in for a full disk.
  TMyFileStream full("/dev/full", fmOpenWrite);
  full.SetWriteBehind(16);
  EXPECT_EQ(full.Write("0123456789", 10), 10);
  // 10 gathered plus 10 more exceed 16, so the store is written out, and /dev/full refuses it; the
  // write that needed the room returns -1.
  EXPECT_EQ(full.Write("0123456789", 10), -1);
  EXPECT_FALSE(full.Flush());
  TMyFileStream fullToo("/dev/full", fmOpenWrite);
  fullToo.SetWriteBehind(16);
  // One byte is only gathered, so the write succeeds, and the refusal shows only when Flush writes
  // it out.
  EXPECT_EQ(fullToo.Write("x", 1), 1);
  EXPECT_FALSE(fullToo.Flush());
}

// The stream keeps its position itself instead of asking the system; after
// every kind of call that moves it (reads to the end, seeks from each origin and
// past the end, cuts, writes gathered or through, writes that fail) it must
// still be where the descriptor is once the gathered bytes are out.
TEST_F(FileStreamTest, KeptPositionFollowsTheDescriptor) {
  const std::string path = PathOf("p");
  { std::ofstream(path) << "0123456789"; }
  // The steps run one after another on the same stream, each starting where the last left it. On
  // the 10-byte file: read 4 gives 4, read past the end gives 10, seek 3, seek -2 gives 1, seek to
  // 1 from the end gives 9, 5 past the end gives 15, and the failed seek stays at 15.
  const struct {
    const char* Name;
    std::function<void(TMyFileStream&)> Step;
  } steps[] = {
      {"read some",
       [](TMyFileStream& s) {
         char b[4];
         s.Read(b, 4);
       }},
      {"read past the end",
       [](TMyFileStream& s) {
         char b[64];
         s.Read(b, 64);
       }},
      {"seek from the start", [](TMyFileStream& s) { s.Seek(3, TSeekOrigin::Beginning); }},
      {"seek to where it is", [](TMyFileStream& s) { s.Seek(s.Position(), TSeekOrigin::Beginning); }},
      {"seek back from here", [](TMyFileStream& s) { s.Seek(-2, TSeekOrigin::Current); }},
      {"seek from the end", [](TMyFileStream& s) { s.Seek(-1, TSeekOrigin::End); }},
      {"seek past the end", [](TMyFileStream& s) { s.Seek(5, TSeekOrigin::End); }},
      {"failed seek", [](TMyFileStream& s) { s.Seek(-100, TSeekOrigin::Beginning); }},
      {"write", [](TMyFileStream& s) { s.Write("abc", 3); }},
      {"write nothing", [](TMyFileStream& s) { s.Write("", 0); }},
      {"cut shorter", [](TMyFileStream& s) { s.SetSize(2); }},
      {"write after the cut", [](TMyFileStream& s) { s.Write("defgh", 5); }},
      {"grow", [](TMyFileStream& s) { s.SetSize(40); }},
      {"size", [](TMyFileStream& s) { s.Size(); }},
      {"read at the end",
       [](TMyFileStream& s) {
         char b[4];
         s.Read(b, 4);
       }},
  };
  // A store of 0, one smaller than some writes (4), and one larger than all of them (64) cover
  // writing through, writing out on overflow, and gathering.
  for (const size_t behind : {size_t{0}, size_t{4}, size_t{64}}) {
    TMyFileStream s(path, fmOpenReadWrite);
    s.SetWriteBehind(behind);
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(step.Name) + ", gathering " + std::to_string(behind));
      step.Step(s);
      // The kept position is read before Flush, so gathered bytes cannot change it, and after
      // Flush it must equal the descriptor's own offset.
      const int64_t kept = s.Position();
      ASSERT_TRUE(s.Flush());
      EXPECT_EQ(kept, static_cast<int64_t>(lseek(s.Handle(), 0, SEEK_CUR)));
      EXPECT_EQ(s.Position(), kept);
    }
  }
  // A write the device refuses leaves the offset unknown; the stream asks again.
  TMyFileStream full("/dev/full", fmOpenWrite);
  // With no store set, the refused write fails at once, and the position then reported must match
  // what the descriptor reports.
  EXPECT_EQ(full.Write("x", 1), -1);
  EXPECT_EQ(full.Position(), static_cast<int64_t>(lseek(full.Handle(), 0, SEEK_CUR)));
}

}  // namespace
}  // namespace quarrion
