// Whole entries, and the deflate driver that whole and streamed entries share.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace {

// Input for an empty entry whose caller passed no buffer: the driver needs a pointer.
const uint8_t emptyinput = 0;

// Compresses all of `data` into a buffer of deflateBound size, which the caller releases.
// Returns nullptr after printing why; the entry's stream is ended on every path.
uint8_t *deflatewhole(zs_archive *archive, zs_entry *entry, const uint8_t *data, int64_t datasize,
                      int64_t *compressedsize) {
  if (zs_deflateinit(archive, entry) != Z_OK) {
    zs_message(archive, "zs_writeentry: Error with deflateInit2()");
    return nullptr;
  }
  // Where uLong or size_t is 32 bits wide, a size past them, or a bound that wrapped, cannot
  // be allocated; it is refused as a failed allocation would be.
  uLong bound = 0;
  if (static_cast<uint64_t>(datasize) <= static_cast<uint64_t>(static_cast<uLong>(-1)))
    bound = deflateBound(&entry->zstream, static_cast<uLong>(datasize));
  bool fits = bound >= static_cast<uLong>(datasize) && bound > 0;
#if ULONG_MAX > SIZE_MAX
  fits = fits && bound <= SIZE_MAX;
#endif
  uint8_t *buffer = fits ? static_cast<uint8_t *>(malloc(static_cast<size_t>(bound))) : nullptr;
  if (buffer == nullptr) {
    deflateEnd(&entry->zstream);
    zs_message(archive, "zs_writeentry: Error allocating deflation buffer");
    return nullptr;
  }
  int64_t produced = zs_deflatedata(archive, entry, 1, data, datasize, buffer,
                                    static_cast<int64_t>(bound));
  deflateEnd(&entry->zstream);
  if (produced < 0) {
    zs_message(archive, "zs_writeentry: Error deflating data");
    free(buffer);
    return nullptr;
  }
  *compressedsize = produced;
  return buffer;
}

}  // namespace

uint32_t zs_crc32(uint32_t crc, const uint8_t *data, int64_t length) {
  // zlib takes a 32-bit length, so longer data goes in chunks.
  uLong value = crc;
  while (length > 0) {
    int64_t chunk = length > ZS_MAXCRCCHUNK ? ZS_MAXCRCCHUNK : length;
    value = crc32(value, data, static_cast<uInt>(chunk));
    data += chunk;
    length -= chunk;
  }
  return static_cast<uint32_t>(value);
}

