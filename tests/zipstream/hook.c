/*
 * Preloaded into zipstream by the tests, to change a file, refuse a call or fail a write at a
 * fixed point instead of racing the program. Each hook acts only when its variable is set; the
 * table below lists them. A variable of the ZIPSTREAM_TEST_ family that the table does not
 * hold, or a value that is not of its form, ends the program at its start, status 97, with a
 * message: a misspelt name or an unreadable value would otherwise inject nothing, silently.
 *
 * The hooks of read(2) apply to pread(2) and pread64(2) as well (the EIO at the offset read
 * from), so that they hold whichever thread reads a file and how. The hooks keep no state that
 * threads share but `changed` (set once, under a lock that first reads of the file wait on)
 * and `exchanged`, each set once, and the hold's atomic counts.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The form of a variable's value. */
enum form {
  PATH,     /* a path, not empty */
  COUNT,    /* a decimal count of bytes or seconds, 0 or more */
  OCTAL,    /* a file mode in octal, such as 0600 */
  ERRNO,    /* an errno by name (EMFILE) or number */
  FLAG,     /* 1: the hook is on */
  EXCHANGE, /* two paths, A:B */
};

static const struct variable {
  const char *name;
  enum form form;
} variables[] = {
    /* Just before the first read(2) of this file, it is cut or extended (with 'g' bytes) to
     * ZIPSTREAM_TEST_SIZE bytes, or at its own size overwritten in place with 'g' bytes; with
     * ZIPSTREAM_TEST_MODE instead, its mode is changed to that, which changes its status
     * change time alone. */
    {"ZIPSTREAM_TEST_FILE", PATH},
    {"ZIPSTREAM_TEST_SIZE", COUNT},
    {"ZIPSTREAM_TEST_MODE", OCTAL},
    /* Opening this file or directory (open, openat, opendir) fails with EACCES, as for a file
     * the user may not read (the tests run as root, who may read anything), or with the errno
     * of ZIPSTREAM_TEST_DENY_ERRNO. A path relative to a directory descriptor (openat) matches
     * the end of the variable after a slash. */
    {"ZIPSTREAM_TEST_DENY", PATH},
    {"ZIPSTREAM_TEST_DENY_ERRNO", ERRNO},
    /* A C++ allocation (operator new or new[]) of this many bytes or more throws
     * std::bad_alloc, and an anonymous mmap(2) or a growing mremap(2) of that many fails with
     * ENOMEM (the engine's buffer pool maps its buffers itself). */
    {"ZIPSTREAM_TEST_NOMEM", COUNT},
    /* A read(2) of this file fails with EIO once its offset is ZIPSTREAM_TEST_EIO_AT or more
     * (0 when not set), as on a failing disk. */
    {"ZIPSTREAM_TEST_EIO", PATH},
    {"ZIPSTREAM_TEST_EIO_AT", COUNT},
    /* Once this many bytes went to standard output, write(2) there fails with ENOSPC, as a
     * disk that fills up in the middle of the archive. */
    {"ZIPSTREAM_TEST_WRITELIMIT", COUNT},
    /* With standard output a regular file, a write there of zero bytes only is made by seeking
     * past them (extending the file), so that the archive of a sparse file costs no disk and
     * no copying: the same bytes read back. */
    {"ZIPSTREAM_TEST_SPARSE", FLAG},
    /* time() returns this, so that the time given to standard input is fixed. */
    {"ZIPSTREAM_TEST_TIME", COUNT},
    /* A:B: the paths A and B are exchanged (renameat2 RENAME_EXCHANGE) right after the walk's
     * first fstatat(2) of a name equal to A's last component: the moment between looking at a
     * name and opening it, at which a directory or file is swapped for a link. */
    {"ZIPSTREAM_TEST_EXCHANGE", EXCHANGE},
    /* The program stops (SIGSTOP) at the walk's first fstatat(2) of a name equal to this
     * path's last component: a walk held at a fixed point for as long as the test leaves it
     * stopped, as a walk over a huge tree would hold its answer. */
    {"ZIPSTREAM_TEST_STOP", PATH},
    /* openat2(2) fails with ENOSYS, as on a kernel without it. */
    {"ZIPSTREAM_TEST_NO_OPENAT2", FLAG},
    /* The first read(2) of this file waits until the thread that writes the archive (the main
     * thread) and every other thread but the held one wait on a condition variable
     * (pthread_cond_wait), 60 seconds at most: a file that is slow to come, held until the
     * program can do nothing more without it. */
    {"ZIPSTREAM_TEST_HOLD", PATH},
    /* Closing a descriptor that is not open ends the program (status 99, the descriptor on
     * standard error): a second close of the same number would close whatever another thread
     * opened under it meanwhile. */
    {"ZIPSTREAM_TEST_BADCLOSE", FLAG},
    /* fsync(2) fails with EIO, as on a failing disk. */
    {"ZIPSTREAM_TEST_FSYNC_EIO", FLAG},
    /* A read(2) of this file writes through a null pointer: a real SIGSEGV, on whichever
     * thread reads it. */
    {"ZIPSTREAM_TEST_FAULT", PATH},
};

