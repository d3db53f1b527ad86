/*
 * settings.c - an archive's settings, given when a writer is made (and to length(), which
 * counts what they add): how times are stored, the deflate level, the archive comment and
 * the start offset. Each goes through its library call, which refuses what it cannot take.
 * Every archive keeps its entries compact and takes long names: nothing in Python holds an
 * entry past the next, and a name is never cut; neither changes the bytes of other names.
 */
#include "binding.h"

/* The library's refusal (or the given fallback) as a ValueError. */
static int refused(const binding_lines *lines, const char *fallback) {
  PyErr_SetString(PyExc_ValueError, lines->length > 0 ? lines->text : fallback);
  return -1;
}

int binding_applysettings(zs_archive *archive, binding_lines *lines,
                          const binding_settings *settings) {
  binding_clearlines(lines);
  if (zs_setentries(archive, ZS_ENTRIES_COMPACT | ZS_ENTRIES_LONGNAMES) != 0)
    return refused(lines, "refused entry settings");
  if (zs_settimes(archive, settings->timeflags) != 0) return refused(lines, "unknown times");
  if (zs_setlevel(archive, settings->level) != 0) return refused(lines, "unknown level");
  if (settings->offset != 0 && zs_setstartoffset(archive, settings->offset) != 0)
    return refused(lines, "refused start offset");
  if (settings->comment == NULL || settings->comment == Py_None) return 0;
  const char *text;
  Py_ssize_t length;
  if (PyUnicode_Check(settings->comment)) {
    text = PyUnicode_AsUTF8AndSize(settings->comment, &length);
    if (text == NULL) return -1;
  } else if (PyBytes_Check(settings->comment)) {
    text = PyBytes_AS_STRING(settings->comment);
    length = PyBytes_GET_SIZE(settings->comment);
  } else {
    PyErr_Format(PyExc_TypeError, "a comment must be str, bytes or None, not %.100s",
                 Py_TYPE(settings->comment)->tp_name);
    return -1;
  }
  if (zs_setcomment(archive, text, length) != 0) return refused(lines, "refused comment");
  return 0;
}
