#include "engine/JX_project.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/MirrorLayout.h"
#include "engine/ProjectPlace.h"
#include "foundation/JX_const.h"
#include "foundation/JX_utilities.h"
#include "foundation/uCrypt.h"
#include "platform/FileSystem.h"

namespace quarrion {

namespace {

constexpr std::string_view kResultsTag{"RSLT\0", 5};
constexpr std::string_view kListTag{"LIST\0", 5};
constexpr std::string_view kTreeTag{"TREE\0", 5};
// Flags bits 0..27 are stored, one byte (bit + 1) each.
constexpr int kStoredFlagBits = 28;
// Bits of a running item that mean nothing once the run is over.
constexpr uint32_t kRunOnlyFlags = 0x3F0000;
// Requesting, header received, data arriving: the item was interrupted.
constexpr uint32_t kInterruptedFlags = dfRequesting | dfHeader | dfReceiving;
constexpr int kMaxParts = 8;
constexpr int32_t kMaxFileType = kFileTypeCount;
constexpr int32_t kMaxProjectState = 10;

[[noreturn]] void Damaged(std::string_view why) {
  throw EProjectFileError(std::string(why));
}

void WriteMarker(TStream& stream) {
  WriteCard(stream, kProjectEndMarker);
}

void ExpectMarker(TStream& stream) {
  if (ReadCard(stream) != kProjectEndMarker) Damaged(kBadProjectFile);
}

void ExpectTag(TStream& stream, std::string_view tag) {
  // The tag is compared as a zero-terminated text: the fifth byte must be the zero.
  char bytes[5];
  stream.ReadBuffer(bytes, sizeof bytes);
  if (std::string_view(bytes, sizeof bytes) != tag) Damaged(kBadProjectFile);
}

void WriteBytes(TStream& stream, const uint8_t* bytes, size_t count) {
  stream.WriteBuffer(bytes, static_cast<int64_t>(count));
}

void WriteSettings(TStream& stream, const TJXprojectOption& p) {
  WriteInt(stream, p.Status);
  WriteDouble(stream, p.Created);
  WriteInt(stream, p.LevelLimit);
  WriteInt(stream, p.FolderLimit);
  WriteInt(stream, p.FileCheckMethod);
  WriteInt(stream, p.FileSizeMin);
  WriteInt(stream, p.FileSizeMax);
  WriteInt(stream, p.Authentication);
  WriteInt(stream, p.ConvertFollowed);
  WriteInt(stream, p.ConvertUnfollowed);
  WriteInt(stream, p.FollowedPageLocation);
  WriteInt(stream, p.FollowedMediaLocation);
  WriteStr(stream, p.Spare);
  WriteStr(stream, p.ProjectName);
  WriteStr(stream, p.Url);
  WriteStr(stream, p.Username);
  WriteStr(stream, p.Password.empty() ? std::string() : EncryptStr(p.Password, kProjectFileKey));
  WriteStr(stream, p.RootPath);
  WriteStr(stream, p.LocalUrl);
  WriteStr(stream, p.FilterInclude);
  WriteStr(stream, p.FilterExclude);
  for (const TFileType& type : p.FileType) WriteStr(stream, EncodeSignChars(type.Extensions));
  WriteInt(stream, p.Schedule.Kind);
  WriteInt(stream, p.Schedule.Spare1);
  WriteWord(stream, p.Schedule.Spare2);
  WriteDouble(stream, p.Schedule.NextRun);
  WriteDouble(stream, p.Schedule.SpareDate);
  for (bool day : p.Schedule.Days) WriteByte(stream, day ? 1 : 0);
  WriteBytes(stream, p.Marks.data(), p.Marks.size());
  WriteMarker(stream);
}

void ReadSettings(TStream& stream, TJXprojectOption& p) {
  p.Status = ReadInt(stream);
  p.Created = ReadDouble(stream);
  p.LevelLimit = ReadInt(stream);
  p.FolderLimit = ReadInt(stream);
  p.FileCheckMethod = ReadInt(stream);
  p.FileSizeMin = ReadInt(stream);
  p.FileSizeMax = ReadInt(stream);
  p.Authentication = ReadInt(stream);
  p.ConvertFollowed = ReadInt(stream);
  p.ConvertUnfollowed = ReadInt(stream);
  p.FollowedPageLocation = ReadInt(stream);
  p.FollowedMediaLocation = ReadInt(stream);
  p.Spare = ReadStr(stream);
  p.ProjectName = ReadStr(stream);
  p.Url = ReadStr(stream);
  p.Username = ReadStr(stream);
  p.Password = DecryptStr(ReadStr(stream), kProjectFileKey);
  p.RootPath = ReadStr(stream);
  p.LocalUrl = ReadStr(stream);
  p.FilterInclude = ReadStr(stream);
  p.FilterExclude = ReadStr(stream);
  for (TFileType& type : p.FileType) type.Extensions = DecodeSignChars(ReadStr(stream));
  p.Schedule.Kind = ReadInt(stream);
  p.Schedule.Spare1 = ReadInt(stream);
  p.Schedule.Spare2 = ReadWord(stream);
  p.Schedule.NextRun = ReadDouble(stream);
  p.Schedule.SpareDate = ReadDouble(stream);
  for (bool& day : p.Schedule.Days) day = ReadByte(stream) != 0;
  stream.ReadBuffer(p.Marks.data(), static_cast<int64_t>(p.Marks.size()));
  ExpectMarker(stream);
}

void WriteResults(TStream& stream, const TJXprojectOption& p) {
  stream.WriteBuffer(kResultsTag.data(), static_cast<int64_t>(kResultsTag.size()));
  WriteDouble(stream, p.LastRun);
  WriteInt(stream, p.TotalTime);
  WriteInt(stream, p.TotalLink);
  WriteInt(stream, p.TotalSaved);
  WriteInt(stream, p.TotalError);
  WriteInt(stream, p.TotalFiltered);
  WriteInt(stream, p.TotalPages);
  WriteInt(stream, p.TotalMedia);
  WriteCard(stream, p.TotalSize);
  WriteBytes(stream, p.ResultMarks.data(), p.ResultMarks.size());
  WriteMarker(stream);
}

void ReadResults(TStream& stream, TJXprojectOption& p) {
  ExpectTag(stream, kResultsTag);
  p.LastRun = ReadDouble(stream);
  p.TotalTime = ReadInt(stream);
  p.TotalLink = ReadInt(stream);
  p.TotalSaved = ReadInt(stream);
  p.TotalError = ReadInt(stream);
  p.TotalFiltered = ReadInt(stream);
  p.TotalPages = ReadInt(stream);
  p.TotalMedia = ReadInt(stream);
  p.TotalSize = ReadCard(stream);
  stream.ReadBuffer(p.ResultMarks.data(), static_cast<int64_t>(p.ResultMarks.size()));
  ExpectMarker(stream);
}

// `interrupted`: the item is stored as a stopped run leaves one it broke off,
// cancelled, so that the next Continue or Recover fetches it again.
void WriteItem(TStream& stream, const TDownload& d, bool interrupted) {
  WriteStr(stream, d.Url);
  WriteStr(stream, d.Title);
  WriteStr(stream, d.UserName.str());
  WriteStr(stream, d.Password.empty() ? std::string() : EncryptStr(d.Password.str(), kProjectFileKey));
  WriteStr(stream, d.SaveAs);
  WriteInt(stream, d.ResultCode);
  WriteStr(stream, d.ErrorText.str());
  const uint32_t flags = interrupted ? uint32_t{dfCanceled} : d.Flags;
  for (int bit = 0; bit < kStoredFlagBits; ++bit) {
    if ((flags & (1u << bit)) != 0) WriteByte(stream, static_cast<uint8_t>(bit + 1));
  }
  WriteByte(stream, 0);
  WriteInt(stream, d.FileType);
  WriteInt(stream, d.Level);
  // Bytes of a fetch that had ended may be a whole file by now: the next
  // fetch starts from the beginning rather than resuming past them.
  const bool ended = (d.Flags & (dfRequesting | dfHeader | dfReceiving)) == 0;
  WriteInt(stream, interrupted && ended ? 0 : d.Received);
  WriteInt(stream, d.Size);
  WriteDouble(stream, d.LastModified);
  WriteDouble(stream, d.SpareDate);
  WriteInt(stream, d.ResumeSupported);
  WriteStr(stream, d.ContentType.str());
  WriteStr(stream, d.Referer.str());
  WriteInt(stream, d.SpareInt2);
  WriteInt(stream, d.SpareInt3);
  // A record has room for eight parts; a reader refuses a file that claims more.
  const uint8_t parts = d.PartCount > kMaxParts ? static_cast<uint8_t>(kMaxParts) : d.PartCount;
  WriteByte(stream, parts);
  if (parts > 1) {
    for (int i = 0; i < parts; ++i) {
      WriteInt(stream, d.Parts[i].Value1);
      WriteInt(stream, d.Parts[i].Value2);
      WriteInt(stream, d.Parts[i].Value3);
    }
  }
}

uint32_t ReadFlags(TStream& stream) {
  uint32_t flags = 0;
  int last = 0;
  for (;;) {
    const uint8_t b = ReadByte(stream);
    if (b == 0) return flags;
    // Bits come once each, in increasing order, and only the stored ones: so
    // the list ends after at most 28 bytes whatever the file holds.
    if (b > kStoredFlagBits || b <= last) Damaged(kBadProjectFile);
    last = b;
    flags |= 1u << (b - 1);
  }
}

// `referer`: the referring page of the item read before, shared when equal
// (the items of one page follow each other).
std::unique_ptr<TDownload> ReadItem(TStream& stream, TSharedText& referer) {
  auto d = std::make_unique<TDownload>();
  d->Url = ReadStr(stream);
  d->Title = ReadStr(stream);
  d->UserName = ReadStr(stream);
  d->Password = DecryptStr(ReadStr(stream), kProjectFileKey);
  d->SaveAs = ReadStr(stream);
  d->ResultCode = ReadInt(stream);
  d->ErrorText = ReadStr(stream);
  d->Flags = ReadFlags(stream);
  d->FileType = ReadInt(stream);
  // The type picks an image (|FileType| + base): keep it to the eight groups.
  if (d->FileType < -kMaxFileType || d->FileType > kMaxFileType) Damaged(kBadProjectFile);
  d->Level = ReadInt(stream);
  d->Received = ReadInt(stream);
  d->Size = ReadInt(stream);
  d->LastModified = ReadDouble(stream);
  d->SpareDate = ReadDouble(stream);
  d->ResumeSupported = ReadInt(stream);
  d->ContentType = ReadStr(stream);
  const std::string refererText = ReadStr(stream);
  if (!(referer == refererText)) referer = refererText;
  d->Referer = referer;
  d->SpareInt2 = ReadInt(stream);
  d->SpareInt3 = ReadInt(stream);
  d->PartCount = ReadByte(stream);
  if (d->PartCount > kMaxParts) Damaged(kBadProjectFile);
  if (d->PartCount > 1) {
    for (int i = 0; i < d->PartCount; ++i) {
      d->Parts[i].Value1 = ReadInt(stream);
      d->Parts[i].Value2 = ReadInt(stream);
      d->Parts[i].Value3 = ReadInt(stream);
    }
  }

  d->Flags &= ~kRunOnlyFlags;
  // An item caught in the middle of its transfer, whatever step it had reached,
  // comes back cancelled like one the user cancelled, so a recover resumes it.
  if ((d->Flags & kInterruptedFlags) != 0 || (d->Flags & dfCanceled) != 0) d->Flags = dfCanceled;
  d->RunFlags = 0;
  d->LoadState = 2;
  return d;
}

struct TNodeRecord {
  int32_t Level = 0;
  int32_t ListIndex = 0;
  int32_t Image = 0;
  int32_t StateImage = 0;
  int32_t SelectedImage = 0;
};

void WriteTree(TStream& stream, const TDownloadList& list, const TContentTree& tree) {
  stream.WriteBuffer(kTreeTag.data(), static_cast<int64_t>(kTreeTag.size()));
  // A node whose item is not in the list (or already written) could not be
  // read back; it is left out together with its subtree, so that no level jumps.
  int32_t skipBelow = 0;
  std::vector<bool> written(list.Count(), false);
  for (const auto& [level, nodeId] : tree.DisplayOrder()) {
    if (skipBelow != 0) {
      if (level > skipBelow) continue;
      skipBelow = 0;
    }
    const TContentNode* node = tree.Find(nodeId);
    const int32_t index = node == nullptr ? -1 : list.IndexOf(node->Item);
    if (index < 0 || written[static_cast<size_t>(index)]) {
      skipBelow = level;
      continue;
    }
    written[static_cast<size_t>(index)] = true;
    WriteInt(stream, level);
    WriteInt(stream, index);
    WriteInt(stream, node->ImageIndex);
    WriteInt(stream, node->StateIndex);
    WriteInt(stream, node->SelectedIndex);
  }
  WriteMarker(stream);
}

std::vector<TNodeRecord> ReadTree(TStream& stream, size_t itemCount) {
  ExpectTag(stream, kTreeTag);
  std::vector<TNodeRecord> nodes;
  std::vector<bool> placed(itemCount, false);
  int32_t depth = 0;  // level of the node placed last; the root is 0
  for (;;) {
    const uint32_t raw = ReadCard(stream);
    if (raw == kProjectEndMarker) break;
    TNodeRecord node;
    node.Level = static_cast<int32_t>(raw);
    // A node is a child of the last one, or a sibling of it or of one of its
    // ancestors: anything else has no place in the tree.
    if (node.Level < 1 || node.Level > depth + 1) Damaged(kBadProjectFile);
    node.ListIndex = ReadInt(stream);
    if (node.ListIndex < 0 || static_cast<size_t>(node.ListIndex) >= itemCount) Damaged(kBadProjectFile);
    if (placed[static_cast<size_t>(node.ListIndex)]) Damaged(kBadProjectFile);
    placed[static_cast<size_t>(node.ListIndex)] = true;
    node.Image = ReadInt(stream);
    node.StateImage = ReadInt(stream);
    node.SelectedImage = ReadInt(stream);
    depth = node.Level;
    nodes.push_back(node);
  }
  return nodes;
}

// Whether a path taken relative to a folder climbs out of it by name.
bool HasClimb(std::string_view path) {
  for (;;) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool HasFlag(const TDownload& d, uint32_t flag) {
  return (d.Flags & flag) != 0;
}

// The letters that make a save's new file a name of its own.
bool IsTempNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr std::string_view kSaveTempEnding = ".saving";
constexpr std::size_t kSaveTempRandom = 6;

// The start of the name a save of the file `fileName` gives its new file: a
// dot that hides it, the file's own name and a dot. The random part and
// ".saving" follow; no person names a copy of their own that way, so the
// open's sweep can take every such file without asking. A long name is cut
// so that the whole still fits one file name.
std::string SaveTempPrefix(std::string_view fileName) {
  const std::size_t room = NAME_MAX - 2 - kSaveTempRandom - kSaveTempEnding.size();
  return "." + std::string(fileName.substr(0, room)) + ".";
}

// Whether `name` is one a save of the file `fileName` gives its new file.
bool IsSaveTempName(std::string_view name, std::string_view fileName) {
  const std::string prefix = SaveTempPrefix(fileName);
  if (name.size() != prefix.size() + kSaveTempRandom + kSaveTempEnding.size() || !name.starts_with(prefix) ||
      !name.ends_with(kSaveTempEnding))
    return false;
  const std::string_view random = name.substr(prefix.size(), kSaveTempRandom);
  return std::all_of(random.begin(), random.end(), IsTempNameChar);
}

// Whether a file name ends in ".ZJX", in any case.
bool HasProjectFileExt(std::string_view name) {
  const std::string_view ext = kProjectFileExt;
  if (name.size() < ext.size()) return false;
  const std::string_view ending = name.substr(name.size() - ext.size());
  return std::equal(ending.begin(), ending.end(), ext.begin(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  });
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What a failed save says: the project file as the person named it, why,
// and what they still have.
std::string SaveFailure(const std::string& fileName, std::string_view why, bool hadFile) {
  return "The project file " + fileName + " could not be saved: " + std::string(why) +
         (hadFile ? ". Its previous version is kept." : ". No project file was written.");
}

// A save that was not even tried: `why` says what is in the way, and that
// nothing was written.
std::string SaveRefused(const std::string& fileName, std::string_view why) {
  return "The project file " + fileName + " could not be saved. " + std::string(why);
}

// Makes the new file of a save beside the file it replaces (in the folder
// open at `dir`) and holds it locked (flock) for as long as the stream
// lives: an open of the project, here or in another process, takes a file
// nobody holds for what a killed save left. `temp` gets its name.
std::unique_ptr<THandleStream> CreateSaveTemp(int dir, const std::string& target, const std::string& fileName,
                                              bool hadFile, std::string& temp) {
  // An open may take the new file between its making and its lock: then
  // its name is gone, and the save takes another.
  for (int attempt = 0; attempt < 64; ++attempt) {
    temp =
        SaveTempPrefix(target) + platform::RandomNameLetters(kSaveTempRandom) + std::string(kSaveTempEnding);
    // Not inherited: a started program would hold the lock on after the save.
    const int fd = ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      throw EFCreateError(SaveFailure(
          fileName, std::string("its new file cannot be made beside it (") + std::strerror(errno) + ")",
          hadFile));
    }
    auto stream = std::make_unique<THandleStream>(fd);
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat mine {};
    struct stat named {};
    if (::fstat(fd, &mine) == 0 && ::fstatat(dir, temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(mine, named))
      return stream;
  }
  throw EFCreateError(SaveFailure(fileName, "its new file was taken away while it was being made", hadFile));
}

// Removes the save leftover `name` in the folder `dir` when it is a regular
// file no save holds.
void RemoveIfLeftover(int dir, const std::string& name) {
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return;
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {};
  // Held from here to the unlink, so no save can take the file meanwhile;
  // and what goes is what was looked at, not something put under its name since.
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named)) {
    ::unlinkat(dir, name.c_str(), 0);
  }
  ::close(fd);
}

// The project file of `place` for one command: its folder checked to be the
// one pinned and the file found in it; raises `TError` with a save's or an
// open's text when it cannot be reached (`refused` when the folder is no
// longer the one pinned or another user's link is in the way).
template <class TError>
TProjectFileTarget FileTargetOf(const TProjectPlace& place,
                                const std::function<std::string(const std::string& why, bool refused)>& say) {
  std::string why;
  const TOwnedFd folder = place.OpenFileFolder(why);
  TProjectFileTarget target;
  if (!folder || !place.ResolveFile(folder.Get(), target, why))
    throw TError(say(why, !folder || target.Refused));
  return target;
}

void WriteWholeFile(const TProjectPlace& place, std::string_view bytes) {
  const std::string& fileName = place.File();
  // A project file reached through the person's own link is replaced where
  // it really lives, and the link stays.
  TProjectFileTarget target = FileTargetOf<EFCreateError>(
      place, [&](const std::string& why, bool) { return SaveRefused(fileName, why); });
  const int dir = target.Folder.Get();
  struct stat old {};
  const bool hadFile = target.Exists && target.Type == S_IFREG &&
                       ::fstatat(dir, target.Name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(old.st_mode);
  if (target.Exists && !hadFile) {
    // A save would take the name from what stands there, or fail at the rename.
    throw EFCreateError(SaveFailure(fileName,
                                    target.Type == S_IFDIR ? "a folder stands at its name"
                                                           : "something that is no file stands at its name",
                                    false));
  }
  // The new file goes beside the old one, so the rename stays on one file system.
  std::string temp;
  const std::unique_ptr<THandleStream> stream = CreateSaveTemp(dir, target.Name, fileName, hadFile, temp);
  const int fd = stream->Handle();
  ::fchmod(fd, hadFile ? old.st_mode & 07777 : 0644);
  // Written here rather than through the stream, so that a full disk is
  // named as such even when it came after the first bytes.
  int error = 0;
  for (std::size_t done = 0; done < bytes.size() && error == 0;) {
    const ssize_t put = ::write(fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1 << 20));
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put == 0) {
      error = ENOSPC;
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    throw EWriteError(SaveFailure(fileName, std::strerror(error), hadFile));
  }
  // Still locked: the name is this save's until the rename.
  if (::renameat(dir, temp.c_str(), dir, target.Name.c_str()) != 0) {
    error = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    throw EFileStreamError(SaveFailure(fileName, std::strerror(error), hadFile));
  }
  // The rename itself reaches the disk with its folder.
  const int flushed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (flushed >= 0) {
    ::fsync(flushed);
    ::close(flushed);
  }
}

// The place of a project file named by the caller alone, pinned for this one
// command; a folder that cannot be opened raises `TError` with `say`'s text.
template <class TError>
std::shared_ptr<TProjectPlace> PlaceOfFile(const std::string& fileName,
                                           const std::function<std::string(std::string)>& say) {
  std::string why;
  std::shared_ptr<TProjectPlace> place = TProjectPlace::PinFile(fileName, why);
  if (place == nullptr) throw TError(say(why));
  return place;
}

std::shared_ptr<TProjectPlace> PlaceToSave(const std::string& fileName) {
  return PlaceOfFile<EFCreateError>(fileName, [&](const std::string&) {
    // The folder's own reason, as a new file made in it would meet it.
    struct stat st {};
    const int why = ::stat(std::string(FolderOf(fileName)).c_str(), &st) != 0 ? errno
                    : S_ISDIR(st.st_mode)                                     ? EACCES
                                                                              : ENOTDIR;
    return SaveFailure(
        fileName, std::string("its new file cannot be made beside it (") + std::strerror(why) + ")", false);
  });
}

// The bytes `make` lays out for a save of `fileName`; a project that cannot
// be laid out (a text too long for the file) is a failed save like any other.
template <class TMake>
std::string LaidOut(const std::string& fileName, TMake make) {
  try {
    return make();
  } catch (const EWriteError& failure) {
    struct stat old {};
    throw EWriteError(SaveFailure(fileName, failure.Message(),
                                  ::stat(fileName.c_str(), &old) == 0 && S_ISREG(old.st_mode)));
  }
}

}  // namespace

std::string EncodeSignChars(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '+')
      c = '\x01';
    else if (c == '-')
      c = '\x02';
  }
  return out;
}

