// Routines shared inside the library; not installed. Tests include it to reach them.
#ifndef ZIPWRITER_INTERNAL_H
#define ZIPWRITER_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "format.h"
#include "zipwriter.h"

// archive.cpp: writer state, the counted output, entry registration, DOS time.

// Writes `length` bytes in calls of at most 1 MiB to the output (the caller's function, send(2)
// on a socket, write(2) on any other descriptor), resuming after a partial count or EINTR, and
// counts every byte that reached the output in `writtenbytes`. Returns `length`, or -1 when a
// call fails with another errno or takes nothing of a nonzero request (errno EIO then); 0 for a
// null archive or data, or a length of 0 or less. The only place that writes.
int64_t zs_writedata(zs_archive *archive, const uint8_t *data, int64_t length);

// Fills a zeroed entry as registration does, with its local header at `offset`: the name (as
// zs_fillname stores it) and its flags, the times as the archive's settings want them, the CRC
// seed. What the records of an entry depend on, beyond its sizes and the writing call's own
// settings, is set here, so that the length call sees it too.
void zs_fillentry(const zs_archive *archive, zs_entry *entry, const char *name, int64_t modtime,
                  uint64_t offset);

// Appends a new entry filled for `name` at the current offset, or returns nullptr when it
// cannot be allocated or the archive already holds INT32_MAX entries. With compact entries the
// entries registered before it are packed first and released (a failure to pack is a failure
// to allocate; what was packed stays packed).
zs_entry *zs_registerentry(zs_archive *archive, const char *name, int64_t modtime);

// Takes the newest entry back out of the list, ends its deflate stream if one is open, and
// releases it. Used by the exports that fail after registering.
void zs_dropentry(zs_archive *archive, zs_entry *entry);

// DOS date (high 16 bits) and time (low 16 bits) of `t` in UTC; 1980-01-01 00:00:00 before
// 1980, 2107-12-31 23:59:58 after 2107.
uint32_t zs_datetime_unixtodos(int64_t t);
// The same in the process's local time zone.
uint32_t zs_datetime_localtodos(int64_t t);

// records.cpp: byte order, field packers, the record builders and the writing of records and
// entry data.

// Converts one integer of `size` bytes at `data` to little-endian order in place.
void zs_htolx(void *data, int32_t size);

namespace zs {
// Host byte order, -1 until the first conversion, then 1 little-endian or 0 big-endian.
extern std::atomic<int> le;

// Field packers: store `value` little-endian at buffer + *offset and advance *offset.
void packuint16(zs_archive *archive, int32_t *offset, uint16_t value);
void packuint32(zs_archive *archive, int32_t *offset, uint32_t value);
void packuint64(zs_archive *archive, int32_t *offset, uint64_t value);
}  // namespace zs

// One builder per record. Each packs its record at the start of `buffer` and returns its
// length: the record's fixed length (ZS_*_LEN) plus its name and extra fields.
int32_t zs_buildlocalheader(zs_archive *archive, const zs_entry *entry);
int32_t zs_builddatadescriptor(zs_archive *archive, const zs_entry *entry);
// `afterallones`: the entry before it in the central directory has a size of exactly
// 0xFFFFFFFF (zs_sizesallones), which makes its sizes ZIP64 too.
int32_t zs_buildcentralheader(zs_archive *archive, const zs_entry *entry,
                              bool afterallones = false);
int32_t zs_buildzip64endrecord(zs_archive *archive, uint64_t entries, uint64_t cdsize,
                               uint64_t cdoffset);
int32_t zs_buildzip64locator(zs_archive *archive, uint64_t zip64endoffset);
int32_t zs_buildendrecord(zs_archive *archive, uint16_t entries, uint32_t cdsize,
                          uint32_t cdoffset);

// Writes the record of `length` bytes that a builder left in `buffer`. On a failed write
// prints `what` with the system's error text ("Error writing <what>: %s\n"), stores the
// write's result in `writestatus` if given, and returns -1; returns 0 when it went out whole.
int zs_emitrecord(zs_archive *archive, int32_t length, const char *what, int64_t *writestatus);

// Writes `length` bytes of entry data; on a failed write prints "Error writing ZIP entry data
// (fd): %s\n" and stores the write's result in `writestatus` if given. True when all went out.
bool zs_emitdata(zs_archive *archive, const uint8_t *data, int64_t length, int64_t *writestatus);

// Whether a size of the entry needs the ZIP64 form: 0xFFFFFFFF or more.
bool zs_sizesneedzip64(const zs_entry *entry);

// Whether a size of the entry is exactly 0xFFFFFFFF: the value its central header's ZIP64
// extra field then carries is the all-ones escape itself. Info-ZIP unzip keeps the sizes it
// read there for the next central header, and takes them for escapes again: it then reads
// that header's ZIP64 field as holding sizes it does not hold ("extra field (type: 0x0001)
// corrupt", and an offset it cannot find: "overlapped components"). The next entry's central
// header therefore carries its sizes in the ZIP64 field too, which unzip reads as it should
// and which resets what it keeps.
bool zs_sizesallones(const zs_entry *entry);

// Sets a whole entry's final sizes and, from them, whether its local header takes the ZIP64
// form: what zs_writeentry and zs_writeentryraw do before writing the header.
void zs_setwholesizes(zs_entry *entry, uint64_t compressedsize, uint64_t uncompressedsize);

