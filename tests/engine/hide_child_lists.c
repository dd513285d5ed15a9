// Preloaded into a program to make it see the kernel as one built without
// the lists of a process's children (/proc/<pid>/task/<tid>/children and
// /proc/thread-self/children): opening any of them fails with ENOENT.
//
// With VELTRANO_PROC_UNREADABLE set, what cannot be opened fails as it does
// when no descriptor is left (EMFILE): with "lists", those lists and the
// folders of a process's threads; with "all", everything under /proc.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static int ends_with(const char* path, const char* end) {
  const size_t length = strlen(path);
  const size_t end_length = strlen(end);
  return length >= end_length && strcmp(path + length - end_length, end) == 0;
}

// 0 when `path` may be opened, else the errno its open fails with.
static int refusal(const char* path, int folder) {
  const char* unreadable = getenv("VELTRANO_PROC_UNREADABLE");
  if (strncmp(path, "/proc", 5) != 0 || (path[5] != '\0' && path[5] != '/')) return 0;
  if (unreadable == NULL) return ends_with(path, "/children") ? ENOENT : 0;
  if (strcmp(unreadable, "all") == 0) return EMFILE;
  if (ends_with(path, "/children") || (folder && ends_with(path, "/task"))) return EMFILE;
  return 0;
}

// Every open below comes here; the C library's own openat does the rest.
static int open_unless_refused(int dir, const char* path, int flags, mode_t mode) {
  static int (*next)(int, const char*, int, ...);
  const int error = refusal(path, (flags & O_DIRECTORY) != 0);
  if (error != 0) {
    errno = error;
    return -1;
  }
  if (!next) next = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  return next(dir, path, flags, mode);
}

// The mode argument, there only when the file may be created.
#define MODE_AFTER(flags)                                                              \
  mode_t mode = 0;                                                                     \
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {                         \
    va_list args;                                                                      \
    va_start(args, flags);                                                             \
    mode = va_arg(args, mode_t);                                                       \
    va_end(args);                                                                      \
  }

int open(const char* path, int flags, ...) {
  MODE_AFTER(flags)
  return open_unless_refused(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  MODE_AFTER(flags)
  return open_unless_refused(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  MODE_AFTER(flags)
  return open_unless_refused(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  MODE_AFTER(flags)
  return open_unless_refused(dir, path, flags, mode);
}

// The C library opens a folder without the entry points above.
DIR* opendir(const char* path) {
  static DIR* (*next)(const char*);
  const int error = refusal(path, 1);
  if (error != 0) {
    errno = error;
    return NULL;
  }
  if (!next) next = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
  return next(path);
}
