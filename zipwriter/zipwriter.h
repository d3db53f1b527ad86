/*
 * zipwriter.h - stream ZIP archives forward-only to a file descriptor.
 *
 * The library writes a single-disk ZIP archive to a descriptor that the caller opened: a file,
 * a pipe or a socket. It never seeks, reads back or rewrites, so every offset in the archive is
 * counted from the first byte the library writes (plus the bytes the caller says lie before it:
 * zs_setstartoffset). Entries go in whole (zs_writeentry: CRC and sizes in the local header) or
 * streamed (zs_entrybegin, zs_entrydata, zs_entryend: CRC and sizes in a data descriptor after
 * the data), stored (method 0) or raw-deflated (method 8).
 * Data the caller compressed itself goes in raw, as it is, with its CRC and sizes: whole
 * (zs_writeentryraw) or streamed in pieces (zs_entrybeginx with ZS_ENTRY_RAW, zs_entrydataraw).
 * zs_finish writes the central directory and the end records, in ZIP64 form where offsets or
 * the entry count need it. Modification times are stored as DOS dates and times in UTC unless
 * zs_settimes says otherwise (local time, the extended timestamp, NTFS times); zs_entrymode
 * gives an entry its Unix mode. Years after 2107, past the DOS field's range, are stored as
 * 2107-12-31 23:59:58; years before 1980 as 1980-01-01 00:00:00.
 *
 * Sizes past 4 GiB (ZIP64): a 32-bit field holding all-ones means "the value is in the ZIP64
 * extended information extra field", so an entry's sizes take the ZIP64 form once either
 * reaches 0xFFFFFFFF. A whole entry's local header then holds all-ones in both size fields and
 * the extra field with both sizes; its central header likewise (with the offset too when that
 * needs it); both say version 45. A streamed entry's data descriptor has 8-byte sizes once a
 * size exceeds 0xFFFFFFFF, and its central header takes the ZIP64 form as above. Streaming
 * readers decide the descriptor's length differently: bsdtar reading a pipe takes 8-byte sizes
 * only after a local header with the ZIP64 extra field, Java's ZipInputStream only when the
 * data it read passes 0xFFFFFFFF bytes. So a streamed entry that may pass 4 GiB is begun with
 * zs_entrybeginx(..., ZS_ENTRY_ZIP64, ...), whose local header carries that field; without it
 * such an entry is read by every reader of the central directory and by ZipInputStream, but
 * not by bsdtar from a pipe. Archives whose entries stay below 0xFFFFFFFF bytes are written
 * exactly as without ZIP64 sizes.
 *
 * Calling order: zs_init (or zs_initoutput); any number of entries, each one zs_writeentry (or
 * zs_writeentryraw) or one zs_entrybegin (or zs_entrybeginx) / zs_entrydata (or
 * zs_entrydataraw)... / zs_entryend with nothing else written in between; zs_finish; zs_free.
 * The caller closes the descriptor. The library refuses, with one line naming the call and
 * before anything is written or changed, what would corrupt the archive: an entry call or
 * zs_finish while a streamed entry is open, other than the data and end calls of that entry
 * ("CALL(NAME): Streamed entry OPEN is still open"), and a data or end call on an entry that is
 * not the open one, such as one already ended ("CALL(NAME): Entry is not an open streamed
 * entry", or "CALL: Entry is not in this archive" for a pointer it no longer lists, which it
 * does not read). The open entry may then be fed and ended as if nothing had happened. Calls
 * after zs_finish are not refused: more entries may follow, and a second zs_finish appends a
 * second central directory, which readers accept (they read the last one).
 *
 * Output: zs_init writes to a descriptor, zs_initoutput to a function of the caller's (a
 * memory buffer, a TLS stream, a framed or chunked body, an event loop's queue); the bytes,
 * the offsets, writestatus and every rule below are the same for both.
 * The descriptor must be blocking: a write(2) that returns a partial count or fails with EINTR
 * is resumed until the chunk is written, but EAGAIN from a non-blocking descriptor is a failure.
 * When the descriptor is a socket (tested once, by zs_init), the library writes with
 * send(2) and MSG_NOSIGNAL, so a peer that went away makes the call fail with EPIPE instead of
 * raising SIGPIPE. A pipe has no such flag: a process that writes an archive into a pipe whose
 * reader may go away must ignore or block SIGPIPE itself (signal(SIGPIPE, SIG_IGN), or
 * pthread_sigmask in the writing thread), or the default action ends it.
 *
 * Ownership: the caller owns the descriptor and every buffer it passes in; the library owns
 * the zs_archive and every zs_entry, which stay valid until zs_free or a resetting zs_init
 * (with ZS_ENTRIES_COMPACT, only until the next entry begins: see zs_setentries).
 *
 * Errors: a null writer, entry or name makes a call fail at once, silently. Every other failure
 * gives one line naming the call, or the record whose write failed with the system's error
 * text; a failure inside deflate gives the driver's line and then the call's. The lines go to
 * standard error unless the caller set a message hook (zs_setmessages). Control bytes (below
 * 0x20, and 0x7F) in a line, which can only come from entry names, are shown as \xNN, so a
 * name cannot start a line of its own in a log.
 * The writing calls take an optional last argument `writestatus`: set to 0 on entry, it receives
 * -1 when a descriptor write failed (errno telling why: write's own, or EIO when write(2) took
 * nothing of a nonzero request) and stays 0 for every other failure. Bytes that reached the
 * descriptor before a failure are counted in writtenbytes, so later offsets stay right.
 *
 * Threads: the library starts no thread and takes no lock. One archive, with its entries, is
 * used by one thread at a time (calls on it from several threads need the caller's lock);
 * different archives may be used in different threads at once with nothing further.
 *
 * Limits: names are stored up to 255 bytes (longer ones are cut), or whole up to 65,535 bytes
 * with ZS_ENTRIES_LONGNAMES (longer ones refused); an entry holds at most
 * INT64_MAX bytes (9,223,372,036,854,775,807); an archive at most 2,147,483,647 entries.
 * On a host whose size_t is narrower than 64 bits, zs_writeentry and zs_entrydata refuse,
 * with a message, data of more than SIZE_MAX bytes in one call, which cannot be in memory there.
 * Compressed bytes may differ between zlib versions; the record layout does not.
 *
 * This header is valid C and C++.
 */
