// The ZIP records, each packed field by field in APPNOTE order into the writer's scratch
// buffer, and the one routine that writes a packed record out.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace zs {

std::atomic<int> le{-1};

void packuint16(zs_archive *archive, int32_t *offset, uint16_t value) {
  memcpy(archive->buffer + *offset, &value, 2);
  zs_htolx(archive->buffer + *offset, 2);
  *offset += 2;
}

void packuint32(zs_archive *archive, int32_t *offset, uint32_t value) {
  memcpy(archive->buffer + *offset, &value, 4);
  zs_htolx(archive->buffer + *offset, 4);
  *offset += 4;
}

void packuint64(zs_archive *archive, int32_t *offset, uint64_t value) {
  memcpy(archive->buffer + *offset, &value, 8);
  zs_htolx(archive->buffer + *offset, 8);
  *offset += 8;
}

}  // namespace zs

using zs::packuint16;
using zs::packuint32;
using zs::packuint64;

void zs_htolx(void *data, int32_t size) {
  int order = zs::le.load(std::memory_order_relaxed);
  if (order < 0) {
    uint16_t one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    order = first;
    zs::le.store(order, std::memory_order_relaxed);
  }
  if (order != 0) return;
  if (size != 2 && size != 4 && size != 8) return;
  unsigned char *bytes = static_cast<unsigned char *>(data);
  for (int32_t i = 0; i < size / 2; i++) {
    unsigned char swap = bytes[i];
    bytes[i] = bytes[size - 1 - i];
    bytes[size - 1 - i] = swap;
  }
}

namespace {

void packname(zs_archive *archive, int32_t *offset, const zs_entry *entry) {
  memcpy(archive->buffer + *offset, entry->fullname, entry->namelength);
  *offset += entry->namelength;
}

// Sizes and offsets that fit go into 32-bit fields as their low 32 bits; the callers keep
// them below 0xFFFFFFFF or switch to the ZIP64 form.
uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value & ZS_UINT32MAX); }

// The ZIP64 extended information extra field with the given 8-byte values, in APPNOTE order.
void packzip64extra(zs_archive *archive, int32_t *offset, const uint64_t *values, int count) {
  packuint16(archive, offset, ZS_ZIP64EXTRA_ID);                  // header ID
  packuint16(archive, offset, static_cast<uint16_t>(8 * count));  // data size
  for (int i = 0; i < count; i++) packuint64(archive, offset, values[i]);
}

// A local header with the ZIP64 extra field announces 8-byte descriptor sizes to streaming
// readers, so they are 8 bytes then. Without it they are 8 bytes once a size exceeds
// 0xFFFFFFFF: a descriptor field holds no escape value, and streaming readers that have seen
// no extra field take all-ones as a 4-byte size.
bool descriptorzip64(const zs_entry *entry) {
  return entry->zip64 != 0 || entry->compressedsize > ZS_UINT32MAX ||
         entry->uncompressedsize > ZS_UINT32MAX;
}

// An entry with a mode comes from Unix (host 3), whose external attributes hold the mode.
// Info-ZIP's unzip translates the names of entries made on MS-DOS (host 0) from the IBM PC
// code page even when bit 11 says UTF-8, so a UTF-8 name is said to come from Unix too, whose
// names it takes as they are.
bool madeonunix(const zs_entry *entry) {
  return entry->mode != 0 || (entry->generalflags & ZS_FLAG_UTF8) != 0;
}

// Version made by: the host, and for Unix the APPNOTE version the entry follows, the one its
// header says it needs (`needed`: 20, or 45 with ZIP64 fields). An entry of host 0 keeps 0,
// the bytes it always had.
uint16_t madeby(const zs_entry *entry, uint16_t needed) {
  return madeonunix(entry) ? static_cast<uint16_t>(ZS_VERSION_MADEBY_UNIX | needed)
                           : ZS_VERSION_MADEBY;
}

