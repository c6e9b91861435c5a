// slowfs: a read-only FUSE passthrough of one directory that waits a fixed time in every
// metadata call (lookup/getattr, opendir, readdir), as a network file system waits for its
// server. Caches are off (timeouts 0), so every stat reaches the "server".
//   gcc -O2 -o slowfs slowfs.c $(pkg-config --cflags --libs fuse3)
//   SLOWFS_US=500 ./slowfs SOURCE MOUNTPOINT -o attr_timeout=0,entry_timeout=0,negative_timeout=0
//   (add -f to stay in the foreground; fusermount3 -u MOUNTPOINT to end)
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* source;
static long delay_us;

static void wait_server(void) {
  if (delay_us <= 0)
    return;
  struct timespec t = {delay_us / 1000000, (delay_us % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static void real_path(char* out, const char* path) {
  snprintf(out, PATH_MAX, "%s%s", source, path);
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  char p[PATH_MAX];
  real_path(p, path);
  wait_server();
  return lstat(p, st) == 0 ? 0 : -errno;
}

static int fs_opendir(const char* path, struct fuse_file_info* fi) {
  char p[PATH_MAX];
  real_path(p, path);
  wait_server();
  DIR* d = opendir(p);
  if (!d)
    return -errno;
  fi->fh = (uintptr_t)d;
  return 0;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)path, (void)off, (void)flags;
  DIR* d = (DIR*)(uintptr_t)fi->fh;
  wait_server();
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    struct stat st = {0};
    st.st_ino = e->d_ino;
    st.st_mode = (mode_t)DTTOIF(e->d_type);
    if (fill(buf, e->d_name, &st, 0, 0))
      break;
  }
  return 0;
}

static int fs_releasedir(const char* path, struct fuse_file_info* fi) {
  (void)path;
  closedir((DIR*)(uintptr_t)fi->fh);
  return 0;
}

static int fs_readlink(const char* path, char* buf, size_t size) {
  char p[PATH_MAX];
  real_path(p, path);
  wait_server();
  ssize_t n = readlink(p, buf, size - 1);
  if (n < 0)
    return -errno;
  buf[n] = 0;
  return 0;
}

static int fs_statfs(const char* path, struct statvfs* st) {
  char p[PATH_MAX];
  real_path(p, path);
  return statvfs(p, st) == 0 ? 0 : -errno;
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .statfs = fs_statfs,
};

int main(int argc, char* argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: SLOWFS_US=N slowfs SOURCE MOUNTPOINT [fuse options]\n");
    return 2;
  }
  source = realpath(argv[1], NULL);
  if (!source) {
    perror(argv[1]);
    return 2;
  }
  const char* us = getenv("SLOWFS_US");
  delay_us = us ? atol(us) : 500;
  argv[1] = argv[0];
  return fuse_main(argc - 1, argv + 1, &ops, NULL);
}
