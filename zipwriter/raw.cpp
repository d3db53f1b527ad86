// Raw entries: data that the caller compressed itself (or copied out of another archive), with
// its CRC-32 and sizes, written as it is, whole or in pieces of a streamed entry. Nothing here
// compresses or computes a CRC; the pieces' CRCs are only combined.
#include <cstdio>
#include <limits>

#include "internal.h"

namespace {

// Refusals shared by both calls, tested before anything is registered or changed. Prints one
// line naming the call and the entry, and returns true when the arguments are refused.
bool refused(const zs_archive *archive, const char *call, const char *name, const uint8_t *data,
             int64_t datasize, int64_t uncompressedsize, int method) {
  if (datasize < 0) {
    zs_message(archive, "%s(%s): Negative data size %lld", call, name,
               static_cast<long long>(datasize));
    return true;
  }
  if (uncompressedsize < 0) {
    zs_message(archive, "%s(%s): Negative uncompressed size %lld", call, name,
               static_cast<long long>(uncompressedsize));
    return true;
  }
  if (data == nullptr && datasize > 0) {
    zs_message(archive, "%s(%s): No data for %lld bytes", call, name,
               static_cast<long long>(datasize));
    return true;
  }
  if (method != ZS_METHOD_STORED && method != ZS_METHOD_DEFLATED) {
    zs_message(archive, "%s(%s): Unrecognized compression method: %d", call, name, method);
    return true;
  }
  // Stored data is its own uncompressed form: sizes that differ describe no valid entry.
  if (method == ZS_METHOD_STORED && datasize != uncompressedsize) {
    zs_message(archive, "%s(%s): Stored data of %lld bytes with an uncompressed size of %lld", call,
               name, static_cast<long long>(datasize), static_cast<long long>(uncompressedsize));
    return true;
  }
  return false;
}

// The entry size limit, applied to an entry's totals once the new data is added, so that the
// sums cannot overflow. The one place where raw entries test it.
bool toolarge(const zs_archive *archive, const char *call, const char *name, uint64_t compressed,
              uint64_t uncompressed) {
  if (uncompressed > static_cast<uint64_t>(ZS_MAXENTRYSIZE)) {
    zs_message(archive, "%s(%s): Individual entries cannot exceed %lld bytes", call, name,
               static_cast<long long>(ZS_MAXENTRYSIZE));
    return true;
  }
  if (compressed > static_cast<uint64_t>(ZS_MAXENTRYSIZE)) {
    zs_message(archive, "%s(%s): Compressed entry cannot exceed %lld bytes", call, name,
               static_cast<long long>(ZS_MAXENTRYSIZE));
    return true;
  }
  return false;
}

// CRC-32 of the data behind `crc1` followed by `length2` bytes whose CRC-32 is `crc2`.
// crc32_combine takes the length as a z_off_t, which is 32 bits wide where long is, so longer
// pieces are shifted in steps: combining with a CRC of 0 only moves `crc1` past that many
// bytes. An empty piece is combined here too, since older zlib ignores `crc2` for length 0.
uint32_t combinecrc(uint32_t crc1, uint32_t crc2, uint64_t length2) {
  if (length2 == 0) return crc1 ^ crc2;
  const uint64_t step = static_cast<uint64_t>(std::numeric_limits<z_off_t>::max());
  uLong crc = crc1;
  while (length2 > step) {
    crc = crc32_combine(crc, 0, static_cast<z_off_t>(step));
    length2 -= step;
  }
  return static_cast<uint32_t>(crc32_combine(crc, crc2, static_cast<z_off_t>(length2)));
}

}  // namespace

extern "C" zs_entry *zs_writeentryraw(zs_archive *archive, const uint8_t *data, int64_t datasize,
                                      int64_t uncompressedsize, uint32_t crc, const char *name,
                                      int64_t modtime, int method, int64_t *writestatus) {
  if (writestatus != nullptr) *writestatus = 0;
  if (archive == nullptr || name == nullptr) return nullptr;
  if (zs_refusewhileopen(archive, "zs_writeentryraw", name)) return nullptr;
  if (zs_refusename(archive, "zs_writeentryraw", name)) return nullptr;
  if (refused(archive, "zs_writeentryraw", name, data, datasize, uncompressedsize, method))
    return nullptr;
  if (toolarge(archive, "zs_writeentryraw", name, static_cast<uint64_t>(datasize),
               static_cast<uint64_t>(uncompressedsize)))
    return nullptr;
  zs_entry *entry = zs_registerentry(archive, name, modtime);
  if (entry == nullptr) {
    zs_message(archive, "zs_writeentryraw(%s): Cannot allocate memory", name);
    return nullptr;
  }
  entry->method = static_cast<uint16_t>(method);
  entry->crc = crc;
  zs_setwholesizes(entry, static_cast<uint64_t>(datasize), static_cast<uint64_t>(uncompressedsize));
  // An empty entry's data (NULL allowed) writes nothing and cannot fail.
  if (zs_emitrecord(archive, zs_buildlocalheader(archive, entry), "ZIP local header",
                    writestatus) != 0 ||
      !zs_emitdata(archive, data, datasize, writestatus)) {
    zs_dropentry(archive, entry);
    return nullptr;
  }
  return entry;
}

extern "C" zs_entry *zs_entrydataraw(zs_archive *archive, zs_entry *entry, const uint8_t *data,
                                     int64_t datasize, int64_t uncompressedsize, uint32_t crc,
                                     int64_t *writestatus) {
  if (writestatus != nullptr) *writestatus = 0;
  if (archive == nullptr || entry == nullptr) return nullptr;
  if (zs_refuseunlessopen(archive, "zs_entrydataraw", entry)) return nullptr;
  // An entry with a deflate stream of its own would end that stream after these bytes.
  if (entry->raw == 0) {
    zs_message(archive, "zs_entrydataraw(%s): Entry was not begun for raw data", entry->name);
    return nullptr;
  }
  if (refused(archive, "zs_entrydataraw", entry->name, data, datasize, uncompressedsize,
              entry->method))
    return nullptr;
  if (entry->broken != 0) {
    zs_message(archive, "zs_entrydataraw(%s): Entry is broken by an earlier failed call",
               entry->name);
    return nullptr;
  }
  uint64_t compressed = entry->compressedsize + static_cast<uint64_t>(datasize);
  uint64_t uncompressed = entry->uncompressedsize + static_cast<uint64_t>(uncompressedsize);
  if (toolarge(archive, "zs_entrydataraw", entry->name, compressed, uncompressed)) return nullptr;
  uint64_t writtenbefore = archive->writtenbytes;
  if (!zs_emitdata(archive, data, datasize, writestatus)) {
    // The totals stay as they were. When bytes of this piece reached the descriptor all the
    // same, they cannot be taken back: the entry is broken, and zs_entryend leaves it out.
    if (archive->writtenbytes != writtenbefore) entry->broken = 1;
    return nullptr;
  }
  entry->crc = combinecrc(entry->crc, crc, static_cast<uint64_t>(uncompressedsize));
  entry->compressedsize = compressed;
  entry->uncompressedsize = uncompressed;
  return entry;
}
