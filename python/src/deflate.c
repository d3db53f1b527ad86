/*
 * deflate.c - deflate(data, level): data deflated as the library deflates a whole entry (raw
 * deflate, zlib's level, memory level 8, the default strategy) and its CRC-32, computed
 * without the GIL, so that threads can deflate while one writes the results in order with
 * write_raw: the same bytes as write() on one core, on several. _deflate_files does the same
 * for a batch of files, read too, under one release of the GIL: write_files' threads.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "binding.h"

/* zlib's lengths are 32 bits wide: longer data goes in pieces of this size. */
#define ZLIB_PIECE (1u << 30)

static uint32_t crcof(const uint8_t *data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    uInt piece = size > ZLIB_PIECE ? ZLIB_PIECE : (uInt)size;
    crc = crc32(crc, data, piece);
    data += piece;
    size -= piece;
  }
  return (uint32_t)crc;
}

/* Deflates all of `data` into `output` (deflateBound bytes); returns the bytes produced, or
   -1 when zlib fails. */
static long long deflateall(z_stream *stream, const uint8_t *data, size_t size, uint8_t *output,
                            size_t capacity) {
  stream->next_out = output;
  size_t outleft = capacity;
  int result = Z_OK;
  do {
    uInt in = size > ZLIB_PIECE ? ZLIB_PIECE : (uInt)size;
    uInt out = outleft > ZLIB_PIECE ? ZLIB_PIECE : (uInt)outleft;
    stream->next_in = (Bytef *)data;
    stream->avail_in = in;
    stream->avail_out = out;
    result = deflate(stream, size > in ? Z_NO_FLUSH : Z_FINISH);
    data += in - stream->avail_in;
    size -= in - stream->avail_in;
    outleft -= out - stream->avail_out;
  } while (result == Z_OK || (result == Z_BUF_ERROR && outleft > 0));
  return result == Z_STREAM_END ? (long long)(capacity - outleft) : -1;
}

PyObject *binding_deflate(PyObject *module, PyObject *args, PyObject *keywords) {
  (void)module;
  static char *names[] = {"data", "level", NULL};
  Py_buffer data;
  PyObject *levelobject = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "y*|$O:deflate", names, &data, &levelobject))
    return NULL;
  int level = Z_DEFAULT_COMPRESSION;
  if (levelobject != Py_None) {
    level = PyLong_Check(levelobject) ? (int)PyLong_AsLong(levelobject) : 0;
    if (level < 1 || level > 9) {
      if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "level must be 1 to 9, or None for zlib's default");
      }
      PyBuffer_Release(&data);
      return NULL;
    }
  }
  z_stream stream = {0};
  int initialised = deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  uLong bound = initialised == Z_OK ? deflateBound(&stream, (uLong)data.len) : 0;
  PyObject *deflated = initialised == Z_OK ? PyBytes_FromStringAndSize(NULL, (Py_ssize_t)bound)
                                           : PyErr_NoMemory();
  long long produced = -1;
  uint32_t crc = 0;
  if (deflated != NULL) {
    Py_BEGIN_ALLOW_THREADS produced = deflateall(&stream, data.buf, (size_t)data.len,
                                                 (uint8_t *)PyBytes_AS_STRING(deflated),
                                                 (size_t)bound);
    crc = crcof(data.buf, (size_t)data.len);
    Py_END_ALLOW_THREADS
  }
  if (initialised == Z_OK) deflateEnd(&stream);
  PyBuffer_Release(&data);
  if (deflated == NULL) return NULL;
  if (produced < 0) {
    Py_DECREF(deflated);
    PyErr_SetString(PyExc_RuntimeError, "deflate failed");
    return NULL;
  }
  if (_PyBytes_Resize(&deflated, (Py_ssize_t)produced) < 0) return NULL;
  return Py_BuildValue("(Nk)", deflated, (unsigned long)crc);
}

/* One file of a batch, read and deflated without the GIL. */
typedef struct {
  const char *path;  /* borrowed from a bytes object the batch holds */
  uint8_t *deflated; /* malloc'd, or NULL when the file is left to write_file */
  long long deflatedsize;
  long long size;
  uint32_t crc;
  int64_t modtime;
  uint32_t mode;
} batchfile;