std::string DecodeSignChars(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\x01')
      c = '+';
    else if (c == '\x02')
      c = '-';
  }
  return out;
}

std::string ProjectFolderNameError(std::string_view name) {
  if (name.empty()) return "The project needs a name.";
  if (name == "." || name == "..") return "\"" + std::string(name) + "\" cannot name a project.";
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return "A project name cannot hold \"/\".";
  return {};
}

bool IsValidProjectName(std::string_view name) {
  return ProjectFolderNameError(name).empty();
}

bool IsRefusedNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos || u < 0x20 || u == 0x7f;
}

std::string ProjectNameError(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return ProjectFolderNameError(name);
  for (char c : name) {
    if (IsRefusedNameChar(c))
      return "A project name cannot hold control characters or any of / \\ : * ? \" < > |.";
  }
  if (std::isspace(static_cast<unsigned char>(name.front())) ||
      std::isspace(static_cast<unsigned char>(name.back())))
    return "A project name cannot start or end with a blank.";
  return {};
}

std::string ProjectNameOfFile(std::string_view fileName) {
  const std::string_view name = FileNameOf(fileName);
  return HasProjectFileExt(name) ? std::string(name.substr(0, name.size() - kProjectFileExt.size()))
                                 : std::string();
}

std::string NormalizeRootPath(std::string_view rootPath) {
  return rootPath.empty() ? std::string() : AddTrailingBackslash(rootPath);
}