/* The errnos a test may name. */
static const struct {
  const char *name;
  int value;
} errnos[] = {
    {"EACCES", EACCES}, {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},
    {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"ENOSPC", ENOSPC},
    {"EAGAIN", EAGAIN}, {"EINTR", EINTR},   {"EBADF", EBADF},   {"ELOOP", ELOOP},
    {"EFBIG", EFBIG},   {"ENOSYS", ENOSYS}, {"EXDEV", EXDEV},   {"ENAMETOOLONG", ENAMETOOLONG},
};

/* The errno that `text` names or numbers, or -1. */
static int errnovalue(const char *text) {
  for (size_t i = 0; i < sizeof errnos / sizeof errnos[0]; i++)
    if (strcmp(text, errnos[i].name) == 0) return errnos[i].value;
  char *end;
  long n = strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && n > 0 && n < 4096 ? (int)n : -1;
}

static int counted(const char *text) {
  char *end;
  errno = 0;
  long long n = strtoll(text, &end, 10);
  return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && n >= 0;
}

static int wellformed(enum form form, const char *value) {
  switch (form) {
    case PATH: return *value != '\0';
    case COUNT: return counted(value);
    case OCTAL: return *value != '\0' && strspn(value, "01234567") == strlen(value);
    case ERRNO: return errnovalue(value) > 0;
    case FLAG: return strcmp(value, "1") == 0;
    case EXCHANGE: {
      const char *colon = strchr(value, ':');
      return colon != NULL && colon != value && colon[1] != '\0';
    }
  }
  return 0;
}

/* Every ZIPSTREAM_TEST_ variable must be one of the table's, of its form; status 97 otherwise
 * (not abort(), which would leave core files in the tests' folders). */
__attribute__((constructor)) static void checkvariables(void) {
  static const char family[] = "ZIPSTREAM_TEST_";
  for (char **e = environ; *e != NULL; e++) {
    if (strncmp(*e, family, sizeof family - 1) != 0) continue;
    const char *equals = strchr(*e, '=');
    size_t n = (size_t)(equals - *e);
    const struct variable *v = NULL;
    for (size_t i = 0; i < sizeof variables / sizeof variables[0]; i++)
      if (strlen(variables[i].name) == n && strncmp(variables[i].name, *e, n) == 0)
        v = &variables[i];
    if (v == NULL) {
      dprintf(2, "zipstream test hook: %.*s: no such variable (see tests/zipstream/hook.c)\n",
              (int)n, *e);
      _exit(97);
    }
    if (!wellformed(v->form, equals + 1)) {
      static const char *forms[] = {
          "a path", "a count", "a mode in octal", "an errno name or number", "1", "two paths, A:B"};
      dprintf(2, "zipstream test hook: %s: the value must be %s\n", *e, forms[v->form]);
      _exit(97);
    }
  }
}

/* Set once the change is made; the lock keeps every other first read of the file (workers
 * read a file's blocks at once) waiting until it is. */
static atomic_int changed;
static pthread_mutex_t changing = PTHREAD_MUTEX_INITIALIZER;