#ifndef ZIPWRITER_H
#define ZIPWRITER_H

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#define ZS_VERSION_MAJOR 1
#define ZS_VERSION_MINOR 1
#define ZS_VERSION_PATCH 0
/* The same as a string, on a line of this form alone: the build and packaging read it. */
#define ZS_VERSION "1.1.0"

/* Marks every public call, and only those, for export from the shared library, which is built
   with hidden visibility by default. The static library is built with ZS_EXPORT empty, so a
   program or plugin that links it exports none of these calls. */
#ifndef ZS_EXPORT
#if defined(__GNUC__) && __GNUC__ >= 4
#define ZS_EXPORT __attribute__((visibility("default")))
#else
#define ZS_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of an archive. Created by zs_writeentry or zs_entrybegin(x), owned by the archive. */
typedef struct zs_entry {
  uint16_t generalflags;      /* general purpose bit flag: bit 3 (0x0008) for a streamed entry,
                                 bit 11 (0x0800) for a name in UTF-8 holding a non-ASCII byte */
  uint16_t method;            /* 0 stored, 8 deflated */
  uint16_t dosdate;           /* DOS date of the modification time (UTC, or local time
                                 with ZS_TIMES_LOCAL) */
  uint16_t dostime;           /* DOS time of the same */
  uint32_t crc;               /* CRC-32 of the uncompressed data so far */
  uint64_t compressedsize;    /* bytes of entry data written to the archive */
  uint64_t uncompressedsize;  /* bytes of the caller's data accounted for */
  uint64_t localheaderoffset; /* archive offset of the entry's local file header */
  uint16_t namelength;        /* bytes of the stored name: 0 to 255, or to 65,535 with
                                 ZS_ENTRIES_LONGNAMES */
  char name[256];             /* the stored name (its first 255 bytes when it is longer) and a
                                 terminating zero byte */
  z_stream zstream;           /* deflate state while a deflated entry is written */
  uint8_t raw;                /* nonzero for a streamed entry begun with ZS_ENTRY_RAW */
  uint8_t zip64;              /* 1 when the local header carries the ZIP64 sizes extra field */
  uint8_t broken;             /* 1 once a failed data call left output of a streamed entry */
  struct zs_entry *next;      /* the entry registered after this one, or NULL */
  uint32_t mode;              /* Unix mode given by zs_entrymode, or 0 for none */
  uint8_t extendedtime;       /* 1 when the headers carry the extended timestamp */
  int64_t modtime;            /* the modification time as given, seconds since 1970 */
  /* New in 1.1.0, which is not released yet: it may still change. */
  const char *fullname; /* the whole stored name, zero-terminated: `name` itself, or a
                           copy the entry owns for a name over 255 bytes */
  uint8_t ntfstime;     /* 1 when the headers carry the NTFS extra field */
} zs_entry;

