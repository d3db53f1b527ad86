/*
 * writer.c - the Writer type: one archive being written, its whole, raw and streamed entries,
 * and its end (close writes the central directory, abort leaves it out). Every library call
 * runs between begincall and endcall, without the GIL.
 */
#include <errno.h>
#include <stdlib.h>

#include "binding.h"

/* Refuses a call on a writer that is already in a call (from another thread, or from its
   own output). */
int binding_notbusy(binding_writer *writer) {
  /* The flag needs no lock of its own: it is read and changed with the GIL held. It is still 1
     when topython takes the GIL back to call the target, so a target that calls its own writer
     ends here. */
  if (!writer->busy) return 0;
  PyErr_SetString(PyExc_RuntimeError,
                  "the ZipWriter is in a call already (another thread's, or its output's)");
  return -1;
}

/* Refuses a call on a writer that is busy or closed. */
int binding_usable(binding_writer *writer) {
  /* Busy is tested before closed, so archive is looked at only when no call is using it. */
  if (binding_notbusy(writer) < 0) return -1;
  if (writer->archive == NULL) {
    PyErr_SetString(binding_ordererror, "the archive is closed");
    return -1;
  }
  return 0;
}

/* Pairs with binding_endcall. busy must be set before the GIL is given up, or another thread could
   pass binding_notbusy and enter the library with the same archive. Between the two calls no
   Python object may be touched. */
void binding_begincall(binding_writer *writer) {
  writer->busy = 1;
  binding_clearlines(&writer->lines);
  errno = 0; /* so that ENOMEM afterwards comes from this call */
  binding_release(writer);
}

/* The GIL comes back first, since the fields below are read by other threads under it. The archive
   must still exist here, so releasearchive may only follow this call. */
void binding_endcall(binding_writer *writer) {
  binding_reacquire(writer);
  writer->busy = 0;
  /* uncounted corrects the library's count after a failed gathered send; a negative value wraps in
     uint64_t and so subtracts. With 1000 bytes gathered, the last 22 from the failing write, and
     300 sent, it is 300 - 978 = -678: the library counted 978 of them, and written grows by 300. */
  writer->written = writer->archive->writtenbytes + (uint64_t)writer->uncounted;
}

/* The exception for a failed entry call: OrderError when an entry was open (the library
   refuses every other entry call then), else what the failure says. */
PyObject *binding_entryfailed(binding_writer *writer, int error, int64_t status, PyObject *name,
                              int wasopen) {
  /* An exception raised by the Python output, or a failed write (negative status), is the truer
     cause and takes precedence over the order error. */
  if (wasopen && writer->pendingtype == NULL && status >= 0) return binding_raiseorder(writer);
  return binding_raise(writer, error, status < 0, name);
}

/* A NULL archive is what marks the writer as closed, for binding_usable and the closed attribute
   alike. open is reset with it, as it points to an entry of that archive. The bytes in kept are
   not touched, so take() still works. */
static void releasearchive(binding_writer *writer) {
  zs_free(writer->archive);
  writer->archive = NULL;
  writer->open = NULL;
}

/* Output kind and target are required, keepalive is optional, and the settings are keyword only.
   Until the archive is made the writer counts as closed, so a failure at any step leaves an object
   whose calls raise OrderError. */
