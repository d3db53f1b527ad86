// Streamed entries: a local header with bit 3 set and zero CRC and sizes, the data in any
// number of calls, then a data descriptor with the final CRC and sizes: 4-byte sizes up to
// 0xFFFFFFFF, 8-byte sizes past it or whenever the local header carries the ZIP64 extra field
// (ZS_ENTRY_ZIP64), which is how streaming readers learn to expect the long form.
#include <cstdint>
#include <cstdio>

#include "internal.h"

namespace {

const uint8_t emptyinput = 0;

// After a failed data call: the entry is broken when some of the call's output reached the
// descriptor or deflate took in data that the CRC and sizes do not count, since neither can
// be taken back; otherwise it is exactly as before the call and may go on.
void markifbroken(const zs_archive *archive, zs_entry *entry, uint64_t writtenbefore,
                  uLong deflatedbefore) {
  bool moved = archive->writtenbytes != writtenbefore;
  if (entry->method == ZS_METHOD_DEFLATED && entry->zstream.total_in != deflatedbefore)
    moved = true;
  if (moved) entry->broken = 1;
}

}  // namespace

void zs_setupstreamed(zs_entry *entry, int method, int flags) {
  entry->generalflags |= ZS_FLAG_DATADESCRIPTOR;
  entry->method = static_cast<uint16_t>(method);
  // A raw entry's data comes compressed, so it gets no deflate stream of its own.
  entry->raw = (flags & ZS_ENTRY_RAW) != 0;
  entry->zip64 = (flags & ZS_ENTRY_ZIP64) != 0 ? 1 : 0;
}

namespace {

// zs_entrybegin and zs_entrybeginx, `call` naming the one called.
zs_entry *beginentry(const char *call, zs_archive *archive, const char *name, int64_t modtime,
                     int method, int flags, int64_t *writestatus) {
  if (writestatus != nullptr) *writestatus = 0;
  if (archive == nullptr || name == nullptr) return nullptr;
  if (zs_refusewhileopen(archive, call, name)) return nullptr;
  if (zs_refusename(archive, call, name)) return nullptr;
  if ((flags & ~(ZS_ENTRY_RAW | ZS_ENTRY_ZIP64)) != 0) {
    zs_message(archive, "zs_entrybeginx(%s): Unknown flags 0x%x", name,
               static_cast<unsigned>(flags));
    return nullptr;
  }
  if (method != ZS_METHOD_STORED && method != ZS_METHOD_DEFLATED) {
    zs_message(archive, "Unrecognized compression method: %d", method);
    return nullptr;
  }
  zs_entry *entry = zs_registerentry(archive, name, modtime);
  if (entry == nullptr) {
    zs_message(archive, "zs_entrybegin: Cannot allocate memory");
    return nullptr;
  }
  zs_setupstreamed(entry, method, flags);
  if (method == ZS_METHOD_DEFLATED && entry->raw == 0 && zs_deflateinit(archive, entry) != Z_OK) {
    zs_message(archive, "zs_beginentry: Error with deflateInit2()");
    zs_dropentry(archive, entry);
    return nullptr;
  }
  if (zs_emitrecord(archive, zs_buildlocalheader(archive, entry), "ZIP local header",
                    writestatus) != 0) {
    zs_dropentry(archive, entry);
    return nullptr;
  }
  archive->openentry = entry;
  return entry;
}

}  // namespace

extern "C" zs_entry *zs_entrybeginx(zs_archive *archive, const char *name, int64_t modtime,
                                    int method, int flags, int64_t *writestatus) {
  return beginentry("zs_entrybeginx", archive, name, modtime, method, flags, writestatus);
}

extern "C" zs_entry *zs_entrybegin(zs_archive *archive, const char *name, int64_t modtime,
                                   int method, int64_t *writestatus) {
  return beginentry("zs_entrybegin", archive, name, modtime, method, 0, writestatus);
}

