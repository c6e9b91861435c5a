/* reference_walk_win32.c: the least work a walk through the wide find calls
 * can do, as the floor that tally.exe is timed against (under Wine, too).
 *
 *   reference_walk_win32 PATH
 *
 * prints the line tally prints for PATH (always with ',' between digit
 * groups). It lists each directory with FindFirstFileW/FindNextFileW on
 * "\\?\FULL\*", an extended-length path made of PATH's full form and the
 * names listed down to the directory, and takes every size from the find
 * data: nothing else is asked per entry. Sizes are rounded up to the
 * cluster size of PATH's drive (4096 when the drive cannot tell).
 *
 * i686-w64-mingw32-gcc -O2 -static -o reference_walk_win32.exe reference_walk_win32.c */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "group_digits.h"

/* The longest path that the wide calls take, in UTF-16 units. */
#define LONGEST 32767

static long long g_files, g_used, g_total, g_unit = 4096;
static wchar_t g_path[LONGEST + 1];

static void Count(long long size) {
  g_files += 1;
  g_total += size;
  g_used += (size + g_unit - 1) / g_unit * g_unit;
}

static long long SizeOf(const WIN32_FIND_DATAW *data) {
  return (long long)(((unsigned long long)data->nFileSizeHigh << 32) | data->nFileSizeLow);
}

/* g_path holds the directory with its trailing backslash in `length` units. */
static void Walk(size_t length) {
  if (length + 1 > LONGEST)
    return;
  g_path[length] = L'*';
  g_path[length + 1] = L'\0';
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(g_path, &data);
  if (search == INVALID_HANDLE_VALUE)
    return;
  do {
    const wchar_t *name = data.cFileName;
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0')))
      continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      size_t name_length = wcslen(name);
      if (length + name_length + 1 > LONGEST)
        continue;
      memcpy(g_path + length, name, name_length * sizeof *name);
      g_path[length + name_length] = L'\\';
      Walk(length + name_length + 1);
    } else {
      Count(SizeOf(&data));
    }
  } while (FindNextFileW(search, &data));
  FindClose(search);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: reference_walk_win32 PATH\n");
    return 2;
  }
  static wchar_t named[LONGEST + 1], full[LONGEST + 1];
  if (!MultiByteToWideChar(CP_ACP, 0, argv[1], -1, named, LONGEST)) {
    fprintf(stderr, "reference_walk_win32: path too long\n");
    return 2;
  }
  DWORD length = GetFullPathNameW(named, LONGEST, full, NULL);
  if (length == 0 || length >= LONGEST - 8) {
    fprintf(stderr, "reference_walk_win32: path too long\n");
    return 2;
  }

  if (length >= 2 && full[1] == L':') {
    wchar_t root[4] = {full[0], L':', L'\\', L'\0'};
    DWORD sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
    if (GetDiskFreeSpaceW(root, &sectors, &bytes, &free_clusters, &clusters) && sectors * bytes != 0)
      g_unit = (long long)sectors * bytes;
  }

  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(named, &data);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      Count(SizeOf(&data));
  }
  DWORD attributes = GetFileAttributesW(full);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    /* The extended-length form: \\?\C:\... or \\?\UNC\server\share\... */
    const wchar_t *rest = full;
    size_t start = 0;
    if (wcsncmp(full, L"\\\\?\\", 4) != 0) {
      const wchar_t *prefix = full[1] == L':' ? L"\\\\?\\" : L"\\\\?\\UNC";
      if (full[1] != L':')
        rest = full + 1; /* keep one of the two leading backslashes */
      start = wcslen(prefix);
      memcpy(g_path, prefix, start * sizeof *prefix);
    }
    size_t rest_length = wcslen(rest);
    memcpy(g_path + start, rest, rest_length * sizeof *rest);
    length = (DWORD)(start + rest_length);
    if (g_path[length - 1] != L'\\')
      g_path[length++] = L'\\';
    Walk(length);
  }

  char used[40], total[40];
  Group(g_used, used);
  Group(g_total, total);
  printf("%lld files %s bytes used (%s bytes total)\n", g_files, used, total);
  return 0;
}