static int writer_init(binding_writer *writer, PyObject *args, PyObject *keywords) {
  static char *names[] = {"output", "target",  "keepalive", "timeflags",
                          "level",  "comment", "offset",    NULL};
  int output = 0;
  PyObject *target = Py_None, *keepalive = Py_None;
  binding_settings settings = {0, -1, Py_None, 0};
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "iO|O$iiOL:Writer", names, &output, &target,
                                   &keepalive, &settings.timeflags, &settings.level,
                                   &settings.comment, &settings.offset))
    return -1;
  /* A second __init__ on a live writer would overwrite the archive pointer and lose the open
     archive. */
  if (writer->archive != NULL || writer->busy) {
    PyErr_SetString(binding_ordererror, "the writer is set up already");
    return -1;
  }
  /* Stays -1 for the outputs that have no descriptor. */
  int fd = -1;
  switch (output) {
    case OUTPUT_DESCRIPTOR:
      /* Takes an int or an object with fileno(), and sets the exception itself when it returns -1. */
      fd = PyObject_AsFileDescriptor(target);
      if (fd < 0) return -1;
      break;
    case OUTPUT_CALLABLE:
    case OUTPUT_WRITEMETHOD:
      if (!PyCallable_Check(target)) {
        PyErr_SetString(PyExc_TypeError, "the output must be callable");
        return -1;
      }
      break;
    case OUTPUT_MEMORY: break;
    default: PyErr_SetString(PyExc_ValueError, "unknown output"); return -1;
  }
  /* Must be set before binding_newarchive, which reads it to choose between tomemory and tooutput
     and to decide whether to set up the descriptor. */
  writer->output = (binding_output)output;
  /* The parsed arguments are borrowed, so a reference is taken for as long as the writer may call
     the target. A descriptor's object is not stored here; only keepalive can hold it. */
  if (output == OUTPUT_CALLABLE || output == OUTPUT_WRITEMETHOD)
    Py_XSETREF(writer->target, Py_NewRef(target));
  if (keepalive != Py_None) Py_XSETREF(writer->keepalive, Py_NewRef(keepalive));
  writer->archive = binding_newarchive(writer, fd);
  if (writer->archive == NULL) return -1;
  /* A refused setting drops the new archive, which puts the writer back in the closed state. */
  if (binding_applysettings(writer->archive, &writer->lines, &settings) != 0) {
    releasearchive(writer);
    return -1;
  }
  return 0;
}

PyDoc_STRVAR(
    write_doc,
    "write($self, name, data, /, *, mtime=None, mode=None, compress=True)\n--\n\n"
    "Write a whole entry: its header, with CRC and sizes, then data (any bytes-like object),\n"
    "deflated (compress=True) or stored. mtime: seconds since 1970 (int or float, such as\n"
    "os.stat().st_mtime; None: now). mode: a Unix mode (st_mode, or permission bits), or None.\n"
    "Raises OSError when the write fails (the entry is then not listed), OrderError while a\n"
    "streamed entry is open.");

/* write() and write_raw(): a whole entry, its arguments converted before anything is
   written; for a raw entry (crcobject given) the caller's size and CRC. Releases `data`. */
static PyObject *writewhole(binding_writer *writer, PyObject *nameobject, Py_buffer *data,
                            long long size, PyObject *crcobject, PyObject *mtime,
                            PyObject *modeobject, int compress) {
  const char *name;
  int64_t modtime;
  uint32_t mode, crc = 0;
  /* The holder is kept until the end of the function, so that name stays valid through the library
     call. */
  PyObject *holder = binding_name(nameobject, &name);
  /* binding_usable comes last, straight before the call begins, so that no argument conversion
     runs between that check and the busy mark. */
  if (holder == NULL || (crcobject != NULL && binding_crc(crcobject, &crc) < 0) ||
      binding_modtime(mtime, &modtime) < 0 || binding_mode(modeobject, &mode) < 0 ||
      binding_usable(writer) < 0) {
    Py_XDECREF(holder);
    PyBuffer_Release(data);
    return NULL;
  }
  /* Read before the call, as it must tell the state in which the library was asked. */
  int wasopen = writer->archive->openentry != NULL;
  int64_t status = 0;
  /* ZIP's method numbers: 8 is deflate, 0 is stored. */
  int method = compress ? 8 : 0;
  binding_begincall(writer);
  /* Only for raw or stored entries, whose bytes in the archive are the caller's bytes unchanged;
     deflated output does not exist yet at this point. */
  if (crcobject != NULL || !compress) binding_sendahead(writer, data->buf, data->len);
  zs_entry *entry = crcobject != NULL ? zs_writeentryraw(writer->archive, data->buf, data->len,
                                                         size, crc, name, modtime, method, &status)
                                      : zs_writeentry(writer->archive, data->buf, data->len, name,
                                                      modtime, method, &status);
  binding_endahead(writer);
  /* ZIP keeps a file's mode in the central directory record, not in the local header, so it can
     still be set after the entry's bytes have gone out. A mode of 0 sets nothing. */
  if (entry != NULL && mode != 0) zs_entrymode(writer->archive, entry, mode);
  /* Saved here because later calls, such as the buffer's release, may change errno. */
  int error = errno;
  binding_endcall(writer);
  /* The buffer is held for the whole library call: while it is, a bytearray cannot be resized by
     another thread running without our GIL. */
  PyBuffer_Release(data);
  PyObject *result = entry != NULL
                         ? Py_NewRef(Py_None)
                         : binding_entryfailed(writer, error, status, nameobject, wasopen);
  Py_DECREF(holder);
  return result;
}