std::string ProjectFileNameOf(const TJXprojectOption& project) {
  return NormalizeRootPath(project.RootPath) + project.ProjectName + std::string(kProjectFileExt);
}

std::string ProjectFolderOf(const TJXprojectOption& project) {
  return AddTrailingBackslash(NormalizeRootPath(project.RootPath) + project.ProjectName);
}

void WriteProjectOptions(TStream& stream, const TJXprojectOption& project) {
  stream.SetPosition(0);
  stream.WriteBuffer(kProjectMagic.data(), static_cast<int64_t>(kProjectMagic.size()));
  WriteWord(stream, kProjectVersion);
  WriteCard(stream, 0);  // the results offset, known once the settings are written
  WriteSettings(stream, project);
  const int64_t end = stream.Position();
  stream.SetPosition(kResultsOffsetPos);
  WriteCard(stream, static_cast<uint32_t>(end));
  stream.SetPosition(end);
}

void WriteProjectData(TStream& stream, const TJXprojectOption& project, const TDownloadList& list,
                      const TContentTree& tree, const std::unordered_set<TItemId>* interrupted) {
  WriteResults(stream, project);
  stream.WriteBuffer(kListTag.data(), static_cast<int64_t>(kListTag.size()));
  WriteInt(stream, static_cast<int32_t>(list.Count()));
  const bool anyInterrupted = interrupted != nullptr && !interrupted->empty();
  for (size_t i = 0; i < list.Count(); ++i)
    WriteItem(stream, list[i], anyInterrupted && interrupted->count(list.IdAt(i)) != 0);
  WriteMarker(stream);
  WriteTree(stream, list, tree);
}

