/* reference_walk_parallel.c: the least work a parallel walk of a Linux tree
 * can do, as the floor that tally's walk with threads is timed against.
 *
 *   reference_walk_parallel PATH [THREADS]
 *
 * prints the line reference_walk prints for PATH, by the same calls and the
 * same rounding: getdents64 per directory, fstatat(AT_SYMLINK_NOFOLLOW) of
 * each entry that is not a directory, openat() of each subdirectory relative
 * to its parent, no link followed, no check for loops. THREADS (default: the
 * CPUs this process may run on) threads walk at once; with 1 no thread is
 * started and the machinery below costs only uncontended locks.
 *
 * The parts:
 * - the work: one stack of open directory descriptors, shared by all threads
 *   under one mutex, with one condition variable for the threads that wait
 *   for work. A descriptor is all a thread needs, so no path is ever built.
 * - a thread: pops a descriptor, lists it into its own buffer, opens the
 *   subdirectories it finds and pushes them (those of one buffer at once),
 *   closes the descriptor, and keeps its own sums, which main adds at the end.
 * - the end: the stack is empty and no thread holds a directory, so no more
 *   work can appear.
 * Running out of descriptors ends the run with an error rather than with a
 * short count. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "group_digits.h"
#include "reference_linux.h"

enum {
  kReadSize = 32 * 1024,
  kMostPerRead = kReadSize / 24, /* the shortest record: 19 bytes, a name, its NUL, aligned to 8 */
  kMostThreads = 1024,
};

/* One thread's sums, on a cache line of their own. */
struct Sums {
  _Alignas(64) int64_t files, used, total;
};

static int64_t g_unit = 4096;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_more = PTHREAD_COND_INITIALIZER;
static int* g_items; /* directories opened and not yet listed */
static size_t g_count, g_capacity;
static int g_busy; /* threads listing a directory: each may push more */
static int g_idle; /* threads waiting on g_more */

static void Fail(const char* what) {
  fprintf(stderr, "reference_walk_parallel: %s\n", what);
  exit(1);
}

static void Count(struct Sums* sums, int64_t size) {
  sums->files += 1;
  sums->total += size;
  sums->used += (size + g_unit - 1) / g_unit * g_unit;
}

/* Pushes `count` descriptors and wakes a waiting thread for each but one:
   the caller, about to finish its directory, takes that one itself, so a
   chain of single subdirectories stays on one thread instead of moving to
   another at every level. */
static void Push(const int* fds, size_t count) {
  pthread_mutex_lock(&g_lock);
  if (g_count + count > g_capacity) {
    size_t capacity = g_capacity ? g_capacity : 1024;
    while (capacity < g_count + count)
      capacity *= 2;
    int* items = realloc(g_items, capacity * sizeof *items);
    if (items == NULL)
      Fail("out of memory");
    g_items = items;
    g_capacity = capacity;
  }
  for (size_t i = 0; i < count; ++i)
    g_items[g_count++] = fds[i];
  if (g_idle > 0 && g_count > 1) {
    if (g_count == 2)
      pthread_cond_signal(&g_more);
    else
      pthread_cond_broadcast(&g_more);
  }
  pthread_mutex_unlock(&g_lock);
}

/* Lists the directory open as `fd` and closes it. */
static void List(int fd, char* buffer, struct Sums* sums) {
  int found[kMostPerRead + 1];
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, kReadSize);
    if (got <= 0)
      break;
    size_t count = 0;
    for (long at = 0; at < got;) {
      struct linux_dirent64* record = (struct linux_dirent64*)(buffer + at);
      at += record->d_reclen;
      int64_t size;
      enum Entry entry = LookAt(fd, record, &size);
      if (entry == kFile) {
        Count(sums, size);
      } else if (entry == kDirectory) {
        int child = openat(fd, record->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (child >= 0)
          found[count++] = child;
        else if (errno == EMFILE || errno == ENFILE)
          Fail("out of descriptors");
      }
    }
    if (count > 0)
      Push(found, count);
  }
  close(fd);
}

static void* Work(void* argument) {
  struct Sums* sums = argument;
  char buffer[kReadSize];
  pthread_mutex_lock(&g_lock);
  for (;;) {
    while (g_count == 0 && g_busy > 0) {
      g_idle += 1;
      pthread_cond_wait(&g_more, &g_lock);
      g_idle -= 1;
    }
    if (g_count == 0)
      break;
    int fd = g_items[--g_count];
    g_busy += 1;
    pthread_mutex_unlock(&g_lock);
    List(fd, buffer, sums);
    pthread_mutex_lock(&g_lock);
    g_busy -= 1;
    if (g_busy == 0 && g_count == 0 && g_idle > 0)
      pthread_cond_broadcast(&g_more);
  }
  pthread_mutex_unlock(&g_lock);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: reference_walk_parallel PATH [THREADS]\n");
    return 2;
  }
  const char* path = argv[1];
  long threads = 1;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    threads = CPU_COUNT(&cpus);
  if (argc == 3) {
    char* end;
    threads = strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || threads < 1 || threads > kMostThreads) {
      fprintf(stderr, "reference_walk_parallel: THREADS must be 1 to %d\n", kMostThreads);
      return 2;
    }
  }

  g_unit = PrepareWalk(path); /* directories waiting on the stack hold a descriptor each */
  static struct Sums sums[kMostThreads];
  int fd;
  int64_t size;
  enum Entry top = LookAtTop(path, &fd, &size);
  if (top == kDirectory)
    Push(&fd, 1);
  else if (top == kFile)
    Count(&sums[0], size);

  static pthread_t workers[kMostThreads];
  for (long i = 1; i < threads; ++i)
    if (pthread_create(&workers[i], NULL, Work, &sums[i]) != 0)
      Fail("cannot start a thread");
  Work(&sums[0]);
  int64_t files = 0, used = 0, total = 0;
  for (long i = 0; i < threads; ++i) {
    if (i > 0)
      pthread_join(workers[i], NULL);
    files += sums[i].files;
    used += sums[i].used;
    total += sums[i].total;
  }

  char used_text[40], total_text[40];
  Group(used, used_text);
  Group(total, total_text);
  printf("%lld files %s bytes used (%s bytes total)\n", (long long)files, used_text, total_text);
  return 0;
}
