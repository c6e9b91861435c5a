/* reference_walk_win32.c: the least work a walk through the ANSI find calls
 * can do, as the floor that tally.exe is timed against (under Wine, too).
 *
 *   reference_walk_win32 PATH
 *
 * prints the line tally prints for PATH (always with ',' between digit
 * groups). It lists each directory with FindFirstFileA/FindNextFileA on
 * "PATH\*" and takes every size from the find data: nothing else is asked
 * per entry. Paths longer than MAX_PATH - 1 are left out, as tally leaves
 * them out. Sizes are rounded up to the cluster size of PATH's drive (4096
 * when the drive cannot tell).
 *
 * i686-w64-mingw32-gcc -O2 -static -o reference_walk_win32.exe reference_walk_win32.c */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "group_digits.h"

static long long g_files, g_used, g_total, g_unit = 4096;

static void Count(long long size) {
  g_files += 1;
  g_total += size;
  g_used += (size + g_unit - 1) / g_unit * g_unit;
}

/* `path` holds the directory with its trailing backslash in `length` bytes
 * and has room for MAX_PATH bytes. */
static void Walk(char *path, size_t length) {
  if (length + 1 > MAX_PATH - 1)
    return;
  path[length] = '*';
  path[length + 1] = '\0';
  WIN32_FIND_DATAA data;
  HANDLE search = FindFirstFileA(path, &data);
  if (search == INVALID_HANDLE_VALUE)
    return;
  do {
    const char *name = data.cFileName;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
      continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      size_t name_length = strlen(name);
      if (length + name_length + 1 > MAX_PATH - 1)
        continue;
      memcpy(path + length, name, name_length);
      path[length + name_length] = '\\';
      Walk(path, length + name_length + 1);
    } else {
      Count((long long)(((unsigned long long)data.nFileSizeHigh << 32) | data.nFileSizeLow));
    }
  } while (FindNextFileA(search, &data));
  FindClose(search);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: reference_walk_win32 PATH\n");
    return 2;
  }
  char path[MAX_PATH + 2];
  DWORD length = GetFullPathNameA(argv[1], MAX_PATH, path, NULL);
  if (length == 0 || length >= MAX_PATH) {
    fprintf(stderr, "reference_walk_win32: path too long\n");
    return 2;
  }

  if (length >= 2 && path[1] == ':') {
    char root[4] = {path[0], ':', '\\', '\0'};
    DWORD sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
    if (GetDiskFreeSpaceA(root, &sectors, &bytes, &free_clusters, &clusters) && sectors * bytes != 0)
      g_unit = (long long)sectors * bytes;
  }

  WIN32_FIND_DATAA data;
  HANDLE search = FindFirstFileA(argv[1], &data);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      Count((long long)(((unsigned long long)data.nFileSizeHigh << 32) | data.nFileSizeLow));
  }
  DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (path[length - 1] != '\\')
      path[length++] = '\\';
    Walk(path, length);
  }

  char used[40], total[40];
  Group(g_used, used);
  Group(g_total, total);
  printf("%lld files %s bytes used (%s bytes total)\n", g_files, used, total);
  return 0;
}
