/* Preloaded into the console driver by the fault tests: makes the listing of one folder, or
   the metadata of one path, fail as a failing disk or a lost network share would, which root
   (the CI user) cannot get from permissions.
   KESTRUNE_FAIL_OPENDIR=PATH  opendir(PATH) fails with EACCES;
   KESTRUNE_FAIL_READDIR=PATH  readdir on that listing fails with EIO after its first entry;
   KESTRUNE_FAIL_STAT=PATH     reading the metadata of PATH fails with EIO, through any of
                               stat, lstat, fstatat, statx and their 64-bit names;
   KESTRUNE_FAIL_STAT_AT=N     with it: only the Nth such read of PATH fails (counting from 1),
                               as a flaky stick fails one request among many;
   KESTRUNE_FAIL_REALPATH=PATH realpath(PATH) fails with EIO: the C library reads the metadata of
                               each component within, where the names above do not reach. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static DIR* failing_listing;
static int entries_served;

static int named(const char* variable, const char* path) {
  const char* value = getenv(variable);
  return value != NULL && path != NULL && strcmp(value, path) == 0;
}

DIR* opendir(const char* name) {
  static DIR* (*real)(const char*);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "opendir");
  if (named("KESTRUNE_FAIL_OPENDIR", name)) {
    errno = EACCES;
    return NULL;
  }
  DIR* dir = real(name);
  if (dir != NULL && named("KESTRUNE_FAIL_READDIR", name)) {
    failing_listing = dir;
    entries_served = 0;
  }
  return dir;
}

static int fails_now(DIR* dir) {
  if (dir == NULL || dir != failing_listing) return 0;
  if (entries_served++ < 1) return 0;
  errno = EIO;
  return 1;
}

struct dirent* readdir(DIR* dir) {
  static struct dirent* (*real)(DIR*);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "readdir");
  return fails_now(dir) ? NULL : real(dir);
}

struct dirent64* readdir64(DIR* dir) {
  static struct dirent64* (*real)(DIR*);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "readdir64");
  return fails_now(dir) ? NULL : real(dir);
}

int closedir(DIR* dir) {
  static int (*real)(DIR*);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "closedir");
  if (dir == failing_listing) failing_listing = NULL;
  return real(dir);
}

static unsigned reads_of_path;  // metadata reads of KESTRUNE_FAIL_STAT's path so far

/* Whether this read of `path` (relative to `dirfd` when that is no AT_FDCWD) is to fail. */
static int stat_fails(int dirfd, const char* path) {
  if (dirfd != AT_FDCWD && path != NULL && path[0] != '/') return 0;
  if (!named("KESTRUNE_FAIL_STAT", path)) return 0;
  const unsigned nth = __atomic_add_fetch(&reads_of_path, 1u, __ATOMIC_SEQ_CST);
  const char* at = getenv("KESTRUNE_FAIL_STAT_AT");
  if (at != NULL && strtoul(at, NULL, 10) != nth) return 0;
  errno = EIO;
  return 1;
}

#define REAL(name) \
  static __typeof__(name)* real; \
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, #name)

int stat(const char* path, struct stat* st) {
  REAL(stat);
  return stat_fails(AT_FDCWD, path) ? -1 : real(path, st);
}

int stat64(const char* path, struct stat64* st) {
  REAL(stat64);
  return stat_fails(AT_FDCWD, path) ? -1 : real(path, st);
}

int lstat(const char* path, struct stat* st) {
  REAL(lstat);
  return stat_fails(AT_FDCWD, path) ? -1 : real(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  REAL(lstat64);
  return stat_fails(AT_FDCWD, path) ? -1 : real(path, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  REAL(fstatat);
  return stat_fails(dirfd, path) ? -1 : real(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  REAL(fstatat64);
  return stat_fails(dirfd, path) ? -1 : real(dirfd, path, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) {
  REAL(statx);
  return stat_fails(dirfd, path) ? -1 : real(dirfd, path, flags, mask, st);
}

char* realpath(const char* path, char* resolved) {
  REAL(realpath);
  if (named("KESTRUNE_FAIL_REALPATH", path)) {
    errno = EIO;
    return NULL;
  }
  return real(path, resolved);
}
