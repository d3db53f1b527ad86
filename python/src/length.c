/*
 * length.c - length(plans, settings): the exact byte count of an archive of planned entries,
 * computed by the library's own length calls (the code that writes the records), for a
 * Content-Length sent before the first byte.
 */
#include <stdlib.h>

#include "binding.h"

/* The fields of a zipwriter.Plan, in its order. */
enum {
  PLAN_NAME,
  PLAN_SIZE,
  PLAN_MTIME,
  PLAN_COMPRESSEDSIZE,
  PLAN_COMPRESS,
  PLAN_STREAMED,
  PLAN_ZIP64,
  PLAN_FIELDS
};

static int planint(PyObject *given, const char *field, int64_t *value) {
  if (!PyLong_Check(given)) {
    PyErr_Format(PyExc_TypeError, "a plan's %s must be int, not %.100s", field,
                 Py_TYPE(given)->tp_name);
    return -1;
  }
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(given, &overflow);
  if (number == -1 && PyErr_Occurred()) return -1;
  if (overflow != 0) {
    PyErr_Format(PyExc_ValueError, "a plan's %s is out of range", field);
    return -1;
  }
  *value = number;
  return 0;
}

/* Adds one plan to `length`; -1 with an exception when it is malformed or refused. */
static int addplan(zs_archive *archive, zs_length *length, binding_lines *lines, PyObject *plan) {
  PyObject *fields = PySequence_Fast(plan, "a plan must be a zipwriter.Plan or a sequence");
  if (fields == NULL) return -1;
  if (PySequence_Fast_GET_SIZE(fields) != PLAN_FIELDS) {
    PyErr_Format(PyExc_TypeError, "a plan has %d fields, not %zd", PLAN_FIELDS,
                 PySequence_Fast_GET_SIZE(fields));
    Py_DECREF(fields);
    return -1;
  }
  PyObject **field = PySequence_Fast_ITEMS(fields);
  zs_entryplan entry = {0};
  int compress = -1, streamed = -1, zip64 = -1;
  PyObject *holder = binding_name(field[PLAN_NAME], &entry.name);
  int ok = holder != NULL && planint(field[PLAN_SIZE], "size", &entry.uncompressedsize) == 0 &&
           binding_modtime(field[PLAN_MTIME], &entry.modtime) == 0 &&
           (compress = PyObject_IsTrue(field[PLAN_COMPRESS])) >= 0 &&
           (streamed = PyObject_IsTrue(field[PLAN_STREAMED])) >= 0 &&
           (zip64 = PyObject_IsTrue(field[PLAN_ZIP64])) >= 0;
  if (ok && field[PLAN_COMPRESSEDSIZE] == Py_None) {
    if (compress) {
      PyErr_SetString(PyExc_ValueError,
                      "a deflated entry's length needs its compressed_size (a raw entry)");
      ok = 0;
    }
    entry.compressedsize = entry.uncompressedsize;
  } else if (ok) {
    ok = planint(field[PLAN_COMPRESSEDSIZE], "compressed_size", &entry.compressedsize) == 0;
  }
  if (ok && zip64 && !streamed) {
    PyErr_SetString(PyExc_ValueError, "zip64 is a streamed entry's setting");
    ok = 0;
  }
  if (ok) {
    entry.method = compress ? 8 : 0;
    entry.streamed = streamed;
    entry.flags = zip64 ? ZS_ENTRY_ZIP64 : 0;
    binding_clearlines(lines);
    if (zs_lengthadd(archive, length, &entry) != 0) {
      PyErr_SetString(PyExc_ValueError, lines->length > 0 ? lines->text : "refused plan");
      ok = 0;
    }
  }
  Py_XDECREF(holder);
  Py_DECREF(fields);
  return ok ? 0 : -1;
}

PyObject *binding_length(PyObject *module, PyObject *args, PyObject *keywords) {
  (void)module;
  static char *names[] = {"plans", "timeflags", "comment", "offset", NULL};
  PyObject *plans;
  binding_settings settings = {0, -1, Py_None, 0};
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "O|$iOL:length", names, &plans,
                                   &settings.timeflags, &settings.comment, &settings.offset))
    return NULL;
  PyObject *iterator = PyObject_GetIter(plans);
  if (iterator == NULL) return NULL;
  /* A writer for the settings alone: nothing is written through it. Allocated here so that
     running out of memory is a MemoryError, not a line on standard error. */
  zs_archive *archive = calloc(1, sizeof(zs_archive));
  if (archive == NULL) {
    Py_DECREF(iterator);
    return PyErr_NoMemory();
  }
  binding_lines lines;
  binding_clearlines(&lines);
  zs_init(-1, archive);
  zs_setmessages(archive, binding_collect, &lines);
  PyObject *result = NULL;
  if (binding_applysettings(archive, &lines, &settings) == 0) {
    zs_length length = {0};
    PyObject *plan;
    int ok = 1;
    while (ok && (plan = PyIter_Next(iterator)) != NULL) {
      ok = addplan(archive, &length, &lines, plan) == 0;
      Py_DECREF(plan);
    }
    if (ok && !PyErr_Occurred()) {
      binding_clearlines(&lines);
      int64_t total = zs_lengthtotal(archive, &length);
      if (total >= 0)
        result = PyLong_FromLongLong(total);
      else
        PyErr_SetString(PyExc_ValueError,
                        lines.length > 0 ? lines.text : "the archive is too long");
    }
  }
  zs_free(archive);
  Py_DECREF(iterator);
  return result;
}