static PyObject *writer_write(binding_writer *writer, PyObject *args, PyObject *keywords) {
  static char *names[] = {"name", "data", "mtime", "mode", "compress", NULL};
  PyObject *nameobject, *mtime = Py_None, *modeobject = Py_None;
  Py_buffer data;
  int compress = 1;
  /* On failure there is no buffer to release: the parser itself releases one it had filled before
     a later argument was refused. */
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "Oy*|$OOp:write", names, &nameobject, &data,
                                   &mtime, &modeobject, &compress))
    return NULL;
  /* A NULL crcobject selects the ordinary entry, for which the size of 0 is not used. */
  return writewhole(writer, nameobject, &data, 0, NULL, mtime, modeobject, compress);
}

PyDoc_STRVAR(
    writeraw_doc,
    "write_raw($self, name, data, size, crc, /, *, mtime=None, mode=None, compress=True)\n--\n\n"
    "Write a whole entry of data compressed elsewhere, as it is: raw deflate (compress=True, no\n"
    "zlib header or trailer) or stored (compress=False, then size must be len(data)). size and\n"
    "crc are those of the uncompressed data; they are not checked (a wrong CRC reaches readers,\n"
    "which report the entry as damaged).");

static PyObject *writer_writeraw(binding_writer *writer, PyObject *args, PyObject *keywords) {
  static char *names[] = {"name", "data", "size", "crc", "mtime", "mode", "compress", NULL};
  PyObject *nameobject, *crcobject, *mtime = Py_None, *modeobject = Py_None;
  Py_buffer data;
  long long size;
  int compress = 1;
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "Oy*LO|$OOp:write_raw", names, &nameobject,
                                   &data, &size, &crcobject, &mtime, &modeobject, &compress))
    return NULL;
  /* From here writewhole owns the buffer and releases it on every path, as it does for write(). */
  return writewhole(writer, nameobject, &data, size, crcobject, mtime, modeobject, compress);
}

