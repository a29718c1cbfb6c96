#include "platform/FolderIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace platform {

bool IdentityOf(int fd, TFolderIdentity& identity) {
#if defined(STATX_MNT_ID)
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) == 0) {
    identity.Device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    identity.Inode = sx.stx_ino;
    identity.HasMount = (sx.stx_mask & STATX_MNT_ID) != 0;
    identity.Mount = identity.HasMount ? sx.stx_mnt_id : 0;
    return true;
  }
  // A sandbox may refuse the newer call; the older one still tells the folder.
  if (errno != ENOSYS && errno != EPERM) return false;
#endif
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  identity.Device = st.st_dev;
  identity.Inode = st.st_ino;
  identity.Mount = 0;
  identity.HasMount = false;
  return true;
}

bool SameFolder(const TFolderIdentity& a, const TFolderIdentity& b) {
  return a.Device == b.Device && a.Inode == b.Inode;
}

bool SameMount(const TFolderIdentity& a, const TFolderIdentity& b) {
  return a.Device == b.Device && (!a.HasMount || !b.HasMount || a.Mount == b.Mount);
}

}  // namespace platform
