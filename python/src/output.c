/*
 * output.c - where a writer's bytes go: a descriptor (written by the library itself), a Python
 * callable or file write method (called with the GIL taken back), or memory kept for take();
 * and the GIL given up around each library call.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "binding.h"

void binding_release(binding_writer *writer) { writer->released = PyEval_SaveThread(); }

void binding_reacquire(binding_writer *writer) {
  int error = errno; /* the library's errno tells why a call failed */
  PyEval_RestoreThread(writer->released);
  writer->released = NULL;
  errno = error;
}

/* The errno an exception from Python code stands for in the library's failure: an OSError's
   own (but EINTR, which the library would retry), EIO for any other exception. */
static int exceptionerrno(PyObject *type, PyObject *value) {
  int error = EIO;
  if (value != NULL && PyErr_GivenExceptionMatches(type, PyExc_OSError)) {
    PyObject *number = PyObject_GetAttrString(value, "errno");
    if (number != NULL && PyLong_Check(number)) {
      long n = PyLong_AsLong(number);
      if (n > 0 && n != EINTR && n <= INT32_MAX) error = (int)n;
    }
    Py_XDECREF(number);
    PyErr_Clear();
  }
  return error;
}

/* Called by the library, without the GIL, for up to 1 MiB at a time. */
static int64_t topython(void *context, const uint8_t *data, size_t size) {
  binding_writer *writer = context;
  if (writer->pendingtype != NULL) { /* the call fails already; nothing more goes out */
    errno = EIO;
    return -1;
  }
  PyEval_RestoreThread(writer->released);
  int64_t taken = (int64_t)size;
  int error = 0;
  /* A copy: the library's buffer is reused once this returns, and Python code may keep what
     it is given. */
  PyObject *chunk = PyBytes_FromStringAndSize((const char *)data, (Py_ssize_t)size);
  PyObject *result = chunk != NULL ? PyObject_CallOneArg(writer->target, chunk) : NULL;
  Py_XDECREF(chunk);
  if (result != NULL && writer->output == OUTPUT_WRITEMETHOD) {
    /* A raw file may take part of what it is given (the rest is offered again); None from a
       file's write means it would block, and the bytes would be lost. */
    if (result == Py_None) {
      PyErr_SetString(PyExc_BlockingIOError, "the file's write took nothing (non-blocking)");
    } else if (PyLong_Check(result)) {
      long long count = PyLong_AsLongLong(result);
      if (count >= 0 && (unsigned long long)count <= size)
        taken = count;
      else if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "the file's write returned %lld for %zu bytes", count,
                     size);
    } else {
      PyErr_SetString(PyExc_TypeError, "the file's write returned no count of bytes");
    }
    if (PyErr_Occurred()) Py_CLEAR(result);
  }
  if (result == NULL) {
    PyErr_Fetch(&writer->pendingtype, &writer->pendingvalue, &writer->pendingtraceback);
    PyErr_NormalizeException(&writer->pendingtype, &writer->pendingvalue,
                             &writer->pendingtraceback);
    error = exceptionerrno(writer->pendingtype, writer->pendingvalue);
    taken = -1;
  }
  Py_XDECREF(result);
  writer->released = PyEval_SaveThread();
  if (taken < 0) errno = error;
  return taken;
}

/* Called by the library, without the GIL: the bytes are kept until take(). */
static int64_t tomemory(void *context, const uint8_t *data, size_t size) {
  binding_writer *writer = context;
  if (size > writer->keptcapacity - writer->keptsize) {
    size_t capacity = writer->keptcapacity > 0 ? writer->keptcapacity : 65536;
    while (capacity - writer->keptsize < size) {
      if (capacity > SIZE_MAX / 2) {
        errno = ENOMEM;
        return -1;
      }
      capacity *= 2;
    }
    uint8_t *grown = realloc(writer->kept, capacity);
    if (grown == NULL) {
      errno = ENOMEM;
      return -1;
    }
    writer->kept = grown;
    writer->keptcapacity = capacity;
  }
  memcpy(writer->kept + writer->keptsize, data, size);
  writer->keptsize += size;
  return (int64_t)size;
}

zs_archive *binding_newarchive(binding_writer *writer, int fd) {
  /* Allocated here and handed to zs_init as a writer to reset, so that a failed allocation
     is a MemoryError and not a line on standard error; zs_free releases it with free(). */
  zs_archive *archive = calloc(1, sizeof(zs_archive));
  if (archive == NULL) {
    PyErr_NoMemory();
    return NULL;
  }
  if (writer->output == OUTPUT_DESCRIPTOR)
    zs_init(fd, archive);
  else
    zs_initoutput(writer->output == OUTPUT_MEMORY ? tomemory : topython, writer, archive);
  zs_setmessages(archive, binding_collect, &writer->lines);
  return archive;
}
