#include "engine/JX_parser.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "foundation/AsciiText.h"
#include "foundation/uUrlParser.h"

namespace quarrion {

namespace {

// Output is handed to the stream in pieces of about this size.
constexpr std::size_t kOutputChunk = 64 * 1024;
// A tag longer than this, or with more attributes, is handled up to its open
// attribute and written out before the rest of it is read.
constexpr std::size_t kMaxTagBuffer = 2 * kMaxAttributeBytes;
constexpr std::size_t kMaxTagAttributes = 256;

constexpr std::string_view kScriptEnd = "</script";
constexpr std::string_view kScriptPrefix = "SCRIPT = ";

constexpr bool IsSeparator(char c) {
  return c == ' ' || (c >= 9 && c <= 13);
}

// What ends a run of bytes inside a tag, by byte: a separator, '>', '/', '='.
enum : uint8_t { kSeparatorByte = 1, kCloseByte = 2, kSlashByte = 4, kEqualsByte = 8 };
constexpr std::array<uint8_t, 256> kTagByteClass = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (IsSeparator(static_cast<char>(c))) table[c] |= kSeparatorByte;
  }
  table['>'] |= kCloseByte;
  table['/'] |= kSlashByte;
  table['='] |= kEqualsByte;
  return table;
}();

// How many bytes from the start of [p, p + n) are of none of the classes in `stops`.
std::size_t RunWithout(const char* p, std::size_t n, uint8_t stops) {
  std::size_t k = 0;
  while (k < n && (kTagByteClass[static_cast<unsigned char>(p[k])] & stops) == 0) ++k;
  return k;
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// SameText for the names the tokenizer looks for, once a tag or an
// attribute: inline, and most names differ in length at once.
inline bool IsName(std::string_view written, std::string_view upper) {
  if (written.size() != upper.size()) return false;
  for (std::size_t i = 0; i < upper.size(); ++i)
    if (UpperAscii(written[i]) != upper[i]) return false;
  return true;
}

// The marker attribute's name as IsName looks for it.
constexpr std::string_view kMarkerUpper = "ZJX";
static_assert(kMarkerUpper.size() == kMarkerAttribute.size() &&
              kMarkerUpper[0] == UpperAscii(kMarkerAttribute[0]) &&
              kMarkerUpper[1] == UpperAscii(kMarkerAttribute[1]) &&
              kMarkerUpper[2] == UpperAscii(kMarkerAttribute[2]));

// A byte after "<" that makes it a tag.
bool OpensTag(char c) {
  return IsAsciiLetter(c) || c == '/' || c == '?';
}

bool IsDecimal(char c) {
  return c >= '0' && c <= '9';
}

// The value of a numeric reference body ("65", "x41"), or -1 when it is not
// one: at most three characters, at least one digit.
int NumericReference(std::string_view body) {
  if (body.empty() || body.size() > 3) return -1;
  const bool hex = body[0] == 'x' || body[0] == 'X';
  if (hex) body.remove_prefix(1);
  if (body.empty()) return -1;
  int value = 0;
  for (char c : body) {
    if (hex ? !IsHexDigit(c) : !IsDecimal(c)) return -1;
    value = value * (hex ? 16 : 10) + HexValue(c);
  }
  return value;
}

// The text a reader sees: line breaks as blanks, blank runs as one blank,
// references as their characters, no blanks at either end. Codes above 255
// have no byte of their own and stay as written.
std::string DecodeText(std::string_view raw) {
  // Most link texts are a few plain words: nothing to fold or decode.
  const auto plain = [](std::string_view r) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      const char c = r[i];
      if (c == '\r' || c == '\n' || c == '&' || (c == ' ' && i > 0 && r[i - 1] == ' ')) return false;
    }
    return true;
  };
  if (plain(raw)) {
    std::size_t first = 0, last = raw.size();
    while (first < last && static_cast<unsigned char>(raw[first]) <= ' ') ++first;
    while (last > first && static_cast<unsigned char>(raw[last - 1]) <= ' ') --last;
    return std::string(raw.substr(first, last - first));
  }
  std::string s;
  s.reserve(raw.size());
  for (char c : raw) {
    if (c == '\r') continue;
    if (c == '\n') c = ' ';
    if (c == ' ' && !s.empty() && s.back() == ' ') continue;
    s.push_back(c);
  }

  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t end = s.find_first_of("; ", i + 1);
    if (end == std::string::npos) {
      out.append(s, i, std::string::npos);
      break;
    }
    const std::string_view ref(s.data() + i, end - i + 1);
    int code = -1;
    if (ref.size() > 2 && ref[1] == '#') {
      code = NumericReference(ref.substr(2, ref.size() - 3));
      if (code > 255) code = -1;
    } else {
      const auto row = std::find_if(HtmlEntityTable.begin(), HtmlEntityTable.end(),
                                    [&](const THtmlEntity& e) { return e.Name == ref; });
      if (row != HtmlEntityTable.end())
        code = NumericReference(row->Numeric.substr(2, row->Numeric.size() - 3));
    }
    if (code >= 0) {
      out.push_back(static_cast<char>(EntityCharMap[static_cast<std::size_t>(code)]));
      i = end + 1;
    } else {
      out.push_back('&');
      ++i;
    }
  }

  const auto notBlank = [](char c) { return static_cast<unsigned char>(c) > ' '; };
  const auto first = std::find_if(out.begin(), out.end(), notBlank);
  const auto last = std::find_if(out.rbegin(), out.rend(), notBlank).base();
  return first < last ? std::string(first, last) : std::string();
}

// A BASE address without the quotes it was written with.
std::string Unquote(std::string_view value) {
  std::string result(value);
  if (!result.empty() && (result[0] == '"' || result[0] == '\'')) {
    const char quote = result[0];
    result.erase(std::remove(result.begin(), result.end(), quote), result.end());
  }
  return result;
}

std::string SystemError() {
  return std::strerror(errno);
}

// The new page, written beside the old one so that it can replace it in one
// rename: until then the old page is untouched, and a failure removes the
// new one.
class TReplacementFile {
 public:
  TReplacementFile(const platform::TProjectFolder& folder, const std::string& target)
      : folder_(folder), target_(target) {
    const std::size_t slash = target.rfind('/');
    const int fd = slash == std::string::npos
                       ? -1
                       : folder.MakeTemporary(target.substr(0, slash), kRewriteTemporaryPrefix, path_);
    if (fd < 0)
      throw EFCreateError("Cannot create file " + target + ": " + platform::TProjectFolder::ReasonOf(errno));
    stream_ = std::make_unique<THandleStream>(fd);
  }
  ~TReplacementFile() {
    stream_.reset();
    if (!committed_) folder_.Remove(path_);
  }
  TReplacementFile(const TReplacementFile&) = delete;
  TReplacementFile& operator=(const TReplacementFile&) = delete;

  TStream& Stream() { return *stream_; }