/* _begin(name, *, mtime, mode, compress, zip64, raw): the streamed entry behind open(). */
static PyObject *writer_begin(binding_writer *writer, PyObject *args, PyObject *keywords) {
  static char *names[] = {"name", "mtime", "mode", "compress", "zip64", "raw", NULL};
  PyObject *nameobject, *mtime = Py_None, *modeobject = Py_None;
  int compress = 1, zip64 = 0, raw = 0;
  /* The name after the colon makes argument errors speak of open(), the public method, and not of
     _begin. */
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "O|$OOppp:open", names, &nameobject, &mtime,
                                   &modeobject, &compress, &zip64, &raw))
    return NULL;
  const char *name;
  int64_t modtime;
  uint32_t mode;
  PyObject *holder = binding_name(nameobject, &name);
  /* As in writewhole, all arguments are converted before the writer's state is checked, and
     nothing has been written if one is refused. */
  if (holder == NULL || binding_modtime(mtime, &modtime) < 0 ||
      binding_mode(modeobject, &mode) < 0 || binding_usable(writer) < 0) {
    Py_XDECREF(holder);
    return NULL;
  }
  int flags = (zip64 ? ZS_ENTRY_ZIP64 : 0) | (raw ? ZS_ENTRY_RAW : 0);
  int wasopen = writer->archive->openentry != NULL;
  int64_t status = 0;
  binding_begincall(writer);
  zs_entry *entry = zs_entrybeginx(writer->archive, name, modtime, compress ? 8 : 0, flags,
                                   &status);
  if (entry != NULL && mode != 0) zs_entrymode(writer->archive, entry, mode);
  int error = errno;
  binding_endcall(writer);
  PyObject *result = Py_NewRef(Py_None);
  if (entry != NULL) {
    /* Set only on success. A begin refused because another entry is open leaves open and openraw
       as they were, so that entry can go on. */
    writer->open = entry;
    writer->openraw = raw;
  } else {
    Py_SETREF(result, binding_entryfailed(writer, error, status, nameobject, wasopen));
  }
  Py_DECREF(holder);
  return result;
}

/* The open streamed entry of the kind a data call needs, or NULL with OrderError. */
static zs_entry *openentry(binding_writer *writer, int raw) {
  /* The three refusals go from the writer to the entry: busy or closed, nothing open, then the
     wrong kind. The last keeps already compressed pieces out of an entry that the library deflates
     itself, and plain pieces out of a raw one. */
  if (binding_usable(writer) < 0) return NULL;
  if (writer->open == NULL) {
    PyErr_SetString(binding_ordererror, "no streamed entry is open");
    return NULL;
  }
  if (writer->openraw != raw) {
    PyErr_SetString(binding_ordererror, raw ? "the open entry takes write(), not write_raw()"
                                            : "the open entry takes write_raw(), not write()");
    return NULL;
  }
  return writer->open;
}

static PyObject *entryname(const zs_entry *entry) {
  /* Bytes that are not valid UTF-8 become lone surrogates instead of an error: a byte 0xFF in the
     name gives U+DCFF. */
  return PyUnicode_DecodeUTF8(entry->fullname, entry->namelength, "surrogateescape");
}

/* The exception for a failed data or end call, which names the entry. */
static PyObject *datafailed(binding_writer *writer, zs_entry *entry, int error, int64_t status) {
  /* The writer's open entry is left set, so a failed piece does not end the stream; _end or
     _abandon still has to. If the name cannot be decoded, that exception is raised instead. */
  PyObject *name = entryname(entry);
  if (name == NULL) return NULL;
  binding_raise(writer, error, status < 0, name);
  Py_DECREF(name);
  return NULL;
}

/* _data and _rawdata: the next piece of the open entry (with the caller's size and CRC for
   a raw one). Returns len(data), or NULL with the exception. Releases `data`. */
static PyObject *writepiece(binding_writer *writer, Py_buffer *data, long long size,
                            PyObject *crcobject) {
  uint32_t crc = 0;
  int raw = crcobject != NULL;
  /* When the CRC is refused, openentry is not called, so the conversion's exception is the one the
     caller sees. */
  zs_entry *entry = raw && binding_crc(crcobject, &crc) < 0 ? NULL : openentry(writer, raw);
  if (entry == NULL) {
    PyBuffer_Release(data);
    return NULL;
  }
  int64_t status = 0;
  binding_begincall(writer);
  zs_entry *done = raw ? zs_entrydataraw(writer->archive, entry, data->buf, data->len, size, crc,
                                         &status)
                       : zs_entrydata(writer->archive, entry, data->buf, data->len, 0, &status);
  int error = errno;
  binding_endcall(writer);
  /* Read before the release, after which the view must not be used. */
  Py_ssize_t length = data->len;
  PyBuffer_Release(data);
  if (done == NULL) return datafailed(writer, entry, error, status);
  /* The whole length or an exception, never a partial count, so a caller need not offer a rest
     again. */
  return PyLong_FromSsize_t(length);
}

