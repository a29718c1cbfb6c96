// The file-system calls the program's helpers stand on: folder listing that
// never follows symbolic links, removal of files and folders, file times and
// free space. Windows file attributes (read-only, hidden, system) have no
// counterpart here; permissions of the folder decide what may be removed.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class TEntryKind { File, Directory, SymbolicLink, Other };

struct TDirEntry {
  std::string Name;
  TEntryKind Kind = TEntryKind::Other;
};

// The entries of a folder except "." and "..", in the order the system gives
// them. A symbolic link is reported as a link, whatever it points to. False
// (and no entries) when the folder cannot be read.
bool ListDirectory(const std::string& path, std::vector<TDirEntry>& entries);

// `count` letters and digits picked at random (A-Z, a-z, 0-9), for the name
// of a file made without replacing anything.
std::string RandomNameLetters(std::size_t count);

// The full paths of the regular files below the folder `root`, at any
// depth, whose name `wanted` takes, in no set order. Links are neither
// followed nor reported, and a folder that cannot be read is passed over.
// Folders are listed on up to `threads` threads at once: a mirror of tens of
// thousands of folders costs the system a call or three for each, and the
// caller waits for all of them. `wanted` may be called on several threads.
// What `wanted` or the search itself throws, on any of them, stops the
// search and is thrown here once every thread has ended.
std::vector<std::string> FindFiles(const std::string& root,
                                   const std::function<bool(std::string_view)>& wanted, unsigned threads);

// What the entry `entry` of a listing of the folder open at `dir` is (a link
// is not followed); Other when it is gone.
TEntryKind KindOfEntry(int dir, const dirent& entry);

// What `path` itself is (a link is not followed); nullopt when it does not exist.
std::optional<TEntryKind> GetEntryKind(const std::string& path);

bool FileExists(const std::string& path);       // a file, or a link to one
bool DirectoryExists(const std::string& path);  // a folder, or a link to one

// Removes a file or a symbolic link (never what the link points to).
bool DeleteFile(const std::string& path);
// Removes an empty folder.
bool RemoveDirectory(const std::string& path);
// Nothing to clear on this system; reports success when the entry exists.
bool ClearFileAttributes(const std::string& path);

// Opens the existing file for writing and sets its last-access and
// last-modification times; a time left empty is not changed. There is no
// creation time to set. False when the file cannot be opened or the times
// cannot be set.
bool SetFileTimes(const std::string& path, std::optional<std::chrono::system_clock::time_point> lastAccess,
                  std::optional<std::chrono::system_clock::time_point> lastWrite);

// A time for utimensat(2) and futimens(2); an empty one leaves that time as it is.
timespec ToTimespec(const std::optional<std::chrono::system_clock::time_point>& tp);

// Bytes available to this user on the file system holding `path`; -1 when
// that cannot be determined (empty or missing path).
int64_t DiskFree(const std::string& path);

}  // namespace platform