extern "C" zs_entry *zs_entrydata(zs_archive *archive, zs_entry *entry, const uint8_t *data,
                                  int64_t datasize, int final, int64_t *writestatus) {
  if (writestatus != nullptr) *writestatus = 0;
  if (archive == nullptr || entry == nullptr) return nullptr;
  if (zs_refuseunlessopen(archive, "zs_entrydata", entry)) return nullptr;
  if (entry->raw != 0) {
    zs_message(archive, "zs_entrydata(%s): Entry was begun for raw data", entry->name);
    return nullptr;
  }
  // Refused before anything moves: a null buffer would restart the CRC, a negative size would
  // reach crc32 as a huge length, and an entry past INT64_MAX would overflow its sizes.
  if (data == nullptr) {
    zs_message(archive, "zs_entrydata(%s): Data pointer is null", entry->name);
    return nullptr;
  }
  if (datasize < 0) {
    zs_message(archive, "zs_entrydata(%s): Negative data size %lld", entry->name,
               static_cast<long long>(datasize));
    return nullptr;
  }
#if SIZE_MAX < INT64_MAX
  // A host with a narrow size_t cannot hold such data; casts further on would cut the size.
  if (static_cast<uint64_t>(datasize) > SIZE_MAX) {
    zs_message(archive, "zs_entrydata(%s): %lld bytes cannot be held in memory on this host",
               entry->name, static_cast<long long>(datasize));
    return nullptr;
  }
#endif
  if (static_cast<uint64_t>(datasize) >
      static_cast<uint64_t>(ZS_MAXENTRYSIZE) - entry->uncompressedsize) {
    zs_message(archive, "zs_entrydata(%s): Individual entries cannot exceed %lld bytes",
               entry->name, static_cast<long long>(ZS_MAXENTRYSIZE));
    return nullptr;
  }
  if (entry->broken != 0) {
    zs_message(archive, "zs_entrydata(%s): Entry is broken by an earlier failed call", entry->name);
    return nullptr;
  }

  // The CRC and sizes take in each piece only once it is written, so that a call failing
  // before any output leaves them as they were.
  if (entry->method != ZS_METHOD_DEFLATED) {
    uint64_t writtenbefore = archive->writtenbytes;
    if (!zs_emitdata(archive, data, datasize, writestatus)) {
      markifbroken(archive, entry, writtenbefore, 0);
      return nullptr;
    }
    entry->crc = zs_crc32(entry->crc, data, datasize);
    entry->uncompressedsize += static_cast<uint64_t>(datasize);
    entry->compressedsize += static_cast<uint64_t>(datasize);
    return entry;
  }

  // Pieces of 209,715 bytes compress into the 262,144-byte scratch buffer even when deflate
  // falls back to stored blocks, so each piece's output is written before the next is made.
  uint64_t writtenbefore = archive->writtenbytes;
  uLong deflatedbefore = entry->zstream.total_in;
  int64_t consumed = 0;
  while (consumed < datasize) {
    int64_t piece = datasize - consumed;
    if (piece > ZS_STREAMPIECE) piece = ZS_STREAMPIECE;
    int last = final != 0 && consumed + piece >= datasize;
    int64_t produced = zs_deflatedata(archive, entry, last, data + consumed, piece, archive->buffer,
                                      ZS_BUFFERSIZE);
    bool ok = produced >= 0;
    if (!ok) zs_message(archive, "zs_entrydata: Error deflating data");
    ok = ok && (produced == 0 || zs_emitdata(archive, archive->buffer, produced, writestatus));
    if (!ok) {
      markifbroken(archive, entry, writtenbefore, deflatedbefore);
      return nullptr;
    }
    entry->crc = zs_crc32(entry->crc, data + consumed, piece);
    entry->compressedsize += static_cast<uint64_t>(produced);
    entry->uncompressedsize += static_cast<uint64_t>(piece);
    consumed += piece;
  }
  return entry;
}

extern "C" zs_entry *zs_entryend(zs_archive *archive, zs_entry *entry, int64_t *writestatus) {
  if (writestatus != nullptr) *writestatus = 0;
  if (archive == nullptr || entry == nullptr) return nullptr;
  if (zs_refuseunlessopen(archive, "zs_entryend", entry)) return nullptr;
  // A broken or failed entry is taken out of the list (its deflate stream ended with it), so
  // the central directory lists only entries whose data and descriptor are whole. What it
  // wrote stays on the descriptor and is counted, so later offsets are right.
  if (entry->broken != 0) {
    zs_message(archive, "zs_entryend(%s): Entry left out of the archive after a failed data call",
               entry->name);
    zs_dropentry(archive, entry);
    return nullptr;
  }
  if (entry->method == ZS_METHOD_DEFLATED && entry->raw == 0) {
    // Finish a stream that no data call finished; for one that is finished zlib adds nothing.
    int64_t produced = zs_deflatedata(archive, entry, 1, &emptyinput, 0, archive->buffer,
                                      ZS_BUFFERSIZE);
    bool ok = produced >= 0;
    if (!ok) zs_message(archive, "zs_entryend(%s): Error deflating data", entry->name);
    ok = ok && (produced == 0 || zs_emitdata(archive, archive->buffer, produced, writestatus));
    deflateEnd(&entry->zstream);
    if (!ok) {
      zs_dropentry(archive, entry);
      return nullptr;
    }
    entry->compressedsize += static_cast<uint64_t>(produced);
  }
  if (zs_emitrecord(archive, zs_builddatadescriptor(archive, entry),
                    "streaming ZIP data description", writestatus) != 0) {
    zs_dropentry(archive, entry);
    return nullptr;
  }
  archive->openentry = nullptr;
  return entry;
}
