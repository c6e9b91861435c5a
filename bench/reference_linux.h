/* reference_linux.h: what the Linux reference walks share: the set-up before
   a walk, the look at one listed entry, and the getdents64 record. */
#ifndef TALLY_BENCH_REFERENCE_LINUX_H
#define TALLY_BENCH_REFERENCE_LINUX_H

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

/* Raises the descriptor limit to its ceiling (a walk holds a descriptor per
   directory it has open) and returns the unit sizes are rounded up to: the
   f_frsize of `path`'s volume, 4096 when statvfs cannot tell. */
static int64_t PrepareWalk(const char* path) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  struct statvfs volume;
  if (statvfs(path, &volume) == 0 && volume.f_frsize != 0)
    return (int64_t)volume.f_frsize;
  return 4096;
}

enum Entry { kNothing, kFile, kDirectory };

/* What `record`, listed from the directory open as `fd`, is: "." and ".."
   and what cannot be asked about are nothing; a directory by its d_type is
   not asked about at all; anything else is asked with one fstatat, which
   gives a file its size in `size`. */
static enum Entry LookAt(int fd, const struct linux_dirent64* record, int64_t* size) {
  const char* name = record->d_name;
  if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
    return kNothing;
  if (record->d_type == DT_DIR)
    return kDirectory;
  struct stat info;
  if (fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
    return kNothing;
  if (S_ISDIR(info.st_mode)) /* a file system that leaves d_type unknown */
    return kDirectory;
  *size = (int64_t)info.st_size;
  return kFile;
}

/* What the path a walk is given is, a link followed: a directory, opened
   into `fd` (nothing when it cannot be opened), a file, with its size in
   `size`, or nothing. */
static enum Entry LookAtTop(const char* path, int* fd, int64_t* size) {
  struct stat info;
  if (stat(path, &info) != 0)
    return kNothing;
  if (!S_ISDIR(info.st_mode)) {
    *size = (int64_t)info.st_size;
    return kFile;
  }
  *fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return *fd >= 0 ? kDirectory : kNothing;
}

#endif