/* _data(data): the next piece of the open entry. */
static PyObject *writer_data(binding_writer *writer, PyObject *args) {
  Py_buffer data;
  if (!PyArg_ParseTuple(args, "y*:write", &data)) return NULL;
  return writepiece(writer, &data, 0, NULL);
}

/* _rawdata(data, size, crc): the next piece of the open raw entry. */
static PyObject *writer_rawdata(binding_writer *writer, PyObject *args) {
  Py_buffer data;
  long long size;
  PyObject *crcobject;
  if (!PyArg_ParseTuple(args, "y*LO:write_raw", &data, &size, &crcobject)) return NULL;
  return writepiece(writer, &data, size, crcobject);
}

/* _end(): the open entry's end and data descriptor. A failed end leaves the entry out. */
static PyObject *writer_end(binding_writer *writer, PyObject *unused) {
  (void)unused;
  /* Passing the writer's own openraw makes the check of the kind pass for either; what remains is
     that the writer is usable and an entry is open. */
  zs_entry *entry = openentry(writer, writer->openraw);
  if (entry == NULL) return NULL;
  PyObject *name = entryname(entry); /* the entry is released if the end fails */
  if (name == NULL) return NULL;
  int64_t status = 0;
  binding_begincall(writer);
  zs_entry *done = zs_entryend(writer->archive, entry, &status);
  int error = errno;
  binding_endcall(writer);
  /* Cleared on failure as well, since the entry is then gone and the pointer would dangle. */
  writer->open = NULL;
  PyObject *result = done != NULL ? Py_NewRef(Py_None)
                                  : binding_raise(writer, error, status < 0, name);
  Py_DECREF(name);
  return result;
}

/* _abandon(): leaves the open entry out of the archive (its stream was not closed, or was
   left by an exception), so that no truncated entry is listed. Writes nothing. */
static PyObject *writer_abandon(binding_writer *writer, PyObject *unused) {
  (void)unused;
  /* With nothing open, or during another call, this returns None and changes nothing, so cleanup
     code never gets an exception here that hides the first one. */
  if (writer->archive == NULL || writer->open == NULL || writer->busy) Py_RETURN_NONE;
  writer->open->broken = 1; /* zs_entryend drops a broken entry and writes nothing */
  binding_begincall(writer);
  zs_entryend(writer->archive, writer->open, NULL);
  binding_endcall(writer);
  binding_clearlines(&writer->lines); /* the line says what the caller asked for */
  writer->open = NULL;
  Py_RETURN_NONE;
}

PyDoc_STRVAR(
    close_doc,
    "close($self, /)\n--\n\n"
    "Finish the archive: write the central directory and the end records, then release the\n"
    "writer. Closing a closed writer does nothing. Raises OrderError while a streamed entry is\n"
    "open, OSError when the write fails (the writer is released all the same).");

static PyObject *writer_close(binding_writer *writer, PyObject *unused) {
  (void)unused;
  /* Not binding_usable, which would raise for a closed writer, where close() simply returns. */
  if (binding_notbusy(writer) < 0) return NULL;
  if (writer->archive == NULL) Py_RETURN_NONE;
  if (writer->archive->openentry != NULL) {
    /* Refused by the library before anything is written: the entry may still be ended. */
    binding_begincall(writer);
    zs_finish(writer->archive, NULL);
    binding_endcall(writer);
    return binding_raiseorder(writer);
  }
  int64_t status = 0;
  /* Before the call begins, as a non-NULL gathered buffer is what makes tooutput collect the
     records that zs_finish writes. */
  binding_gatherbegin(writer);
  binding_begincall(writer);
  /* Returns 0 on success. */
  int finished = zs_finish(writer->archive, &status);
  int error = errno;
  /* Has to come before binding_endcall: it may still send bytes, and topython expects the GIL to
     be given up. It also frees the buffer, finished or not. A failure here counts as a failed
     write, hence the negative status. */
  if (binding_gatherend(writer, finished == 0) != 0) {
    finished = -1;
    status = -1;
    error = errno;
  }
  binding_endcall(writer);
  /* After binding_endcall, which reads the byte count from the archive. The release happens on
     failure too, so a failed close cannot be tried again: the next one finds a closed writer and
     returns None. */
  releasearchive(writer);
  if (finished != 0) return binding_raise(writer, error, status < 0, NULL);
  Py_RETURN_NONE;
}

