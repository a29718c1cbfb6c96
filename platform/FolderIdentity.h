// What makes a folder the same folder for the program: its file system, the
// mount it was reached through and its own number there. A path can lead
// somewhere else at any moment (a folder moved aside, a link put in its
// place, a second mount); an identity taken once cannot.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace platform {

struct TFolderIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  // The mount it was reached through: a folder of the same file system
  // mounted a second time (a bind mount) is another mount all the same.
  uint64_t Mount = 0;
  bool HasMount = false;
};

// The identity of what is open at `fd` (a link is not followed). False with
// errno when the system cannot tell.
bool IdentityOf(int fd, TFolderIdentity& identity);

// The identity of what stands at `name` in the folder open at `dir`, itself
// (a link is not followed).
bool IdentityAt(int dir, const char* name, TFolderIdentity& identity);

// The same folder: same file system and number.
bool SameFolder(const TFolderIdentity& a, const TFolderIdentity& b);
// On the same mount, where the system tells mounts apart; else on the same
// file system.
bool SameMount(const TFolderIdentity& a, const TFolderIdentity& b);
// The same folder reached through the same mount.
inline bool SamePlace(const TFolderIdentity& a, const TFolderIdentity& b) {
  return SameFolder(a, b) && SameMount(a, b);
}

}  // namespace platform