// For host 0 the external attributes stay 0: readers then give files the mode their umask
// allows. For host 3 the high 16 bits are the Unix mode, taken as it is: 0 would extract as
// mode 0000, unreadable and, for a directory, not even removable by its owner. So a Unix entry
// given no mode says 0644 for a file and 0755 for a directory (a name ending in "/"); a
// directory has the MS-DOS directory bit as well.
uint32_t externalattributes(const zs_entry *entry) {
  if (!madeonunix(entry)) return 0;
  uint32_t mode = entry->mode;
  if (mode == 0) {
    bool directory = entry->namelength > 0 && entry->fullname[entry->namelength - 1] == '/';
    mode = directory ? ZS_MODE_DIRECTORY : ZS_MODE_FILE;
  }
  bool directory = (mode & ZS_MODE_TYPE) == ZS_MODE_TYPEDIRECTORY;
  return mode << 16 | (directory ? ZS_ATTRIBUTE_DIRECTORY : 0);
}

// The extended timestamp extra field with the modification time alone, the same in the local
// and the central header (the flags say what the local one holds).
void packexttime(zs_archive *archive, int32_t *offset, const zs_entry *entry) {
  packuint16(archive, offset, ZS_EXTTIME_ID);                          // header ID
  packuint16(archive, offset, ZS_EXTTIME_LEN - 4);                     // data size
  archive->buffer[(*offset)++] = ZS_EXTTIME_MTIME;                     // flags
  packuint32(archive, offset, static_cast<uint32_t>(entry->modtime));  // seconds since 1970
}

// The NTFS extra field with the modification time as all three of its times (an entry keeps
// no other), the same in both headers. It follows the extended timestamp: Java's ZipFile takes
// the time of the field it reads last.
void packntfstime(zs_archive *archive, int32_t *offset, const zs_entry *entry) {
  uint64_t filetime = static_cast<uint64_t>(entry->modtime + ZS_FILETIME_EPOCH) *
                      ZS_FILETIME_PERSECOND;
  packuint16(archive, offset, ZS_NTFS_ID);        // header ID
  packuint16(archive, offset, ZS_NTFS_LEN - 4);   // data size
  packuint32(archive, offset, 0);                 // reserved
  packuint16(archive, offset, ZS_NTFS_TIMESTAG);  // attribute tag
  packuint16(archive, offset, 24);                // attribute size
  packuint64(archive, offset, filetime);          // modification time
  packuint64(archive, offset, filetime);          // access time
  packuint64(archive, offset, filetime);          // creation time
}

// The bytes of the time fields an entry's headers carry after any ZIP64 field.
uint16_t timeslength(const zs_entry *entry) {
  return static_cast<uint16_t>((entry->extendedtime != 0 ? ZS_EXTTIME_LEN : 0) +
                               (entry->ntfstime != 0 ? ZS_NTFS_LEN : 0));
}

void packtimes(zs_archive *archive, int32_t *offset, const zs_entry *entry) {
  if (entry->extendedtime != 0) packexttime(archive, offset, entry);  // the exact time
  if (entry->ntfstime != 0) packntfstime(archive, offset, entry);     // the same, from 1601
}

}  // namespace

int32_t zs_buildlocalheader(zs_archive *archive, const zs_entry *entry) {
  // A streamed entry is built right after registration, so its CRC and sizes are still 0;
  // `zip64` marks a header whose sizes go into the ZIP64 extra field (set by the whole-entry
  // call when a size needs it, or by the caller of a streamed entry that may pass 4 GiB).
  bool zip64 = entry->zip64 != 0;
  uint64_t sizes[2] = {entry->uncompressedsize, entry->compressedsize};
  int32_t off = 0;
  packuint32(archive, &off, ZS_LOCALHEADER_SIG);  // local file header signature
  packuint16(archive, &off, zip64 ? ZS_ZIP64_VERSION_NEEDED : ZS_VERSION_NEEDED);
  // version needed to extract
  packuint16(archive, &off, entry->generalflags);  // general purpose bit flag
  packuint16(archive, &off, entry->method);        // compression method
  packuint16(archive, &off, entry->dostime);       // last mod file time
  packuint16(archive, &off, entry->dosdate);       // last mod file date
  packuint32(archive, &off, entry->crc);           // crc-32
  packuint32(archive, &off, zip64 ? ZS_UINT32MAX : low32(entry->compressedsize));
  // compressed size
  packuint32(archive, &off, zip64 ? ZS_UINT32MAX : low32(entry->uncompressedsize));
  // uncompressed size
  packuint16(archive, &off, entry->namelength);  // file name length
  packuint16(archive, &off,
             static_cast<uint16_t>((zip64 ? ZS_ZIP64EXTRA_HEADLEN + 16 : 0) + timeslength(entry)));
  // extra field length
  packname(archive, &off, entry);                      // file name
  if (zip64) packzip64extra(archive, &off, sizes, 2);  // both sizes, 8 bytes each
  packtimes(archive, &off, entry);                     // the exact time, if kept
  return off;
}

