/*
 * output.c - where a writer's bytes go: a descriptor (descriptor.c), a Python callable or file
 * write method (called with the GIL taken back), or memory kept for take(); the central
 * directory's records gathered while close() runs; and the GIL given up around each library
 * call.
 */
#include <errno.h>
#include <stdio.h>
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

/* Called without the GIL, for up to 1 MiB at a time. */
static int64_t topython(binding_writer *writer, const uint8_t *data, size_t size) {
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
        PyErr_Format(PyExc_ValueError, "the file's write returned %lld for %zu bytes", count, size);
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

/* One attempt at the destination, as write(2) makes one: the count taken, or -1 with errno. */
static int64_t sendonce(binding_writer *writer, const uint8_t *data, size_t size) {
  if (writer->output == OUTPUT_DESCRIPTOR)
    return binding_todescriptor(&writer->descriptor, data, size);
  return topython(writer, data, size);
}

/* Sends the gathered records. `untaken` of them, the last, are those of the write that sent
   them, whose failure the library counts as none taken: writer->uncounted keeps `written`
   to what reached the destination. */
static int sendgathered(binding_writer *writer, size_t untaken) {
  size_t sent = 0;
  while (sent < writer->gatheredsize) {
    int64_t taken = sendonce(writer, writer->gathered + sent, writer->gatheredsize - sent);
    if (taken < 0 && errno == EINTR) continue;
    if (taken <= 0) {
      if (taken == 0) errno = EIO;
      writer->uncounted = (int64_t)sent - (int64_t)(writer->gatheredsize - untaken);
      writer->gatheredsize = 0;
      return -1;
    }
    sent += (size_t)taken;
  }
  writer->gatheredsize = 0;
  return 0;
}

/* While close() runs: each record is kept, and sent with the others when no more fit or at
   the end of central directory record, zs_finish's last write, so that a failure is still
   met inside zs_finish and named by it. */
static int64_t gather(binding_writer *writer, const uint8_t *data, size_t size) {
  if (size > BINDING_GATHER - writer->gatheredsize && sendgathered(writer, 0) != 0) return -1;
  if (size > BINDING_GATHER) return sendonce(writer, data, size); /* no record is so long */
  memcpy(writer->gathered + writer->gatheredsize, data, size);
  writer->gatheredsize += size;
  static const uint8_t endrecord[4] = {'P', 'K', 5, 6};
  if (size >= 4 && memcmp(data, endrecord, 4) == 0 && sendgathered(writer, size) != 0) return -1;
  return (int64_t)size;
}

/* Called by the library, without the GIL, for up to 1 MiB at a time. */
static int64_t tooutput(void *context, const uint8_t *data, size_t size) {
  binding_writer *writer = context;
  return writer->gathered != NULL ? gather(writer, data, size) : sendonce(writer, data, size);
}

/* Before zs_finish: its records are gathered (without the memory for that, they go one by
   one). Not for a writer without destination, which keeps them anyway. */
void binding_gatherbegin(binding_writer *writer) {
  writer->gatheredsize = 0;
  writer->uncounted = 0;
  if (writer->output != OUTPUT_MEMORY) writer->gathered = malloc(BINDING_GATHER);
}

/* After zs_finish, without the GIL: when it `finished`, what it left gathered is sent
   (nothing, as its last write is the end record; this keeps a change of that from losing
   bytes unseen). Returns 0, or -1 with errno and a line saying why. */
int binding_gatherend(binding_writer *writer, int finished) {
  int result = 0;
  if (finished && writer->gathered != NULL && writer->gatheredsize > 0 &&
      sendgathered(writer, 0) != 0) {
    int error = errno;
    char line[200];
    snprintf(line, sizeof line, "Error writing the central directory: %s", strerror(error));
    binding_collect(&writer->lines, line);
    errno = error;
    result = -1;
  }
  free(writer->gathered);
  writer->gathered = NULL;
  return result;
}

zs_archive *binding_newarchive(binding_writer *writer, int fd) {
  /* Allocated here and handed to zs_init as a writer to reset, so that a failed allocation
     is a MemoryError and not a line on standard error; zs_free releases it with free(). */
  zs_archive *archive = calloc(1, sizeof(zs_archive));
  if (archive == NULL) {
    PyErr_NoMemory();
    return NULL;
  }
  if (writer->output == OUTPUT_DESCRIPTOR) binding_descriptorinit(&writer->descriptor, fd);
  zs_initoutput(writer->output == OUTPUT_MEMORY ? tomemory : tooutput, writer, archive);
  archive->fd = fd; /* read by the library for its messages alone, as its output is ours */
  zs_setmessages(archive, binding_collect, &writer->lines);
  return archive;
}
