// Compression for the engine's jobs, all by libdeflate (2 to 11 times faster than zlib at the
// same level, and smaller). A file that fits the whole-file budget is deflated in one call. A
// longer input is cut into blocks, each deflated in one call, that join into one raw deflate
// stream: libdeflate ends every call with a final block, so for all blocks but the last the
// walker finds that block, clears its BFINAL bit and adds an empty stored block, which brings
// the output to a byte boundary as a sync flush does. A block starts without the data before
// it (libdeflate takes no dictionary); the block size keeps what that costs small.
#include <libdeflate.h>

#include <new>
#include <stdexcept>

#include "deflatewalk.h"
#include "compress.h"

namespace zipstream {

int deflatelevel(int level) { return level == 9 ? 12 : level; }

std::string formsetting(const Options &options) {
  if (options.level == 0) return "stored";
  return "deflate-" + std::to_string(deflatelevel(options.level)) + "-b" +
         std::to_string(blocksize) +
         "-libdeflate-" LIBDEFLATE_VERSION_STRING "-zipstream-" ZS_VERSION;
}

Compressor::~Compressor() {
  if (c_ != nullptr) libdeflate_free_compressor(c_);
}

size_t Compressor::compress(const uint8_t *in, size_t size, size_t room, Buffer *out) {
  if (c_ == nullptr) {
    c_ = libdeflate_alloc_compressor(deflatelevel(level_));
    if (c_ == nullptr) throw std::bad_alloc();
  }
  size_t bound = libdeflate_deflate_compress_bound(c_, size) + room;
  out->reserve(bound);
  out->size = libdeflate_deflate_compress(c_, in, size, out->data.get(), bound);
  // Within the bound it cannot fail; nothing else is an answer.
  if (out->size == 0) throw std::runtime_error("libdeflate could not compress a buffer");
  return bound;
}

void Compressor::whole(const uint8_t *in, size_t size, Buffer *out) { compress(in, size, 0, out); }

void Compressor::block(const uint8_t *in, size_t size, bool last, Buffer *out) {
  size_t capacity = compress(in, size, 5, out);
  if (!last && !continuestream(out->data.get(), &out->size, capacity))
    throw std::runtime_error("libdeflate's output did not walk as deflate");
}

size_t packedbound() {
  return libdeflate_deflate_compress_bound(nullptr, static_cast<size_t>(wholelimit)) + 5;
}

uint32_t crc32of(const uint8_t *data, size_t size) { return libdeflate_crc32(0, data, size); }

}  // namespace zipstream