/*
 * An output function takes up to `size` (> 0) bytes of `data` and returns how many it took
 * (1 to size; a partial count is resumed with the rest), or -1 with errno set: EINTR is
 * retried, anything else is a write failure exactly as for a descriptor (the call fails,
 * writestatus gets -1, the message shows strerror(errno)). 0, like write(2)'s 0, counts as a
 * failure with EIO, and so do a count above `size` and -1 with errno left at 0 (errno is set
 * to 0 before each call). `context` is the pointer given to
 * zs_initoutput. The function is called only from inside the library's writing calls, at most
 * 1 MiB at a time, never after zs_free.
 */
typedef int64_t (*zs_outputfunc)(void *context, const uint8_t *data, size_t size);

/*
 * A message hook receives each line the library would print, without its newline (control
 * bytes already escaped), with the `context` given to zs_setmessages. It is called from inside
 * the failing call, before that call returns; errno then is what the failure left.
 */
typedef void (*zs_messagefunc)(void *context, const char *line);

/* One archive being written. Allocated as one block, its scratch buffer included. */
typedef struct zs_archive {
  int fd;                   /* descriptor the archive goes to; opened and closed by the caller */
  uint64_t writtenbytes;    /* bytes that reached fd since zs_init: with startoffset, the
                               offset of the next record */
  int64_t centraldiroffset; /* offset of the central directory (startoffset included); 0
                               until zs_finish */
  int32_t entrycount;       /* number of entries in the archive: those in the list, and
                               with ZS_ENTRIES_COMPACT the packed ones before them */
  zs_entry *firstentry;     /* oldest entry in the list (with ZS_ENTRIES_COMPACT, the
                               oldest not packed), or NULL */
  zs_entry *lastentry;      /* newest entry, or NULL */
  uint8_t buffer[262144];   /* scratch space: records and streamed compression output */
  int timeflags;            /* ZS_TIMES_... for entries registered from now on */
  zs_outputfunc output;     /* the caller's output function, or NULL to write to fd */
  void *outputcontext;      /* its context */
  zs_messagefunc message;   /* where message lines go, NULL when silenced */
  void *messagecontext;     /* its context */
  uint8_t socket;           /* 1 when fd was a socket at zs_init: written with send(2) */
  zs_entry *openentry;      /* the streamed entry begun and not yet ended, or NULL */
  /* The fields below are new in 1.1.0, which is not released yet: they may still change. */
  int level;                       /* zlib level of the library's own deflate (zs_setlevel) */
  uint64_t startoffset;            /* bytes in the output before the archive's first byte
                                      (zs_setstartoffset): every offset in the records counts them */
  char *comment;                   /* the archive comment (zs_setcomment), or NULL */
  uint16_t commentlength;          /* its bytes */
  int entryflags;                  /* ZS_ENTRIES_... (zs_setentries) */
  struct zs_packedentries *packed; /* ended entries kept packed (ZS_ENTRIES_COMPACT), or NULL */
} zs_archive;

/*
 * zs_init() creates a writer for descriptor `fd` when `archive` is NULL, or resets `archive`
 * for a new archive on `fd`: its entries are released (ending any deflate stream still open),
 * every count and offset goes back to 0. Nothing is written to `fd`, and a reset does not
 * finish the archive that was being written. Entry pointers from before a reset are invalid.
 * Returns the writer (the same pointer on a reset), or NULL with "zs_init: Cannot allocate
 * memory" on standard error when a new writer cannot be allocated.
 */
ZS_EXPORT zs_archive *zs_init(int fd, zs_archive *archive);

/*
 * zs_initoutput() is zs_init for an output function: the archive's bytes go to
 * `output(context, ...)` instead of a descriptor (`fd` is -1), with the same bytes, offsets,
 * writestatus and broken entries. A NULL `output` is refused with "zs_initoutput: No output
 * function" before anything changes (a given `archive` stays as it was). Returns the writer,
 * or NULL as zs_init does.
 */
ZS_EXPORT zs_archive *zs_initoutput(zs_outputfunc output, void *context, zs_archive *archive);

/*
 * zs_setmessages() sends the archive's message lines to `message(context, line)`; a NULL
 * `message` silences the archive. zs_init and zs_initoutput set the default, which prints each
 * line and a newline on standard error. A NULL `archive` does nothing. Messages of a zs_init
 * or zs_initoutput that fails have no archive to go through: they go to standard error.
 */
ZS_EXPORT void zs_setmessages(zs_archive *archive, zs_messagefunc message, void *context);