int zs_deflateinit(const zs_archive *archive, zs_entry *entry) {
  z_stream *stream = &entry->zstream;
  stream->zalloc = Z_NULL;
  stream->zfree = Z_NULL;
  stream->opaque = Z_NULL;
  stream->total_in = 0;
  stream->total_out = 0;
  stream->data_type = 0;
  // Negative window bits: raw deflate, no zlib header or trailer, as ZIP method 8 wants.
  return deflateInit2(stream, archive->level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
}

int64_t zs_deflatedata(zs_archive *archive, zs_entry *entry, int final, const uint8_t *input,
                       int64_t inputsize, uint8_t *output, int64_t outputsize) {
  if (archive == nullptr || entry == nullptr || input == nullptr || output == nullptr) return -1;
  z_stream *stream = &entry->zstream;
  int64_t consumed = 0;
  int64_t produced = 0;
  int result = Z_OK;
  if (inputsize < 0) inputsize = 0;
  // Without input, a final call still runs deflate once, so that the stream gets its end
  // block; a call that is neither has nothing to do.
  if (inputsize > 0 || final != 0) {
    do {
      int64_t chunk = inputsize - consumed;
      if (chunk > ZS_MAXDEFLATECHUNK) chunk = ZS_MAXDEFLATECHUNK;
      int flush = (final != 0 && consumed + chunk >= inputsize) ? Z_FINISH : Z_NO_FLUSH;
      stream->next_in = const_cast<Bytef *>(input + consumed);
      stream->avail_in = static_cast<uInt>(chunk);
      for (;;) {
        int64_t window = outputsize - produced;
        if (window > ZS_MAXDEFLATECHUNK) window = ZS_MAXDEFLATECHUNK;
        if (window <= 0) {
          zs_message(archive, "zs_deflatedata: Output buffer not large enough for %s", entry->name);
          return -1;
        }
        stream->next_out = output + produced;
        stream->avail_out = static_cast<uInt>(window);
        result = deflate(stream, flush);
        if (result == Z_STREAM_ERROR) {
          zs_message(archive, "zs_deflatedata: Error in deflate() for entry: %s", entry->name);
          return -1;
        }
        produced += window - static_cast<int64_t>(stream->avail_out);
        // A filled window may hold back more output for the same chunk.
        if (stream->avail_out != 0) break;
      }
      consumed += chunk;
    } while (consumed < inputsize);
  }
  int expected = final != 0 ? Z_STREAM_END : Z_OK;
  if (result != expected) {
    zs_message(archive, "zs_deflatedata: Error with deflate(): %d", result);
    return -1;
  }
  return produced;
}

extern "C" zs_entry *zs_writeentry(zs_archive *archive, const uint8_t *data, int64_t datasize,
                                   const char *name, int64_t modtime, int method,
                                   int64_t *writestatus) {
  if (writestatus != nullptr) *writestatus = 0;
  if (archive == nullptr || name == nullptr) return nullptr;
  if (zs_refusewhileopen(archive, "zs_writeentry", name)) return nullptr;
  if (zs_refusename(archive, "zs_writeentry", name)) return nullptr;
#if SIZE_MAX < INT64_MAX
  // A host with a narrow size_t cannot hold such data; casts further on would cut the size.
  if (static_cast<uint64_t>(datasize) > SIZE_MAX && datasize > 0) {
    zs_message(archive, "zs_writeentry(%s): %lld bytes cannot be held in memory on this host", name,
               static_cast<long long>(datasize));
    return nullptr;
  }
#endif
  if (datasize < 0) {
    zs_message(archive, "zs_writeentry(%s): Negative data size %lld", name,
               static_cast<long long>(datasize));
    return nullptr;
  }
  if (data == nullptr && datasize > 0) {
    zs_message(archive, "zs_writeentry(%s): No data for %lld bytes", name,
               static_cast<long long>(datasize));
    return nullptr;
  }
  // Tested before registration, so that a refused method leaves nothing behind.
  if (method != ZS_METHOD_STORED && method != ZS_METHOD_DEFLATED) {
    zs_message(archive, "Unrecognized compression method: %d", method);
    return nullptr;
  }
  zs_entry *entry = zs_registerentry(archive, name, modtime);
  if (entry == nullptr) {
    zs_message(archive, "zs_writeentry: Cannot allocate memory");
    return nullptr;
  }
  if (data == nullptr) data = &emptyinput;
  entry->crc = zs_crc32(entry->crc, data, datasize);
  entry->method = static_cast<uint16_t>(method);

  const uint8_t *out = data;
  int64_t outsize = datasize;
  uint8_t *deflated = nullptr;
  if (method == ZS_METHOD_DEFLATED) {
    deflated = deflatewhole(archive, entry, data, datasize, &outsize);
    if (deflated == nullptr) {
      zs_dropentry(archive, entry);
      return nullptr;
    }
    out = deflated;
    // Deflate that does not shrink the data costs the reader an inflate for nothing.
    if ((archive->entryflags & ZS_ENTRIES_STOREFALLBACK) != 0 && outsize >= datasize) {
      free(deflated);
      deflated = nullptr;
      out = data;
      outsize = datasize;
      entry->method = ZS_METHOD_STORED;
    }
  }
  zs_setwholesizes(entry, static_cast<uint64_t>(outsize), static_cast<uint64_t>(datasize));

  bool ok = zs_emitrecord(archive, zs_buildlocalheader(archive, entry), "ZIP local header",
                          writestatus) == 0 &&
            zs_emitdata(archive, out, outsize, writestatus);
  free(deflated);
  if (!ok) {
    zs_dropentry(archive, entry);
    return nullptr;
  }
  return entry;
}
