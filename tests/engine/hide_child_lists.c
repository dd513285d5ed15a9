// Preloaded into a program to make it see the kernel as one built without
// the lists of a process's children (/proc/<pid>/task/<tid>/children and
// /proc/thread-self/children): opening any of them fails with ENOENT.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

static int hidden(const char* path) {
  static const char list[] = "/children";
  const size_t length = strlen(path);
  return path[0] == '/' && length >= sizeof list - 1 && strcmp(path + length - (sizeof list - 1), list) == 0;
}

// The mode argument, there only when the file may be created.
static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

#define HIDE_OPEN(name)                                                  \
  int name(const char* path, int flags, ...) {                          \
    static int (*next)(const char*, int, ...);                          \
    va_list args;                                                        \
    va_start(args, flags);                                               \
    const mode_t mode = mode_of(flags, args);                            \
    va_end(args);                                                        \
    if (hidden(path)) {                                                  \
      errno = ENOENT;                                                    \
      return -1;                                                         \
    }                                                                    \
    if (!next) next = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    return next(path, flags, mode);                                      \
  }

#define HIDE_OPENAT(name)                                                     \
  int name(int dir, const char* path, int flags, ...) {                      \
    static int (*next)(int, const char*, int, ...);                          \
    va_list args;                                                             \
    va_start(args, flags);                                                    \
    const mode_t mode = mode_of(flags, args);                                 \
    va_end(args);                                                             \
    if (hidden(path)) {                                                       \
      errno = ENOENT;                                                         \
      return -1;                                                              \
    }                                                                         \
    if (!next) next = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    return next(dir, path, flags, mode);                                      \
  }

HIDE_OPEN(open)
HIDE_OPEN(open64)
HIDE_OPENAT(openat)
HIDE_OPENAT(openat64)