  // The new page takes the old one's permissions; with keepBackup the old
  // page becomes target + ".old" (replacing an earlier one) and comes back
  // when the new one cannot take its place.
  void Commit(mode_t mode, bool keepBackup) {
    const int fd = stream_->Handle();
    fchmod(fd, mode & 07777);
    // No fsync: a page lost to a power cut is fetched again by the next run,
    // and syncing every page would make the crawl wait on the disk.
    stream_.reset();
    const std::string backup = target_ + ".old";
    if (keepBackup && !folder_.Rename(target_, backup))
      throw EWriteError("Cannot rename file " + target_ + " to " + backup + ": " +
                        platform::TProjectFolder::ReasonOf(errno));
    if (!folder_.Rename(path_, target_)) {
      const std::string reason = platform::TProjectFolder::ReasonOf(errno);
      if (keepBackup) folder_.Rename(backup, target_);
      throw EWriteError("Cannot save file " + target_ + ": " + reason);
    }
    committed_ = true;
  }

 private:
  const platform::TProjectFolder& folder_;
  std::string target_;
  std::string path_;
  std::unique_ptr<THandleStream> stream_;
  bool committed_ = false;
};

// A page opened for reading through the project folder: never through a link.
std::unique_ptr<TMyFileStream> OpenPage(const platform::TProjectFolder& folder, const std::string& fileName) {
  const int fd = folder.OpenFile(fileName, O_RDONLY);
  if (fd < 0) throw EFOpenError("Cannot open file " + fileName);
  return std::make_unique<TMyFileStream>(fd);
}

// The project folder a parser reads and writes a page through: its own, or
// the page's folder when it was given none.
std::shared_ptr<const platform::TProjectFolder> FolderOfPage(
    const std::shared_ptr<const platform::TProjectFolder>& folder, const std::string& fileName) {
  if (folder != nullptr) return folder;
  const std::size_t slash = fileName.rfind('/');
  return platform::TProjectFolder::Open(
      slash == std::string::npos ? std::string() : fileName.substr(0, slash), false);
}

}  // namespace