/*
 * zs_free() releases the writer and all its entries, ending any deflate stream still open.
 * NULL does nothing. The descriptor is not closed. A writer freed twice is undefined, as
 * free(3) twice is.
 */
ZS_EXPORT void zs_free(zs_archive *archive);

/*
 * zs_writeentry() appends one whole entry: its local header, with CRC and sizes, then its data,
 * `datasize` bytes of `data` stored as they are (`method` 0) or raw-deflated (`method` 8). When
 * either size is 0xFFFFFFFF or more the local header carries them in the ZIP64 extra field (see
 * above); `datasize` may be anything up to INT64_MAX that the memory holds. `data` may be NULL only
 * when `datasize` is 0. `name` is stored up to its first 255 bytes (whole with
 * ZS_ENTRIES_LONGNAMES, see zs_setentries); when those are valid UTF-8 holding a byte of 0x80 or
 * more, general purpose bit 11 says so; such an entry's central header says it was made on Unix,
 * with mode 0644 (0755 for a name ending in "/"), so that readers, which take a Unix entry's
 * attributes as its mode, never extract it with mode 0000; other entries carry no mode (external
 * attributes 0). `modtime` is seconds since 1970-01-01 00:00:00 UTC. A deflated entry is compressed
 * in full, into a temporary buffer released before the call returns, before its header is written.
 * Returns the new entry, owned by the archive, or NULL on failure: a NULL `archive` or `name`
 * (silently), a negative `datasize`, NULL `data` with a nonzero size, an unknown method, an
 * allocation or deflate failure, or a failed write of the header or the data. A failed call leaves
 * no entry in the archive; bytes that already reached the descriptor stay there. `writestatus` as
 * described above.
 */
ZS_EXPORT zs_entry *zs_writeentry(zs_archive *archive, const uint8_t *data, int64_t datasize,
                                  const char *name, int64_t modtime, int method,
                                  int64_t *writestatus);

/*
 * zs_entrybegin() begins a streamed entry and writes its local header, with general purpose
 * bit 3 set and zero CRC and sizes. `method` is 0 (stored) or 8 (deflated). Returns the entry,
 * owned by the archive, or NULL on failure (NULL `archive` or `name`, unknown method,
 * allocation, deflateInit2 or header write failure), in which case no entry is left behind.
 */
ZS_EXPORT zs_entry *zs_entrybegin(zs_archive *archive, const char *name, int64_t modtime,
                                  int method, int64_t *writestatus);

/* Flags of zs_entrybeginx. */
#define ZS_ENTRY_RAW   1 /* the entry is fed with zs_entrydataraw: data the caller compressed */
#define ZS_ENTRY_ZIP64 2 /* local header with the ZIP64 extra field: the entry may pass 4 GiB */

/*
 * zs_entrybeginx() is zs_entrybegin with options in `flags`; zs_entrybegin(...) is
 * zs_entrybeginx(..., 0, ...), byte for byte. The flags may be combined.
 * ZS_ENTRY_RAW begins an entry for zs_entrydataraw: no deflate stream is opened, and
 * zs_entrydata on it is refused.
 * ZS_ENTRY_ZIP64: the local header says version 45, holds all-ones in both size fields and
 * carries a ZIP64 extra field with both sizes 0 (20 bytes after the name), and the data
 * descriptor always has 8-byte sizes (24 bytes), as APPNOTE asks after that field; use it for
 * an entry that may pass 4 GiB. Java's ZipInputStream misreads such an entry when it ends up
 * below 4 GiB (it expects the 16-byte descriptor then), so leave the flag off for entries
 * known to be smaller.
 * Unknown bits are refused with "zs_entrybeginx(NAME): Unknown flags 0x..." before anything
 * is registered or written.
 */
ZS_EXPORT zs_entry *zs_entrybeginx(zs_archive *archive, const char *name, int64_t modtime,
                                   int method, int flags, int64_t *writestatus);

/*
 * zs_entrydata() adds `datasize` bytes of `data` to a streamed entry and writes everything it
 * produces before it returns; it allocates nothing. Stored data is written as it is; deflated
 * data is compressed in pieces of at most 209,715 bytes into the writer's scratch buffer, each
 * written before the next. `final` nonzero on the call with the last data finishes the deflate
 * stream. Refused before anything changes: NULL `data`, a negative `datasize`, or data that
 * would carry the entry past INT64_MAX bytes, or an entry begun for raw data. Returns `entry`,
 * or NULL on failure. The CRC and sizes take in data only once it is written. A call that fails
 * before any of its output reached the descriptor (deflate refusing data after a finished
 * stream, say) leaves the entry as it was: it may be fed and ended, and is then correct. A call
 * that fails after some output went out, or after deflate took in data it could not write,
 * marks the entry broken (`broken`): later data calls are refused, and zs_entryend leaves it
 * out of the archive.
 */
