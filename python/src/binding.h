/*
 * binding.h - what the files of the _zipwriter extension module share: the writer object, the
 * lines the library's message hook collects, and the helpers each file offers the others.
 *
 * Every library call runs without the GIL (the library compresses and writes there, so other
 * threads run meanwhile); an output that is Python code takes the GIL back for its call
 * alone. One writer is used by one call at a time: a second call, from another thread or from
 * the writer's own output, is refused (the library keeps no lock of its own).
 */
#ifndef ZIPWRITER_BINDING_H
#define ZIPWRITER_BINDING_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

#include "zipwriter.h"

/* The longest entry name the library stores whole (ZS_ENTRIES_LONGNAMES, which every archive
   of the module has); longer ones are refused, never cut. */
#define BINDING_MAXNAME 65535

/* write_file writes files up to this size whole, larger ones streamed, read and written in
   pieces of BINDING_FILEREAD: half a pipe's buffer, so that its reader empties one piece while
   the next is read (1 MiB pieces took twice as long into a pipe, measured). */
#define BINDING_FILEPIECE (1u << 20)
#define BINDING_FILEREAD  (32u << 10)

/* close() gathers the central directory's records (a write each from the library, some 70
   bytes an entry) into writes of up to this many bytes. */
#define BINDING_GATHER (256u << 10)

/* The lines the library gave during one call, joined by "; " (cut at the end if too long). */
typedef struct {
  char text[2048];
  size_t length;
} binding_lines;

/* Where the archive's bytes go. */
typedef enum {
  OUTPUT_DESCRIPTOR,  /* a descriptor (descriptor.c), written as the library writes one */
  OUTPUT_CALLABLE,    /* target(bytes) takes every byte; its result is ignored */
  OUTPUT_WRITEMETHOD, /* target is a file's write: it returns how many bytes it took */
  OUTPUT_MEMORY       /* kept in `kept` until take() */
} binding_output;

/* A descriptor output, written by the module (descriptor.c) so that a whole entry's header
   and data go out in one system call. */
typedef struct {
  int fd;
  int socket;           /* 1 when fd was a socket when the writer was made */
  const uint8_t *ahead; /* the data of the whole entry being written, or NULL */
  size_t aheadsize;     /* its bytes, at most BINDING_FILEPIECE of them */
  size_t aheadsent;     /* bytes of it sent with the header */
  size_t aheadtaken;    /* bytes of it the library has offered and been told were taken */
  int headernext;       /* 1 until the header's write, which is the library's next */
} binding_descriptor;

typedef struct {
  PyObject_HEAD zs_archive *archive; /* NULL once closed or aborted */
  binding_output output;
  PyObject *target;        /* the callable or write method, NULL for the other outputs */
  PyObject *keepalive;     /* the object whose descriptor is written (a socket), or NULL */
  PyThreadState *released; /* the thread's state while a library call runs without the GIL */
  PyObject *pendingtype;   /* an exception the output raised during the current call */
  PyObject *pendingvalue;
  PyObject *pendingtraceback;
  binding_lines lines; /* what the library said during the current call */
  uint8_t *kept;       /* OUTPUT_MEMORY: bytes written and not yet taken */
  size_t keptsize;
  size_t keptcapacity;
  zs_entry *open;                /* the streamed entry begun and not yet ended, or NULL */
  int openraw;                   /* 1 when it was begun for write_raw pieces */
  int busy;                      /* 1 while a call of this writer runs */
  uint64_t written;              /* bytes written, kept once the archive is released */
  uint8_t *filebuffer;           /* write_file's BINDING_FILEPIECE bytes, allocated on first use */
  binding_descriptor descriptor; /* OUTPUT_DESCRIPTOR */
  uint8_t *gathered;             /* while close() runs: records taken and not yet sent, or NULL */
  size_t gatheredsize;
  int64_t uncounted; /* bytes that reached the output less those the library counts */
} binding_writer;

/* The settings of an archive, as ZipWriter and length() take them. */
typedef struct {
  int timeflags;     /* ZS_TIMES_... */
  int level;         /* zlib's 1 to 9, or -1 for its default */
  PyObject *comment; /* str, bytes or None (borrowed) */
  long long offset;  /* bytes before the archive's first byte */
} binding_settings;

/* module.c */
extern PyObject *binding_ordererror;

/* writer.c: the Writer type, and what each call of the library on a writer goes through. */
extern PyTypeObject binding_writertype;
int binding_notbusy(binding_writer *writer);    /* RuntimeError while a call runs */
int binding_usable(binding_writer *writer);     /* and OrderError once closed */
void binding_begincall(binding_writer *writer); /* gives up the GIL */
void binding_endcall(binding_writer *writer);   /* takes it back */
PyObject *binding_entryfailed(binding_writer *writer, int error, int64_t status, PyObject *name,
                              int wasopen);

/* output.c: where the library's writes go, and the GIL around each library call. */
zs_archive *binding_newarchive(binding_writer *writer, int fd);
void binding_release(binding_writer *writer);
void binding_reacquire(binding_writer *writer);
void binding_gatherbegin(binding_writer *writer);
int binding_gatherend(binding_writer *writer, int finished);

/* descriptor.c: a descriptor's writes, a whole entry's data sent with its header. */
void binding_descriptorinit(binding_descriptor *descriptor, int fd);
int64_t binding_todescriptor(binding_descriptor *descriptor, const uint8_t *data, size_t size);
void binding_sendahead(binding_writer *writer, const void *data, int64_t size);
void binding_endahead(binding_writer *writer);

/* failure.c: the library's lines, and failed calls turned into Python exceptions. */
void binding_collect(void *lines, const char *line);
void binding_clearlines(binding_lines *lines);
PyObject *binding_raise(binding_writer *writer, int error, int writefailed, PyObject *name);
PyObject *binding_raiseorder(binding_writer *writer);

/* arguments.c: names, times and modes as the library takes them. */
PyObject *binding_name(PyObject *given, const char **name);
int binding_modtime(PyObject *given, int64_t *modtime);
int binding_mode(PyObject *given, uint32_t *mode);
int binding_crc(PyObject *given, uint32_t *crc);

/* settings.c: ValueError (with the library's line) or TypeError when one is refused. */
int binding_applysettings(zs_archive *archive, binding_lines *lines,
                          const binding_settings *settings);

/* deflate.c */
PyObject *binding_deflate(PyObject *module, PyObject *args, PyObject *keywords);
PyObject *binding_deflatefiles(PyObject *module, PyObject *args);

/* file.c */
extern const char binding_writefiledoc[];
PyObject *binding_writefile(binding_writer *writer, PyObject *const *args, Py_ssize_t count,
                            PyObject *kwnames);

/* length.c */
PyObject *binding_length(PyObject *module, PyObject *args, PyObject *keywords);

#endif