void SaveProjectOptions(const TProjectPlace& place, const TJXprojectOption& project) {
  WriteWholeFile(place, LaidOut(place.File(), [&] {
                   TMemoryStream stream;
                   WriteProjectOptions(stream, project);
                   return stream.TakeBytes();
                 }));
}

void SaveProjectOptions(const std::string& fileName, const TJXprojectOption& project) {
  SaveProjectOptions(*PlaceToSave(fileName), project);
}

void WriteProjectFile(TStream& stream, const TJXprojectOption& project, const TDownloadList& list,
                      const TContentTree& tree, const std::unordered_set<TItemId>* interrupted) {
  WriteProjectOptions(stream, project);
  WriteProjectData(stream, project, list, tree, interrupted);
}

void ReplaceProjectFile(const TProjectPlace& place, std::string_view bytes) {
  WriteWholeFile(place, bytes);
}

void ReplaceProjectFile(const std::string& fileName, std::string_view bytes) {
  WriteWholeFile(*PlaceToSave(fileName), bytes);
}

std::string ProjectFileBytes(const std::string& fileName, const TJXprojectOption& project,
                             const TDownloadList& list, const TContentTree& tree,
                             const std::unordered_set<TItemId>* interrupted) {
  return LaidOut(fileName, [&] {
    TMemoryStream stream;
    WriteProjectFile(stream, project, list, tree, interrupted);
    return stream.TakeBytes();
  });
}