ZS_EXPORT zs_entry *zs_entrydata(zs_archive *archive, zs_entry *entry, const uint8_t *data,
                                 int64_t datasize, int final, int64_t *writestatus);

/*
 * zs_writeentryraw() appends one whole entry from data the caller already compressed (or copied
 * out of another archive without inflating it): `datasize` bytes of `data` are written after the
 * local header exactly as they are, with `crc` (CRC-32 of the uncompressed data) and
 * `uncompressedsize` in the header. `method` 8 says `data` is raw deflate (no zlib header or
 * trailer, window bits -15); method 0 says it is the data itself, so both sizes must be equal.
 * Nothing is compressed and no CRC is computed: a wrong `crc`, a wrong `uncompressedsize` or
 * bytes that do not inflate are not detected, and readers then report the entry as damaged.
 * `data` may be NULL only when `datasize` is 0. Returns the new entry, owned by the archive, or
 * NULL on failure: NULL `archive` or `name` (silently); a negative size, NULL `data` with a
 * nonzero size, an unknown method, a stored entry whose two sizes differ, or a size past the
 * entry limit, each with one line naming the call and the entry, before anything is registered
 * or written; an allocation failure; a failed write of the header or the data. A failed call
 * leaves no entry in the archive. `writestatus` as described above.
 */
ZS_EXPORT zs_entry *zs_writeentryraw(zs_archive *archive, const uint8_t *data, int64_t datasize,
                                     int64_t uncompressedsize, uint32_t crc, const char *name,
                                     int64_t modtime, int method, int64_t *writestatus);

/*
 * zs_entrydataraw() appends a piece of already-compressed data to an entry begun with
 * zs_entrybeginx(..., ZS_ENTRY_RAW, ...): `datasize` bytes of `data` are written as they are,
 * and the piece's `uncompressedsize` and `crc` (CRC-32 of the piece's uncompressed data) are
 * added to the entry's totals, the CRC by crc32_combine. For method 8 the pieces, end to end,
 * must form one raw deflate stream, the last piece carrying its end (Z_FINISH); pieces that the
 * caller compressed separately join when each but the last ends with Z_SYNC_FLUSH or
 * Z_FULL_FLUSH. A piece may hold no compressed bytes. For method 0 a piece's two sizes must be
 * equal. zs_entryend then writes the data descriptor from the totals and runs no deflate. As
 * with zs_writeentryraw, a wrong CRC or size or a stream that does not inflate is not detected.
 * `data` may be NULL only when `datasize` is 0. Returns `entry`, or NULL on failure: NULL
 * `archive` or `entry` (silently); an entry not begun for raw data, a negative size, NULL
 * `data` with a nonzero size, stored sizes that differ, or totals past the entry limit, each
 * with one line naming the call and the entry, before anything changes or is written; a failed
 * write, after which the entry's CRC and sizes are those from before the call.
 */
ZS_EXPORT zs_entry *zs_entrydataraw(zs_archive *archive, zs_entry *entry, const uint8_t *data,
                                    int64_t datasize, int64_t uncompressedsize, uint32_t crc,
                                    int64_t *writestatus);

/*
 * zs_entryend() ends a streamed entry: it finishes a deflate stream that the data calls left
 * unfinished, writing that output first, releases the stream, and writes the data descriptor
 * (signature, CRC-32, compressed and uncompressed size): 16 bytes with 4-byte sizes, or 24
 * bytes with 8-byte sizes when a size exceeds 0xFFFFFFFF or the entry was begun with
 * ZS_ENTRY_ZIP64. A raw entry has no stream: only its descriptor is written, from the totals
 * of its pieces. Returns `entry`, or NULL on failure. On a broken entry it ends the stream,
 * writes nothing and fails with a line naming the entry. Whenever it fails, the entry is taken
 * out of the list and released: `entry` is then invalid, the central directory will not list
 * it, and later entries and zs_finish work as before. The one exception is an entry that is not
 * the open streamed entry (one already ended, say): that call is refused and changes nothing.
 */
ZS_EXPORT zs_entry *zs_entryend(zs_archive *archive, zs_entry *entry, int64_t *writestatus);

/* Flags of zs_settimes. */
#define ZS_TIMES_EXTENDED 1 /* the extended timestamp extra field (0x5455) with the exact time */
#define ZS_TIMES_LOCAL    2 /* the DOS date and time in the process's local time zone */
#define ZS_TIMES_NTFS     4 /* the NTFS extra field (0x000a) with the exact time, 1601 on */

