/*
 * file.c - write_file(): an entry from a file of the file system, opened, read and written
 * without the GIL: whole when it holds at most BINDING_FILEPIECE bytes (CRC and sizes in its
 * header, as write() writes it), streamed beyond (as open() does) in pieces of
 * BINDING_FILEREAD. It is archived at the size it had when opened, or the size given; a file
 * that turns out shorter is refused, and a streamed entry cut short is left out of the archive.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "binding.h"

/* Reads up to `size` bytes, resuming after signals and short counts; *got says how many came
   before the end of the file. Returns -1 with errno on a read error. */
static int readfull(int fd, uint8_t *buffer, size_t size, size_t *got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = read(fd, buffer + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    *got += (size_t)n;
  }
  return 0;
}

/* Why write_file failed, when it was not the library's call. */
typedef enum {
  FILE_WRITTEN,   /* or failed in the library, which says why */
  FILE_UNOPENED,  /* open or fstat failed: errno */
  FILE_IRREGULAR, /* not a regular file */
  FILE_UNREAD,    /* read failed: errno */
  FILE_SHORT,     /* ended before the planned size */
  FILE_SIGNALLED  /* a signal handler raised between pieces */
} file_outcome;

/* The file's part of a failure, for the outcomes above: NULL with the exception set. */
static PyObject *filefailed(file_outcome outcome, PyObject *path, int error, long long read,
                            long long planned) {
  switch (outcome) {
    case FILE_UNOPENED:
    case FILE_UNREAD:
      errno = error;
      return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    case FILE_IRREGULAR: return PyErr_Format(PyExc_OSError, "%R is not a regular file", path);
    case FILE_SHORT:
      return PyErr_Format(PyExc_OSError, "%R: the file ended at byte %lld of the %lld planned",
                          path, read, planned);
    default: return NULL; /* the signal handler's exception is set */
  }
}

/* The streamed form: header, pieces, descriptor, in one call. Without the GIL on entry and
   on return; takes it between pieces to let signal handlers run (Ctrl-C stops a large file).
   Returns the entry, or NULL with the entry left out and *outcome saying why (FILE_WRITTEN
   when a library call failed). */
static zs_entry *streamfile(binding_writer *writer, int fd, const char *name, int64_t modtime,
                            uint32_t mode, int compress, long long planned, int64_t *status,
                            file_outcome *outcome, int *error, long long *read) {
  int flags = planned >= 0xFFFFFFFFLL ? ZS_ENTRY_ZIP64 : 0; /* streaming readers need it */
  zs_entry *entry = zs_entrybeginx(writer->archive, name, modtime, compress ? 8 : 0, flags, status);
  if (entry == NULL) return NULL;
  if (mode != 0) zs_entrymode(writer->archive, entry, mode);
  int libraryfailed = 0;
  while (*outcome == FILE_WRITTEN && !libraryfailed && *read < planned) {
    size_t piece = planned - *read < BINDING_FILEREAD ? (size_t)(planned - *read)
                                                      : BINDING_FILEREAD;
    size_t got;
    if (readfull(fd, writer->filebuffer, piece, &got) != 0) {
      *outcome = FILE_UNREAD;
      *error = errno;
    } else if (got < piece) {
      *outcome = FILE_SHORT;
      *read += (long long)got;
    } else if (zs_entrydata(writer->archive, entry, writer->filebuffer, (int64_t)piece, 0,
                            status) == NULL) {
      libraryfailed = 1;
    } else {
      *read += (long long)piece;
      binding_reacquire(writer);
      if (PyErr_CheckSignals() != 0) *outcome = FILE_SIGNALLED;
      binding_release(writer);
    }
  }
  if (*outcome == FILE_WRITTEN && !libraryfailed)
    return zs_entryend(writer->archive, entry, status);
  /* What was written of it stays in the output, unlisted: zs_entryend drops a broken entry. */
  int librarysaid = errno;
  entry->broken = 1;
  zs_entryend(writer->archive, entry, NULL);
  errno = librarysaid;
  return NULL;
}

const char binding_writefiledoc[] = PyDoc_STR(
    "write_file($self, name, path, /, *, dir_fd=None, follow_symlinks=True, size=None, "
    "mtime=None, mode=None, compress=True)\n--\n\n"
    "Write the regular file at path (str, bytes or os.PathLike; relative to the directory\n"
    "descriptor dir_fd if given) as the entry `name`, reading it without the GIL. mtime and mode\n"
    "default to the file's own. It is archived at `size` bytes (default: its size when opened;\n"
    "a file that grew is cut there): whole up to 1 MiB, as write() would, streamed beyond, as\n"
    "open() would (Plan.file() plans the same). follow_symlinks=False refuses a symbolic link\n"
    "(O_NOFOLLOW). Raises OSError when the file cannot be opened or read, is not a regular\n"
    "file, or ends before `size` (a streamed entry is then left out of the archive).");

/* write_file's keyword arguments, in the order of its signature. */
enum { KEY_DIRFD, KEY_FOLLOW, KEY_SIZE, KEY_MTIME, KEY_MODE, KEY_COMPRESS, KEYS };
static const char *const keywordnames[KEYS] = {"dir_fd", "follow_symlinks", "size", "mtime",
                                               "mode",   "compress"};

/* The arguments of a vectorcall, name and path by position and the rest by keyword, into
   `keywords` (NULL for those not given). Parsed here rather than by PyArg_ParseTupleAndKeywords,
   for which the interpreter builds a tuple and a dict at every call: 0.17 us a file, 2% of the
   time of an archive of small files. */