void SaveProjectData(const TProjectPlace& place, const TJXprojectOption& project, const TDownloadList& list,
                     const TContentTree& tree) {
  WriteWholeFile(place, ProjectFileBytes(place.File(), project, list, tree));
}

void SaveProjectData(const std::string& fileName, const TJXprojectOption& project, const TDownloadList& list,
                     const TContentTree& tree) {
  SaveProjectData(*PlaceToSave(fileName), project, list, tree);
}

int32_t LoadedRowState(const TDownload& d, int32_t levelLimit) {
  const auto pageRule = [&]() {
    return d.ContentType == "text/html" && (levelLimit == -1 || levelLimit >= d.Level) ? kRowParsed
                                                                                       : kRowSaved;
  };
  if (HasFlag(d, dfCanceled)) return kRowCanceled;
  if (HasFlag(d, dfError) || d.ResultCode != 0) return kRowError;
  if (HasFlag(d, dfSizeLimit | dfSpaceLimit)) return kRowFiltered;
  if (HasFlag(d, dfMoved)) return HasFlag(d, dfRedirectKnown) ? kRowSaved : pageRule();
  if (HasFlag(d, dfDone) && d.ResultCode == 0) return pageRule();
  if (HasFlag(d, dfTypeExcluded | dfOtherSite | dfOutsideFolder)) return kRowFiltered;
  return kRowNone;
}

