// Deflate block walker fuzzer: any bytes, walked and inflated by zlib side by side. The walker
// must find a complete stream exactly when inflate does, with the final block where inflate
// crossed into it and ending where inflate ended; and a stream it continues must, followed by
// an empty final block, inflate to the same bytes. It must never read outside the input
// (AddressSanitizer watches).
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "deflatewalk.h"

namespace {

struct Verdict {
  bool complete = false;
  uint64_t header = 0, end = 0;
  std::vector<uint8_t> data;
};

Verdict inflated(const uint8_t *stream, size_t size) {
  Verdict v;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) abort();
  z.next_in = const_cast<uint8_t *>(stream);
  z.avail_in = static_cast<uInt>(size);
  uint8_t out[65536];
  uint64_t boundary = 0;
  for (;;) {
    z.next_out = out;
    z.avail_out = sizeof out;
    int ret = inflate(&z, Z_BLOCK);
    v.data.insert(v.data.end(), out, out + (sizeof out - z.avail_out));
    if (ret == Z_STREAM_END) {
      v.complete = true;
      break;
    }
    if (ret != Z_OK) break;
    if (z.data_type & 128) {
      uint64_t at = uint64_t(z.total_in) * 8 - (z.data_type & 7);
      if (z.data_type & 64) {
        v.header = boundary;
        v.end = at;
      } else {
        boundary = at;
      }
    }
  }
  inflateEnd(&z);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  // A copy of exactly the input's length, so that a read past it is a heap overflow.
  std::vector<uint8_t> in(data, data + size);
  zipstream::FinalBlock final{0, 0};
  bool walked = zipstream::findfinalblock(in.data(), in.size(), &final);
  Verdict want = inflated(in.data(), in.size());
  if (walked != want.complete) abort();
  if (!walked) return 0;
  if (final.header != want.header || final.end != want.end) abort();

  std::vector<uint8_t> cont(in.begin(), in.begin() + (final.end + 7) / 8);
  size_t n = cont.size();
  cont.resize(n + 5);
  if (!zipstream::continuestream(cont.data(), &n, cont.size())) abort();
  cont.resize(n);
  cont.push_back(0x03);  // an empty final block of fixed codes
  cont.push_back(0x00);
  Verdict joined = inflated(cont.data(), cont.size());
  if (!joined.complete || joined.data != want.data) abort();
  return 0;
}
