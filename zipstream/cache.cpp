// The cache of compressed forms (cache.h). The index file, all integers little-endian:
//   header (64 bytes): "zipstream forms\n", format 1 (u32), record size 80 (u32), records
//     (u64), blocks (u64), block size (u64), a hash of the setting's name (u64), 0 (u64)
//   records (80 bytes each), sorted by device, inode and shape: device, inode (u64 each),
//     shape (u32: Shape), modification time's nanoseconds (u32), size,
//     modification time, change time (i64 each), change time's nanoseconds (u32), CRC-32
//     (u32), bytes in the archive (u64), first block (u64), when it was written (i64)
//   blocks (8 bytes each): bytes in the archive (u32), CRC-32 (u32), a streamed record's
//     one after another from its first
// The journal: the same header with "zipstream jrnl\n\n", records and blocks 0; then entries in
// the order written: the length of what follows the entry's 16 bytes (u32), 0 (u32), a hash
// of those bytes (u64), a record as above (its shape's bit 8 set when it is dropped, its first
// block 0), and a streamed record's blocks.
#include "cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace zipstream {

namespace {

const char magic[16] = {'z', 'i', 'p', 's', 't', 'r', 'e', 'a',
                        'm', ' ', 'f', 'o', 'r', 'm', 's', '\n'};
const uint32_t formatversion = 1;
const size_t headersize = 64;
const size_t recordsize = 80;
const size_t blockformsize = 8;
const char journalmagic[16] = {'z', 'i', 'p', 's', 't', 'r', 'e',  'a',
                               'm', ' ', 'j', 'r', 'n', 'l', '\n', '\n'};
const size_t entryhead = 16;
const uint32_t droppedbit = 0x100;

uint64_t get(const uint8_t *p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
void put(uint8_t *p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// FNV-1a, 64 bits.
uint64_t hashof(const uint8_t *p, size_t size) {
  uint64_t h = 14695981039346656037ULL;
  for (size_t i = 0; i < size; i++) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}
uint64_t namehash(const std::string &s) {
  return hashof(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// An index's or journal's header.
void header(uint8_t *p, const char *kind, uint64_t records, uint64_t blocks,
            const std::string &setting) {
  memset(p, 0, headersize);
  memcpy(p, kind, 16);
  put(p + 16, formatversion, 4);
  put(p + 20, recordsize, 4);
  put(p + 24, records, 8);
  put(p + 32, blocks, 8);
  put(p + 40, blocksize, 8);
  put(p + 48, namehash(setting), 8);
}

}  // namespace

FileKey FileKey::of(const struct stat &st) {
  FileKey k;
  k.dev = static_cast<uint64_t>(st.st_dev);
  k.ino = static_cast<uint64_t>(st.st_ino);
  k.size = st.st_size;
  k.mtime = st.st_mtim.tv_sec;
  k.mtimens = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  k.ctime = st.st_ctim.tv_sec;
  k.ctimens = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  return k;
}

uint64_t blockcount(int64_t size) {
  uint64_t n = (static_cast<uint64_t>(size) + blocksize - 1) / blocksize;
  return n > 0 ? n : 1;
}

// A record as this run keeps it, and as the index holds it once decoded.
struct Cache::Record {
  FileKey key;
  uint32_t shape = 0;
  uint32_t crc = 0;
  uint64_t packed = 0;
  uint64_t firstblock = 0;  // in kept_blocks_, or in the index's blocks
  int64_t stamp = 0;
  bool dropped = false;  // kept by this run: the file's record in this shape goes (no blocks)

  void encode(uint8_t *p) const {
    put(p, key.dev, 8);
    put(p + 8, key.ino, 8);
    put(p + 16, shape | (dropped ? droppedbit : 0), 4);
    put(p + 20, key.mtimens, 4);
    put(p + 24, static_cast<uint64_t>(key.size), 8);
    put(p + 32, static_cast<uint64_t>(key.mtime), 8);
    put(p + 40, static_cast<uint64_t>(key.ctime), 8);
    put(p + 48, key.ctimens, 4);
    put(p + 52, crc, 4);
    put(p + 56, packed, 8);
    put(p + 64, firstblock, 8);
    put(p + 72, static_cast<uint64_t>(stamp), 8);
  }
  static Record decode(const uint8_t *p) {
    Record r;
    r.key.dev = get(p, 8);
    r.key.ino = get(p + 8, 8);
    r.shape = static_cast<uint32_t>(get(p + 16, 4));
    r.dropped = (r.shape & droppedbit) != 0;
    r.shape &= ~droppedbit;
    r.key.mtimens = static_cast<uint32_t>(get(p + 20, 4));
    r.key.size = static_cast<int64_t>(get(p + 24, 8));
    r.key.mtime = static_cast<int64_t>(get(p + 32, 8));
    r.key.ctime = static_cast<int64_t>(get(p + 40, 8));
    r.key.ctimens = static_cast<uint32_t>(get(p + 48, 4));
    r.crc = static_cast<uint32_t>(get(p + 52, 4));
    r.packed = get(p + 56, 8);
    r.firstblock = get(p + 64, 8);
    r.stamp = static_cast<int64_t>(get(p + 72, 8));
    return r;
  }
  // The order of the index: by file, then shape.
  static bool before(const Record &a, const Record &b) {
    if (a.key.dev != b.key.dev) return a.key.dev < b.key.dev;
    if (a.key.ino != b.key.ino) return a.key.ino < b.key.ino;
    return a.shape < b.shape;
  }
  bool streamed() const { return (shape & static_cast<uint32_t>(Shape::streamed)) != 0; }
  static bool same(const Record &a, const Record &b) { return !before(a, b) && !before(b, a); }
  uint64_t blocks() const { return streamed() && !dropped ? blockcount(key.size) : 0; }
};

namespace {

// Of `records`, in the order written, the ones that stand: in the index's order, of two for
// one file and shape the later.
template <typename Record>
std::vector<size_t> latest(const std::vector<Record> &records) {
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return Record::before(records[a], records[b]); });
  std::vector<size_t> stand;
  for (size_t i = 0; i < order.size(); i++)
    if (i + 1 == order.size() || !Record::same(records[order[i]], records[order[i + 1]]))
      stand.push_back(order[i]);
  return stand;
}

}  // namespace

Cache::Cache(const std::string &dir, const std::string &setting, size_t most)
    : dir_(dir), setting_(setting), most_(most) {
  if (dir_.empty()) return;
  name_ = "forms-" + setting_;
  dirfd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (dirfd_ < 0) {
    openerror_ = errno;
  } else if (fstat(dirfd_, &st) != 0 || (st.st_mode & S_IWOTH) != 0) {
    if ((st.st_mode & S_IWOTH) != 0) warn(dir_, "others may write it: not used as a cache");
    close(dirfd_);
    dirfd_ = -1;
    dir_.clear();
    return;
  }
  // The index first: a journal read after it is as new as it, or newer (cache.h).
  map(dirfd_, name_, blocksize, setting_, &index_);
  Journal journal;
  readjournal(dirfd_, name_ + ".journal", setting_, &journal);
  for (size_t i : latest(journal.records)) {
    Record r = journal.records[i];
    uint64_t first = r.firstblock;
    r.firstblock = journalblocks_.size();
    auto from = journal.blocks.begin() + static_cast<std::ptrdiff_t>(first);
    journalblocks_.insert(journalblocks_.end(), from,
                          from + static_cast<std::ptrdiff_t>(r.blocks()));
    journal_.push_back(r);
  }
}

Cache::~Cache() {
  unmap(&index_);
  if (dirfd_ >= 0) close(dirfd_);
}

namespace {

// Whether an index or journal `st` is this user's alone: a regular file of this user's that
// no one else may write.
bool ownedalone(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool Cache::map(int dirfd, const std::string &name, uint64_t blocks, const std::string &setting,
                Mapping *m) {
  if (dirfd < 0) return false;
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  void *bytes = MAP_FAILED;
  if (fstat(fd, &st) == 0 && ownedalone(st) && static_cast<uint64_t>(st.st_size) >= headersize)
    bytes = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (bytes == MAP_FAILED) return false;
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  size_t size = static_cast<size_t>(st.st_size);
  uint64_t records = get(p + 24, 8), count = get(p + 32, 8);
  // Anything else is another format or a torn file: no record of it is trusted.
  bool valid = memcmp(p, magic, sizeof magic) == 0 && get(p + 16, 4) == formatversion &&
               get(p + 20, 4) == recordsize && get(p + 40, 8) == blocks &&
               get(p + 48, 8) == namehash(setting) && records <= size / recordsize &&
               count <= size / blockformsize &&
               headersize + records * recordsize + count * blockformsize == size;
  if (!valid) {
    munmap(bytes, size);
    return false;
  }
  m->bytes = p;
  m->size = size;
  m->records = records;
  m->blocks = count;
  return true;
}

void Cache::readjournal(int dirfd, const std::string &name, const std::string &setting,
                        Journal *j) {
  *j = Journal();
  if (dirfd < 0) return;
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    j->usable = errno == ENOENT;
    return;
  }
  struct stat st;
  std::vector<uint8_t> bytes;
  // Saves keep it under foldbytes; a larger one is not this program's.
  j->usable = fstat(fd, &st) == 0 && ownedalone(st) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= 2 * foldbytes;
  if (j->usable) {
    bytes.resize(static_cast<size_t>(st.st_size));
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        bytes.resize(done);  // what could be read; the rest is as good as torn
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  close(fd);
  if (!j->usable) return;
  // An empty or torn header is no journal yet; another setting's or format's is not usable.
  if (bytes.size() < headersize) return;
  uint8_t want[headersize];
  header(want, journalmagic, 0, 0, setting);
  if (memcmp(bytes.data(), want, headersize) != 0) {
    j->usable = false;
    return;
  }
  // Entries up to the first that is not whole: one a run was writing when it was killed.
  uint64_t at = headersize;
  while (bytes.size() - at >= entryhead + recordsize) {
    const uint8_t *e = bytes.data() + at;
    uint64_t length = get(e, 4);
    if (length < recordsize || length > bytes.size() - at - entryhead ||
        hashof(e + entryhead, static_cast<size_t>(length)) != get(e + 8, 8))
      break;
    Record r = Record::decode(e + entryhead);
    if (length != recordsize + r.blocks() * blockformsize) break;
    r.firstblock = j->blocks.size();
    for (uint64_t b = 0; b < r.blocks(); b++) {
      const uint8_t *f = e + entryhead + recordsize + b * blockformsize;
      j->blocks.push_back(
          BlockForm{static_cast<uint32_t>(get(f, 4)), static_cast<uint32_t>(get(f + 4, 4))});
    }
    j->records.push_back(r);
    at += entryhead + length;
  }
  j->whole = at;
}

void Cache::unmap(Mapping *m) {
  if (m->bytes != nullptr) munmap(const_cast<uint8_t *>(m->bytes), m->size);
  *m = Mapping();
}

bool Cache::find(const FileKey &key, Shape shape, FileForm *form) const {
  Record want;
  want.key = key;
  want.shape = static_cast<uint32_t>(shape);
  // The journal's record is the newer: it decides, found or dropped.
  auto j = std::lower_bound(journal_.begin(), journal_.end(), want, Record::before);
  if (j != journal_.end() && Record::same(*j, want)) {
    if (j->dropped || j->key != key) return false;
    form->crc = j->crc;
    form->packed = j->packed;
    auto first = journalblocks_.begin() + static_cast<std::ptrdiff_t>(j->firstblock);
    form->blocks.assign(first, first + static_cast<std::ptrdiff_t>(j->blocks()));
    return true;
  }
  if (index_.bytes == nullptr) return false;
  const uint8_t *records = index_.bytes + headersize;
  uint64_t low = 0, high = index_.records;
  while (low < high) {
    uint64_t mid = low + (high - low) / 2;
    if (Record::before(Record::decode(records + mid * recordsize), want))
      low = mid + 1;
    else
      high = mid;
  }
  if (low == index_.records) return false;
  Record r = Record::decode(records + low * recordsize);
  if (!Record::same(r, want) || r.key != key) return false;
  form->crc = r.crc;
  form->packed = r.packed;
  form->blocks.clear();
  if (!want.streamed()) return true;
  uint64_t n = blockcount(key.size);
  if (r.firstblock > index_.blocks || n > index_.blocks - r.firstblock) return false;
  const uint8_t *b = records + index_.records * recordsize + r.firstblock * blockformsize;
  uint64_t sum = 0;
  form->blocks.resize(static_cast<size_t>(n));
  for (auto &block : form->blocks) {
    block.packed = static_cast<uint32_t>(get(b, 4));
    block.crc = static_cast<uint32_t>(get(b + 4, 4));
    sum += block.packed;
    b += blockformsize;
  }
  return sum == r.packed;
}

void Cache::keep(const FileKey &key, Shape shape, const FileForm &form, int64_t when) {
  if (dir_.empty()) return;
  // Known already: a run over an unchanged tree leaves the index as it is.
  FileForm old;
  if (find(key, shape, &old) && old.crc == form.crc && old.packed == form.packed) return;
  Record r;
  r.key = key;
  r.shape = static_cast<uint32_t>(shape);
  r.crc = form.crc;
  r.packed = form.packed;
  r.firstblock = keptblocks_.size();
  r.stamp = when;
  keptblocks_.insert(keptblocks_.end(), form.blocks.begin(), form.blocks.end());
  kept_.push_back(r);
}

void Cache::drop(const FileKey &key, Shape shape) {
  if (dir_.empty()) return;
  Record r;
  r.key = key;
  r.shape = static_cast<uint32_t>(shape);
  r.dropped = true;
  kept_.push_back(r);
}

namespace {

// Writes `size` bytes at `offset`. Returns 0, or the errno of the failed write.
int writeat(int fd, const uint8_t *data, size_t size, uint64_t offset) {
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes at an offset through a buffer of its own; remembers the first failure.
class Out {
 public:
  Out(int fd, uint64_t offset) : fd_(fd), offset_(offset), buffer_(65536) {}
  void add(const uint8_t *data, size_t size) {
    if (used_ + size > buffer_.size()) flush();
    memcpy(buffer_.data() + used_, data, size);
    used_ += size;
  }
  // Returns 0, or the errno of the first failed write.
  int flush() {
    if (error_ == 0) error_ = writeat(fd_, buffer_.data(), used_, offset_);
    offset_ += used_;
    used_ = 0;
    return error_;
  }

 private:
  int fd_;
  uint64_t offset_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  int error_ = 0;
};

}  // namespace

// The index as it is now merged with its journal and what this run kept (a newer record
// replaces the older of the same file and form, a dropped one removes it), the oldest
// dropped past `most_`, written to `fd`. Returns 0 or the errno of a failed write.
int Cache::write(const Mapping &old, const Journal &journal, int fd) {
  // The newer records, the journal's then this run's, and their blocks.
  std::vector<Record> newer = journal.records;
  std::vector<BlockForm> newerblocks = journal.blocks;
  for (Record r : kept_) {
    r.firstblock += journal.blocks.size();
    newer.push_back(r);
  }
  newerblocks.insert(newerblocks.end(), keptblocks_.begin(), keptblocks_.end());
  const std::vector<size_t> adds = latest(newer);
  const uint8_t *oldrecords = old.bytes != nullptr ? old.bytes + headersize : nullptr;
  auto oldat = [&](uint64_t i) { return Record::decode(oldrecords + i * recordsize); };
  // An index's header and length are checked when it is mapped, its records only when read:
  // one whose blocks lie past the index's (a torn or foreign file) is left out.
  auto intact = [&](const Record &r) {
    return !r.streamed() ||
           (r.firstblock <= old.blocks && blockcount(r.key.size) <= old.blocks - r.firstblock);
  };
  // Calls `f(record, blocks)` for each record of the merge, in order; `blocks` points to its
  // encoded blocks (index) or to kept ones (this run).
  auto merge = [&](auto &&f) {
    uint64_t i = 0;
    size_t k = 0;
    while (i < old.records || k < adds.size()) {
      bool takeold = k == adds.size() ||
                     (i < old.records && Record::before(oldat(i), newer[adds[k]]));
      if (takeold) {
        Record r = oldat(i++);
        if (intact(r)) f(r, nullptr);
        continue;
      }
      const Record &r = newer[adds[k++]];
      if (i < old.records && Record::same(oldat(i), r)) i++;  // replaced
      if (!r.dropped) f(r, &newerblocks);
    }
  };
  // Past the bound, the records written longest ago go.
  uint64_t count = 0;
  merge([&](const Record &, const std::vector<BlockForm> *) { count++; });
  int64_t oldest = INT64_MIN;
  if (count > most_) {
    std::vector<int64_t> stamps;
    stamps.reserve(static_cast<size_t>(count));
    merge([&](const Record &r, const std::vector<BlockForm> *) { stamps.push_back(r.stamp); });
    auto nth = stamps.begin() + static_cast<std::ptrdiff_t>(count - most_);
    std::nth_element(stamps.begin(), nth, stamps.end());
    oldest = *nth;
  }
  auto keeps = [&](const Record &r) { return r.stamp >= oldest; };
  uint64_t records = 0, blocks = 0;
  merge([&](const Record &r, const std::vector<BlockForm> *) {
    if (!keeps(r) || records == most_) return;
    records++;
    blocks += r.blocks();
  });
  uint8_t head[headersize];
  header(head, magic, records, blocks, setting_);
  Out heads(fd, 0), recs(fd, headersize), bl(fd, headersize + records * recordsize);
  heads.add(head, sizeof head);
  uint64_t written = 0, nextblock = 0;
  merge([&](const Record &r, const std::vector<BlockForm> *kept) {
    if (!keeps(r) || written == records) return;
    written++;
    Record copy = r;
    copy.firstblock = nextblock;
    uint8_t e[recordsize];
    copy.encode(e);
    recs.add(e, sizeof e);
    uint64_t n = r.blocks();
    for (uint64_t b = 0; b < n; b++) {
      uint8_t f[blockformsize];
      if (kept != nullptr) {
        const BlockForm &form = (*kept)[static_cast<size_t>(r.firstblock + b)];
        put(f, form.packed, 4);
        put(f + 4, form.crc, 4);
      } else {
        memcpy(f, oldrecords + old.records * recordsize + (r.firstblock + b) * blockformsize,
               sizeof f);
      }
      bl.add(f, sizeof f);
    }
    nextblock += n;
  });
  int error = heads.flush();
  if (error == 0) error = recs.flush();
  if (error == 0) error = bl.flush();
  return error;
}

namespace {

// The index's lock, waited for a quarter of a second at most: saves hold it for milliseconds,
// so a run that holds it longer is stopped or stuck (or another user's), and costs this run
// the records it would have added, never its time.
bool lockbriefly(int fd) {
  for (int tries = 0;; tries++) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || tries == 25) return false;
    timespec pause = {0, 10000000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

void Cache::save() {
  if (dir_.empty() || kept_.empty()) return;
  int error = openerror_;
  int lock = -1;
  bool busy = false;
  if (error == 0) {
    lock = openat(dirfd_, (name_ + ".lock").c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (lock < 0) {
      error = errno;
    } else if (!lockbriefly(lock)) {
      error = errno;
      busy = error == EWOULDBLOCK;
    }
  }
  if (error == 0) {
    // The index and its journal as other runs may have left them since this one began.
    Mapping now;
    map(dirfd_, name_, blocksize, setting_, &now);
    Journal journal;
    readjournal(dirfd_, name_ + ".journal", setting_, &journal);
    uint64_t journalafter = std::max<uint64_t>(journal.whole, headersize);
    for (size_t i : latest(kept_))
      journalafter += entryhead + recordsize + kept_[i].blocks() * blockformsize;
    // Appended where rewriting would cost more: past a small index, up to the journal's bound.
    bool fold = now.bytes == nullptr || !journal.usable || journalafter > foldbytes ||
                now.size + journalafter <= foldbytes;
    error = fold ? rewrite(now, journal) : append(journal);
    unmap(&now);
  }
  if (lock >= 0) close(lock);  // the lock goes with it
  if (error != 0 && !warned_) {
    warn(dir_, std::string("cannot keep compressed forms: ") +
                   (busy ? "another run holds the lock" : strerror(error)));
    warned_ = true;
  }
  kept_.clear();
  keptblocks_.clear();
}

// Under the lock: a new index of the index, its journal and what this run kept, through a
// temporary file renamed over the index; then the journal goes, its records in the index. A
// run killed between the two leaves a journal that repeats the index: the same answers.
// Returns 0 or an errno.
int Cache::rewrite(const Mapping &now, const Journal &journal) {
  // One name per index, written only under the lock: what a run killed while saving left
  // there is replaced by the next save, never kept beside it.
  const std::string temp = "." + name_ + ".tmp";
  if (unlinkat(dirfd_, temp.c_str(), 0) != 0 && errno != ENOENT) return errno;
  int fd = openat(dirfd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  int error = write(now, journal, fd);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && renameat(dirfd_, temp.c_str(), dirfd_, name_.c_str()) != 0) error = errno;
  if (error != 0) {
    unlinkat(dirfd_, temp.c_str(), 0);
    return error;
  }
  unlinkat(dirfd_, (name_ + ".journal").c_str(), 0);
  return 0;
}

// Under the lock: what this run kept, appended to the journal (made when there is none)
// after its whole entries; what a killed run left past them is cut off first. Returns 0 or
// an errno.
int Cache::append(const Journal &journal) {
  std::vector<uint8_t> bytes;
  uint64_t at = journal.whole;
  if (at < headersize) {
    at = 0;
    bytes.resize(headersize);
    header(bytes.data(), journalmagic, 0, 0, setting_);
  }
  for (size_t i : latest(kept_)) {
    const Record &r = kept_[i];
    const uint64_t length = recordsize + r.blocks() * blockformsize;
    const size_t start = bytes.size();
    bytes.resize(start + entryhead + static_cast<size_t>(length));
    uint8_t *e = bytes.data() + start;
    Record copy = r;
    copy.firstblock = 0;
    copy.encode(e + entryhead);
    for (uint64_t b = 0; b < r.blocks(); b++) {
      const BlockForm &form = keptblocks_[static_cast<size_t>(r.firstblock + b)];
      put(e + entryhead + recordsize + b * blockformsize, form.packed, 4);
      put(e + entryhead + recordsize + b * blockformsize + 4, form.crc, 4);
    }
    put(e, length, 4);
    put(e + 8, hashof(e + entryhead, static_cast<size_t>(length)), 8);
  }
  int fd = openat(dirfd_, (name_ + ".journal").c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return errno;
  struct stat st;
  int error = 0;
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (!ownedalone(st))
    error = EPERM;  // made by someone else since it was read
  else if (static_cast<uint64_t>(st.st_size) != at && ftruncate(fd, static_cast<off_t>(at)) != 0)
    error = errno;
  if (error == 0) error = writeat(fd, bytes.data(), bytes.size(), at);
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace zipstream