/* Reads and deflates one regular file of at most BINDING_FILEPIECE bytes into `file` with
   the batch's stream; leaves file->deflated NULL for anything else (write_file then meets
   it in its turn and says why). `input` holds BINDING_FILEPIECE bytes. */
static void deflatefile(batchfile *file, z_stream *stream, uint8_t *input) {
  int fd = open(file->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat info;
  size_t got = 0;
  int ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_size <= (off_t)BINDING_FILEPIECE;
  while (ok && got < (size_t)info.st_size) {
    ssize_t n = read(fd, input + got, (size_t)info.st_size - got);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) got += (size_t)n;
  }
  close(fd);
  if (!ok || deflateReset(stream) != Z_OK) return;
  uLong bound = deflateBound(stream, (uLong)got);
  file->deflated = malloc(bound > 0 ? bound : 1);
  if (file->deflated == NULL) return;
  file->deflatedsize = deflateall(stream, input, got, file->deflated, bound);
  if (file->deflatedsize < 0) {
    free(file->deflated);
    file->deflated = NULL;
    return;
  }
  file->size = (long long)got;
  file->crc = crcof(input, got);
  file->modtime = (int64_t)info.st_mtime;
  file->mode = (uint32_t)(info.st_mode & 0xFFFF);
}

/* The Python results of a batch: (deflated, size, crc, mtime, mode) or None for each file. */
static PyObject *batchresults(batchfile *files, Py_ssize_t count) {
  PyObject *results = PyList_New(count);
  for (Py_ssize_t i = 0; results != NULL && i < count; i++) {
    PyObject *item = files[i].deflated == NULL
                         ? Py_NewRef(Py_None)
                         : Py_BuildValue("(y#LkLk)", (const char *)files[i].deflated,
                                         (Py_ssize_t)files[i].deflatedsize, files[i].size,
                                         (unsigned long)files[i].crc, (long long)files[i].modtime,
                                         (unsigned long)files[i].mode);
    if (item == NULL)
      Py_CLEAR(results);
    else
      PyList_SET_ITEM(results, i, item);
  }
  return results;
}

PyObject *binding_deflatefiles(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *given, *levelobject;
  if (!PyArg_ParseTuple(args, "OO:_deflate_files", &given, &levelobject)) return NULL;
  int level = levelobject == Py_None ? Z_DEFAULT_COMPRESSION : (int)PyLong_AsLong(levelobject);
  if (level == -1 && PyErr_Occurred()) return NULL;
  /* A tuple of bytes of its own: a list could change while the GIL is given up. */
  PyObject *paths = PySequence_Tuple(given);
  if (paths == NULL) return NULL;
  Py_ssize_t count = PyTuple_GET_SIZE(paths);
  batchfile *files = calloc((size_t)count + 1, sizeof *files);
  uint8_t *input = malloc(BINDING_FILEPIECE);
  z_stream stream = {0};
  int initialised = files != NULL && input != NULL &&
                    deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  PyObject *results = NULL;
  for (Py_ssize_t i = 0; initialised && i < count; i++) {
    if (!PyBytes_Check(PyTuple_GET_ITEM(paths, i))) {
      PyErr_SetString(PyExc_TypeError, "_deflate_files takes paths as bytes");
      initialised = 0;
    } else {
      files[i].path = PyBytes_AS_STRING(PyTuple_GET_ITEM(paths, i));
    }
  }
  if (initialised) {
    Py_BEGIN_ALLOW_THREADS for (Py_ssize_t i = 0; i < count; i++)
        deflatefile(&files[i], &stream, input);
    Py_END_ALLOW_THREADS results = batchresults(files, count);
  } else if (!PyErr_Occurred()) {
    PyErr_NoMemory();
  }
  if (initialised || stream.state != NULL) deflateEnd(&stream);
  for (Py_ssize_t i = 0; files != NULL && i < count; i++) free(files[i].deflated);
  free(files);
  free(input);
  Py_DECREF(paths);
  return results;
}