/*
 * zs_settimes() chooses how the entries begun after it store their modification time; 0, the
 * default after zs_init, is the DOS date and time in UTC alone, as ever.
 * The DOS field holds no time zone and keeps even seconds only; every extractor takes it as
 * local time, so in UTC it restores times shifted by the zone's offset. ZS_TIMES_LOCAL writes
 * it in the local time zone of the process (TZ, read again by this call) instead: the time
 * is right for an extractor in the same zone.
 * ZS_TIMES_EXTENDED adds the extended timestamp extra field, ID 0x5455, to the local header
 * (9 bytes: ID, data size 5, flags 0x01, the time as a 32-bit count of seconds since
 * 1970-01-01 00:00:00 UTC) and the same 9 bytes to the central header, after any ZIP64 field;
 * unzip, bsdtar and 7-Zip read the count as unsigned and restore the exact second from it in
 * any zone, so every time from 1970-01-01 00:00:00 to 2106-02-07 06:28:15 UTC gets the field
 * and an earlier or later one gets none: its readers have the DOS field alone. (Java's
 * ZipFile reads the count as signed: a time from 2038-01-19 03:14:08 on comes back 136 years
 * early there, unless ZS_TIMES_NTFS adds the field it prefers.)
 * ZS_TIMES_NTFS adds the NTFS extra field, ID 0x000A, to both headers after the others (36
 * bytes: ID, data size 32, 4 reserved bytes, attribute tag 1 and its size 24, then the time
 * three times, as modification, access and creation time, each a Windows FILETIME: 100-ns
 * intervals since 1601-01-01 00:00:00 UTC), for every time from 1601 on. 7-Zip and Java's
 * ZipFile restore the exact second from it, before 1970 and after 2106 too, and prefer it to
 * the extended timestamp; unzip, bsdtar and Python ignore it (README, Readers).
 * The flags may be combined. Unknown bits are refused with "zs_settimes: Unknown flags 0x..."
 * and the setting stays as it was. Returns 0, or -1 on refusal or a NULL `archive`
 * (silently).
 */
ZS_EXPORT int zs_settimes(zs_archive *archive, int flags);

/*
 * zs_entrymode() gives an entry its Unix mode: the file type and permission bits of st_mode
 * (S_IFREG | 0755, S_IFDIR | 0700, S_IFLNK | 0777 ...). The mode lives in the central header
 * alone, so it may be given any time until zs_finish, to whole, streamed and raw entries
 * alike; a later call replaces an earlier one, and 0 takes the mode back (the entry is then as
 * if given none). The central header then says made by Unix (host 3) following the APPNOTE
 * version the entry needs, as its version needed says (2.0, or 4.5 with ZIP64 fields: 0x0314
 * or 0x032D), and holds `mode << 16` in its external attributes, plus the MS-DOS directory
 * bit 0x10 for a directory. A mode without a file type is taken as a regular file, or as a
 * directory for a name ending in "/". A symbolic link is an entry of mode S_IFLNK whose data
 * is the link's target: unzip and bsdtar extract it as a link. Entries given no mode keep
 * made-by 0 and external attributes 0 (readers give them the mode their umask allows), but
 * for UTF-8 names (see zs_writeentry). A mode above 0xFFFF is refused with
 * "zs_entrymode(NAME): Mode 0... is more than a file type and permission bits". Returns 0, or
 * -1 on refusal or a NULL `archive` or `entry` (silently).
 */
ZS_EXPORT int zs_entrymode(zs_archive *archive, zs_entry *entry, uint32_t mode);

/* Flags of zs_setentries. */
#define ZS_ENTRIES_COMPACT       1 /* an ended entry keeps only what its central header needs */
#define ZS_ENTRIES_LONGNAMES     2 /* names of up to 65,535 bytes are stored whole */
#define ZS_ENTRIES_STOREFALLBACK 4 /* a whole entry that deflate does not shrink is stored */