int32_t zs_builddatadescriptor(zs_archive *archive, const zs_entry *entry) {
  int32_t off = 0;
  packuint32(archive, &off, ZS_DATADESCRIPTOR_SIG);  // data descriptor signature
  packuint32(archive, &off, entry->crc);             // crc-32
  if (descriptorzip64(entry)) {
    packuint64(archive, &off, entry->compressedsize);    // compressed size
    packuint64(archive, &off, entry->uncompressedsize);  // uncompressed size
  } else {
    packuint32(archive, &off, low32(entry->compressedsize));    // compressed size
    packuint32(archive, &off, low32(entry->uncompressedsize));  // uncompressed size
  }
  return off;
}

int32_t zs_buildcentralheader(zs_archive *archive, const zs_entry *entry, bool afterallones) {
  // Each all-ones field has its 8-byte value in the ZIP64 extra field: both sizes when either
  // needs it or the entry before has a size of exactly 0xFFFFFFFF, the offset when it needs it.
  bool zip64sizes = zs_sizesneedzip64(entry) || afterallones;
  bool zip64offset = entry->localheaderoffset >= ZS_UINT32MAX;
  uint64_t values[3];
  int count = 0;
  if (zip64sizes) {
    values[count++] = entry->uncompressedsize;
    values[count++] = entry->compressedsize;
  }
  if (zip64offset) values[count++] = entry->localheaderoffset;
  // 45 where the sizes are in ZIP64 form or the local header says 45; an offset alone keeps
  // 20, as archives have always had it.
  uint16_t needed = zip64sizes || entry->zip64 != 0 ? ZS_ZIP64_VERSION_NEEDED : ZS_VERSION_NEEDED;
  int32_t off = 0;
  packuint32(archive, &off, ZS_CENTRALHEADER_SIG);   // central file header signature
  packuint16(archive, &off, madeby(entry, needed));  // version made by
  packuint16(archive, &off, needed);                 // version needed to extract
  packuint16(archive, &off, entry->generalflags);    // general purpose bit flag
  packuint16(archive, &off, entry->method);          // compression method
  packuint16(archive, &off, entry->dostime);         // last mod file time
  packuint16(archive, &off, entry->dosdate);         // last mod file date
  packuint32(archive, &off, entry->crc);             // crc-32
  packuint32(archive, &off, zip64sizes ? ZS_UINT32MAX : low32(entry->compressedsize));
  // compressed size
  packuint32(archive, &off, zip64sizes ? ZS_UINT32MAX : low32(entry->uncompressedsize));
  // uncompressed size
  packuint16(archive, &off, entry->namelength);  // file name length
  packuint16(archive, &off,
             static_cast<uint16_t>((count > 0 ? ZS_ZIP64EXTRA_HEADLEN + 8 * count : 0) +
                                   timeslength(entry)));  // extra field length
  packuint16(archive, &off, 0);                           // file comment length
  packuint16(archive, &off, 0);                           // disk number start
  packuint16(archive, &off, 0);                           // internal file attributes
  packuint32(archive, &off, externalattributes(entry));   // external file attributes
  packuint32(archive, &off, zip64offset ? ZS_UINT32MAX : low32(entry->localheaderoffset));
  // relative offset of local header
  packname(archive, &off, entry);                               // file name
  if (count > 0) packzip64extra(archive, &off, values, count);  // ZIP64 extended information
  packtimes(archive, &off, entry);                              // the exact time, if kept
  return off;
}

