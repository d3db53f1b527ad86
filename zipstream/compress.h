// Compression for the engine's jobs, by libdeflate: a worker's compressor, whole buffers and
// blocks that join into one stream, CRC-32, and the names of the settings their forms belong to.
#ifndef ZIPSTREAM_COMPRESS_H
#define ZIPSTREAM_COMPRESS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "pool.h"
#include "zipstream.h"

struct libdeflate_compressor;

namespace zipstream {

// libdeflate's level for a level of the command line: 1 to 8 are its own, 9 is its strongest,
// 12 (near-optimal parsing).
int deflatelevel(int level);

// A worker's compression state, kept from job to job: one libdeflate compressor, allocated at
// its first use (0.2 to 0.7 MB at levels 1 to 8, 9 MB at 12).
class Compressor {
 public:
  explicit Compressor(int level) : level_(level) {}
  ~Compressor();
  Compressor(const Compressor &) = delete;
  Compressor &operator=(const Compressor &) = delete;
  // Raw deflate of a whole buffer into `out`: a complete stream.
  void whole(const uint8_t *in, size_t size, Buffer *out);
  // One block of a longer raw deflate stream, compressed on its own: it ends on a byte
  // boundary with an empty stored block, so that the next block's output follows on, or for
  // the last block with the end of the stream.
  void block(const uint8_t *in, size_t size, bool last, Buffer *out);

 private:
  // Deflates `in` into `out` with `room` bytes to spare; returns the capacity given.
  size_t compress(const uint8_t *in, size_t size, size_t room, Buffer *out);
  int level_;
  libdeflate_compressor *c_ = nullptr;
};

// The most bytes a whole job's or a block's compressed form may take, at any level.
size_t packedbound();

// CRC-32 (the same values as zlib's crc32), with libdeflate's faster routine.
uint32_t crc32of(const uint8_t *data, size_t size);

// The compression setting the forms of a run belong to, for the cache (cache.h): "stored", or
// the compressor, its version, the level and the block size.
std::string formsetting(const Options &options);

}  // namespace zipstream

#endif
