/*
 * deflate.c - deflate(data, level): data deflated as the library deflates a whole entry (raw
 * deflate, zlib's level, memory level 8, the default strategy) and its CRC-32, computed
 * without the GIL, so that threads can deflate while one writes the results in order with
 * write_raw: the same bytes as write() on one core, on several.
 */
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
    Py_BEGIN_ALLOW_THREADS
    produced = deflateall(&stream, data.buf, (size_t)data.len,
                          (uint8_t *)PyBytes_AS_STRING(deflated), (size_t)bound);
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
