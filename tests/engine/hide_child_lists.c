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

// Every open below comes here; the C library's own openat does the rest.
static int open_unless_hidden(int dir, const char* path, int flags, mode_t mode) {
  static int (*next)(int, const char*, int, ...);
  if (hidden(path)) {
    errno = ENOENT;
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
  return open_unless_hidden(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  MODE_AFTER(flags)
  return open_unless_hidden(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  MODE_AFTER(flags)
  return open_unless_hidden(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  MODE_AFTER(flags)
  return open_unless_hidden(dir, path, flags, mode);
}