/*
 * zs_setentries() chooses how the archive keeps its entries and how long their names may be,
 * from now on; 0, the default after zs_init, is as ever: every zs_entry stays until zs_free,
 * and names are cut at 255 bytes. Neither ZS_ENTRIES_COMPACT nor ZS_ENTRIES_LONGNAMES changes a
 * byte of an archive whose names are at most 255 bytes long; ZS_ENTRIES_STOREFALLBACK changes
 * the entries it stores. The flags may be combined and changed at any time.
 * ZS_ENTRIES_COMPACT, for archives of millions of entries: the archive keeps the zs_entry of
 * its newest entry alone. When a call begins the next entry (zs_writeentry, zs_writeentryraw,
 * zs_entrybegin or zs_entrybeginx), every older one is packed into what its central directory
 * header needs (sizes, CRC, offset, flags, method, DOS time, mode, ZIP64 and extended-time
 * facts, the name: about 20 bytes plus the name for a small entry) and its zs_entry is
 * released. So an entry pointer is valid, and zs_entrymode may give the entry its mode, from
 * the call that returned it until the next call that begins an entry (or zs_free, or a
 * resetting zs_init); zs_finish does not end it. zs_entrymode refuses an older entry's pointer
 * ("zs_entrymode: Not the newest entry: ..."), which no longer points at a record; the other
 * calls must not be given one. A streamed entry is the newest while it is
 * open, so its data and end calls are unaffected. Only the open streamed entry holds a deflate
 * stream, as in the default. The records, the length calls, raw entries, ZIP64 forms, modes
 * and times are the same bytes as without the flag.
 * ZS_ENTRIES_LONGNAMES: names are stored whole up to 65,535 bytes, the most a header's name
 * length holds, in the local and the central header alike and in the length calls; an entry's
 * `name` holds the first 255 bytes and `fullname` the whole name (in messages, names show cut
 * at 255 bytes). A longer name is refused before anything is registered or written, with
 * "CALL(NAME...): Entry name longer than 65535 bytes" showing its first 255 bytes.
 * ZS_ENTRIES_STOREFALLBACK: a whole entry given method 8 by zs_writeentry whose deflated data
 * would not be smaller than the data itself (incompressible or already compressed data, a
 * few bytes) is written stored (method 0) instead, and the entry says so; the data is still
 * deflated once to find that out. Streamed entries, whose data is written before its size is
 * known, and raw entries, whose form the caller chose, are as given. The length calls take a
 * plan's method as the one written: such an entry is planned as stored, with its data's size.
 * Unknown bits are refused with "zs_setentries: Unknown flags 0x..." and the setting stays as
 * it was. Returns 0, or -1 on refusal or a NULL `archive` (silently).
 */
ZS_EXPORT int zs_setentries(zs_archive *archive, int flags);

/*
 * zs_setlevel() chooses the zlib level of the library's own deflate for the deflated entries
 * begun after it (zs_writeentry, zs_entrybegin and zs_entrybeginx with method 8; raw entries
 * come compressed): 1 (fastest) to 9 (smallest), or Z_DEFAULT_COMPRESSION (-1), zlib's
 * default (its level 6), which zs_init sets. An entry's data is then the raw deflate stream
 * zlib makes at that level (window bits -15, memory level 8, the default strategy); nothing
 * else in the archive changes, nor do the length calls, which need compressed sizes given. A
 * streamed entry keeps the level it was begun with. Another level is refused with
 * "zs_setlevel: Level N is not 1 to 9, or -1 for zlib's default" and the setting stays.
 * Returns 0, or -1 on refusal or a NULL `archive` (silently).
 */
ZS_EXPORT int zs_setlevel(zs_archive *archive, int level);

/*
 * zs_setcomment() gives the archive a comment: `length` bytes of `comment`, copied, which
 * every later zs_finish writes at the end of the end of central directory record and the
 * length calls count (ZIP64 end records stay as they are). Any bytes may be in it but the
 * record's own signature, 50 4B 05 06 ("PK\5\6"), which readers searching back from the end
 * of the archive would take for the record; nor may the signature begin in the comment's
 * length field, which comes right before it (0x4B50 bytes beginning 05 06, or 0x50xx bytes
 * beginning 4B 05 06). A comment of 0 bytes (`comment` may be NULL then) removes it. Refused,
 * leaving the comment as it was, each with one line: a negative length, more than 65,535
 * bytes ("zs_setcomment: A comment of N bytes is longer than 65535"), NULL `comment` with a
 * nonzero length, a comment holding the signature or forming it with its length field, an
 * allocation failure.
 * zs_init and a reset remove the comment. Returns 0, or -1 on refusal or a NULL `archive`
 * (silently).
 */
ZS_EXPORT int zs_setcomment(zs_archive *archive, const char *comment, int64_t length);

