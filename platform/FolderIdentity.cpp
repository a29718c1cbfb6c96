/*
 * Takes a folder's identity with statx where the build offers mount IDs, else with fstat or
 * fstatat, never following a link, and compares identities. statx fills device, inode and, when
 * the kernel reports it, the mount ID; the fallback leaves HasMount false, and SameMount then
 * compares devices only.
 */
#include "platform/FolderIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace platform {

namespace {

#if defined(STATX_MNT_ID)
// The identity statx found; false (errno ENOSYS) where the call is not there
// to use: a sandbox may refuse the newer call, and the older one still tells
// the folder.
bool StatxIdentity(int dir, const char* name, int flags, TFolderIdentity& identity) {
  struct statx sx {};
  if (statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) == 0) {
    // makedev rebuilds the single device number that stat gives, so identities from either call
    // compare equal.
    identity.Device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    identity.Inode = sx.stx_ino;
    identity.HasMount = (sx.stx_mask & STATX_MNT_ID) != 0;
    identity.Mount = identity.HasMount ? sx.stx_mnt_id : 0;
    return true;
  }
  // EPERM becomes ENOSYS so callers fall back to the older call instead of failing.
  if (errno == EPERM) errno = ENOSYS;
  return false;
}
#endif

void IdentityFromStat(const struct stat& st, TFolderIdentity& identity) {
  identity.Device = st.st_dev;
  identity.Inode = st.st_ino;
  identity.Mount = 0;
  identity.HasMount = false;
}

}  // namespace

bool IdentityOf(int fd, TFolderIdentity& identity) {
#if defined(STATX_MNT_ID)
  // An empty name with AT_EMPTY_PATH makes statx describe the descriptor itself.
  if (StatxIdentity(fd, "", AT_EMPTY_PATH, identity)) return true;
  if (errno != ENOSYS) return false;
#endif
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  IdentityFromStat(st, identity);
  return true;
}

bool IdentityAt(int dir, const char* name, TFolderIdentity& identity) {
#if defined(STATX_MNT_ID)
  if (StatxIdentity(dir, name, 0, identity)) return true;
  if (errno != ENOSYS) return false;
#endif
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  IdentityFromStat(st, identity);
  return true;
}

bool SameFolder(const TFolderIdentity& a, const TFolderIdentity& b) {
  return a.Device == b.Device && a.Inode == b.Inode;
}

bool SameMount(const TFolderIdentity& a, const TFolderIdentity& b) {
  return a.Device == b.Device && (!a.HasMount || !b.HasMount || a.Mount == b.Mount);
}

}  // namespace platform