bool IsRewriteTemporaryName(std::string_view fileName) {
  if (fileName.size() != kRewriteTemporaryPrefix.size() + 6 || !fileName.starts_with(kRewriteTemporaryPrefix))
    return false;
  const std::string_view picked = fileName.substr(kRewriteTemporaryPrefix.size());
  return std::all_of(picked.begin(), picked.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

THtmlParser::THtmlParser() : DefaultDocument("default.htm") {}

void THtmlParser::ParseFile(const std::string& fileName) {
  const std::shared_ptr<const platform::TProjectFolder> folder = FolderOfPage(Folder, fileName);
  const std::unique_ptr<TMyFileStream> page = OpenPage(*folder, fileName);
  TMyFileStream& in = *page;
  if (OnBegin) OnBegin(*this);
  if (NoOutput) {
    Parse(in, nullptr);
  } else {
    struct stat st {};
    const mode_t mode = fstat(in.Handle(), &st) == 0 ? st.st_mode : 0644;
    TReplacementFile replacement(*folder, fileName);
    try {
      Parse(in, &replacement.Stream());
    } catch (const EWriteError& e) {
      throw EWriteError("Cannot save file " + fileName + ": " + e.Message());
    }
    replacement.Commit(mode, KeepBackup);
  }
  if (OnEnd) OnEnd(*this);
}

namespace {

// Each link's replacement, or its value where it has none.
TLinkFillers FillersOf(const TPageScan& scan, const std::vector<std::string>& newLinks) {
  TLinkFillers fillers;
  for (std::size_t i = 0; i < scan.Links.size(); ++i)
    fillers.Add(i < newLinks.size() && !newLinks[i].empty() ? std::string_view(newLinks[i])
                                                            : scan.Links[i].Value);
  return fillers;
}

}  // namespace

namespace {

// Mapped blocks of the usual size that were given back, kept for the next
// page instead of going back to the system: a crawl scans page after page,
// and mapping and unmapping each page's blocks costs system calls and, on a
// process with many threads, a flush of every core's address cache. A block
// comes back on whichever thread released it, so the cache is shared. Its
// bound keeps what it holds small next to the pages in memory at a time.
class TBlockCache {
 public:
  static constexpr std::size_t kMaxKept = 8;

  static TBlockCache& Instance() {
    // Never destroyed: blocks may be released by threads still running at exit.
    static TBlockCache* cache = new TBlockCache;
    return *cache;
  }
  // A kept block of exactly `capacity` bytes, or null.
  char* Take(std::size_t capacity) {
    std::lock_guard<std::mutex> guard(lock_);
    if (kept_.empty() || capacity != capacity_) return nullptr;
    char* block = kept_.back();
    kept_.pop_back();
    return block;
  }
  // True when the block is kept; false leaves it with the caller.
  bool Keep(char* block, std::size_t capacity) {
    std::lock_guard<std::mutex> guard(lock_);
    if (capacity != capacity_ || kept_.size() >= kMaxKept) return false;
    kept_.push_back(block);
    return true;
  }
  // The one size kept: a standard block rounded to whole pages.
  std::size_t Capacity() const { return capacity_; }
  static std::size_t PageRounded(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
  }

 private:
  TBlockCache() : capacity_(PageRounded(kLinkBlockBytes)) { kept_.reserve(kMaxKept); }

  std::mutex lock_;  // guards kept_
  std::vector<char*> kept_;
  const std::size_t capacity_;
};

}  // namespace

TMappedBlock::TMappedBlock(std::size_t bytes) {
  bytes = std::max<std::size_t>(bytes, 1);
  if (bytes <= kFirstLinkBlockBytes) {
    data_ = new char[bytes];
    capacity_ = bytes;
    return;
  }
  const std::size_t capacity = TBlockCache::PageRounded(bytes);
  if (char* kept = TBlockCache::Instance().Take(capacity)) {
    data_ = kept;
    capacity_ = capacity;
    mapped_ = true;
    return;
  }
  void* memory = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(memory);
  capacity_ = capacity;
  mapped_ = true;
}

TMappedBlock& TMappedBlock::operator=(TMappedBlock&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void TMappedBlock::Release() noexcept {
  if (data_ != nullptr) {
    if (!mapped_)
      delete[] data_;
    else if (!TBlockCache::Instance().Keep(data_, capacity_))
      munmap(data_, capacity_);
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

TTextArena::TRef TTextArena::Add(std::string_view text) {
  TRef ref;
  if (text.empty()) return ref;
  if (text.size() > UINT32_MAX) throw std::length_error("text too long to keep");
  if (blocks_.empty() || blocks_.back().Memory.Capacity() - blocks_.back().Used < text.size()) {
    blocks_.emplace_back();
    const std::size_t size = blocks_.size() == 1 ? kFirstLinkBlockBytes : kLinkBlockBytes;
    blocks_.back().Memory = TMappedBlock(std::max(text.size(), size));
  }
  TBlock& block = blocks_.back();
  ref.Block = static_cast<uint32_t>(blocks_.size() - 1);
  ref.Offset = static_cast<uint32_t>(block.Used);
  ref.Size = static_cast<uint32_t>(text.size());
  std::memcpy(block.Memory.Data() + block.Used, text.data(), text.size());
  block.Used += text.size();
  return ref;
}

void TTextArena::ReleaseBefore(uint32_t block) {
  for (std::size_t i = 0; i < block && i < blocks_.size(); ++i) {
    blocks_[i].Memory.Release();
    // A released block takes no new text: it counts as full.
    blocks_[i].Used = 0;
  }
}

uint32_t TScannedLinks::NameIndex(std::string_view name) {
  // A page spells its tag and attribute names a few ways; the newest are looked at first.
  const std::size_t look = std::min<std::size_t>(names_.size(), 16);
  for (std::size_t i = names_.size(); i > names_.size() - look; --i) {
    if (names_[i - 1] == name) return static_cast<uint32_t>(i - 1);
  }
  names_.emplace_back(name);
  return static_cast<uint32_t>(names_.size() - 1);
}

void TScannedLinks::Add(std::string_view tagName, std::string_view attrName, std::string_view value,
                        std::string_view linkText, std::string_view baseHref, std::size_t hole) {
  TEntry entry;
  entry.TagName = NameIndex(tagName);
  entry.AttrName = NameIndex(attrName);
  entry.Value = bytes_.Add(value);
  // Links resolved together read the same text: it is kept once for them.
  if (bytes_[lastText_] != linkText) lastText_ = bytes_.Add(linkText);
  entry.Text = lastText_;
  // The oldest block the link reads; blocks are filled in link order.
  entry.Block = bytes_.BlockCount() > 0 ? bytes_.BlockCount() - 1 : 0;
  if (entry.Value.Size > 0) entry.Block = std::min(entry.Block, entry.Value.Block);
  if (entry.Text.Size > 0) entry.Block = std::min(entry.Block, entry.Text.Block);
  if (bases_.back() != baseHref) bases_.emplace_back(baseHref);
  entry.Base = static_cast<uint32_t>(bases_.size() - 1);
  entries_.push_back(entry);
  holes_.push_back(hole);
}

TScannedLink TScannedLinks::operator[](std::size_t index) const {
  if (index < released_ || index >= size()) throw std::out_of_range("link released or out of range");
  const TEntry& entry = entries_[index];
  TScannedLink link;
  link.TagName = names_[entry.TagName];
  link.AttrName = names_[entry.AttrName];
  link.Value = bytes_[entry.Value];
  link.LinkText = bytes_[entry.Text];
  link.BaseHref = bases_[entry.Base];
  link.Hole = holes_[index];
  return link;
}

void TScannedLinks::clear() {
  holes_.clear();
  entries_.clear();
  released_ = 0;
  bytes_.Clear();
  lastText_ = {};
  names_.clear();
  bases_.assign(1, std::string());
}

void TScannedLinks::Release(std::size_t count) {
  count = std::min(count, size());
  if (count <= released_) return;
  released_ = count;
  entries_.ReleaseBefore(count);
  const uint32_t keep = count == size() ? bytes_.BlockCount() : entries_[count].Block;
  bytes_.ReleaseBefore(keep);
  if (lastText_.Size > 0 && lastText_.Block < keep) lastText_ = {};
}

void THtmlParser::ScanFile(const std::string& fileName, TPageScan& scan) {
  scan = TPageScan{};
  std::shared_ptr<const platform::TProjectFolder> folder = FolderOfPage(Folder, fileName);
  const std::unique_ptr<TMyFileStream> page = OpenPage(*folder, fileName);
  TMyFileStream& in = *page;
  struct stat st {};
  if (fstat(in.Handle(), &st) == 0) scan.Mode = st.st_mode & 07777;
  spillFolder_ = fileName.substr(0, fileName.rfind('/'));
  spillThrough_ = std::move(folder);
  struct TSpillGuard {
    THtmlParser& parser;
    ~TSpillGuard() {
      parser.spillFolder_.clear();
      parser.spillThrough_.reset();
    }
  } guard{*this};
  ScanStream(in, scan, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
}

void THtmlParser::Scan(TStream& inStream, TPageScan& scan) {
  ScanStream(inStream, scan, static_cast<std::size_t>(std::max<int64_t>(inStream.Size(), 0)));
}

// sizeHint: how long the page is, as far as is known.
void THtmlParser::ScanStream(TStream& inStream, TPageScan& scan, std::size_t sizeHint) {
  scan.Text.clear();
  scan.TextSize = 0;
  scan.Spill.reset();
  scan.SpilledBytes = 0;
  scan.Links.clear();
  scan.Titles.clear();
  scan.Complete = false;
  struct TScanGuard {
    TPageScan*& scan;
    ~TScanGuard() { scan = nullptr; }
  } guard{scan_};
  scan_ = &scan;
  scanSizeHint_ = sizeHint;
  Parse(inStream, nullptr);
  scan.Complete = true;
}

void THtmlParser::FillScannedPage(const TPageScan& scan, const std::vector<std::string>& newLinks,
                                  TStream& out) {
  FillScannedPage(scan, FillersOf(scan, newLinks), out);
}

void THtmlParser::FillScannedPage(const TPageScan& scan, const TLinkFillers& fillers, TStream& out) {
  if (fillers.size() != scan.Links.size()) throw EWriteError("the page's links were not all decided");
  std::string buffer;
  buffer.reserve(kOutputChunk);
  const auto put = [&](std::string_view piece) {
    if (!buffer.empty() && buffer.size() + piece.size() > kOutputChunk) {
      out.WriteBuffer(buffer.data(), static_cast<int64_t>(buffer.size()));
      buffer.clear();
    }
    if (piece.size() >= kOutputChunk)
      out.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
    else
      buffer.append(piece);
  };
  // The text from the cursor up to `end`, across its pieces.
  // The pieces in memory follow the bytes spilled to the file.
  std::size_t pos = 0, piece = 0, offset = 0;
  std::string chunk;
  // Where the spill file's reads left it: consecutive pieces need no seek.
  std::size_t spillAt = SIZE_MAX;
  const auto copyTo = [&](std::size_t end) {
    while (pos < end && pos < scan.SpilledBytes) {
      const std::size_t n = std::min({end, scan.SpilledBytes, pos + kOutputChunk}) - pos;
      chunk.resize(n);
      if (spillAt != pos) scan.Spill->Seek(static_cast<int64_t>(pos), TSeekOrigin::Beginning);
      scan.Spill->ReadBuffer(chunk.data(), static_cast<int64_t>(n));
      put(chunk);
      pos += n;
      spillAt = pos;
    }
    while (pos < end && piece < scan.Text.size()) {
      const std::string& p = scan.Text[piece];
      const std::size_t n = std::min(end - pos, p.size() - offset);
      put(std::string_view(p).substr(offset, n));
      pos += n;
      offset += n;
      if (offset >= p.size()) {
        ++piece;
        offset = 0;
      }
    }
  };
  for (std::size_t i = 0; i < scan.Links.size(); ++i) {
    copyTo(std::clamp(scan.Links.Hole(i), pos, scan.TextSize));
    put(fillers[i]);
  }
  copyTo(scan.TextSize);
  if (!buffer.empty()) out.WriteBuffer(buffer.data(), static_cast<int64_t>(buffer.size()));
}

void THtmlParser::WriteScannedPage(const platform::TProjectFolder& folder, const std::string& fileName,
                                   const TPageScan& scan, const std::vector<std::string>& newLinks,
                                   bool keepBackup, const std::string& partial) {
  WriteScannedPage(folder, fileName, scan, FillersOf(scan, newLinks), keepBackup, partial);
}

namespace {

// Takes the bytes of a page as they would be written and compares them with
// a file instead; a write that differs is refused (the caller's WriteBuffer
// then raises), so the comparison ends at the first difference.
class TSameBytesStream : public TStream {
 public:
  explicit TSameBytesStream(int fd) : fd_(fd) {}
  int64_t Read(void*, int64_t) override { return -1; }
  int64_t Write(const void* buffer, int64_t count) override {
    const auto* bytes = static_cast<const char*>(buffer);
    for (int64_t done = 0; done < count;) {
      const auto want = static_cast<std::size_t>(std::min<int64_t>(count - done, sizeof read_));
      const ssize_t got = pread(fd_, read_, want, static_cast<off_t>(position_));
      if (got <= 0 || std::memcmp(read_, bytes + done, static_cast<std::size_t>(got)) != 0) return 0;
      done += got;
      position_ += got;
    }
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return -1; }
  int64_t Size() override { return -1; }
  bool SetSize(int64_t) override { return false; }

 private:
  int fd_;
  int64_t position_ = 0;
  char read_[16 * 1024];
};

// True when the scanned page with its fillers comes out byte for byte as
// `file` holds it (a page whose links all stay as written, the usual case on
// a site of relative links): then the file is the rewrite already.
bool WritesTheSameBytes(const platform::TProjectFolder& folder, const std::string& file,
                        const TPageScan& scan, const TLinkFillers& fillers) {
  if (fillers.size() != scan.Links.size()) return false;
  std::size_t size = scan.TextSize;
  for (std::size_t i = 0; i < fillers.size(); ++i) size += fillers[i].size();
  const int fd = folder.OpenFile(file, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == size &&
              (st.st_mode & 07777) == (scan.Mode & 07777);
  if (same) {
    try {
      TSameBytesStream compare(fd);
      THtmlParser::FillScannedPage(scan, fillers, compare);
    } catch (const std::exception&) {
      same = false;
    }
  }
  close(fd);
  return same;
}

}  // namespace

void THtmlParser::WriteScannedPage(const platform::TProjectFolder& folder, const std::string& fileName,
                                   const TPageScan& scan, const TLinkFillers& fillers, bool keepBackup,
                                   const std::string& partial) {
  // A rewrite that changes no byte writes nothing: the downloaded page takes
  // its name, or stays where it is, and carries the time of the rewrite as a
  // written one would. No new file is made, so none can be left behind either.
  if (!keepBackup) {
    const std::string& source = partial.empty() ? fileName : partial;
    if (WritesTheSameBytes(folder, source, scan, fillers) &&
        (partial.empty() || folder.Rename(partial, fileName))) {
      const auto now = std::chrono::system_clock::now();
      folder.SetFileTimes(fileName, now, now);
      return;
    }
  }
  try {
    TReplacementFile replacement(folder, fileName);
    try {
      FillScannedPage(scan, fillers, replacement.Stream());
    } catch (const EWriteError& e) {
      throw EWriteError("Cannot save file " + fileName + ": " + e.Message());
    }
    replacement.Commit(static_cast<mode_t>(scan.Mode), keepBackup);
  } catch (...) {
    // The page as it was downloaded is saved instead of being lost.
    if (!partial.empty()) folder.Rename(partial, fileName);
    throw;
  }
  if (!partial.empty()) folder.Remove(partial);
}

void THtmlParser::Parse(TStream& inStream, TStream* outStream) {
  BaseHref.clear();
  ResetState();
  struct TOutGuard {
    TStream*& out;
    ~TOutGuard() { out = nullptr; }
  } guard{out_};
  out_ = outStream;

  inStream.Seek(0, TSeekOrigin::Beginning);
  // Not cleared first: only the bytes read are looked at.
  const std::unique_ptr<char[]> block(new char[kParserBlockSize]);
  bool any = false;
  for (;;) {
    const int64_t got = inStream.Read(block.get(), static_cast<int64_t>(kParserBlockSize));
    if (got < 0) throw EReadError("Cannot read the page: " + SystemError());
    if (got == 0) break;
    any = true;
    ProcessBlock(block.get(), static_cast<std::size_t>(got));
    FlushRun();
    FlushOut();
  }
  if (any) FinishParse();
}

void THtmlParser::ResetState() {
  TagName.clear();
  LinkAttr.clear();
  LinkValue.clear();
  LastText.clear();
  MarkerName.clear();
  MarkerValue.clear();
  RawText.clear();
  lastRaw_.clear();
  lastTextDecoded_ = true;
  state_ = TState::Text;
  markup_.clear();
  run_.clear();
  outBuf_.clear();
  pending_.clear();
  resolving_.clear();
  heldBytes_ = 0;
  linksInTag_ = false;
  tagState_ = TTagState::Name;
  tagText_.clear();
  tagView_ = {};
  nameEnd_ = 0;
  attrs_.clear();
  tagKind_ = TTagKind::Undecided;
  tagName_.clear();
  baseSeen_ = false;
  dashRun_ = 0;
  contentDashes_ = 0;
  bangAfterDashes_ = false;
  scriptText_.clear();
  scriptTail_.clear();
}

void THtmlParser::ProcessBlock(const char* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    // Checked byte by byte, so where the blocks end changes nothing.
    if (HeldOver()) ResolveEarly();
    if (state_ == TState::Text && data[i] == '<' && i + 1 < size && OpensTag(data[i + 1])) {
      // A tag that ends in this block is read where it lies, not copied.
      BeginTag("<", true);
      bool ended = false;
      const std::size_t taken = StepTag(data + i + 1, size - i - 1, ended);
      if (ended) {
        tagView_ = std::string_view(data + i, taken + 1);
        DispatchTag();
      } else {
        KeepTagBytes(data + i + 1, taken, false);
      }
      i += 1 + taken;
      continue;
    }
    if (state_ == TState::Text && data[i] != '<') {
      // Plain text is the bulk of a page: take it up to the next "<" at once,
      // or up to where the output held behind a link reaches its bound.
      const void* found = std::memchr(data + i, '<', size - i);
      std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
      if (!pending_.empty()) end = std::min(end, i + (kMaxHeldBytes - heldBytes_ - run_.size()));
      const std::string_view text(data + i, end - i);
      // Out from the block at once: held or written, it goes where the text
      // run would have gone, after what the run holds.
      Emit(text);
      AppendRawText(text);
      i = end;
      continue;
    }
    // Inside a tag, a comment or a script most bytes only extend what is
    // open: they are taken in runs with the effect each would have had, and
    // a run ends wherever the next byte may change what the bytes mean.
    if (state_ == TState::Tag) {
      bool ended = false;
      i += FeedTag(data + i, size - i, ended);
      if (ended) DispatchTag();
      continue;
    }
    std::size_t taken = 0;
    if (state_ == TState::Comment)
      taken = CommentRun(data + i, size - i);
    else if (state_ == TState::Script)
      taken = ScriptRun(data + i, size - i);
    if (taken > 0) {
      i += taken;
      continue;
    }
    ProcessByte(data[i++]);
  }
}

// The output a run may add to what waits behind links before they must be
// resolved (HeldOver is looked at again after the run).
std::size_t THtmlParser::HeldRoom(std::size_t n) const {
  return pending_.empty() ? n : std::min(n, kMaxHeldBytes - heldBytes_ - run_.size());
}

// Comment bytes up to the next ">", the only byte that can end it; the dash
// counts are left as the bytes one by one would have left them.
std::size_t THtmlParser::CommentRun(const char* p, std::size_t n) {
  n = HeldRoom(n);
  const void* found = std::memchr(p, '>', n);
  const std::size_t k = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - p) : n;
  if (k == 0) return 0;
  run_.append(p, k);
  // Only the dashes and bangs after the last other byte count.
  std::size_t tail = k;
  while (tail > 0 && (p[tail - 1] == '-' || p[tail - 1] == '!')) --tail;
  if (tail > 0) {
    dashRun_ = contentDashes_ = 0;
    bangAfterDashes_ = false;
  }
  for (std::size_t j = tail; j < k; ++j) CountCommentByte(p[j]);
  return k;
}

// Script bytes up to the next "<", while no end tag is being matched.
std::size_t THtmlParser::ScriptRun(const char* p, std::size_t n) {
  if (!scriptTail_.empty()) return 0;
  n = HeldRoom(n);
  const void* found = std::memchr(p, '<', n);
  const std::size_t k = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - p) : n;
  if (k == 0) return 0;
  run_.append(p, k);
  if (OnScript) scriptText_.append(p, k);
  return k;
}

THtmlParser::TPendingLink& THtmlParser::TPendingLinks::Add() {
  if (count_ == slots_.size()) slots_.emplace_back();
  TPendingLink& link = slots_[count_++];
  for (std::string* s :
       {&link.TagName, &link.LinkAttr, &link.LinkValue, &link.MarkerName, &link.MarkerValue, &link.Held})
    s->clear();
  return link;
}

void THtmlParser::TPendingLinks::clear() {
  for (std::size_t i = 0; i < count_; ++i) {
    TPendingLink& link = slots_[i];
    for (std::string* s :
         {&link.TagName, &link.LinkAttr, &link.LinkValue, &link.MarkerName, &link.MarkerValue, &link.Held})
      if (s->capacity() > kKeptSlotBytes) std::string().swap(*s);
  }
  if (slots_.size() > kKeptSlots) {
    slots_.resize(kKeptSlots);
    slots_.shrink_to_fit();
  }
  count_ = 0;
}

std::size_t THtmlParser::TPendingLinks::Bytes() const {
  std::size_t total = slots_.capacity() * sizeof(TPendingLink);
  for (const TPendingLink& link : slots_) {
    total += link.TagName.capacity() + link.LinkAttr.capacity() + link.LinkValue.capacity() +
             link.MarkerName.capacity() + link.MarkerValue.capacity() + link.Held.capacity();
  }
  return total;
}

void THtmlParser::AppendRawText(std::string_view text) {
  if (RawText.size() < kMaxLinkTextBytes) RawText.append(text.substr(0, kMaxLinkTextBytes - RawText.size()));
}

std::size_t THtmlParser::BufferedBytes() const {
  std::size_t total = markup_.capacity() + run_.capacity() + outBuf_.capacity() + tagText_.capacity() +
                      tagName_.capacity() + scriptText_.capacity() + scriptTail_.capacity() +
                      lastRaw_.capacity() + attrs_.capacity() * sizeof(TAttribute) + pending_.Bytes() +
                      resolving_.Bytes();
  for (const std::string* s :
       {&TagName, &LinkAttr, &LinkValue, &LastText, &MarkerName, &MarkerValue, &RawText})
    total += s->capacity();
  return total;
}

void THtmlParser::ProcessByte(char c) {
  switch (state_) {
    case TState::Text:
      if (c == '<') {
        markup_.clear();
        markup_.push_back('<');
        state_ = TState::TagOpen;
      } else {
        run_.push_back(c);
        AppendRawText(std::string_view(&c, 1));
      }
      return;

    case TState::TagOpen:
      if (OpensTag(c)) {
        BeginTag(markup_, true);
        FeedTag(c);
        return;
      }
      if (c == '!') {
        markup_.push_back(c);
        state_ = TState::MarkupOpen;
        return;
      }
      // A "<" that opens nothing ("a < b") is text, as browsers read it.
      run_ += markup_;
      AppendRawText(markup_);
      markup_.clear();
      state_ = TState::Text;
      ProcessByte(c);
      return;

    case TState::MarkupOpen:
    case TState::MarkupDash:
      if (c == '-') {
        markup_.push_back(c);
        if (state_ == TState::MarkupOpen) {
          state_ = TState::MarkupDash;
          return;
        }
        // The comment joins the text run: it is written as it stands, and
        // the text on both sides of it stays one text.
        run_ += markup_;
        markup_.clear();
        state_ = TState::Comment;
        dashRun_ = 2;
        contentDashes_ = 0;
        bangAfterDashes_ = false;
        return;
      }
      BeginTag(markup_, true);
      if (FeedTag(c)) DispatchTag();
      return;

    case TState::Tag:
      if (FeedTag(c)) DispatchTag();
      return;

    case TState::Comment:
      run_.push_back(c);
      if (c == '>') {
        // "-->" and "--!>" end a comment; so do "<!-->" and "<!--->".
        if (dashRun_ >= 2 || bangAfterDashes_) state_ = TState::Text;
        dashRun_ = contentDashes_ = 0;
        bangAfterDashes_ = false;
      } else {
        CountCommentByte(c);
      }
      return;

    case TState::Script:
      ProcessScriptByte(c);
      return;
  }
}

// A comment byte other than ">": the dashes (and a bang after two) that may
// come right before the ">" that ends the comment.
void THtmlParser::CountCommentByte(char c) {
  if (c == '-') {
    ++dashRun_;
    ++contentDashes_;
    bangAfterDashes_ = false;
  } else if (c == '!') {
    bangAfterDashes_ = contentDashes_ >= 2;
    dashRun_ = contentDashes_ = 0;
  } else {
    dashRun_ = contentDashes_ = 0;
    bangAfterDashes_ = false;
  }
}

// Inside a script only its end tag counts: quotes, comments and a nested
// "<script" are script text.
void THtmlParser::ProcessScriptByte(char c) {
  if (scriptTail_.size() == kScriptEnd.size()) {
    if (IsSeparator(c) || c == '/' || c == '>') {
      BeginTag(scriptTail_, false);
      scriptTail_.clear();
      if (FeedTag(c)) DispatchTag();
      return;
    }
  } else if (LowerAscii(c) == kScriptEnd[scriptTail_.size()]) {
    scriptTail_.push_back(c);
    return;
  }
  run_ += scriptTail_;
  if (OnScript) scriptText_ += scriptTail_;
  scriptTail_.clear();
  if (c == '<') {
    scriptTail_.push_back(c);
    return;
  }
  run_.push_back(c);
  if (OnScript) scriptText_.push_back(c);
}

// prefix: the bytes of the tag read so far, starting with "<". A tag that
// interrupts text ends that text: it is decoded for the link handler.
void THtmlParser::BeginTag(std::string_view prefix, bool fromText) {
  FlushRun();
  if (fromText) {
    // Decoded only if a link or a title reads it: most texts never are.
    lastRaw_.swap(RawText);
    RawText.clear();
    lastTextDecoded_ = false;
  }
  // The prefix may be markup_ itself, which is cleared here.
  const std::string bytes(prefix.size() > 1 ? prefix : std::string_view());
  markup_.clear();
  tagText_.clear();
  tagText_.push_back('<');
  tagState_ = TTagState::Name;
  nameEnd_ = std::string::npos;
  attrs_.clear();
  tagKind_ = TTagKind::Undecided;
  tagName_.clear();
  linksInTag_ = false;
  baseSeen_ = false;
  state_ = TState::Tag;
  for (std::size_t i = 1; i < bytes.size(); ++i) FeedTag(bytes[i]);
}

// One byte of a tag. True when it ended the tag.
bool THtmlParser::FeedTag(char c) {
  bool ended = false;
  FeedTag(&c, 1, ended);
  return ended;
}

// Bytes of a tag, up to and including the one that ends it (then `ended`).
// A tag that grows too long is handled up to its open attribute and written
// out, so only that much stays: the bytes stop where that has to happen.
// Returns how many bytes were taken.
std::size_t THtmlParser::FeedTag(const char* p, std::size_t n, bool& ended) {
  const std::size_t taken = StepTag(p, n, ended);
  KeepTagBytes(p, taken, ended);
  return taken;
}

// The bytes StepTag took join the tag's buffer; spilled there when it is too big.
void THtmlParser::KeepTagBytes(const char* p, std::size_t taken, bool ended) {
  tagText_.append(p, taken);
  if (!ended && (tagText_.size() > kMaxTagBuffer || attrs_.size() > kMaxTagAttributes)) SpillTag();
}

// Bytes through the attribute states browsers use: quotes count only around
// a value, and a value ends at its closing quote. Bytes that only extend what
// is open (a name, a value, blanks) are taken in runs. Stops after the byte
// that ends the tag (then `ended`), or after the one that takes the tag past
// its size bound or its attribute bound, as if the bytes came one by one.
// The caller keeps the bytes taken (KeepTagBytes) or reads them in place.
std::size_t THtmlParser::StepTag(const char* p, std::size_t n, bool& ended) {
  ended = false;
  const std::size_t base = tagText_.size();
  // The byte that takes the tag past kMaxTagBuffer is the last one taken.
  n = std::min(n, base <= kMaxTagBuffer ? kMaxTagBuffer + 1 - base : std::size_t{1});
  std::size_t k = 0;
  const auto done = [&] { return k; };
  const auto startAttribute = [&](std::size_t pos) {
    TAttribute a;
    a.NameStart = pos;
    a.NameEnd = a.End = pos + 1;
    attrs_.push_back(a);
    tagState_ = TTagState::AttrName;
  };
  const auto startValue = [&](std::size_t pos) {
    TAttribute& a = attrs_.back();
    a.HasValue = true;
    a.ValueStart = a.ValueEnd = a.End = pos + 1;
    tagState_ = TTagState::BeforeAttrValue;
  };
  const auto skipSeparators = [&] {
    while (k < n && IsSeparator(p[k])) ++k;
  };

  while (k < n) {
    switch (tagState_) {
      case TTagState::Name: {
        // A "/" right after the "<" belongs to the name of an end tag.
        if (base + k == 1 && p[k] == '/') ++k;
        k += RunWithout(p + k, n - k, kSeparatorByte | kCloseByte | kSlashByte);
        if (k == n) return done();
        const char c = p[k];
        nameEnd_ = base + k;
        ++k;
        if (c == '>') {
          ended = true;
          return done();
        }
        tagState_ = IsSeparator(c) ? TTagState::BeforeAttrName : TTagState::SelfClosing;
        break;
      }

      case TTagState::BeforeAttrName: {
        skipSeparators();
        if (k == n) return done();
        const char c = p[k];
        const std::size_t pos = base + k;
        ++k;
        if (c == '/') {
          tagState_ = TTagState::SelfClosing;
        } else if (c == '>') {
          ended = true;
          return done();
        } else {
          startAttribute(pos);
          if (attrs_.size() > kMaxTagAttributes) return done();
        }
        break;
      }

      case TTagState::AttrName: {
        const std::size_t run =
            RunWithout(p + k, n - k, kSeparatorByte | kCloseByte | kSlashByte | kEqualsByte);
        if (run > 0) {
          k += run;
          attrs_.back().NameEnd = attrs_.back().End = base + k;
        }
        if (k == n) return done();
        const char c = p[k];
        const std::size_t pos = base + k;
        ++k;
        if (IsSeparator(c)) {
          tagState_ = TTagState::AfterAttrName;
        } else if (c == '/') {
          tagState_ = TTagState::SelfClosing;
        } else if (c == '>') {
          ended = true;
          return done();
        } else {
          startValue(pos);
        }
        break;
      }

      case TTagState::AfterAttrName: {
        skipSeparators();
        if (k == n) return done();
        const char c = p[k];
        const std::size_t pos = base + k;
        ++k;
        if (c == '/') {
          tagState_ = TTagState::SelfClosing;
        } else if (c == '=') {
          startValue(pos);
        } else if (c == '>') {
          ended = true;
          return done();
        } else {
          startAttribute(pos);
          if (attrs_.size() > kMaxTagAttributes) return done();
        }
        break;
      }

      case TTagState::BeforeAttrValue: {
        skipSeparators();
        if (k == n) return done();
        const char c = p[k];
        const std::size_t pos = base + k;
        ++k;
        if (c == '>') {
          ended = true;
          return done();
        }
        attrs_.back().ValueStart = pos;
        attrs_.back().ValueEnd = attrs_.back().End = pos + 1;
        tagState_ = c == '"'    ? TTagState::ValueDoubleQuoted
                    : c == '\'' ? TTagState::ValueSingleQuoted
                                : TTagState::ValueUnquoted;
        break;
      }

      case TTagState::ValueDoubleQuoted:
      case TTagState::ValueSingleQuoted: {
        // Up to and including the closing quote, whatever else comes first.
        const char quote = tagState_ == TTagState::ValueDoubleQuoted ? '"' : '\'';
        const void* found = std::memchr(p + k, quote, n - k);
        if (found != nullptr) {
          k = static_cast<std::size_t>(static_cast<const char*>(found) - p) + 1;
          tagState_ = TTagState::AfterValueQuoted;
        } else {
          k = n;
        }
        attrs_.back().ValueEnd = attrs_.back().End = base + k;
        break;
      }

      case TTagState::ValueUnquoted: {
        const std::size_t run = RunWithout(p + k, n - k, kSeparatorByte | kCloseByte);
        if (run > 0) {
          k += run;
          attrs_.back().ValueEnd = attrs_.back().End = base + k;
        }
        if (k == n) return done();
        const char c = p[k];
        ++k;
        if (c == '>') {
          ended = true;
          return done();
        }
        tagState_ = TTagState::BeforeAttrName;
        break;
      }

      case TTagState::AfterValueQuoted: {
        const char c = p[k];
        if (IsSeparator(c)) {
          ++k;
          tagState_ = TTagState::BeforeAttrName;
        } else if (c == '/') {
          ++k;
          tagState_ = TTagState::SelfClosing;
        } else if (c == '>') {
          ++k;
          ended = true;
          return done();
        } else {
          // src="a"alt="b": the next attribute starts right at this byte.
          tagState_ = TTagState::BeforeAttrName;
        }
        break;
      }

      case TTagState::SelfClosing:
        if (p[k] == '>') {
          ++k;
          ended = true;
          return done();
        }
        // Not the end after all: the byte is read again before an attribute.
        tagState_ = TTagState::BeforeAttrName;
        break;
    }
  }
  return done();
}

bool THtmlParser::AttributeOpen() const {
  switch (tagState_) {
    case TTagState::AttrName:
    case TTagState::AfterAttrName:
    case TTagState::BeforeAttrValue:
    case TTagState::ValueDoubleQuoted:
    case TTagState::ValueSingleQuoted:
    case TTagState::ValueUnquoted:
      return !attrs_.empty();
    default:
      return false;
  }
}

// The tag's name is known (or will never be): what it is, and the waiting
// links resolved when the tag is one that resolves them.
void THtmlParser::DecideTag() {
  if (nameEnd_ == std::string::npos || nameEnd_ > Tag().size()) {
    tagKind_ = TTagKind::Opaque;
    ResolvePending();
    return;
  }
  const std::string_view written = Tag().substr(1, nameEnd_ - 1);
  if (IsName(written, "BASE")) {
    tagKind_ = TTagKind::Base;
  } else if (IsName(written, "SCRIPT")) {
    tagKind_ = TTagKind::Script;
    scriptText_.clear();
  } else if (IsName(written, "/SCRIPT")) {
    tagKind_ = TTagKind::ScriptEnd;
  } else if (IsName(written, "/TITLE")) {
    tagKind_ = TTagKind::TitleEnd;
  } else {
    tagKind_ = TTagKind::Ordinary;
    tagName_.assign(written.data(), written.size());
  }
  // The mirror's links are local: a base address would send them back to the
  // site. The links before it keep the address they were found under.
  if (tagKind_ == TTagKind::Base || tagKind_ == TTagKind::Ordinary) ResolvePending();
}

// The tag outgrew its buffer: everything before its open attribute is handled
// and written now. A blank right before the open attribute stays, in case the
// attribute is an old marker that takes its blank with it.
void THtmlParser::SpillTag() {
  if (tagKind_ == TTagKind::Undecided) DecideTag();
  const bool open = AttributeOpen();
  const std::size_t complete = attrs_.size() - (open ? 1 : 0);
  const bool passing = open && attrs_.back().Passed;
  std::size_t keep = open && !passing ? attrs_.back().NameStart : tagText_.size();
  if (!passing && keep > 0 && IsSeparator(tagText_[keep - 1])) --keep;
  ConsumeTag(keep, complete);
  // An attribute this long is no link: it goes out as it stands.
  if (open && !attrs_.back().Passed && tagText_.size() - attrs_.back().NameStart > kMaxAttributeBytes) {
    attrs_.back().Passed = true;
    ConsumeTag(tagText_.size(), 0);
  }
}

// Handles the first `complete` attributes and writes (or, for BASE, drops) the
// tag's bytes before upTo; the rest of the tag stays in the buffer.
void THtmlParser::ConsumeTag(std::size_t upTo, std::size_t complete) {
  const std::string_view tag = Tag();
  const std::string_view bytes = tag.substr(0, upTo);
  switch (tagKind_) {
    case TTagKind::Ordinary:
      RewriteAttributes(upTo, complete);
      break;
    case TTagKind::Base:
      for (std::size_t i = 0; i < complete && !baseSeen_; ++i) {
        const TAttribute& a = attrs_[i];
        if (a.Passed || !a.HasValue || a.ValueEnd <= a.ValueStart || a.End - a.NameStart > kMaxAttributeBytes)
          continue;
        if (!IsName(tag.substr(a.NameStart, a.NameEnd - a.NameStart), "HREF")) continue;
        BaseHref = Unquote(tag.substr(a.ValueStart, a.ValueEnd - a.ValueStart));
        baseSeen_ = true;
      }
      break;
    case TTagKind::Script:
    case TTagKind::ScriptEnd:
      if (OnScript) scriptText_.append(bytes);
      Emit(bytes);
      break;
    default:
      Emit(bytes);
      break;
  }
  if (tagView_.data() != nullptr)
    tagView_.remove_prefix(upTo);
  else
    tagText_.erase(0, upTo);
  attrs_.erase(attrs_.begin(), attrs_.begin() + static_cast<std::ptrdiff_t>(complete));
  const auto shift = [upTo](std::size_t& offset) { offset = offset > upTo ? offset - upTo : 0; };
  for (TAttribute& a : attrs_) {
    shift(a.NameStart);
    shift(a.NameEnd);
    shift(a.ValueStart);
    shift(a.ValueEnd);
    shift(a.End);
  }
}

void THtmlParser::DispatchTag() {
  if (tagKind_ == TTagKind::Undecided) DecideTag();
  state_ = TState::Text;
  const TTagKind kind = tagKind_;
  if (kind == TTagKind::TitleEnd) {
    if (scan_ != nullptr)
      scan_->Titles.push_back({scan_->Links.size(), TextBefore()});
    else if (OnTitle)
      OnTitle(*this, TextBefore());
  }
  ConsumeTag(Tag().size(), attrs_.size());
  if (kind == TTagKind::Script) {
    scriptTail_.clear();
    state_ = TState::Script;
  } else if (kind == TTagKind::ScriptEnd && OnScript) {
    TextBefore();
    const std::string text = std::string(kScriptPrefix) + scriptText_;
    scriptText_.clear();
    OnScript(*this, text);
  }
  tagText_.clear();
  tagView_ = {};
  attrs_.clear();
  tagKind_ = TTagKind::Undecided;
  linksInTag_ = false;
}

// Writes the tag's bytes before upTo with its first `complete` attributes
// handled. Each link value is left out and its output held until the text
// after it is known: the next tag that resolves links resolves it.
void THtmlParser::RewriteAttributes(std::size_t upTo, std::size_t complete) {
  const std::string_view tag = Tag();
  std::size_t pos = 0;
  for (std::size_t i = 0; i < complete; ++i) {
    const TAttribute& a = attrs_[i];
    if (a.Passed || !a.HasValue || a.End - a.NameStart > kMaxAttributeBytes) continue;
    const std::string_view written = tag.substr(a.NameStart, a.NameEnd - a.NameStart);
    const std::string_view value = tag.substr(a.ValueStart, a.ValueEnd - a.ValueStart);
    // The attribute's name in upper case when it carries a link.
    const std::string_view name = IsName(written, "SRC")          ? "SRC"
                                  : IsName(written, "HREF")       ? "HREF"
                                  : IsName(written, "BACKGROUND") ? "BACKGROUND"
                                                                  : std::string_view();
    if (!name.empty() && !value.empty()) {
      Emit(tag.substr(pos, a.ValueStart - pos));
      TPendingLink& link = pending_.Add();
      link.TagName = tagName_;
      link.LinkAttr = name;
      link.LinkValue = value;
      TagName = link.TagName;
      LinkAttr = link.LinkAttr;
      LinkValue = link.LinkValue;
      linksInTag_ = true;
      pos = a.ValueEnd;
    } else if (!pending_.empty() && IsName(written, kMarkerUpper)) {
      // Our own marker from an earlier pass: it is written again right
      // after the link, so the old one goes with the blank before it.
      std::size_t cut = a.NameStart;
      if (cut > pos && IsSeparator(tag[cut - 1])) --cut;
      Emit(tag.substr(pos, cut - pos));
      pending_.back().MarkerName = written;
      pending_.back().MarkerValue = value;
      MarkerName = written;
      MarkerValue = value;
      pos = a.End;
    }
  }
  Emit(tag.substr(pos, upTo - pos));
}

bool THtmlParser::HeldOver() const {
  return !pending_.empty() &&
         (heldBytes_ + run_.size() >= kMaxHeldBytes || pending_.size() > kMaxPendingLinks);
}

// Too much output waits behind the links: they are resolved now, with the
// text after them read so far (none while their own tag is still open).
void THtmlParser::ResolveEarly() {
  const bool inText = state_ != TState::Tag && state_ != TState::Script;
  const std::string before = TextBefore();
  if (linksInTag_)
    LastText.clear();
  else if (inText)
    LastText = DecodeText(RawText);
  ResolvePending();
  // A title or script end still to come reads the text it had.
  if (!inText) LastText = before;
  lastTextDecoded_ = true;
  linksInTag_ = false;
}

void THtmlParser::ResolvePending() {
  FlushRun();
  if (pending_.empty()) return;
  // The links move aside (output must not be held while they go out); their
  // slots come back for the next ones.
  TPendingLinks& links = resolving_;
  links.clear();
  links.swap(pending_);
  heldBytes_ = 0;
  const std::string linkText = TextBefore();
  for (const TPendingLink& link : links) {
    TagName = link.TagName;
    LinkAttr = link.LinkAttr;
    LinkValue = link.LinkValue;
    MarkerName = link.MarkerName;
    MarkerValue = link.MarkerValue;
    if (scan_ != nullptr) {
      // The value is decided later: a hole where it goes, and the output after it.
      scan_->Links.Add(link.TagName, link.LinkAttr, link.LinkValue, linkText, BaseHref, scan_->TextSize);
      Emit(link.Held);
      continue;
    }
    std::string newLink;
    if (OnLink) {
      std::string marker;
      OnLink(*this, link.TagName, link.LinkAttr, link.LinkValue, linkText, newLink, marker);
      Emit(newLink.empty() ? link.LinkValue : newLink);
      if (WriteMarkers && !marker.empty()) Emit(" " + std::string(kMarkerAttribute) + "=\"" + marker + "\"");
    } else {
      if (OnLinkMarked)
        OnLinkMarked(*this, link.TagName, link.LinkAttr, link.LinkValue, linkText, link.MarkerValue, newLink);
      Emit(newLink.empty() ? link.LinkValue : newLink);
      if (!link.MarkerValue.empty()) Emit(" " + std::string(kMarkerAttribute) + "=" + link.MarkerValue);
    }
    Emit(link.Held);
  }
  links.clear();
  TagName.clear();
  LinkAttr.clear();
  LinkValue.clear();
  LastText.clear();
  lastTextDecoded_ = true;
  MarkerName.clear();
  MarkerValue.clear();
}

// The end of the page: everything still held goes out in order, and a link
// that no later tag resolved is resolved with the text after it.
void THtmlParser::FinishParse() {
  switch (state_) {
    case TState::TagOpen:
    case TState::MarkupOpen:
    case TState::MarkupDash:
      run_ += markup_;
      AppendRawText(markup_);
      markup_.clear();
      LastText = DecodeText(RawText);
      lastTextDecoded_ = true;
      break;
    case TState::Text:
    case TState::Comment:
      LastText = DecodeText(RawText);
      lastTextDecoded_ = true;
      break;
    case TState::Script:
      run_ += scriptTail_;
      scriptTail_.clear();
      break;
    case TState::Tag:
      // Links of the unfinished tag itself have no text after them.
      if (linksInTag_) {
        LastText.clear();
        lastTextDecoded_ = true;
      }
      break;
  }
  FlushRun();
  ResolvePending();
  // An unfinished tag goes out as it stands; the part of a long BASE tag
  // that was dropped already takes the rest with it.
  if (state_ == TState::Tag && tagKind_ != TTagKind::Base) Emit(tagText_);
  tagText_.clear();
  attrs_.clear();
  tagKind_ = TTagKind::Undecided;
  linksInTag_ = false;
  state_ = TState::Text;
  TextBefore();
  FlushOut();
}

const std::string& THtmlParser::TextBefore() {
  if (!lastTextDecoded_) {
    LastText = DecodeText(lastRaw_);
    lastTextDecoded_ = true;
  }
  return LastText;
}

void THtmlParser::FlushRun() {
  if (run_.empty()) return;
  EmitNow(run_);
  run_.clear();
}

void THtmlParser::Emit(std::string_view piece) {
  if (!run_.empty()) FlushRun();
  if (piece.empty()) return;
  EmitNow(piece);
}

// Held behind the waiting links, or out.
void THtmlParser::EmitNow(std::string_view piece) {
  if (!pending_.empty()) {
    pending_.back().Held.append(piece);
    heldBytes_ += piece.size();
  } else
    Deliver(piece);
}

void THtmlParser::Deliver(std::string_view piece) {
  if (scan_ != nullptr) {
    scan_->TextSize += piece.size();
    while (!piece.empty()) {
      std::vector<std::string>& text = scan_->Text;
      if (text.empty() || text.back().size() >= kScanPieceBytes) {
        // The text is never longer than the page: a piece sized for the rest
        // of the page is never grown.
        const std::size_t placed = scan_->TextSize - piece.size();
        const std::size_t rest = scanSizeHint_ > placed ? scanSizeHint_ - placed : 0;
        text.emplace_back();
        text.back().reserve(std::min(kScanPieceBytes, std::max({piece.size(), rest, std::size_t{4096}})));
      }
      std::string& last = text.back();
      const std::size_t take = std::min(piece.size(), kScanPieceBytes - last.size());
      last.append(piece.substr(0, take));
      piece.remove_prefix(take);
    }
    if (scan_->TextSize - scan_->SpilledBytes >= kScanMemoryBytes) SpillScan();
    return;
  }
  if (OnOutput) OnOutput(*this, piece);
  if (!out_) return;
  outBuf_.append(piece);
  if (outBuf_.size() >= kOutputChunk) FlushOut();
}

// The scan's text outgrew its memory: its pieces move to an unnamed file in
// the page's folder, which the system removes with its last handle, even
// after a crash.
void THtmlParser::SpillScan() {
  if (!scan_->Spill) {
    int fd = -1;
    std::string where;
    if (spillThrough_ != nullptr) {
      where = spillFolder_;
      fd = spillThrough_->OpenUnnamed(where);
    } else {
      // A page read from a stream lies nowhere: its overflow goes with the system's temporaries.
      where = P_tmpdir;
      fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0) {
        std::string path = where + (where.ends_with('/') ? "" : "/") + ".quarrion-XXXXXX";
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0) unlink(path.c_str());
      }
    }
    if (fd < 0)
      throw EFCreateError("Cannot hold the page in " + where + ": " +
                          platform::TProjectFolder::ReasonOf(errno));
    scan_->Spill = std::make_shared<THandleStream>(fd);
  }
  scan_->Spill->Seek(0, TSeekOrigin::End);
  for (const std::string& piece : scan_->Text) {
    scan_->Spill->WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
    scan_->SpilledBytes += piece.size();
  }
  scan_->Text.clear();
}

void THtmlParser::FlushOut() {
  if (out_ && !outBuf_.empty()) out_->WriteBuffer(outBuf_.data(), static_cast<int64_t>(outBuf_.size()));
  outBuf_.clear();
}

}  // namespace quarrion
