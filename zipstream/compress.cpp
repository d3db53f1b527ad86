// Compression for the engine's jobs. A file that fits the whole-file budget is deflated in one
// call by libdeflate, much faster than zlib at the same level and a little smaller. A longer
// input is cut into blocks deflated independently by zlib and joined into one raw deflate
// stream: each block is primed with the 32 KiB before it as its dictionary, so matches reach
// back across the cut as in a single stream, and ends with a sync flush (an empty stored block
// that brings the output to a byte boundary), all but the last, which ends the stream.
#include <libdeflate.h>
#include <sched.h>

#include <new>
#include <stdexcept>

#include "engine.h"

namespace zipstream {

void Buffer::reserve(size_t n) {
  if (n <= capacity) return;
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[n]);
  if (size > 0) std::copy(data.get(), data.get() + size, bigger.get());
  data = std::move(bigger);
  capacity = n;
}

Compressor::~Compressor() {
  if (whole_ != nullptr) libdeflate_free_compressor(whole_);
  if (zready_) deflateEnd(&z_);
}

void Compressor::whole(const uint8_t *in, size_t size, Buffer *out) {
  if (whole_ == nullptr) {
    whole_ = libdeflate_alloc_compressor(level_);
    if (whole_ == nullptr) throw std::bad_alloc();
  }
  size_t bound = libdeflate_deflate_compress_bound(whole_, size);
  out->reserve(bound);
  out->size = libdeflate_deflate_compress(whole_, in, size, out->data.get(), bound);
  // Within the bound it cannot fail; nothing else is an answer.
  if (out->size == 0) throw std::runtime_error("libdeflate could not compress a buffer");
}

void Compressor::block(const uint8_t *dict, size_t dictsize, const uint8_t *in, size_t size,
                       bool last, Buffer *out) {
  if (!zready_) {
    if (deflateInit2(&z_, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
    zready_ = true;
  } else if (deflateReset(&z_) != Z_OK) {
    throw std::runtime_error("deflateReset failed");
  }
  if (dictsize > 0 && deflateSetDictionary(&z_, dict, static_cast<uInt>(dictsize)) != Z_OK)
    throw std::runtime_error("deflateSetDictionary failed");
  // deflateBound covers the data and the end of the stream; a sync flush adds at most the
  // 5 bytes of its empty stored block and a pending partial byte.
  size_t bound = deflateBound(&z_, static_cast<uLong>(size)) + 16;
  out->reserve(bound);
  out->size = 0;
  z_.next_in = const_cast<uint8_t *>(in);
  z_.avail_in = static_cast<uInt>(size);
  int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (out->size == out->capacity) out->reserve(2 * out->capacity);
    z_.next_out = out->data.get() + out->size;
    z_.avail_out = static_cast<uInt>(out->capacity - out->size);
    int ret = deflate(&z_, flush);
    out->size = out->capacity - z_.avail_out;
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
    // A sync flush is complete once deflate took everything and left room unused.
    if (!last && z_.avail_in == 0 && z_.avail_out > 0) break;
  }
}

uint32_t crc32of(const uint8_t *data, size_t size) {
  return libdeflate_crc32(0, data, size);
}

int defaultthreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace zipstream
