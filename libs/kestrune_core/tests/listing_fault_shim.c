/* Preloaded into the console driver by the sync fault tests: makes the listing of one folder, or
   the metadata of one path, fail as a failing disk or a lost network share would, which root
   (the CI user) cannot get from permissions.
   KESTRUNE_FAIL_OPENDIR=PATH  opendir(PATH) fails with EACCES;
   KESTRUNE_FAIL_READDIR=PATH  readdir on that listing fails with EIO after its first entry;
   KESTRUNE_FAIL_STAT=PATH     stat(PATH) fails with EIO. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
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

int stat(const char* path, struct stat* st) {
  static int (*real)(const char*, struct stat*);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "stat");
  if (named("KESTRUNE_FAIL_STAT", path)) {
    errno = EIO;
    return -1;
  }
  return real(path, st);
}
