/* reference_walk.c: the least work a walk of a Linux tree can do, as the
 * floor that tally's own walk is timed against.
 *
 *   reference_walk PATH
 *
 * prints the line tally prints for PATH (always with ',' between digit
 * groups): "N files U bytes used (T bytes total)". It lists each directory
 * with getdents64, opens each subdirectory with openat() relative to its
 * parent, and asks fstatat(AT_SYMLINK_NOFOLLOW) about every entry that is
 * not a directory, once. Sizes are rounded up to the f_frsize of PATH's
 * volume (4096 when statvfs cannot tell). It follows no links and makes no
 * check for loops, so on a tree with links to directories its figures differ
 * from tally's; on one without, they must be the same.
 *
 * Single-threaded and recursive. The listings live on one stack of bytes:
 * a directory reads into the space just above the chunk its parent is in,
 * so a level costs only the records it holds, however deep the tree. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "group_digits.h"
#include "reference_linux.h"

enum { kReadSize = 32 * 1024 };
static const size_t kStackSize = (size_t)256 << 20; /* reserved, touched only as used */

static int64_t g_files, g_used, g_total, g_unit = 4096;
static char *g_stack;

static void Count(int64_t size) {
  g_files += 1;
  g_total += size;
  g_used += (size + g_unit - 1) / g_unit * g_unit;
}

/* Walks the directory open as `fd`, reading into the stack at `top`, and
 * closes it. */
static void Walk(int fd, size_t top) {
  if (top + kReadSize > kStackSize) {
    fprintf(stderr, "reference_walk: tree too deep\n");
    exit(1);
  }
  char *buffer = g_stack + top;
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, kReadSize);
    if (got <= 0)
      break;
    for (long at = 0; at < got;) {
      struct linux_dirent64 *record = (struct linux_dirent64 *)(buffer + at);
      at += record->d_reclen;
      int64_t size;
      enum Entry entry = LookAt(fd, record, &size);
      if (entry == kFile) {
        Count(size);
      } else if (entry == kDirectory) {
        int child = openat(fd, record->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (child >= 0)
          Walk(child, top + (size_t)got);
      }
    }
  }
  close(fd);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: reference_walk PATH\n");
    return 2;
  }
  const char *path = argv[1];

  g_unit = PrepareWalk(path); /* a deep tree holds one descriptor per level */
  g_stack = mmap(NULL, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (g_stack == MAP_FAILED) {
    perror("reference_walk");
    return 1;
  }

  int fd;
  int64_t size;
  enum Entry top = LookAtTop(path, &fd, &size);
  if (top == kDirectory)
    Walk(fd, 0);
  else if (top == kFile)
    Count(size);

  char used[40], total[40];
  Group(g_used, used);
  Group(g_total, total);
  printf("%lld files %s bytes used (%s bytes total)\n", (long long)g_files, used, total);
  return 0;
}