/*
 * zs_setstartoffset() says that the archive's first byte lies `offset` bytes into its output,
 * after bytes the caller wrote there itself (a self-extracting stub, a header of its own):
 * every offset the records hold counts them (each entry's local header offset, the central
 * directory's offset, the ZIP64 end record's offset in its locator), and the ZIP64 forms are
 * chosen on those offsets, so readers of the whole output find every record. writtenbytes
 * still counts the library's own bytes. The length calls count the start in the same way and
 * still return the library's bytes alone: the output is `offset` bytes longer. Refused with a
 * line: a negative offset, and any call once the archive has begun, with a byte written or an
 * entry registered ("zs_setstartoffset: The archive has begun"). zs_init sets 0. Returns 0, or
 * -1 on refusal or a NULL `archive` (silently).
 */
ZS_EXPORT int zs_setstartoffset(zs_archive *archive, int64_t offset);

/*
 * zs_finish() writes the central directory, one header per entry in the order the entries were
 * begun (ZIP64 form for sizes from 0xFFFFFFFF and offsets from 0xFFFFFFFF on; the sizes of the
 * entry after one with a size of exactly 0xFFFFFFFF take the ZIP64 form too, since Info-ZIP
 * unzip carries that all-ones value over to the next header and misreads its ZIP64 field
 * otherwise), then the ZIP64 end of central directory record and locator when the central directory
 * starts at 0xFFFFFFFF or later or the archive holds 65,535 entries or more, then the end of
 * central directory record. It frees nothing; a second call appends a second central directory.
 * Returns 0, or -1 when `archive` is NULL (silently) or a record could not be written.
 */
ZS_EXPORT int zs_finish(zs_archive *archive, int64_t *writestatus);

/* One entry of an archive whose length is asked for: what decides the bytes of its records. */
typedef struct zs_entryplan {
  const char *name;         /* the name the writing call gets (stored up to 255 bytes, or
                               whole with ZS_ENTRIES_LONGNAMES) */
  int64_t modtime;          /* the time it gets: decides whether the extended timestamp fits */
  int64_t compressedsize;   /* bytes of entry data in the archive: a stored entry's size, a
                               deflated one's compressed size (known for raw entries) */
  int64_t uncompressedsize; /* the data's size; the same as compressedsize when stored */
  int method;               /* 0 stored, 8 deflated */
  int streamed;             /* 0 for zs_writeentry or zs_writeentryraw, 1 for a streamed entry */
  int flags;                /* a streamed entry's zs_entrybeginx flags: ZS_ENTRY_ZIP64 changes
                               its layout, ZS_ENTRY_RAW does not; 0 for a whole entry */
} zs_entryplan;

/* A running length: zeroed for an archive with nothing in it yet. */
typedef struct zs_length {
  uint64_t offset;       /* bytes of the entries so far: where the next one begins, from
                            the archive's first byte (the start offset not included) */
  uint64_t cdsize;       /* bytes of their central directory headers */
  uint64_t entries;      /* how many */
  uint64_t afterallones; /* 1 when the last has a size of exactly 0xFFFFFFFF, which makes the
                            next one's central header longer (see zs_finish) */
} zs_length;

/*
 * zs_archivelength() returns the exact number of bytes of an archive of the `count` entries of
 * `entries`, written in that order from its first byte and then finished: local headers, data,
 * data descriptors, the central directory and the end records, in ZIP64 form wherever the
 * writing calls would choose it. The records are built by the code that writes them, with the
 * settings of `archive` (zs_settimes), which is used for them and its scratch buffer alone:
 * nothing is written, and its entries and byte count play no part, so a writer can be asked
 * before its first entry (a server sending Content-Length, say). A deflated entry's length
 * needs its compressed size, known in advance only for data compressed by the caller (raw
 * entries). Refused with one line naming the call and the entry, returning -1: a negative size,
 * an unknown method, a stored entry whose sizes differ, unknown flags or flags on a whole entry,
 * a size past INT64_MAX, more than INT32_MAX entries or an archive past INT64_MAX bytes; NULL
 * `archive`, or NULL `entries` or a NULL name with entries to count, return -1 silently.
 */
ZS_EXPORT int64_t zs_archivelength(zs_archive *archive, const zs_entryplan *entries, int64_t count);

/*
 * zs_lengthadd() and zs_lengthtotal() compute the same one entry at a time, for a caller that
 * walks its entries and keeps no list of them: zs_lengthadd adds `entry` to `length` (0, or
 * -1 on a refusal as above, `length` unchanged); zs_lengthtotal returns the bytes of the
 * finished archive of the entries added so far (-1 for a NULL argument or a total past
 * INT64_MAX). The same `archive` settings must be used for both.
 */
ZS_EXPORT int zs_lengthadd(zs_archive *archive, zs_length *length, const zs_entryplan *entry);
ZS_EXPORT int64_t zs_lengthtotal(zs_archive *archive, const zs_length *length);

#ifdef __cplusplus
}
#endif

#endif