PyDoc_STRVAR(
    abort_doc,
    "abort($self, /)\n--\n\n"
    "Release the writer without finishing the archive: no central directory is written, so no\n"
    "reader takes what was written for a complete archive. Leaving a with block by an exception\n"
    "does this. Aborting a closed writer does nothing.");

static PyObject *writer_abort(binding_writer *writer, PyObject *unused) {
  (void)unused;
  if (binding_notbusy(writer) < 0) return NULL;
  /* Bytes already kept in memory stay, and take() still returns them. */
  releasearchive(writer);
  Py_RETURN_NONE;
}

PyDoc_STRVAR(
    take_doc,
    "take($self, /)\n--\n\n"
    "Return the bytes written since the last take() and forget them: for a writer made without\n"
    "a destination, whose bytes are kept in memory (a generator serving the archive yields\n"
    "them). Works after close() too, for the central directory.");

static PyObject *writer_take(binding_writer *writer, PyObject *unused) {
  (void)unused;
  if (writer->output != OUTPUT_MEMORY) {
    PyErr_SetString(PyExc_ValueError, "take() is for a ZipWriter without a destination");
    return NULL;
  }
  /* A call in progress may be moving kept with realloc in tomemory, without the GIL, so it cannot
     be read then. */
  if (binding_notbusy(writer) < 0) return NULL;
  PyObject *taken = PyBytes_FromStringAndSize((const char *)writer->kept,
                                              (Py_ssize_t)writer->keptsize);
  /* Only the size goes back to 0, and only once the copy exists; without memory for it the bytes
     stay for another try. The capacity is reused: after 100000 bytes the buffer has grown from
     65536 to 131072, and the next 100000 fit without a realloc. */
  if (taken != NULL) writer->keptsize = 0;
  return taken;
}

static PyObject *writer_enter(binding_writer *writer, PyObject *unused) {
  (void)unused;
  return Py_NewRef((PyObject *)writer);
}

static PyObject *writer_exit(binding_writer *writer, PyObject *args) {
  PyObject *type, *value, *traceback;
  if (!PyArg_ParseTuple(args, "OOO:__exit__", &type, &value, &traceback)) return NULL;
  /* The type is None when the block ended normally. An exception from close() reaches the caller,
     as in a plain call. */
  PyObject *result = type == Py_None ? writer_close(writer, NULL) : writer_abort(writer, NULL);
  if (result == NULL) return NULL;
  Py_DECREF(result);
  /* False lets an exception from the block go on after the abort. */
  Py_RETURN_FALSE;
}

static PyObject *writer_getwritten(binding_writer *writer, void *unused) {
  (void)unused;
  /* A copy made by binding_endcall, so it outlives the archive and can be read after close();
     during a call it still gives the count from before it. */
  return PyLong_FromUnsignedLongLong(writer->written);
}

static PyObject *writer_getclosed(binding_writer *writer, void *unused) {
  (void)unused;
  return PyBool_FromLong(writer->archive == NULL);
}

/* The target may be a method of an object that refers back to this writer, and a pending traceback
   holds frames that may do so too. Each Python reference the struct owns must be visited, or such
   a cycle is not collected. */