TProjectReadResult ReadProjectStream(TStream& stream, const TJXprojectOption& defaults,
                                     TJXprojectOption& project, TDownloadList& list, TContentTree& tree,
                                     const TProjectFilePlace& place) {
  TProjectReadResult result;
  TJXprojectOption copy = defaults;
  std::vector<std::unique_ptr<TDownload>> items;
  std::vector<TNodeRecord> nodes;
  bool complete = false;
  try {
    char magic[3] = {};
    stream.ReadBuffer(magic, sizeof magic);
    if (std::string_view(magic, sizeof magic) != kProjectMagic) {
      // Not a project file at all: an empty project with the default settings.
      project = defaults;
      list.Clear();
      tree.Clear();
      result.Kind = TProjectRead::NotProject;
      result.State = 0;  // no project state is set for it
      return result;
    }
    ReadWord(stream);  // any version is read the same way
    const uint32_t resultsOffset = ReadCard(stream);
    ReadSettings(stream, copy);
    result.StoredName = copy.ProjectName;
    // The name decides which folder the project's commands write to and
    // delete. Read from a file, the project is the one its file's name says,
    // whatever name it stores: the stored name only tells where its items
    // were saved. Bytes from no file keep their stored name, which must then
    // stay below the root.
    std::string nameHere = copy.ProjectName;
    if (!place.Folder.empty()) {
      if (!HasProjectFileExt(FileNameOf(place.FileName))) {
        Damaged(std::string(kBadProjectFile) + " A project file is named as its project, followed by \"" +
                std::string(kProjectFileExt) + "\".");
      }
      nameHere = ProjectNameOfFile(place.FileName);
    }
    const std::string nameError = ProjectFolderNameError(nameHere);
    if (!nameError.empty()) Damaged(std::string(kBadProjectFile) + " " + nameError);
    if (copy.Status < 0 || copy.Status > kMaxProjectState) Damaged(kBadProjectFile);
    // The start page is shown from below the project folder.
    if (HasClimb(copy.LocalUrl) || copy.LocalUrl.find('\0') != std::string::npos) Damaged(kBadProjectFile);
    copy.RootPath = NormalizeRootPath(copy.RootPath);
    // The items' files lie strictly inside the folder the file names. The
    // project itself lives beside its file, wherever that was moved to: a
    // root the file names is never followed.
    std::string storedFolder = ProjectFolderOf(copy);
    storedFolder.pop_back();
    if (!place.Folder.empty()) copy.RootPath = NormalizeRootPath(place.Folder);
    copy.ProjectName = nameHere;
    copy.ProjectFolder = ProjectFolderOf(copy);

    int32_t state = copy.Status == 2 ? 4 : copy.Status;
    const int64_t size = stream.Size();
    const int64_t settingsEnd = stream.Position();
    if (state < 2) {
      copy.Status = 1;
      state = 1;
    }
    // The sections are read whenever the file holds them, whatever the state:
    // a project that came back ready after an interrupted run and was saved so
    // keeps its items. A file that ends where its results would start holds
    // settings only (the save at the start of a run that never reached its end).
    if (resultsOffset != 0 && resultsOffset != size) {
      if (resultsOffset < settingsEnd || resultsOffset > size) Damaged(kBadProjectFile);
      stream.SetPosition(resultsOffset);
      ReadResults(stream, copy);
      ExpectTag(stream, kListTag);
      const int32_t count = ReadInt(stream);
      TSharedText referer;
      const std::string folderHere = copy.ProjectFolder.substr(0, copy.ProjectFolder.size() - 1);
      for (int32_t i = 0; i < count; ++i) {
        // Every item takes bytes: a count beyond what the file holds ends here.
        if (stream.Position() >= size) Damaged(kBadProjectFile);
        items.push_back(ReadItem(stream, referer));
        // A file written, resumed, replaced or deleted anywhere else would be
        // someone else's: the whole project is refused, like any damaged item.
        // Items saved before the root was edited in the settings lie beside
        // the file already.
        TDownload& item = *items.back();
        if (IsInsideFolder(storedFolder, item.SaveAs)) {
          item.SaveAs = copy.ProjectFolder + item.SaveAs.substr(storedFolder.size() + 1);
        } else if (!IsInsideFolder(folderHere, item.SaveAs)) {
          Damaged(std::string(kBadProjectFile) + " Item " + std::to_string(i + 1) +
                  " is saved outside the project folder.");
        }
      }
      ExpectMarker(stream);
      nodes = ReadTree(stream, items.size());
      complete = true;
    }
    if (copy.Status == 2 || copy.Status == 3 || copy.Status == 5 || copy.Status == 6 || copy.Status == 10) {
      copy.Status = 1;
      state = 1;
    }
    result.State = state;
  } catch (const EStreamError& e) {
    // Content that does not hold together, or a file that ends too soon.
    result.Kind = TProjectRead::Damaged;
    result.Error = e.what();
    return result;
  }

  // Everything made sense: from here nothing can fail but memory.
  list.Clear();
  std::vector<TItemId> ids;
  ids.reserve(items.size());
  for (auto& item : items) {
    const int32_t rowState = LoadedRowState(*item, copy.LevelLimit);
    const int32_t image = std::abs(item->FileType) + kSavedImageBase;
    const TItemId id = list.Add(std::move(item));
    if (TItemRow* row = list.RowOf(id)) {
      row->StateImage = rowState;
      row->Caption = ItemRowText(rowState);
      row->Image = image;
    }
    ids.push_back(id);
  }
  tree.Reset(copy.ProjectName);
  std::vector<TNodeId> path{tree.Root()};  // path[level] = last node placed at that level
  for (const TNodeRecord& record : nodes) {
    const TDownload& item = list[static_cast<size_t>(record.ListIndex)];
    int32_t image = record.Image;
    int32_t selected = record.SelectedImage;
    if (HasFlag(item, dfCanceled)) {
      image = std::abs(item.FileType) + kCanceledImageBase;
      selected = image;
    }
    path.resize(static_cast<size_t>(record.Level));
    const TNodeId parent = path.back();
    const TNodeId node = tree.AddChild(parent, ids[static_cast<size_t>(record.ListIndex)],
                                       std::string(FileNameOf(item.SaveAs)), image, selected);
    tree.Find(node)->StateIndex = record.StateImage;
    tree.Find(parent)->Expanded = true;
    path.push_back(node);
  }
  project = std::move(copy);
  result.Kind = complete ? TProjectRead::Complete : TProjectRead::SettingsOnly;
  return result;
}

