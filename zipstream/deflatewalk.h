// Walking the blocks of a raw deflate stream, to make a complete stream one that continues.
#ifndef ZIPSTREAM_DEFLATEWALK_H
#define ZIPSTREAM_DEFLATEWALK_H

#include <cstddef>
#include <cstdint>

namespace zipstream {

// Where the final block of a raw deflate stream lies, in bits from the stream's start (bit 0
// is the least significant bit of the first byte, as deflate counts).
struct FinalBlock {
  uint64_t header;  // the block's first bit, BFINAL
  uint64_t end;     // just past its last bit (the end-of-block code, or a stored block's data)
};

// Walks the blocks of the raw deflate stream in data[0, size), decoding every code as inflate
// would but producing nothing, up to the end of the block marked final. Returns false when the
// bytes are not valid deflate (as zlib's inflate judges it, for a stream without a dictionary)
// or end before that block does. Reads nothing outside data[0, size).
bool findfinalblock(const uint8_t *data, size_t size, FinalBlock *final);

// Makes the complete raw deflate stream in data[0, *size) one that another stream can follow:
// the final block's BFINAL bit cleared, then an empty stored block that brings the stream to
// a byte boundary, as a sync flush ends. Adds at most 5 bytes (`capacity` must leave room for
// them). Returns false, changing nothing, when the stream does not walk or does not end at
// its last byte.
bool continuestream(uint8_t *data, size_t *size, size_t capacity);

}  // namespace zipstream

#endif