// finish.cpp: the central directory and the end records.

// The form of the end records for a central directory of `cdsize` bytes at `cdoffset` holding
// `entries` headers: whether the ZIP64 record and locator go before the end record, and the
// end record's fields, all ones (or 0xFFFF) where the ZIP64 record holds the value.
struct zs_endfields {
  bool zip64;
  uint16_t entries;
  uint32_t cdsize;
  uint32_t cdoffset;
};
zs_endfields zs_choosezip64end(uint64_t cdoffset, uint64_t cdsize, uint64_t entries);

// Builds the end records of that central directory one after another, each handed with its
// name for messages to `emit`, which writes it (zs_finish) or counts it (the length call).
// Stops when `emit` returns false, and returns false then.
bool zs_endrecords(zs_archive *archive, uint64_t cdoffset, uint64_t cdsize, uint64_t entries,
                   bool (*emit)(zs_archive *, int32_t, const char *, void *), void *context);

// entry.cpp: whole entries and the deflate driver.

// The deflate driver. Compresses `inputsize` bytes of `input` through the entry's
// initialised stream into `output` (capacity `outputsize`), with at most 1 MiB of input and of
// output space per deflate call, finishing the stream when `final` is nonzero. Returns the
// bytes produced, or -1 after printing why.
int64_t zs_deflatedata(zs_archive *archive, zs_entry *entry, int final, const uint8_t *input,
                       int64_t inputsize, uint8_t *output, int64_t outputsize);

// zlib's crc32 continued from `crc` over `length` bytes of `data`, any length up to INT64_MAX.
uint32_t zs_crc32(uint32_t crc, const uint8_t *data, int64_t length);

// Initialises the entry's stream with the library's deflate settings and the archive's level;
// returns zlib's result.
int zs_deflateinit(const zs_archive *archive, zs_entry *entry);

// stream.cpp: streamed entries.

// What zs_entrybeginx sets on a registered entry before its local header: the data-descriptor
// flag, the method, and the raw and ZIP64 options of `flags`.
void zs_setupstreamed(zs_entry *entry, int method, int flags);

// names.cpp: entry names.

// With long names, a name past 65,535 bytes is refused: prints the
// refusal naming `call` and returns true. Without them every name is taken (and cut).
bool zs_refusename(const zs_archive *archive, const char *call, const char *name);

// Stores `name` in the entry as the archive's settings say: its first 255 bytes, or all of it
// up to 65,535 with long names, in `namelength`, `name` (the first 255 bytes, zero-terminated)
// and `fullname`, which is `name` itself or, for a longer name, the caller's `name` borrowed;
// sets the UTF-8 flag from the stored bytes.
void zs_fillname(const zs_archive *archive, zs_entry *entry, const char *name);
// Makes a borrowed long name the entry's own copy; false when it cannot be allocated (the entry
// then holds no copy to release).
bool zs_ownname(zs_entry *entry);
// Releases the copy of a registered entry's long name, if it has one.
void zs_releasename(zs_entry *entry);

// packed.cpp: compact entries.

// The store of packed entries, oldest first.
struct zs_packedchunk;
struct zs_packedentries {
  zs_packedchunk *first;  // oldest chunk
  zs_packedchunk *last;   // newest chunk, where the next entry goes
  uint64_t count;         // entries packed
  uint64_t lastoffset;    // local header offset of the newest, which the next is packed against
};
// Packs what the central header of the ended `entry` needs at the end of the store (created
// on first use); false when the memory for it cannot be allocated.
bool zs_packentry(zs_archive *archive, const zs_entry *entry);
// Reads the packed entries back in order: each zs_nextpacked fills `entry` with the fields
// the central header builder reads (`fullname` pointing into the store, with no zero byte
// after it) and returns false after the last.
struct zs_packedcursor {
  zs_packedchunk *chunk;
  size_t position;
  uint64_t left;
  uint64_t offset;
};
zs_packedcursor zs_firstpacked(const zs_archive *archive);
bool zs_nextpacked(zs_packedcursor *cursor, zs_entry *entry);
// Releases the store.
void zs_releasepacked(zs_archive *archive);

// utf8.cpp: the UTF-8 name test.

// True when the `length` bytes of `name` are valid UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF) and hold at least one byte of 0x80 or more.
bool zs_utf8name(const char *name, size_t length);

// order.cpp: the calling-order checks.

// Each prints the refusal and returns true when the call must not go on: zs_refusewhileopen
// when a streamed entry is open (`name` is the name the call was given, or null for a call
// without one), zs_refuseunlessopen when `entry` is not the open streamed entry.
bool zs_refusewhileopen(const zs_archive *archive, const char *call, const char *name);
bool zs_refuseunlessopen(const zs_archive *archive, const char *call, const zs_entry *entry);

// messages.cpp: the message hook.

// Hands one line, formatted printf-style and without its newline, to the archive's message
// hook (standard error by default; nothing when silenced), with control bytes escaped as \xNN.
// A null archive (a zs_init that failed) prints on standard error.
void zs_message(const zs_archive *archive, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The default message hook: the line and a newline on standard error.
void zs_stderrmessage(void *context, const char *line);

#endif
