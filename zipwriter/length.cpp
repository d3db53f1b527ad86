// The length of an archive before it is written: each entry is filled as the writing calls
// fill it and its records are built in the scratch buffer by the builders that write them;
// only their lengths are kept. Nothing here knows a record's layout.
#include <climits>
#include <cstring>

#include "internal.h"

namespace {

const uint64_t maxarchive = static_cast<uint64_t>(INT64_MAX);

// Adds `b` to `*a`, or returns false when the sum would pass INT64_MAX.
bool add(uint64_t *a, uint64_t b) {
  if (b > maxarchive - *a) return false;
  *a += b;
  return true;
}

// Refusals, before anything is built: one line naming the call and the entry.
bool refused(const zs_archive *archive, const char *call, const zs_entryplan *plan,
             const zs_length *length) {
  const char *name = plan->name;
  if (zs_refusename(archive, call, name)) return true;
  if (plan->compressedsize < 0 || plan->uncompressedsize < 0) {
    zs_message(archive, "%s(%s): Negative size %lld", call, name,
               static_cast<long long>(plan->compressedsize < 0 ? plan->compressedsize
                                                               : plan->uncompressedsize));
    return true;
  }
  if (plan->method != ZS_METHOD_STORED && plan->method != ZS_METHOD_DEFLATED) {
    zs_message(archive, "%s(%s): Unrecognized compression method: %d", call, name, plan->method);
    return true;
  }
  if (plan->method == ZS_METHOD_STORED && plan->compressedsize != plan->uncompressedsize) {
    zs_message(archive, "%s(%s): Stored data of %lld bytes with an uncompressed size of %lld", call,
               name, static_cast<long long>(plan->compressedsize),
               static_cast<long long>(plan->uncompressedsize));
    return true;
  }
  int known = plan->streamed != 0 ? (ZS_ENTRY_RAW | ZS_ENTRY_ZIP64) : 0;
  if ((plan->flags & ~known) != 0) {
    zs_message(archive, "%s(%s): Unknown flags 0x%x for a %s entry", call, name,
               static_cast<unsigned>(plan->flags), plan->streamed != 0 ? "streamed" : "whole");
    return true;
  }
  if (length->entries >= static_cast<uint64_t>(INT32_MAX)) {
    zs_message(archive, "%s(%s): An archive holds at most %d entries", call, name, INT32_MAX);
    return true;
  }
  return false;
}

int addentry(const char *call, zs_archive *archive, zs_length *length, const zs_entryplan *plan) {
  if (refused(archive, call, plan, length)) return -1;
  uint64_t compressed = static_cast<uint64_t>(plan->compressedsize);
  uint64_t uncompressed = static_cast<uint64_t>(plan->uncompressedsize);
  // The same steps as the writing calls: registration, then the call's own settings.
  zs_entry entry;
  memset(&entry, 0, sizeof entry);
  zs_fillentry(archive, &entry, plan->name, plan->modtime, archive->startoffset + length->offset);
  uint64_t bytes = 0;
  bool fits = true;
  if (plan->streamed != 0) {
    // The local header goes out at the beginning, with sizes 0; the descriptor at the end.
    zs_setupstreamed(&entry, plan->method, plan->flags);
    bytes = static_cast<uint64_t>(zs_buildlocalheader(archive, &entry));
    entry.compressedsize = compressed;
    entry.uncompressedsize = uncompressed;
    fits = add(&bytes, compressed) &&
           add(&bytes, static_cast<uint64_t>(zs_builddatadescriptor(archive, &entry)));
  } else {
    entry.method = static_cast<uint16_t>(plan->method);
    zs_setwholesizes(&entry, compressed, uncompressed);
    bytes = static_cast<uint64_t>(zs_buildlocalheader(archive, &entry));
    fits = add(&bytes, compressed);
  }
  // The archive and the bytes before it stay within INT64_MAX.
  uint64_t room = maxarchive - archive->startoffset;
  zs_length next = *length;
  uint64_t header = static_cast<uint64_t>(
      zs_buildcentralheader(archive, &entry, length->afterallones != 0));
  fits = fits && add(&next.offset, bytes) && add(&next.cdsize, header) && next.offset <= room &&
         next.cdsize <= room - next.offset;
  if (!fits) {
    zs_message(archive, "%s(%s): The archive would pass %lld bytes", call, plan->name,
               static_cast<long long>(INT64_MAX));
    return -1;
  }
  next.entries++;
  next.afterallones = zs_sizesallones(&entry) ? 1 : 0;
  *length = next;
  return 0;
}

int64_t total(const char *call, zs_archive *archive, const zs_length *length) {
  uint64_t sum = length->offset;
  bool fits = add(&sum, length->cdsize);
  auto count = [](zs_archive *, int32_t bytes, const char *, void *context) {
    return add(static_cast<uint64_t *>(context), static_cast<uint64_t>(bytes));
  };
  uint64_t cdoffset = archive->startoffset + length->offset;
  fits = fits && zs_endrecords(archive, cdoffset, length->cdsize, length->entries, count, &sum) &&
         sum <= maxarchive - archive->startoffset;
  if (!fits) {
    zs_message(archive, "%s: The archive would pass %lld bytes", call,
               static_cast<long long>(INT64_MAX));
    return -1;
  }
  return static_cast<int64_t>(sum);
}

}  // namespace

extern "C" int zs_lengthadd(zs_archive *archive, zs_length *length, const zs_entryplan *entry) {
  if (archive == nullptr || length == nullptr || entry == nullptr || entry->name == nullptr)
    return -1;
  return addentry("zs_lengthadd", archive, length, entry);
}

extern "C" int64_t zs_lengthtotal(zs_archive *archive, const zs_length *length) {
  if (archive == nullptr || length == nullptr) return -1;
  return total("zs_lengthtotal", archive, length);
}

extern "C" int64_t zs_archivelength(zs_archive *archive, const zs_entryplan *entries,
                                    int64_t count) {
  if (archive == nullptr || count < 0 || (entries == nullptr && count > 0)) return -1;
  zs_length length = {0, 0, 0, 0};
  for (int64_t i = 0; i < count; i++) {
    if (entries[i].name == nullptr) return -1;
    if (addentry("zs_archivelength", archive, &length, &entries[i]) != 0) return -1;
  }
  return total("zs_archivelength", archive, &length);
}
