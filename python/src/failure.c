/*
 * failure.c - the library's message lines, collected per call instead of printed, and a
 * failed call turned into the Python exception that says why: the output's own exception,
 * OSError with errno for a failed write, OrderError for a call out of order, MemoryError, or
 * ValueError for what the library refused.
 */
#include <errno.h>
#include <string.h>

#include "binding.h"

void binding_clearlines(binding_lines *lines) {
  lines->length = 0;
  lines->text[0] = '\0';
}

/* The library's message hook: runs inside a library call, without the GIL. */
void binding_collect(void *context, const char *line) {
  binding_lines *lines = context;
  size_t room = sizeof lines->text - 1 - lines->length;
  if (lines->length > 0 && room >= 2) {
    memcpy(lines->text + lines->length, "; ", 2);
    lines->length += 2;
    room -= 2;
  }
  size_t length = strlen(line);
  if (length > room) length = room;
  memcpy(lines->text + lines->length, line, length);
  lines->length += length;
  lines->text[lines->length] = '\0';
}

static PyObject *linesorfallback(const binding_lines *lines, const char *fallback) {
  const char *text = lines->length > 0 ? lines->text : fallback;
  /* The lines hold entry names as the caller gave them, in any encoding. */
  return PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "backslashreplace");
}

/* Adds the library's lines to an exception of the output's own as a note, then raises it. */
static void raisepending(binding_writer *writer) {
  PyObject *type = writer->pendingtype, *value = writer->pendingvalue;
  PyObject *traceback = writer->pendingtraceback;
  writer->pendingtype = writer->pendingvalue = writer->pendingtraceback = NULL;
  if (writer->lines.length > 0 && value != NULL) {
    PyObject *note = linesorfallback(&writer->lines, "");
    PyObject *result = note != NULL ? PyObject_CallMethod(value, "add_note", "O", note) : NULL;
    Py_XDECREF(result);
    Py_XDECREF(note);
    PyErr_Clear(); /* the exception matters, not its note */
  }
  PyErr_Restore(type, value, traceback);
}

PyObject *binding_raise(binding_writer *writer, int error, int writefailed, PyObject *name) {
  if (writer->pendingtype != NULL) {
    raisepending(writer);
    return NULL;
  }
  PyObject *message = linesorfallback(&writer->lines, "zipwriter: the call failed");
  if (message == NULL) return NULL;
  if (writefailed) {
    /* OSError(errno, text, entry name) becomes its subclass: BrokenPipeError for EPIPE... */
    PyObject *args = name != NULL ? Py_BuildValue("(iOO)", error, message, name)
                                  : Py_BuildValue("(iO)", error, message);
    if (args != NULL) {
      PyObject *exception = PyObject_Call(PyExc_OSError, args, NULL);
      if (exception != NULL) {
        PyErr_SetObject((PyObject *)Py_TYPE(exception), exception);
        Py_DECREF(exception);
      }
      Py_DECREF(args);
    }
  } else if (error == ENOMEM) {
    PyErr_SetObject(PyExc_MemoryError, message);
  } else {
    PyErr_SetObject(PyExc_ValueError, message);
  }
  Py_DECREF(message);
  return NULL;
}

PyObject *binding_raiseorder(binding_writer *writer) {
  PyObject *message = linesorfallback(&writer->lines, "zipwriter: call out of order");
  if (message != NULL) {
    PyErr_SetObject(binding_ordererror, message);
    Py_DECREF(message);
  }
  return NULL;
}