std::unique_ptr<TStream> OpenProjectFile(const TProjectPlace& place) {
  const std::string& fileName = place.File();
  const std::string cannotOpen = "Cannot open file " + fileName;
  // A link of another user's is refused with its own text; any other way
  // that cannot be walked is a file that cannot be opened.
  TProjectFileTarget target = FileTargetOf<EFOpenError>(
      place, [&](const std::string& why, bool refused) { return refused ? why : cannotOpen; });
  if (!target.Exists) throw EFOpenError(cannotOpen);
  if (target.Type != S_IFREG) throw ENotAProjectFile(std::string(kErrorOpeningProject));
  // Something else may stand under the name by now: the open must not wait
  // for a writer, and what it opened is looked at again.
  const int fd = ::openat(target.Folder.Get(), target.Name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw EFOpenError(cannotOpen);
  auto stream = std::make_unique<THandleStream>(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))
    throw ENotAProjectFile(std::string(kErrorOpeningProject));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return stream;
}

std::unique_ptr<TStream> OpenProjectFile(const std::string& fileName) {
  const std::string cannotOpen = "Cannot open file " + fileName;
  if (fileName.empty()) throw EFOpenError(cannotOpen);
  return OpenProjectFile(*PlaceOfFile<EFOpenError>(fileName, [&](const std::string&) { return cannotOpen; }));
}

