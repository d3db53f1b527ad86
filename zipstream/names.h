// The entry names the walk has met, so that a second input of the same name is skipped. A run
// of a million entries keeps a million names to its end: each is held once, its bytes one
// after another in chunks of 1 MiB, found through an open-addressing table of where each
// starts (with 16 bits of its hash, so that most probes touch no name). About 30 bytes a name
// of 16, where a set of strings took 96.
#ifndef ZIPSTREAM_NAMES_H
#define ZIPSTREAM_NAMES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace zipstream {

class NameSet {
 public:
  // Adds `name` (at most 65,535 bytes): false when it was there already.
  bool insert(std::string_view name);
  bool contains(std::string_view name) const;
  size_t size() const { return count_; }

 private:
  std::string_view at(uint64_t where) const;
  // The slot that holds `name`, or the empty one where it would go.
  size_t find(std::string_view name, uint64_t hash) const;
  void grow();
  // A slot: 0 for none, or the name's place in the chunks (chunk * chunksize + offset, plus 1)
  // in the low 48 bits and the top 16 bits of its hash above them.
  std::vector<uint64_t> slots_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;  // each name: a length byte, then its bytes
  size_t used_ = 0;                                 // bytes used in the last chunk
  size_t count_ = 0;
};

}  // namespace zipstream

#endif