int32_t zs_buildzip64endrecord(zs_archive *archive, uint64_t entries, uint64_t cdsize,
                               uint64_t cdoffset) {
  int32_t off = 0;
  packuint32(archive, &off, ZS_ZIP64ENDRECORD_SIG);    // zip64 end of central dir signature
  packuint64(archive, &off, ZS_ZIP64ENDRECORD_SIZE);   // size of zip64 end of central dir record
  packuint16(archive, &off, ZS_ZIP64_VERSION_MADEBY);  // version made by
  packuint16(archive, &off, ZS_ZIP64_VERSION_NEEDED);  // version needed to extract
  packuint32(archive, &off, 0);                        // number of this disk
  packuint32(archive, &off, 0);                        // disk with the start of the central dir
  packuint64(archive, &off, entries);                  // entries in the central dir on this disk
  packuint64(archive, &off, entries);                  // total entries in the central directory
  packuint64(archive, &off, cdsize);                   // size of the central directory
  packuint64(archive, &off, cdoffset);                 // offset of start of central directory
  return off;
}

int32_t zs_buildzip64locator(zs_archive *archive, uint64_t zip64endoffset) {
  int32_t off = 0;
  packuint32(archive, &off, ZS_ZIP64LOCATOR_SIG);  // zip64 end of central dir locator signature
  packuint32(archive, &off, 0);                    // disk with the zip64 end of central dir
  packuint64(archive, &off, zip64endoffset);       // relative offset of the zip64 end record
  packuint32(archive, &off, 1);                    // total number of disks
  return off;
}

int32_t zs_buildendrecord(zs_archive *archive, uint16_t entries, uint32_t cdsize,
                          uint32_t cdoffset) {
  int32_t off = 0;
  packuint32(archive, &off, ZS_ENDRECORD_SIG);  // end of central dir signature
  packuint16(archive, &off, 0);                 // number of this disk
  packuint16(archive, &off, 0);                 // disk with the start of the central directory
  packuint16(archive, &off, entries);           // entries in the central dir on this disk
  packuint16(archive, &off, entries);           // total entries in the central directory
  packuint32(archive, &off, cdsize);            // size of the central directory
  packuint32(archive, &off, cdoffset);          // offset of start of central directory
  packuint16(archive, &off, archive->commentlength);  // .ZIP file comment length
  if (archive->commentlength > 0) {                   // .ZIP file comment
    memcpy(archive->buffer + off, archive->comment, archive->commentlength);
    off += archive->commentlength;
  }
  return off;
}

int zs_emitrecord(zs_archive *archive, int32_t length, const char *what, int64_t *writestatus) {
  int64_t written = zs_writedata(archive, archive->buffer, length);
  if (written == static_cast<int64_t>(length)) return 0;
  zs_message(archive, "Error writing %s: %s", what, strerror(errno));
  if (writestatus != nullptr) *writestatus = written;
  return -1;
}

void zs_setwholesizes(zs_entry *entry, uint64_t compressedsize, uint64_t uncompressedsize) {
  entry->compressedsize = compressedsize;
  entry->uncompressedsize = uncompressedsize;
  // Sizes that a 32-bit field cannot hold (all-ones included) go into the ZIP64 extra field.
  entry->zip64 = zs_sizesneedzip64(entry) ? 1 : 0;
}

bool zs_sizesallones(const zs_entry *entry) {
  return entry->compressedsize == ZS_UINT32MAX || entry->uncompressedsize == ZS_UINT32MAX;
}

bool zs_sizesneedzip64(const zs_entry *entry) {
  // An all-ones size field reads as "in the ZIP64 extra field", so the ZIP64 form starts at
  // 0xFFFFFFFF itself, for either size.
  return entry->compressedsize >= ZS_UINT32MAX || entry->uncompressedsize >= ZS_UINT32MAX;
}

bool zs_emitdata(zs_archive *archive, const uint8_t *data, int64_t length, int64_t *writestatus) {
  int64_t written = zs_writedata(archive, data, length);
  if (written == length) return true;
  zs_message(archive, "Error writing ZIP entry data (%d): %s", archive->fd, strerror(errno));
  if (writestatus != nullptr) *writestatus = written;
  return false;
}
