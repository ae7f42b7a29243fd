// A slow or failing disk for the tests, without one: preloaded into a program
// (LD_PRELOAD=<this library>), it stands in for fsync, fdatasync and syncfs and, as the
// environment says, waits before a flush, fails it with EIO, or both. Anything it does not
// touch goes to the real call. See flush_faults.h for the variables; they are read once, at the
// first flush.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum kinds { kind_none = 0, kind_folders = 1, kind_files = 2, kind_both = 3 };

static struct {
  long delay_ms;
  int delay_on;
  int fail_on;
  char under[PATH_MAX];
  char while_present[PATH_MAX];
  char log[PATH_MAX];
  int (*real_fsync)(int);
  int (*real_fdatasync)(int);
  int (*real_syncfs)(int);
} config;

static pthread_once_t configured = PTHREAD_ONCE_INIT;

static int parse_kind(const char* text, int fallback) {
  if (text == NULL || *text == '\0') return fallback;
  if (strcmp(text, "folders") == 0) return kind_folders;
  if (strcmp(text, "files") == 0) return kind_files;
  if (strcmp(text, "both") == 0) return kind_both;
  return kind_none;
}

static void copy_variable(char* into, const char* name) {
  const char* value = getenv(name);
  if (value == NULL || strlen(value) >= PATH_MAX) return;
  strcpy(into, value);
  // A prefix given with a trailing slash matches the same as one without.
  size_t length = strlen(into);
  while (length > 1 && into[length - 1] == '/') into[--length] = '\0';
}

static void configure(void) {
  const char* delay = getenv("CORVANEL_FLUSH_DELAY_MS");
  config.delay_ms = delay != NULL ? strtol(delay, NULL, 10) : 0;
  if (config.delay_ms < 0) config.delay_ms = 0;
  config.delay_on = parse_kind(getenv("CORVANEL_FLUSH_DELAY_ON"), kind_both);
  config.fail_on = parse_kind(getenv("CORVANEL_FLUSH_FAIL"), kind_none);
  copy_variable(config.under, "CORVANEL_FLUSH_UNDER");
  copy_variable(config.while_present, "CORVANEL_FLUSH_WHILE");
  copy_variable(config.log, "CORVANEL_FLUSH_LOG");
  config.real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  config.real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  config.real_syncfs = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
}

// The path an open descriptor names, or an empty string when it cannot be told.
static void path_of(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, size - 1);
  path[n > 0 ? n : 0] = '\0';
}

static int is_under(const char* path, const char* prefix) {
  size_t length = strlen(prefix);
  if (strncmp(path, prefix, length) != 0) return 0;
  return path[length] == '\0' || path[length] == '/' || strcmp(prefix, "/") == 0;
}

static void log_flush(const char* call, int kind, const char* path, int failed) {
  int fd = open(config.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[PATH_MAX + 64];
  int n = snprintf(line, sizeof line, "%s %s %s%s\n", call, kind == kind_folders ? "folder" : "file",
                   path, failed ? " failed" : "");
  if (n > 0) {
    // One write, so that lines of flushes on several threads never interleave.
    ssize_t written = write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    (void)written;
  }
  close(fd);
}

// Waits and answers -1 (errno EIO) when the flush of `fd` is to fail, 0 when the real call
// is to run.
static int fault(const char* call, int fd) {
  pthread_once(&configured, configure);
  if (config.delay_ms == 0 && config.fail_on == kind_none && config.log[0] == '\0') return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  int kind = S_ISDIR(st.st_mode) ? kind_folders : S_ISREG(st.st_mode) ? kind_files : kind_none;
  if (kind == kind_none) return 0;
  char path[PATH_MAX];
  path_of(fd, path, sizeof path);
  if (config.under[0] != '\0' && !is_under(path, config.under)) return 0;
  int active = 1;
  if (config.while_present[0] != '\0') {
    struct stat switch_file;
    active = stat(config.while_present, &switch_file) == 0;
  }
  int failing = active && (config.fail_on & kind) != 0;
  if (config.log[0] != '\0') log_flush(call, kind, path, failing);
  if (active && config.delay_ms > 0 && (config.delay_on & kind) != 0) {
    struct timespec wait = {config.delay_ms / 1000, (config.delay_ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
  if (failing) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int fsync(int fd) {
  if (fault("fsync", fd) != 0) return -1;
  return config.real_fsync(fd);
}

int fdatasync(int fd) {
  if (fault("fdatasync", fd) != 0) return -1;
  return config.real_fdatasync(fd);
}

int syncfs(int fd) {
  if (fault("syncfs", fd) != 0) return -1;
  return config.real_syncfs(fd);
}