std::string FolderOfProjectFile(const std::string& fileName) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path folder = fs::absolute(fs::path(fileName), error).parent_path();
  if (error || folder.empty()) return std::string();
  // The folder as it really is: no "..", and no link standing for it.
  fs::path real = fs::canonical(folder, error);
  if (error) real = folder.lexically_normal();
  return NormalizeRootPath(real.string());
}

TProjectFilePlace ProjectFilePlaceOf(const std::string& fileName) {
  return {FolderOfProjectFile(fileName), std::string(FileNameOf(fileName))};
}

TProjectReadResult ReadProjectFile(const std::string& fileName, const TJXprojectOption& defaults,
                                   TJXprojectOption& project, TDownloadList& list, TContentTree& tree) {
  const std::unique_ptr<TStream> stream = OpenProjectFile(fileName);
  return ReadProjectStream(*stream, defaults, project, list, tree, ProjectFilePlaceOf(fileName));
}

void RemoveSaveLeftovers(const TProjectPlace& place) {
  // A save through a link leaves its new file beside the file it replaces.
  std::string why;
  const TOwnedFd folder = place.OpenFileFolder(why);
  TProjectFileTarget target;
  if (!folder || !place.ResolveFile(folder.Get(), target, why)) return;
  // The folder itself as it was reached; everything below is named relative to it.
  const int dir = ::openat(target.Folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::vector<std::string> leftovers;
  const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr) {
    while (const dirent* entry = ::readdir(listing)) {
      if (IsSaveTempName(entry->d_name, target.Name)) leftovers.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  } else if (listed >= 0) {
    ::close(listed);
  }
  for (const std::string& name : leftovers) RemoveIfLeftover(dir, name);
  ::close(dir);
}

void RemoveSaveLeftovers(const std::string& fileName) {
  std::string why;
  if (const std::shared_ptr<TProjectPlace> place = TProjectPlace::PinFile(fileName, why))
    RemoveSaveLeftovers(*place);
}

}  // namespace quarrion
