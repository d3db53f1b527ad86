// Spans of a stored archive (--range), exact lengths (--expect) and the archive's tag (--tag).
//
// A stored archive's layout is fixed by what the walk finds: names, sizes, times and whatever
// the options put into the records. So it is planned before a byte goes out: a first pass makes
// the library calls of the whole archive with every file's data left as zeros and every CRC as
// 0, through an output that only counts (and sums up the records for the tag), and notes where
// each entry's header, data and data descriptor land. The second pass makes the same calls with
// the same sizes through an output that passes on only the bytes asked for, reading file data
// only where those bytes hold it, and computing a CRC only where a local header, a data
// descriptor or the central directory among them carries it. The bytes written are those of
// the whole archive by construction, whatever fields the library writes.
//
// Every file is archived at the size the walk measured: a file that grows is cut there, and one
// that shrinks, or can no longer be opened or read, ends the output at once. A server that sent
// the planned length therefore sends either exactly that archive or a body cut short, which
// every client reports; never an archive that looks complete and is not.
//
// The central directory needs the CRC of every entry, so a span near the end of the archive
// reads every file once. --crc-cache keeps the CRCs of larger files, keyed by device, inode,
// size, modification and change time, so that resuming a download reads only what it fetches.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "zipstream.h"
#include "zipwriter.h"

