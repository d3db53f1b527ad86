// The cache of compressed forms (--cache DIR, also spelled --crc-cache): what archiving a file
// gave, kept between runs, so that --size, --range and --expect know an entry's CRC-32 and
// compressed size (and for a streamed entry each block's) without reading the file again.
//
// One index file per compression setting (stored, or the level, block size, compressor and
// its version), DIR/forms-SETTING: fixed-size records sorted by file, read by mapping it, never
// parsed whole, so that a run looks up a file in a few page reads. A file is known by its
// device, inode, size and modification and change times to the nanosecond, and by its shape
// (whole or streamed, deflated or stored): any write to it changes the change time, so a
// record is never taken for another state of the file.
//
// Runs that compress or read files add records at their end, under a lock, so that saving
// costs what was added, not what is held. A small index (under `foldbytes` with its journal)
// is merged with them into a temporary file renamed over it. A larger one is left as it is,
// and the records go to its journal, DIR/forms-SETTING.journal, appended to and read whole by
// every run with the index (its entries the newer); the save that would take the journal past
// `foldbytes` folds it, with the index, into a new index renamed over the old one, and then
// removes it. A reader never sees half a file: the index changes only by rename, and each
// journal entry carries its length and a checksum, so that what a run killed while appending
// left is no entry (the next save cuts it off). A record replaces the older one of the same
// file, and a dropped one (found wrong) removes it; past `maxrecords` the oldest go.
//
// Only what this user alone can change is read: a folder that others may write is refused
// (with a warning; the run goes on without the cache), and an index file that belongs to
// another user or that others may write is not read (the next save replaces it), since
// whoever can truncate a mapped file ends the reader with SIGBUS, and whoever can write it
// chooses what the archives hold. The folder is opened once and everything in it is reached
// from that descriptor.
#ifndef ZIPSTREAM_CACHE_H
#define ZIPSTREAM_CACHE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "zipstream.h"

namespace zipstream {

// A file as the walk met it: what its record is kept under.
struct FileKey {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  int64_t mtime = 0, ctime = 0;  // seconds
  uint32_t mtimens = 0, ctimens = 0;
  static FileKey of(const struct stat &st);
  bool operator==(const FileKey &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && ctime == o.ctime &&
           mtimens == o.mtimens && ctimens == o.ctimens;
  }
  bool operator!=(const FileKey &o) const { return !(*this == o); }
};

// One block of a streamed entry as archived: its bytes in the archive and its data's CRC-32.
struct BlockForm {
  uint32_t packed = 0;
  uint32_t crc = 0;
};

// What archiving a file in one form gave.
struct FileForm {
  uint32_t crc = 0;     // of the whole file
  uint64_t packed = 0;  // the entry's data in the archive (for a streamed one, every block's)
  std::vector<BlockForm> blocks;  // a streamed entry's, in order
};

// Which of a file's forms a record holds: whole or streamed (bit 0), and deflated (a whole
// entry that deflate did not make smaller is stored, its record keeping the deflated size, so
// that the choice follows from it) or stored without trying (bit 1: -0, or a suffix of -n).
enum class Shape : uint32_t { whole = 0, streamed = 1, wholestored = 2, streamedstored = 3 };
inline Shape shapeof(bool streamed, bool deflated) {
  return static_cast<Shape>((streamed ? 1u : 0u) | (deflated ? 0u : 2u));
}

// The blocks a streamed entry of `size` bytes is cut into: one at least, an empty one for an
// empty file.
uint64_t blockcount(int64_t size);

class Cache {
 public:
  static const size_t maxrecords = 4194304;
  static const size_t foldbytes = 1048576;  // the journal's bound, and the small index's
  // The index of `dir` for `setting` (none when `dir` is empty: nothing is found or kept),
  // holding at most `most` records. A missing or unreadable index is an empty one.
  Cache(const std::string &dir, const std::string &setting, size_t most = maxrecords);
  ~Cache();
  Cache(const Cache &) = delete;
  Cache &operator=(const Cache &) = delete;

  // On any thread: the form of the file `key` in the shape `shape`, if the index holds it.
  bool find(const FileKey &key, Shape shape, FileForm *form) const;
  // On the writer thread: keeps the form of a file archived as the walk met it, as written
  // at `when` (seconds since 1970), which decides which records go first past the bound.
  void keep(const FileKey &key, Shape shape, const FileForm &form, int64_t when = time(nullptr));
  // On the writer thread: the index's record of the file `key` in `shape` is wrong (the file
  // read gave another CRC or compressed size): it goes at the save.
  void drop(const FileKey &key, Shape shape);
  // Once the run is done: merges what was kept into the index (a warning when it cannot).
  void save();

 private:
  struct Record;
  struct Mapping {
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    uint64_t records = 0, blocks = 0;
  };
  static bool map(int dirfd, const std::string &name, uint64_t blocksize,
                  const std::string &setting, Mapping *m);
  static void unmap(Mapping *m);
  // A journal as read: its records in the order written (their blocks in `blocks`), the
  // bytes of its entries that are whole, and whether it can be appended to as it is.
  struct Journal {
    std::vector<Record> records;
    std::vector<BlockForm> blocks;
    uint64_t whole = 0;  // its header's and whole entries' bytes; 0 when there is none
    bool usable = true;  // none, or one of this user's alone, of this setting and format
  };
  static void readjournal(int dirfd, const std::string &name, const std::string &setting,
                          Journal *j);
  int write(const Mapping &old, const Journal &journal, int fd);
  int rewrite(const Mapping &now, const Journal &journal);
  int append(const Journal &journal);
  std::string dir_;      // as given, for messages; empty when no cache is used
  int dirfd_ = -1;       // the folder, opened once
  int openerror_ = 0;    // why it could not be, said by a save that has records to keep
  std::string setting_;  // formsetting's
  std::string name_;     // the index's name in the folder: forms-setting_
  size_t most_;
  Mapping index_;
  // The journal as this run began, its records in the index's order, of two for one file
  // and shape only the later.
  std::vector<Record> journal_;
  std::vector<BlockForm> journalblocks_;
  // What this run keeps and drops, in that order, and their blocks one after another.
  std::vector<Record> kept_;
  std::vector<BlockForm> keptblocks_;
  bool warned_ = false;
};

}  // namespace zipstream

#endif
