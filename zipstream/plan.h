// The archive of an exact length: what the first pass of --size, --range and --expect finds
// (each input's place, each entry's CRC and compressed size, the tag), which the second pass
// of --range and --expect follows to write the spans asked for, and those spans.
#ifndef ZIPSTREAM_PLAN_H
#define ZIPSTREAM_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "cache.h"
#include "zipstream.h"

namespace zipstream {

struct Plan {
  enum Kind : uint8_t {
    notarchived,  // skipped, or the archive's own output left out
    whole,        // a directory, a link or a whole file: CRC and sizes in the local header
    streamed,     // a streamed file: blocks, then a data descriptor
  };
  // One input, in archive order: 40 bytes, so that a million inputs cost 40 MB.
  struct Record {
    uint64_t header = 0;        // the local header's offset (for an input not archived: where the
                                // next entry begins)
    uint64_t check = 0;         // the input as the walk met it (entrycheck)
    uint64_t packed = 0;        // the entry's data in the archive (a streamed one's: every block's)
    uint32_t headerlength = 0;  // the local header's bytes: the data follow
    uint32_t crc = 0;           // of the data, when `crcknown`
    uint32_t firstblock = 0;    // a streamed entry's first block in `blocks`
    Kind kind = notarchived;
    bool crcknown = false;  // the CRC was computed or taken from the cache; a stored file the
                            // plan did not read has none yet
    uint8_t method = 0;     // 8 deflated, 0 stored
    uint64_t data() const { return header + headerlength; }
  };
  bool keep = true;  // the records are kept (--size alone needs only the length)
  std::vector<Record> records;
  std::vector<BlockForm> blocks;  // those of every streamed entry, one entry's after another
  uint64_t central = 0;           // the central directory's first byte
  uint64_t centralend = 0;  // the end of its headers, which hold every CRC: the end records follow
  uint64_t total = 0;       // the archive's length
  uint64_t entries = 0;
  int skips = 0;
  uint64_t checks = 14695981039346656037ULL;  // every input's check, in order, hashed
  std::string tag;
  bool cold = false;  // --cache-only: the cache lacked an entry's compressed form, and the plan
                      // stopped there
};

// The spans asked for, each within the archive, ascending and apart.
struct Spans {
  std::vector<Options::Span> list;
  // Whether any span holds a byte of [from, to).
  bool overlaps(uint64_t from, uint64_t to) const;
  uint64_t last() const { return list.back().last; }
};

}  // namespace zipstream

#endif