namespace zipstream {

namespace {

// Ends the run: the message is printed, the output stays as far as it got.
struct Stop {};

// Data goes to the library in pieces of this size (for streamed entries; whole entries are at
// most `wholelimit` bytes and go in one call).
const size_t piece = 1048576;
// Files from this size on have their CRC kept in the cache: below it, reading the file costs
// about what opening its cache record does.
const uint64_t cachefrom = 1048576;

struct Planned {
  Input in;
  bool streamed = false;
  uint64_t size = 0;     // the walk's size: the entry's size whatever the file does later
  // Archive offsets: the local header, the data, the end of the data, the end of the entry
  // (after its data descriptor, if any).
  uint64_t header = 0, data = 0, dataend = 0, end = 0;
};

struct Plan {
  std::vector<Planned> entries;
  uint64_t central = 0;     // the central directory's first byte
  uint64_t centralend = 0;  // the end of its headers: the end records follow
  uint64_t total = 0;
  std::string tag;
  int skips = 0;
};

// The summing-up behind the tag: FNV-1a (64 bits) and CRC-32 of the same bytes.
struct Tagsum {
  uint64_t fnv = 14695981039346656037ULL;
  uint32_t crc = 0;
  void add(const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; i++) fnv = (fnv ^ p[i]) * 1099511628211ULL;
    crc = libdeflate_crc32(crc, p, size);
  }
  void add(int64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    add(b, sizeof b);
  }
  std::string text() const {
    char t[32];
    snprintf(t, sizeof t, "%016" PRIx64 "%08" PRIx32, fnv, crc);
    return t;
  }
};

// Where the library's bytes go. In the plan (no spans) they are counted, and all but file data
// summed up for the tag; the file data of the plan are zeros from `zeros`, which is how they
// are told apart. In the second pass the bytes inside the spans are written to `fd`.
struct Window {
  const std::vector<Options::Span> *spans = nullptr;
  int fd = -1;
  uint64_t pos = 0;
  const uint8_t *zeros = nullptr;
  size_t zerosize = 0;
  Tagsum sum;
  uint64_t *written = nullptr;  // bytes written to `fd`
  uint8_t tail[22] = {};  // the last bytes written: the end of central directory record
};

bool writeall(int fd, const uint8_t *data, size_t size, uint64_t *written = nullptr) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    if (written != nullptr) *written += static_cast<uint64_t>(n);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t windowoutput(void *context, const uint8_t *data, size_t size) {
  Window *w = static_cast<Window *>(context);
  uint64_t start = w->pos;
  if (w->spans == nullptr) {
    bool filedata = data >= w->zeros && data < w->zeros + w->zerosize;
    if (!filedata) w->sum.add(data, size);
    size_t keep = std::min(size, sizeof w->tail);
    memmove(w->tail, w->tail + keep, sizeof w->tail - keep);
    memcpy(w->tail + sizeof w->tail - keep, data + size - keep, keep);
  } else {
    for (const auto &s : *w->spans) {
      if (s.last < start) continue;
      if (s.first >= start + size) break;
      uint64_t a = std::max(s.first, start);
      uint64_t b = std::min(s.last, start + size - 1);
      if (!writeall(w->fd, data + (a - start), static_cast<size_t>(b - a + 1), w->written))
        return -1;
    }
  }
  w->pos += size;
  return static_cast<int64_t>(size);
}

uint32_t le32(const uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A file's CRC-32 kept between runs: one small file per data file, named by device and inode,
// holding the size, times and CRC it was computed for. Written to a temporary name and renamed,
// so that concurrent runs never read half a record.
class CrcCache {
 public:
  explicit CrcCache(const std::string &dir) : dir_(dir) {}

  bool find(const struct stat &st, uint32_t *crc) const {
    if (dir_.empty() || static_cast<uint64_t>(st.st_size) < cachefrom) return false;
    int fd = open(name(st).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[128];
    ssize_t n = readfull(fd, reinterpret_cast<uint8_t *>(text), sizeof text - 1);
    close(fd);
    std::string want = key(st);
    if (n < static_cast<ssize_t>(want.size() + 9) || memcmp(text, want.data(), want.size()) != 0)
      return false;
    text[n] = '\0';
    unsigned int value;
    char end;
    if (sscanf(text + want.size(), "%8x%c", &value, &end) != 2 || end != '\n') return false;
    *crc = value;
    return true;
  }

  void keep(const struct stat &st, uint32_t crc) {
    if (dir_.empty() || static_cast<uint64_t>(st.st_size) < cachefrom) return;
    char value[16];
    snprintf(value, sizeof value, "%08" PRIx32 "\n", crc);
    std::string text = key(st) + value;
    std::string final = name(st);
    std::string temp = final + "." + std::to_string(getpid()) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && writeall(fd, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    int error = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (ok && rename(temp.c_str(), final.c_str()) != 0) {
      ok = false;
      error = errno;
    }
    if (!ok) {
      if (fd >= 0) unlink(temp.c_str());
      if (!warned_) warn(dir_, "cannot keep a CRC: " + errortext(error));
      warned_ = true;
    }
  }

 private:
  std::string name(const struct stat &st) const {
    char n[64];
    snprintf(n, sizeof n, "/%" PRIx64 "-%" PRIx64, static_cast<uint64_t>(st.st_dev),
             static_cast<uint64_t>(st.st_ino));
    return dir_ + n;
  }
  static std::string key(const struct stat &st) {
    char k[128];
    snprintf(k, sizeof k, "%lld %lld.%09ld %lld.%09ld ", static_cast<long long>(st.st_size),
             static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
             static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    return k;
  }
  std::string dir_;
  bool warned_ = false;
};

// Reads exactly `size` bytes at `offset`; returns 0, an errno, or -1 when the file ends first.
// lseek and read rather than pread: reading goes front to back but for the spans' gaps.
int readat(int fd, uint8_t *data, size_t size, uint64_t offset) {
  if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
  ssize_t n = readfull(fd, data, size);
  if (n < 0) return errno;
  return static_cast<size_t>(n) < size ? -1 : 0;
}

bool unchanged(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Opened to find the files the run cannot read, as --size does: why, or empty.
std::string unreadable(const Input &in) {
  struct stat st;
  std::string why;
  int error;
  int fd = openregular(in.path, &st, &why, &error);
  if (fd >= 0) close(fd);
  return why;
}

struct Free {
  void operator()(void *p) const { free(p); }
};

class Ranges {
 public:
  Ranges(const Options &options) : options_(options), cache_(options.crccache) {
    zerosize_ = static_cast<size_t>(std::max<int64_t>(wholelimit, static_cast<int64_t>(piece)));
    // calloc: its large blocks are fresh pages, already zero, where new[]() writes each byte.
    zeros_.reset(static_cast<uint8_t *>(calloc(zerosize_, 1)));
    if (!zeros_) throw std::bad_alloc();
  }

  // The walk, with every input the run would skip skipped here already. Returns the exit
  // status when the walk cannot be planned, else -1.
  int walk(const std::vector<OutputId> &outputs) {
    int status = -1;
    zipstream::walk(options_, outputs, [&](const Input &in) {
      switch (in.kind) {
        case Input::ownoutput:
          leftout(in.path, in.reason);
          return true;
        case Input::skip:
          skipped(in.path, in.reason);
          plan_.skips++;
          if (options_.strict) {
            status = 1;
            return false;
          }
          return true;
        case Input::stop:
          stopped(in.path, in.reason);
          status = 1;
          return false;
        case Input::stream:
          message("zipstream: %s: a stored archive of known length cannot hold standard "
                  "input, a FIFO or a device\n", shown(in.path).c_str());
          status = 2;
          return false;
        case Input::directory:
        case Input::link:
          break;
        case Input::file:
          std::string why = unreadable(in);
          if (!why.empty()) {
            skipped(in.path, why);
            plan_.skips++;
            if (options_.strict) {
              status = 1;
              return false;
            }
            return true;
          }
          break;
      }
      Planned e;
      e.in = in;
      e.size = in.kind == Input::file ? static_cast<uint64_t>(in.st.st_size) : 0;
      e.streamed = in.kind == Input::file && streamedfile(options_, in.st.st_size);
      plan_.entries.push_back(std::move(e));
      return true;
    });
    return status;
  }

  // The first pass: offsets, length and tag.
  void planlayout() {
    Window w;
    w.zeros = zeros_.get();
    w.zerosize = zerosize_;
    for (const auto &e : plan_.entries) {
      const struct stat &st = e.in.st;
      w.sum.add(static_cast<int64_t>(st.st_dev));
      w.sum.add(static_cast<int64_t>(st.st_ino));
      w.sum.add(static_cast<int64_t>(st.st_size));
      w.sum.add(static_cast<int64_t>(st.st_mtim.tv_sec));
      w.sum.add(static_cast<int64_t>(st.st_mtim.tv_nsec));
      w.sum.add(static_cast<int64_t>(st.st_ctim.tv_sec));
      w.sum.add(static_cast<int64_t>(st.st_ctim.tv_nsec));
    }
    pass(w, false);
    plan_.total = w.pos;
    // The end of central directory record holds an all-ones field where the ZIP64 end records
    // (56 and 20 bytes) stand before it.
    const uint8_t *end = w.tail;
    bool zip64 = (end[10] == 0xFF && end[11] == 0xFF) || le32(end + 12) == 0xFFFFFFFF ||
                 le32(end + 16) == 0xFFFFFFFF;
    plan_.centralend = plan_.total - 22 - (zip64 ? 76 : 0);
    plan_.tag = w.sum.text();
  }

  const Plan &plan() const { return plan_; }

  // The second pass: the bytes of `spans` (ascending, within the archive) to `fd`.
  // `written` counts the bytes that went out, on every path.
  void write(int fd, const std::vector<Options::Span> &spans, uint64_t *written) {
    spans_ = &spans;
    Window w;
    w.spans = &spans;
    w.fd = fd;
    w.written = written;
    pass(w, true);
  }

 private:
  bool overlaps(uint64_t from, uint64_t to) const {  // [from, to)
    for (const auto &s : *spans_)
      if (s.first < to && s.last >= from) return true;
    return false;
  }

  // The library calls of the whole archive, the same in both passes. In the plan they note the
  // offsets; in the second pass they stop after the last byte asked for.
  void pass(Window &w, bool real) {
    zs_archive *zip = zs_initoutput(windowoutput, &w, nullptr);
    if (zip == nullptr) throw std::bad_alloc();
    try {
      // As the ordinary run stores times and keeps entries.
      if (zs_settimes(zip, writertimes(options_)) != 0 ||
          zs_setentries(zip, writerentries) != 0)
        throw Stop();
      uint64_t last = real ? spans_->back().last : UINT64_MAX;
      for (auto &e : plan_.entries) {
        if (zip->writtenbytes > last) break;
        if (real && zip->writtenbytes != e.header) internal("an entry", e);
        e.header = zip->writtenbytes;
        entry(zip, e, real);
      }
      if (zip->writtenbytes <= last) {
        if (real && zip->writtenbytes != plan_.central) internal("the central directory", Planned());
        plan_.central = zip->writtenbytes;
        int64_t status = 0;
        if (zs_finish(zip, &status) != 0) throw Stop();
      }
    } catch (...) {
      zs_free(zip);
      throw;
    }
    zs_free(zip);
  }

  [[noreturn]] void internal(const char *what, const Planned &e) {
    message("zipstream: %s: %s is not where it was planned (the library changed its layout "
            "between two passes)\n", e.in.path.empty() ? "--range" : shown(e.in.path).c_str(), what);
    throw Stop();
  }

  void entry(zs_archive *zip, Planned &e, bool real) {
    const Input &in = e.in;
    int64_t status = 0;
    if (in.kind == Input::directory || in.kind == Input::link) {
      // A directory is empty; a link (-y) holds its target, which the walk read.
      const std::string &data = in.target;
      zs_entry *entry = zs_writeentry(zip, reinterpret_cast<const uint8_t *>(data.data()),
                                      static_cast<int64_t>(data.size()), in.name.c_str(),
                                      when(in.st.st_mtime), 0, &status);
      if (entry == nullptr) throw Stop();
      withmode(zip, entry, in.st.st_mode);
      e.data = e.dataend = e.end = zip->writtenbytes;
      return;
    }
    // Which of the entry's bytes the spans hold, and so what must be read.
    bool needdata = real && overlaps(e.data, e.dataend);
    bool needcrc = real && ((!e.streamed && overlaps(e.header, e.data)) ||
                            overlaps(e.dataend, e.end) || overlaps(plan_.central, plan_.centralend));
    uint32_t crc = 0;
    bool known = needcrc && cache_.find(in.st, &crc);
    bool readall = needcrc && !known;
    int fd = -1;
    if (needdata || readall) fd = openfile(in);
    try {
      if (e.streamed)
        streamed(zip, e, fd, readall, crc);
      else
        whole(zip, e, fd, readall || needdata, crc);
    } catch (...) {
      if (fd >= 0) close(fd);
      throw;
    }
    if (fd >= 0) {
      struct stat now;
      if (fstat(fd, &now) == 0 && static_cast<uint64_t>(now.st_size) > e.size)
        message("zipstream: %s: grew to %lld bytes while it was archived; its first %llu "
                "are archived\n", shown(in.path).c_str(), static_cast<long long>(now.st_size),
                static_cast<unsigned long long>(e.size));
      // Kept only for the file as the walk saw it: a CRC of changing data is no one's.
      else if (readall && unchanged(in.st, now))
        cache_.keep(in.st, crc_);
      close(fd);
    }
  }

  // The entry's time and mode as the ordinary run writes them (add.cpp): SOURCE_DATE_EPOCH
  // caps the time; the mode goes in unless -X, but for links, which are links by their mode.
  int64_t when(int64_t mtime) const { return entrytime(options_, mtime); }
  void withmode(zs_archive *zip, zs_entry *entry, mode_t mode) {
    if ((!options_.plain || S_ISLNK(mode)) &&
        zs_entrymode(zip, entry, static_cast<uint32_t>(mode & 0xFFFF)) != 0)
      throw Stop();
  }

  int openfile(const Input &in) {
    struct stat st;
    std::string why;
    int error;
    int fd = openregular(in.path, &st, &why, &error);
    if (fd < 0) fail(in, why, -1);
    return fd;
  }

  [[noreturn]] void fail(const Input &in, const std::string &why, int fd) {
    if (fd >= 0) close(fd);
    warn(in.path, why + " (the archive ends here)");
    throw Stop();
  }

  // Reads bytes [offset, offset + size) of the entry's file into `data`. On failure `fd` is
  // left open: entry(), which opened it, closes it as the exception passes.
  void read(const Planned &e, int fd, uint8_t *data, size_t size, uint64_t offset) {
    int error = readat(fd, data, size, offset);
    if (error == -1) {
      message("zipstream: %s: shrank below the %llu bytes it had when the archive was "
              "planned (the archive ends here)\n", shown(e.in.path).c_str(),
              static_cast<unsigned long long>(e.size));
      throw Stop();
    }
    if (error != 0) fail(e.in, errortext(error), -1);
  }

  // A whole entry: CRC and sizes in its local header. `read` when its data or its CRC is
  // needed (at most `wholelimit` bytes: read whole).
  void whole(zs_archive *zip, Planned &e, int fd, bool readit, uint32_t crc) {
    const uint8_t *data = zeros_.get();
    size_t size = static_cast<size_t>(e.size);
    if (readit) {
      buffer_.resize(size);
      read(e, fd, buffer_.data(), size, 0);
      data = buffer_.data();
      crc = libdeflate_crc32(0, data, size);
    }
    crc_ = crc;
    int64_t status = 0;
    zs_entry *entry = zs_writeentryraw(zip, data, static_cast<int64_t>(size),
                                       static_cast<int64_t>(size), crc, e.in.name.c_str(),
                                       when(e.in.st.st_mtime), 0, &status);
    if (entry == nullptr) throw Stop();
    withmode(zip, entry, e.in.st.st_mode);
    e.dataend = e.end = zip->writtenbytes;
    e.data = e.dataend - size;
  }

  // A streamed entry, as the run streams a file past the whole-file budget: ZIP64 in its local
  // header when larger than `zip64above`, CRC and sizes in its data descriptor. The pieces
  // carry CRC 0 but the last, which carries the entry's: combined, they give it.
  void streamed(zs_archive *zip, Planned &e, int fd, bool readall, uint32_t crc) {
    int64_t status = 0;
    int flags = ZS_ENTRY_RAW | streamflags(e.in.st.st_size);
    zs_entry *entry =
        zs_entrybeginx(zip, e.in.name.c_str(), when(e.in.st.st_mtime), 0, flags, &status);
    if (entry == nullptr) throw Stop();
    withmode(zip, entry, e.in.st.st_mode);
    e.data = zip->writtenbytes;
    uint32_t running = 0;
    for (uint64_t off = 0; off < e.size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(piece, e.size - off));
      const uint8_t *data = zeros_.get();
      if (fd >= 0 && (readall || overlaps(e.data + off, e.data + off + n))) {
        buffer_.resize(piece);
        read(e, fd, buffer_.data(), n, off);
        data = buffer_.data();
        if (readall) running = libdeflate_crc32(running, data, n);
      }
      off += n;
      uint32_t piececrc = off < e.size ? 0 : readall ? running : crc;
      if (zs_entrydataraw(zip, entry, data, static_cast<int64_t>(n), static_cast<int64_t>(n),
                          piececrc, &status) == nullptr)
        throw Stop();
    }
    crc_ = readall ? running : crc;
    e.dataend = zip->writtenbytes;
    if (zs_entryend(zip, entry, &status) == nullptr) throw Stop();
    e.end = zip->writtenbytes;
  }

  const Options &options_;
  CrcCache cache_;
  Plan plan_;
  const std::vector<Options::Span> *spans_ = nullptr;
  std::unique_ptr<uint8_t, Free> zeros_;
  size_t zerosize_ = 0;
  std::vector<uint8_t> buffer_;
  uint32_t crc_ = 0;  // the CRC of the entry just written, when computed
};

int needstored(const Options &options, const char *what) {
  if (options.level == 0) return 0;
  message("zipstream: %s needs -0: a deflated archive's bytes are known only after compressing "
          "it\n", what);
  return 2;
}

}  // namespace

bool parseranges(const std::string &text, std::vector<Options::Span> *spans) {
  spans->clear();
  size_t i = 0;
  auto number = [&](uint64_t *v) {
    size_t from = i;
    *v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (*v > (UINT64_MAX - 9) / 10) return false;
      *v = *v * 10 + static_cast<uint64_t>(text[i++] - '0');
    }
    return i > from;
  };
  for (;;) {
    Options::Span s;
    if (!number(&s.first) || i >= text.size() || text[i++] != '-') return false;
    if (i == text.size() || text[i] == ',')
      s.last = UINT64_MAX;
    else if (!number(&s.last) || s.last < s.first)
      return false;
    if (!spans->empty() && s.first <= spans->back().last) return false;
    spans->push_back(s);
    if (i == text.size()) return true;
    if (text[i++] != ',') return false;
  }
}

int writeranges(int fd, const Options &options, const std::vector<OutputId> &outputs,
                bool *finished, Totals *totals) {
  *finished = false;
  Totals none;
  if (totals == nullptr) totals = &none;
  if (int status = needstored(options, options.range ? "--range" : "--expect")) return status;
  try {
    Ranges ranges(options);
    int status = ranges.walk(outputs);
    if (status >= 0) return status;
    ranges.planlayout();
    const Plan &plan = ranges.plan();
    if (!options.expect.empty() && options.expect != plan.tag) {
      message("zipstream: the inputs changed since tag %s was taken (now %s): nothing written\n",
              options.expect.c_str(), plan.tag.c_str());
      return 1;
    }
    std::vector<Options::Span> spans = options.ranges;
    if (!options.range) spans.push_back(Options::Span{0, UINT64_MAX});
    for (auto &s : spans) {
      if (s.first >= plan.total) {
        message("zipstream: --range: %llu is past the end of the archive (%llu bytes)\n",
                static_cast<unsigned long long>(s.first),
                static_cast<unsigned long long>(plan.total));
        return 1;
      }
      s.last = std::min(s.last, plan.total - 1);
    }
    totals->entries = static_cast<int64_t>(plan.entries.size());
    ranges.write(fd, spans, &totals->bytes);
    totals->complete = true;
    *finished = true;
    return plan.skips > 0 ? 1 : 0;
  } catch (const Stop &) {
    return 1;
  } catch (const std::exception &e) {
    message("zipstream: %s\n", e.what());
    return 1;
  }
}

int printsizetag(const Options &options, const std::vector<OutputId> &outputs) {
  if (int status = needstored(options, "--size")) return status;
  try {
    Ranges ranges(options);
    int status = ranges.walk(outputs);
    if (status >= 0) return status;
    ranges.planlayout();
    const Plan &plan = ranges.plan();
    if (printf("%llu %s\n", static_cast<unsigned long long>(plan.total), plan.tag.c_str()) < 0 ||
        fflush(stdout) != 0) {
      message("zipstream: standard output: %s\n", strerror(errno));
      return 1;
    }
    return plan.skips > 0 ? 1 : 0;
  } catch (const Stop &) {
    return 1;
  } catch (const std::exception &e) {
    message("zipstream: %s\n", e.what());
    return 1;
  }
}

}  // namespace zipstream
