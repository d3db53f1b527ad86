/*
 * arguments.c - a call's arguments as the library takes them, checked before anything is
 * written: entry names, modification times, modes and CRCs.
 */
#include <math.h>
#include <string.h>
#include <time.h>

#include "binding.h"

/* A name as the library takes it: str in UTF-8 (surrogate escapes, as os.fsdecode makes them
   from undecodable file names, back to their bytes) or bytes as they are. Returns a new
   reference that keeps *name valid, or NULL with an exception. */
PyObject *binding_name(PyObject *given, const char **name) {
  PyObject *holder = NULL;
  const char *text = NULL;
  Py_ssize_t length = 0;
  if (PyUnicode_Check(given)) {
    text = PyUnicode_AsUTF8AndSize(given, &length);
    if (text != NULL) {
      holder = Py_NewRef(given);
    } else if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      PyErr_Clear();
      holder = PyUnicode_AsEncodedString(given, "utf-8", "surrogateescape");
      if (holder == NULL) return NULL;
      text = PyBytes_AS_STRING(holder);
      length = PyBytes_GET_SIZE(holder);
    } else {
      return NULL;
    }
  } else if (PyBytes_Check(given)) {
    holder = Py_NewRef(given);
    text = PyBytes_AS_STRING(given);
    length = PyBytes_GET_SIZE(given);
  } else {
    PyErr_Format(PyExc_TypeError, "an entry name must be str or bytes, not %.100s",
                 Py_TYPE(given)->tp_name);
    return NULL;
  }
  /* The library stops at a zero byte, which could make two entries share a name. */
  if ((Py_ssize_t)strlen(text) != length) {
    Py_DECREF(holder);
    PyErr_SetString(PyExc_ValueError, "an entry name holds a zero byte");
    return NULL;
  }
  if (length > BINDING_MAXNAME) {
    Py_DECREF(holder);
    PyErr_Format(PyExc_ValueError, "an entry name of %zd bytes is longer than %d bytes", length,
                 BINDING_MAXNAME);
    return NULL;
  }
  *name = text;
  return holder;
}

/* Seconds since 1970 as int or float (os.stat's st_mtime), or None for now. */
int binding_modtime(PyObject *given, int64_t *modtime) {
  if (given == NULL || given == Py_None) {
    *modtime = (int64_t)time(NULL);
    return 0;
  }
  if (PyFloat_Check(given)) {
    double seconds = floor(PyFloat_AS_DOUBLE(given));
    /* 2^63 itself is not an int64_t; NaN fails both comparisons. */
    if (!(seconds >= -9223372036854775808.0 && seconds < 9223372036854775808.0)) {
      PyErr_SetString(PyExc_ValueError, "mtime is out of range");
      return -1;
    }
    *modtime = (int64_t)seconds;
    return 0;
  }
  if (!PyLong_Check(given)) {
    PyErr_Format(PyExc_TypeError, "mtime must be int, float or None, not %.100s",
                 Py_TYPE(given)->tp_name);
    return -1;
  }
  int overflow = 0;
  long long seconds = PyLong_AsLongLongAndOverflow(given, &overflow);
  if (overflow != 0) {
    PyErr_SetString(PyExc_ValueError, "mtime is out of range");
    return -1;
  }
  if (seconds == -1 && PyErr_Occurred()) return -1;
  *modtime = seconds;
  return 0;
}

/* An int from 0 to `most`, or TypeError naming `what`, or ValueError with `range`. */
static int boundedint(PyObject *given, const char *what, long long most, const char *range,
                      long long *value) {
  if (!PyLong_Check(given)) {
    PyErr_Format(PyExc_TypeError, "%s must be int, not %.100s", what, Py_TYPE(given)->tp_name);
    return -1;
  }
  int overflow = 0;
  *value = PyLong_AsLongLongAndOverflow(given, &overflow);
  if (*value == -1 && PyErr_Occurred()) return -1;
  if (overflow != 0 || *value < 0 || *value > most) {
    PyErr_SetString(PyExc_ValueError, range);
    return -1;
  }
  return 0;
}

/* A Unix mode (os.stat's st_mode, or permission bits alone), or None for none. */
int binding_mode(PyObject *given, uint32_t *mode) {
  long long value = 0;
  if (given != NULL && given != Py_None &&
      boundedint(given, "mode", 0xFFFF,
                 "mode must be a file type and permission bits (0 to 0o177777)", &value) < 0)
    return -1;
  *mode = (uint32_t)value;
  return 0;
}

int binding_crc(PyObject *given, uint32_t *crc) {
  long long value;
  if (boundedint(given, "crc", 0xFFFFFFFFLL, "crc must be a CRC-32 (0 to 0xFFFFFFFF)", &value) < 0)
    return -1;
  *crc = (uint32_t)value;
  return 0;
}
