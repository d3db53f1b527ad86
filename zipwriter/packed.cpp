// Compact entries (ZS_ENTRIES_COMPACT): an ended entry packed into what its central directory
// header needs, in chunks of the archive's own, and unpacked again, in order, when zs_finish
// builds the headers. The chunks never move once written, so the store grows by whole chunks
// and its peak is what it holds, where a buffer grown by doubling would peak at twice that.
#include <cstdlib>
#include <cstring>

#include "internal.h"

// A chunk of packed entries, allocated with its bytes after it.
struct zs_packedchunk {
  zs_packedchunk *next;
  size_t used;      // bytes of packed entries in it
  size_t capacity;  // bytes it holds
  uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
};

namespace {

// 64 KiB a chunk, its header included: small next to millions of entries, large next to one
// entry with a short name; an entry too large for one (a long name) gets a chunk its size.
const size_t chunkbytes = 65536;
const size_t chunkcapacity = chunkbytes - sizeof(zs_packedchunk);

// The most one packed entry takes besides its name: the form byte, the method, the DOS time
// and date, the CRC and seven variable-length integers of at most ten bytes each.
const size_t packedfixed = 1 + 1 + 4 + 4 + 7 * 10;

// Bits of the form byte: which of the optional fields follow, and the two facts that are bits.
const uint8_t formzip64 = 0x01;      // the local header had the ZIP64 extra field
const uint8_t formexttime = 0x02;    // the headers carry the extended timestamp; modtime follows
const uint8_t formsamesizes = 0x04;  // compressed size = uncompressed size (stored entries)
const uint8_t formmode = 0x08;       // a mode follows
const uint8_t formntfs = 0x10;       // the headers carry the NTFS field; modtime follows

void putvarint(uint8_t **out, uint64_t value) {
  while (value >= 0x80) {
    *(*out)++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *(*out)++ = static_cast<uint8_t>(value);
}

uint64_t getvarint(const uint8_t **in) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t byte = *(*in)++;
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

// Signed values as unsigned ones, small in magnitude either way (zigzag).
uint64_t zigzag(int64_t value) {
  return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}
int64_t unzigzag(uint64_t value) {
  return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

void put16(uint8_t **out, uint16_t value) {
  memcpy(*out, &value, 2);
  *out += 2;
}
void put32(uint8_t **out, uint32_t value) {
  memcpy(*out, &value, 4);
  *out += 4;
}
uint16_t get16(const uint8_t **in) {
  uint16_t value;
  memcpy(&value, *in, 2);
  *in += 2;
  return value;
}
uint32_t get32(const uint8_t **in) {
  uint32_t value;
  memcpy(&value, *in, 4);
  *in += 4;
  return value;
}

// Room for `need` bytes at the end of the store, in a new chunk when the last one lacks it.
uint8_t *reserve(zs_packedentries *store, size_t need) {
  if (store->last != nullptr) {
    zs_packedchunk *last = store->last;
    if (last->capacity - last->used >= need) return last->bytes() + last->used;
  }
  size_t capacity = need > chunkcapacity ? need : chunkcapacity;
  zs_packedchunk *fresh = static_cast<zs_packedchunk *>(malloc(sizeof(zs_packedchunk) + capacity));
  if (fresh == nullptr) return nullptr;
  fresh->next = nullptr;
  fresh->used = 0;
  fresh->capacity = capacity;
  if (store->last == nullptr)
    store->first = fresh;
  else
    store->last->next = fresh;
  store->last = fresh;
  return fresh->bytes();
}

}  // namespace

bool zs_packentry(zs_archive *archive, const zs_entry *entry) {
  zs_packedentries *store = archive->packed;
  if (store == nullptr) {
    store = static_cast<zs_packedentries *>(calloc(1, sizeof(zs_packedentries)));
    if (store == nullptr) return false;
    archive->packed = store;
  }
  uint8_t *start = reserve(store, packedfixed + entry->namelength);
  if (start == nullptr) return false;
  uint8_t *out = start;
  bool samesizes = entry->compressedsize == entry->uncompressedsize;
  *out++ = static_cast<uint8_t>(
      (entry->zip64 != 0 ? formzip64 : 0) | (entry->extendedtime != 0 ? formexttime : 0) |
      (samesizes ? formsamesizes : 0) | (entry->mode != 0 ? formmode : 0) |
      (entry->ntfstime != 0 ? formntfs : 0));
  putvarint(&out, entry->generalflags);
  *out++ = static_cast<uint8_t>(entry->method);
  put16(&out, entry->dostime);
  put16(&out, entry->dosdate);
  put32(&out, entry->crc);
  putvarint(&out, entry->uncompressedsize);
  if (!samesizes) putvarint(&out, entry->compressedsize);
  // Offsets grow entry by entry: the difference from the last one is a byte or two.
  putvarint(&out, zigzag(static_cast<int64_t>(entry->localheaderoffset - store->lastoffset)));
  if (entry->mode != 0) putvarint(&out, entry->mode);
  if (entry->extendedtime != 0 || entry->ntfstime != 0) putvarint(&out, zigzag(entry->modtime));
  putvarint(&out, entry->namelength);
  memcpy(out, entry->fullname, entry->namelength);
  out += entry->namelength;
  store->last->used += static_cast<size_t>(out - start);
  store->lastoffset = entry->localheaderoffset;
  store->count++;
  return true;
}

zs_packedcursor zs_firstpacked(const zs_archive *archive) {
  zs_packedcursor cursor = {nullptr, 0, 0, 0};
  if (archive->packed != nullptr) {
    cursor.chunk = archive->packed->first;
    cursor.left = archive->packed->count;
  }
  return cursor;
}

bool zs_nextpacked(zs_packedcursor *cursor, zs_entry *entry) {
  if (cursor->left == 0) return false;
  zs_packedchunk *c = cursor->chunk;
  // An entry never spans chunks: one that did not fit opened the next.
  if (cursor->position == c->used) {
    c = c->next;
    cursor->chunk = c;
    cursor->position = 0;
  }
  const uint8_t *in = c->bytes() + cursor->position;
  const uint8_t *start = in;
  uint8_t form = *in++;
  entry->generalflags = static_cast<uint16_t>(getvarint(&in));
  entry->method = *in++;
  entry->dostime = get16(&in);
  entry->dosdate = get16(&in);
  entry->crc = get32(&in);
  entry->uncompressedsize = getvarint(&in);
  entry->compressedsize = (form & formsamesizes) != 0 ? entry->uncompressedsize : getvarint(&in);
  cursor->offset += static_cast<uint64_t>(unzigzag(getvarint(&in)));
  entry->localheaderoffset = cursor->offset;
  entry->mode = (form & formmode) != 0 ? static_cast<uint32_t>(getvarint(&in)) : 0;
  entry->extendedtime = (form & formexttime) != 0 ? 1 : 0;
  entry->ntfstime = (form & formntfs) != 0 ? 1 : 0;
  bool timed = (form & (formexttime | formntfs)) != 0;
  entry->modtime = timed ? unzigzag(getvarint(&in)) : 0;
  entry->zip64 = (form & formzip64) != 0 ? 1 : 0;
  entry->namelength = static_cast<uint16_t>(getvarint(&in));
  // The builders take the name's bytes by its length; it has no zero byte here.
  entry->fullname = reinterpret_cast<const char *>(in);
  in += entry->namelength;
  entry->raw = 0;
  entry->broken = 0;
  entry->next = nullptr;
  cursor->position += static_cast<size_t>(in - start);
  cursor->left--;
  return true;
}

void zs_releasepacked(zs_archive *archive) {
  if (archive->packed == nullptr) return;
  zs_packedchunk *c = archive->packed->first;
  while (c != nullptr) {
    zs_packedchunk *next = c->next;
    free(c);
    c = next;
  }
  free(archive->packed);
  archive->packed = nullptr;
}