static int writer_traverse(binding_writer *writer, visitproc visit, void *arg) {
  Py_VISIT(writer->target);
  Py_VISIT(writer->keepalive);
  Py_VISIT(writer->pendingtype);
  Py_VISIT(writer->pendingvalue);
  Py_VISIT(writer->pendingtraceback);
  return 0;
}

/* Py_CLEAR sets a field to NULL before dropping the reference, so code run by that drop does not
   meet a dying object. It may run twice: by the collector, then from writer_dealloc. */
static int writer_clear(binding_writer *writer) {
  Py_CLEAR(writer->target);
  Py_CLEAR(writer->keepalive);
  Py_CLEAR(writer->pendingtype);
  Py_CLEAR(writer->pendingvalue);
  Py_CLEAR(writer->pendingtraceback);
  return 0;
}

static void writer_dealloc(binding_writer *writer) {
  /* First, so that the collector does not traverse a writer that is partly taken down. */
  PyObject_GC_UnTrack(writer);
  releasearchive(writer); /* not finished: an archive nobody closed is incomplete */
  free(writer->kept);
  free(writer->filebuffer);
  writer_clear(writer);
  Py_TYPE(writer)->tp_free((PyObject *)writer);
}

/* Names with an underscore are the steps behind a streamed entry: _begin, then _data or _rawdata
   as often as needed, then _end or _abandon. */
static PyMethodDef writer_methods[] = {
    {"write", (PyCFunction)(void (*)(void))writer_write, METH_VARARGS | METH_KEYWORDS, write_doc},
    {"write_raw", (PyCFunction)(void (*)(void))writer_writeraw, METH_VARARGS | METH_KEYWORDS,
     writeraw_doc},
    {"write_file", (PyCFunction)(void (*)(void))binding_writefile, METH_FASTCALL | METH_KEYWORDS,
     binding_writefiledoc},
    {"_begin", (PyCFunction)(void (*)(void))writer_begin, METH_VARARGS | METH_KEYWORDS, NULL},
    {"_data", (PyCFunction)writer_data, METH_VARARGS, NULL},
    {"_rawdata", (PyCFunction)writer_rawdata, METH_VARARGS, NULL},
    {"_end", (PyCFunction)writer_end, METH_NOARGS, NULL},
    {"_abandon", (PyCFunction)writer_abandon, METH_NOARGS, NULL},
    {"close", (PyCFunction)writer_close, METH_NOARGS, close_doc},
    {"abort", (PyCFunction)writer_abort, METH_NOARGS, abort_doc},
    {"take", (PyCFunction)writer_take, METH_NOARGS, take_doc},
    {"__enter__", (PyCFunction)writer_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)writer_exit, METH_VARARGS,
     "Close the writer, or abort it when the block ends by an exception."},
    {NULL, NULL, 0, NULL}};

/* A NULL setter makes an attribute read-only. */
static PyGetSetDef writer_getset[] = {
    {"written", (getter)writer_getwritten, NULL,
     "Bytes written so far (those that reached the destination before a failure included).", NULL},
    {"closed", (getter)writer_getclosed, NULL, "True once closed or aborted.", NULL},
    {NULL, NULL, NULL, NULL, NULL}};

/* PyType_GenericNew gives zeroed memory, so a writer whose __init__ has not run has a NULL archive
   and counts as closed. Py_TPFLAGS_HAVE_GC goes with the traverse and clear functions, and with
   the untracking in writer_dealloc; the remaining slots are filled by PyType_Ready in module_exec. */
PyTypeObject binding_writertype = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zipwriter._zipwriter.Writer",
    .tp_basicsize = sizeof(binding_writer),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "The library's writer; use zipwriter.ZipWriter.",
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)writer_init,
    .tp_dealloc = (destructor)writer_dealloc,
    .tp_traverse = (traverseproc)writer_traverse,
    .tp_clear = (inquiry)writer_clear,
    .tp_methods = writer_methods,
    .tp_getset = writer_getset,
};