static int parsearguments(PyObject *const *args, Py_ssize_t count, PyObject *kwnames,
                          PyObject *keywords[KEYS]) {
  if (count != 2) {
    PyErr_Format(PyExc_TypeError, "write_file() takes 2 positional arguments (%zd given)", count);
    return -1;
  }
  for (int key = 0; key < KEYS; key++) keywords[key] = NULL;
  Py_ssize_t given = kwnames != NULL ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < given; i++) {
    PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);
    int key = 0;
    while (key < KEYS && PyUnicode_CompareWithASCIIString(keyword, keywordnames[key]) != 0) key++;
    if (key == KEYS) {
      PyErr_Format(PyExc_TypeError, "write_file() got an unexpected keyword argument %R", keyword);
      return -1;
    }
    keywords[key] = args[count + i];
  }
  return 0;
}

/* A keyword's value as a flag (any object's truth), or `absent` when it was not given. */
static int flag(PyObject *value, int absent) {
  return value != NULL ? PyObject_IsTrue(value) : absent;
}

/* The keyword's value, or None when it was not given. */
static PyObject *ornone(PyObject *value) { return value != NULL ? value : Py_None; }

PyObject *binding_writefile(binding_writer *writer, PyObject *const *args, Py_ssize_t count,
                            PyObject *kwnames) {
  PyObject *keywords[KEYS], *path = NULL;
  if (parsearguments(args, count, kwnames, keywords) != 0) return NULL;
  PyObject *nameobject = args[0], *given = args[1];
  PyObject *dirfdobject = ornone(keywords[KEY_DIRFD]), *sizeobject = ornone(keywords[KEY_SIZE]);
  PyObject *mtime = ornone(keywords[KEY_MTIME]), *modeobject = ornone(keywords[KEY_MODE]);
  int follow = flag(keywords[KEY_FOLLOW], 1), compress = flag(keywords[KEY_COMPRESS], 1);
  if (follow < 0 || compress < 0 || !PyUnicode_FSConverter(given, &path)) return NULL;
  const char *name;
  int64_t modtime = 0;
  uint32_t mode = 0;
  long long planned = -1;
  int dirfd = AT_FDCWD;
  PyObject *holder = binding_name(nameobject, &name);
  int ok = holder != NULL && (mtime == Py_None || binding_modtime(mtime, &modtime) == 0) &&
           (modeobject == Py_None || binding_mode(modeobject, &mode) == 0);
  if (ok && dirfdobject != Py_None) ok = (dirfd = PyObject_AsFileDescriptor(dirfdobject)) >= 0;
  if (ok && sizeobject != Py_None) {
    int overflow = 0;
    planned = PyLong_Check(sizeobject) ? PyLong_AsLongLongAndOverflow(sizeobject, &overflow) : 0;
    if (!PyLong_Check(sizeobject))
      PyErr_Format(PyExc_TypeError, "size must be int or None, not %.100s",
                   Py_TYPE(sizeobject)->tp_name);
    else if (overflow != 0 || (planned < 0 && !PyErr_Occurred()))
      PyErr_SetString(PyExc_ValueError, "size must be 0 or more");
    ok = !PyErr_Occurred();
  }
  ok = ok && binding_usable(writer) == 0;
  if (ok && writer->filebuffer == NULL && (writer->filebuffer = malloc(BINDING_FILEPIECE)) == NULL)
    ok = PyErr_NoMemory() != NULL;
  if (!ok) {
    Py_XDECREF(holder);
    Py_DECREF(path);
    return NULL;
  }
  int wasopen = writer->archive->openentry != NULL;
  int64_t status = 0;
  int error = 0;
  long long read = 0;
  file_outcome outcome = FILE_WRITTEN;
  zs_entry *entry = NULL;
  binding_begincall(writer);
  /* O_NONBLOCK: a FIFO in the file's place must not hang the open. */
  int fd = openat(dirfd, PyBytes_AS_STRING(path),
                  O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    outcome = FILE_UNOPENED;
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    outcome = FILE_IRREGULAR;
  } else {
    if (planned < 0) planned = (long long)info.st_size;
    if (mtime == Py_None) modtime = (int64_t)info.st_mtime;
    if (modeobject == Py_None) mode = (uint32_t)(info.st_mode & 0xFFFF);
    if (planned > (long long)BINDING_FILEPIECE) {
      entry = streamfile(writer, fd, name, modtime, mode, compress, planned, &status, &outcome,
                         &error, &read);
    } else {
      size_t got = 0;
      if (readfull(fd, writer->filebuffer, (size_t)planned, &got) != 0) {
        outcome = FILE_UNREAD;
        error = errno;
      } else if (got < (size_t)planned) {
        outcome = FILE_SHORT; /* nothing written: the archive is as it was */
        read = (long long)got;
      } else {
        if (!compress) binding_sendahead(writer, writer->filebuffer, planned);
        entry = zs_writeentry(writer->archive, writer->filebuffer, planned, name, modtime,
                              compress ? 8 : 0, &status);
        binding_endahead(writer);
        if (entry != NULL && mode != 0) zs_entrymode(writer->archive, entry, mode);
      }
    }
  }
  int libraryerror = errno;
  if (fd >= 0) close(fd);
  binding_endcall(writer);
  PyObject *result = Py_NewRef(Py_None);
  if (entry == NULL) {
    Py_SETREF(result, NULL);
    if (outcome != FILE_WRITTEN)
      filefailed(outcome, given, error, read, planned);
    else
      binding_entryfailed(writer, libraryerror, status, nameobject, wasopen);
  }
  Py_DECREF(holder);
  Py_DECREF(path);
  return result;
}
