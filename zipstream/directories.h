// The directories the walk has entered, by identity (device and inode), each with the entry
// name it was archived under, so that a directory reached again (through another link, a bind
// mount, or a path named twice) is walked once and the later paths are skipped with a warning
// that names where it is. Memory per directory: a slot of 16 bytes in a table kept between
// three eighths and three quarters full, and the name once, two length bytes and its bytes,
// in chunks of up to 1 MiB: about 60 bytes for a name of 30.
#ifndef ZIPSTREAM_DIRECTORIES_H
#define ZIPSTREAM_DIRECTORIES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace zipstream {

class DirectorySet {
 public:
  // Adds the directory (`dev`, `ino`) archived as `name` (at most 65,535 bytes): true when it
  // is new; false when it was added before, with `*first` set to the name it was added under
  // (valid as long as the set).
  bool insert(dev_t dev, ino_t ino, std::string_view name, std::string_view *first);
  size_t size() const { return count_; }

 private:
  struct Slot {
    uint64_t ino = 0;
    uint64_t where = 0;  // 0 for none; the device's index above `placebits`, and below them
                         // the name's place in the chunks plus 1
  };
  static const int placebits = 40;
  std::string_view at(uint64_t where) const;
  uint64_t device(dev_t dev);
  // The slot that holds (`device`, `ino`), or the empty one where it would go.
  size_t find(uint64_t device, uint64_t ino) const;
  void grow();
  std::vector<Slot> slots_;
  std::vector<dev_t> devices_;  // the devices met, few: their index stands for them
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  size_t chunksize_ = 0;  // the last chunk's
  size_t used_ = 0;       // bytes used in it
  size_t count_ = 0;
};

}  // namespace zipstream

#endif
