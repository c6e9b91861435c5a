/* reference_walk_parallel.c: the least work a parallel walk of a Linux tree
 * can do, as the floor that tally's walk with threads is timed against.
 *
 *   reference_walk_parallel [--names] PATH [THREADS]
 *
 * prints the line reference_walk prints for PATH, by the same calls and the
 * same rounding: getdents64 per directory, fstatat(AT_SYMLINK_NOFOLLOW) of
 * each entry that is not a directory, openat() of each subdirectory relative
 * to its parent, no link followed, no check for loops. THREADS (default: the
 * CPUs this process may run on) threads walk at once; with 1 no thread is
 * started and the machinery below costs only uncontended locks.
 *
 * By default the thread that lists a directory opens its subdirectories, so
 * a directory of many subdirectories is opened one subdirectory after
 * another, at a round trip or two each on a share, whatever THREADS is. With
 * --names it hands them over as names instead, and the thread that takes one
 * opens it: the floor of a walk of such directories, where the opens of one
 * directory's subdirectories are in flight at once.
 *
 * The parts:
 * - the work: one stack of directories, shared by all threads under one
 *   mutex, with one condition variable for the threads that wait for work.
 *   A directory is an open descriptor or, with --names, a name below a parent
 *   that stays open while any of its names wait, so no path is ever built.
 * - a thread: pops a directory (opening it relative to its parent if it is a
 *   name), lists it into its own buffer, pushes the subdirectories it finds
 *   (opened, or as names; those of one buffer at once), closes the
 *   descriptor, and keeps its own sums, which main adds at the end.
 * - the end: the stack is empty and no thread holds a directory, so no more
 *   work can appear.
 * Running out of descriptors ends the run with an error rather than with a
 * short count. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

/* A directory listed with --names: open while it is listed and while any
   name below it waits on the stack. */
struct Parent {
  int fd;
  atomic_int holders; /* its lister, and each of its names that waits */
};

/* A directory on the stack: open as `fd`, or the name `name` below `parent`. */
struct Item {
  int fd;
  struct Parent* parent;
  char* name;
};

static int64_t g_unit = 4096;
static bool g_names; /* --names: subdirectories are pushed as names */

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_more = PTHREAD_COND_INITIALIZER;
static struct Item* g_items; /* directories not yet listed */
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

/* Pushes `count` directories and wakes a waiting thread for each but one:
   the caller, about to finish its directory, takes that one itself, so a
   chain of single subdirectories stays on one thread instead of moving to
   another at every level. */
static void Push(const struct Item* found, size_t count) {
  pthread_mutex_lock(&g_lock);
  if (g_count + count > g_capacity) {
    size_t capacity = g_capacity ? g_capacity : 1024;
    while (capacity < g_count + count)
      capacity *= 2;
    struct Item* items = realloc(g_items, capacity * sizeof *items);
    if (items == NULL)
      Fail("out of memory");
    g_items = items;
    g_capacity = capacity;
  }
  for (size_t i = 0; i < count; ++i)
    g_items[g_count++] = found[i];
  if (g_idle > 0 && g_count > 1) {
    if (g_count == 2)
      pthread_cond_signal(&g_more);
    else
      pthread_cond_broadcast(&g_more);
  }
  pthread_mutex_unlock(&g_lock);
}

static void Release(struct Parent* parent) {
  if (atomic_fetch_sub(&parent->holders, 1) == 1) {
    close(parent->fd);
    free(parent);
  }
}

/* The subdirectory `name` of the directory open as `fd` (of `parent` with
   --names), to push: opened, or its name. False when it cannot be opened. */
static bool Subdirectory(int fd, struct Parent* parent, const char* name, struct Item* item) {
  if (parent != NULL) {
    item->name = strdup(name);
    if (item->name == NULL)
      Fail("out of memory");
    item->fd = -1;
    item->parent = parent;
    atomic_fetch_add(&parent->holders, 1);
    return true;
  }
  item->fd = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  item->parent = NULL;
  if (item->fd < 0 && (errno == EMFILE || errno == ENFILE))
    Fail("out of descriptors");
  return item->fd >= 0;
}

/* Lists the directory open as `fd` and closes it (with --names, once no
   name below it waits any more). */
static void List(int fd, char* buffer, struct Sums* sums) {
  struct Item found[kMostPerRead + 1];
  struct Parent* parent = NULL;
  if (g_names) {
    parent = malloc(sizeof *parent);
    if (parent == NULL)
      Fail("out of memory");
    parent->fd = fd;
    atomic_init(&parent->holders, 1);
  }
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
      } else if (entry == kDirectory && Subdirectory(fd, parent, record->d_name, &found[count])) {
        count += 1;
      }
    }
    if (count > 0)
      Push(found, count);
  }
  if (parent != NULL)
    Release(parent);
  else
    close(fd);
}

/* Opens `item` if it is a name (-1 when it cannot be opened). */
static int Open(struct Item item) {
  if (item.parent == NULL)
    return item.fd;
  int fd = openat(item.parent->fd, item.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE))
    Fail("out of descriptors");
  free(item.name);
  Release(item.parent);
  return fd;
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
    struct Item item = g_items[--g_count];
    g_busy += 1;
    pthread_mutex_unlock(&g_lock);
    int fd = Open(item);
    if (fd >= 0)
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
  if (argc > 1 && strcmp(argv[1], "--names") == 0) {
    g_names = true;
    argv += 1;
    argc -= 1;
  }
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: reference_walk_parallel [--names] PATH [THREADS]\n");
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

  g_unit = PrepareWalk(
      path); /* directories waiting on the stack hold a descriptor each, or their parent one */
  static struct Sums sums[kMostThreads];
  int fd;
  int64_t size;
  enum Entry top = LookAtTop(path, &fd, &size);
  if (top == kDirectory)
    Push(&(struct Item){.fd = fd}, 1);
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