static void change(int fd) {
  const char *path = getenv("ZIPSTREAM_TEST_FILE");
  const char *size = getenv("ZIPSTREAM_TEST_SIZE");
  const char *mode = getenv("ZIPSTREAM_TEST_MODE");
  struct stat a, b;
  if (atomic_load(&changed) || path == NULL || (size == NULL && mode == NULL)) return;
  if (fstat(fd, &a) != 0 || stat(path, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return;
  pthread_mutex_lock(&changing);
  if (atomic_load(&changed)) {
    pthread_mutex_unlock(&changing);
    return;
  }
  off_t want = mode != NULL ? 0 : (off_t)atoll(size);
  if (mode != NULL) {
    if (chmod(path, (mode_t)strtol(mode, NULL, 8)) != 0) abort();
  } else if (want < a.st_size) {
    if (truncate(path, want) != 0) abort();
  } else {
    /* At the same size the whole file is written over; past it, only what is added. */
    int out = open(path, want == a.st_size ? O_WRONLY : O_WRONLY | O_APPEND);
    char block[65536];
    memset(block, 'g', sizeof block);
    for (off_t left = want == a.st_size ? want : want - a.st_size; left > 0;) {
      size_t n = left < (off_t)sizeof block ? (size_t)left : sizeof block;
      if (out < 0 || write(out, block, n) != (ssize_t)n) abort();
      left -= (off_t)n;
    }
    close(out);
  }
  atomic_store(&changed, 1);
  pthread_mutex_unlock(&changing);
}

/* Whether a read of `fd` at `offset` fails. */
static int failing(int fd, off_t offset) {
  const char *path = getenv("ZIPSTREAM_TEST_EIO");
  const char *at = getenv("ZIPSTREAM_TEST_EIO_AT");
  struct stat a, b;
  if (path == NULL || fstat(fd, &a) != 0 || stat(path, &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino)
    return 0;
  return offset >= (at != NULL ? atoll(at) : 0);
}

static int samefile(int fd, const char *path) {
  struct stat a, b;
  return path != NULL && fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

/* A fault of the reading thread's own, as a bug would make it: not a signal sent. */
static void fault(int fd) {
  volatile int *volatile nowhere = NULL;
  if (samefile(fd, getenv("ZIPSTREAM_TEST_FAULT"))) *nowhere = 1;
}

/* The hold: the main thread waiting, and every thread but it and the held one waiting too. */
static atomic_int holding, mainwaiting, otherswaiting;

static int threads(void) {
  DIR *tasks = opendir("/proc/self/task");
  int n = 0;
  if (tasks == NULL) return -1;
  for (struct dirent *e; (e = readdir(tasks)) != NULL;)
    if (e->d_name[0] != '.') n++;
  closedir(tasks);
  return n;
}

static void hold(int fd) {
  if (!samefile(fd, getenv("ZIPSTREAM_TEST_HOLD")) || atomic_exchange(&holding, 1) != 0) return;
  struct timespec millisecond = {0, 1000000};
  for (int waited = 0; waited < 60000; waited++) {
    if (atomic_load(&mainwaiting) && atomic_load(&otherswaiting) >= threads() - 2) return;
    nanosleep(&millisecond, NULL);
  }
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
  static int (*next)(pthread_cond_t *, pthread_mutex_t *);
  if (next == NULL)
    next = (int (*)(pthread_cond_t *, pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_cond_wait");
  atomic_int *count = syscall(SYS_gettid) == getpid() ? &mainwaiting : &otherswaiting;
  atomic_fetch_add(count, 1);
  int result = next(cond, mutex);
  atomic_fetch_sub(count, 1);
  return result;
}

ssize_t read(int fd, void *buffer, size_t count) {
  static ssize_t (*next)(int, void *, size_t);
  if (next == NULL) next = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  change(fd);
  fault(fd);
  hold(fd);
  if (failing(fd, lseek(fd, 0, SEEK_CUR))) {
    errno = EIO;
    return -1;
  }
  return next(fd, buffer, count);
}

/* The same for reads at an offset: glibc's pread is pread64 under another name on 64-bit
 * systems, and what pread resolves to with a 64-bit off_t on 32-bit ones. */
ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
  static ssize_t (*next)(int, void *, size_t, off_t);
  if (next == NULL) next = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  change(fd);
  fault(fd);
  hold(fd);
  if (failing(fd, offset)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset) {
  static ssize_t (*next)(int, void *, size_t, off64_t);
  if (next == NULL) next = (ssize_t(*)(int, void *, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
  change(fd);
  fault(fd);
  hold(fd);
  if (failing(fd, (off_t)offset)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buffer, count, offset);
}

/* ZIPSTREAM_TEST_BADCLOSE. */
int close(int fd) {
  static int (*next)(int);
  if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "close");
  int r = next(fd);
  if (r != 0 && errno == EBADF && getenv("ZIPSTREAM_TEST_BADCLOSE") != NULL) {
    dprintf(2, "zipstream test hook: close(%d) of a descriptor not open\n", fd);
    _exit(99);
  }
  return r;
}

/* Only the thread that writes the archive writes to standard output. */
static long long written;

static int allzero(const void *buffer, size_t count) {
  const unsigned char *b = buffer;
  return count > 0 && b[0] == 0 && memcmp(b, b + 1, count - 1) == 0;
}

ssize_t write(int fd, const void *buffer, size_t count) {
  static ssize_t (*next)(int, const void *, size_t);
  if (next == NULL) next = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  const char *limit = getenv("ZIPSTREAM_TEST_WRITELIMIT");
  if (fd == 1 && limit != NULL) {
    long long room = atoll(limit) - written;
    if (room <= 0) {
      errno = ENOSPC;
      return -1;
    }
    if ((long long)count > room) count = (size_t)room;
  }
  struct stat st;
  if (fd == 1 && getenv("ZIPSTREAM_TEST_SPARSE") != NULL && allzero(buffer, count) &&
      fstat(1, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t at = lseek(1, (off_t)count, SEEK_CUR);
    if (at < 0 || (st.st_size < at && ftruncate(1, at) != 0)) return -1;
    written += (long long)count;
    return (ssize_t)count;
  }
  ssize_t n = next(fd, buffer, count);
  if (fd == 1 && n > 0) written += n;
  return n;
}

/* ZIPSTREAM_TEST_FSYNC_EIO. */
int fsync(int fd) {
  static int (*next)(int);
  if (getenv("ZIPSTREAM_TEST_FSYNC_EIO") != NULL) {
    errno = EIO;
    return -1;
  }
  if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return next(fd);
}

time_t time(time_t *t) {
  static time_t (*next)(time_t *);
  const char *fixed = getenv("ZIPSTREAM_TEST_TIME");
  if (fixed != NULL) {
    time_t v = (time_t)atoll(fixed);
    if (t != NULL) *t = v;
    return v;
  }
  if (next == NULL) next = (time_t(*)(time_t *))dlsym(RTLD_NEXT, "time");
  return next(t);
}

/* 0, or the errno that opening `path` fails with. A path relative to a directory descriptor
 * (`relative`, for openat) matches the end of ZIPSTREAM_TEST_DENY after a slash. */
static int denied(const char *path, int relative) {
  const char *deny = getenv("ZIPSTREAM_TEST_DENY");
  const char *error = getenv("ZIPSTREAM_TEST_DENY_ERRNO");
  if (deny == NULL) return 0;
  size_t n = strlen(deny), m = strlen(path);
  int match = strcmp(path, deny) == 0 ||
              (relative && m < n && deny[n - m - 1] == '/' && strcmp(deny + n - m, path) == 0);
  if (!match) return 0;
  return error != NULL ? errnovalue(error) : EACCES;
}

DIR *opendir(const char *path) {
  static DIR *(*next)(const char *);
  int error = denied(path, 0);
  if (error != 0) {
    errno = error;
    return NULL;
  }
  if (next == NULL) next = (DIR * (*)(const char *)) dlsym(RTLD_NEXT, "opendir");
  return next(path);
}

#if __SIZEOF_SIZE_T__ == 8
/* std::bad_alloc thrown from C: the exception object is the class's vtable pointer alone.
 * Weak: the hook is preloaded into programs without the C++ runtime too (timeout, env). */
extern void *__cxa_allocate_exception(size_t size) __attribute__((weak));
extern void __cxa_throw(void *object, void *type, void (*destructor)(void *)) __attribute__((weak));
extern char _ZTISt9bad_alloc[] __attribute__((weak));  /* typeinfo for std::bad_alloc */
extern void *_ZTVSt9bad_alloc[] __attribute__((weak)); /* its vtable */
extern void _ZNSt9bad_allocD1Ev(void *) __attribute__((weak));

static void *allocate(const char *name, void *(**next)(size_t), size_t size) {
  const char *limit = getenv("ZIPSTREAM_TEST_NOMEM");
  if (limit != NULL && size >= (size_t)atoll(limit)) {
    void **object = (void **)__cxa_allocate_exception(sizeof(void *));
    *object = &_ZTVSt9bad_alloc[2];
    __cxa_throw(object, _ZTISt9bad_alloc, _ZNSt9bad_allocD1Ev);
  }
  if (*next == NULL) *next = (void *(*)(size_t))dlsym(RTLD_NEXT, name);
  return (*next)(size);
}

void *_Znwm(size_t size) {
  static void *(*next)(size_t);
  return allocate("_Znwm", &next, size);
}

void *_Znam(size_t size) {
  static void *(*next)(size_t);
  return allocate("_Znam", &next, size);
}
#endif

static int refused(size_t size) {
  const char *limit = getenv("ZIPSTREAM_TEST_NOMEM");
  return limit != NULL && size >= (size_t)atoll(limit);
}

void *mmap(void *address, size_t size, int protection, int flags, int fd, off_t offset) {
  static void *(*next)(void *, size_t, int, int, int, off_t);
  if ((flags & MAP_ANONYMOUS) && refused(size)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  if (next == NULL)
    next = (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  return next(address, size, protection, flags, fd, offset);
}

void *mremap(void *old, size_t oldsize, size_t newsize, int flags, ...) {
  static void *(*next)(void *, size_t, size_t, int, ...);
  void *to = NULL;
  if (flags & MREMAP_FIXED) {
    va_list args;
    va_start(args, flags);
    to = va_arg(args, void *);
    va_end(args);
  }
  if (newsize > oldsize && refused(newsize)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  if (next == NULL) next = (void *(*)(void *, size_t, size_t, int, ...))dlsym(RTLD_NEXT, "mremap");
  return next(old, oldsize, newsize, flags, to);
}

#define OPEN(name)                                                                     \
  int name(const char *path, int flags, ...) {                                         \
    static int (*next)(const char *, int, ...);                                        \
    mode_t mode = 0;                                                                   \
    if (flags & (O_CREAT | O_TMPFILE)) {                                               \
      va_list args;                                                                    \
      va_start(args, flags);                                                           \
      mode = (mode_t)va_arg(args, int);                                                \
      va_end(args);                                                                    \
    }                                                                                  \
    int error = denied(path, 0);                                                       \
    if (error != 0) {                                                                  \
      errno = error;                                                                   \
      return -1;                                                                       \
    }                                                                                  \
    if (next == NULL) next = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
    return next(path, flags, mode);                                                    \
  }
OPEN(open)
OPEN(open64)

static int exchanged;

static void exchange(const char *name) {
  const char *pair = getenv("ZIPSTREAM_TEST_EXCHANGE");
  if (exchanged || pair == NULL) return;
  const char *colon = strchr(pair, ':');
  if (colon == NULL) abort();
  char a[4096];
  snprintf(a, sizeof a, "%.*s", (int)(colon - pair), pair);
  const char *last = strrchr(a, '/');
  if (strcmp(name, last != NULL ? last + 1 : a) != 0) return;
  exchanged = 1;
  if (renameat2(AT_FDCWD, a, AT_FDCWD, colon + 1, RENAME_EXCHANGE) != 0) abort();
}

static int stoppedonce;

static void stopat(const char *name) {
  const char *path = getenv("ZIPSTREAM_TEST_STOP");
  if (stoppedonce || path == NULL) return;
  const char *last = strrchr(path, '/');
  if (strcmp(name, last != NULL ? last + 1 : path) != 0) return;
  stoppedonce = 1;
  raise(SIGSTOP);
}

int fstatat(int dir, const char *name, struct stat *st, int flags) {
  static int (*next)(int, const char *, struct stat *, int);
  if (next == NULL)
    next = (int (*)(int, const char *, struct stat *, int))dlsym(RTLD_NEXT, "fstatat");
  int r = next(dir, name, st, flags);
  exchange(name);
  stopat(name);
  return r;
}

long syscall(long number, ...) {
  static long (*next)(long, ...);
  if (next == NULL) next = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; i++) a[i] = va_arg(args, long);
  va_end(args);
  if (number == SYS_openat2 && getenv("ZIPSTREAM_TEST_NO_OPENAT2") != NULL) {
    errno = ENOSYS;
    return -1;
  }
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

#define OPENAT(name)                                                                        \
  int name(int dirfd, const char *path, int flags, ...) {                                   \
    static int (*next)(int, const char *, int, ...);                                        \
    mode_t mode = 0;                                                                        \
    if (flags & (O_CREAT | O_TMPFILE)) {                                                    \
      va_list args;                                                                         \
      va_start(args, flags);                                                                \
      mode = (mode_t)va_arg(args, int);                                                     \
      va_end(args);                                                                         \
    }                                                                                       \
    int error = denied(path, 1);                                                            \
    if (error != 0) {                                                                       \
      errno = error;                                                                        \
      return -1;                                                                            \
    }                                                                                       \
    if (next == NULL) next = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name); \
    return next(dirfd, path, flags, mode);                                                  \
  }
OPENAT(openat)
OPENAT(openat64)
