// Writing the archive: each input the walk hands over becomes an entry, read from its file
// and written through the library's C++ face. A file is archived as what was read from it, to
// end of file, whatever its size did since the walk met it: CRC and sizes always match the
// bytes stored.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "zipstream.h"
#include "zipwriter.hpp"

namespace zipstream {

namespace {

// Streamed reads: a few deflate pieces at a time keeps the resident size small.
const size_t readsize = 262144;

// Ends the run: the message is printed, the archive stays without its central directory.
struct Stop {};

class Archiver {
 public:
  Archiver(int fd, const Options &options)
      : zip_(fd), options_(options),
        how_(options.level == 0 ? zipwriter::stored : zipwriter::deflated) {}

  void add(const Input &in) {
    switch (in.kind) {
      case Input::skip:
        skip(in.path, in.reason);
        break;
      case Input::ownoutput:
        skipped(in.path, in.reason);  // what the user meant; the status stays
        break;
      case Input::directory:
        listed(zip_.add(in.name, nullptr, 0, in.st.st_mtime, zipwriter::stored));
        break;
      case Input::stream:
        addstream(in);
        break;
      case Input::file:
        addfile(in);
        break;
    }
  }

  void finish() { zip_.finish(); }

  int skips = 0;
  int entries = 0;

 private:
  void skip(const std::string &path, const std::string &reason) {
    skipped(path, reason);
    skips++;
    if (options_.strict) throw Stop();
  }

  void listed(const zs_entry *entry) {
    entries++;
    if (!options_.verbose) return;
    int saved = 0;
    if (entry->uncompressedsize > 0 && entry->compressedsize < entry->uncompressedsize)
      saved = static_cast<int>(100 - entry->compressedsize * 100 / entry->uncompressedsize);
    message("adding: %s (%s %d%%)\n", entry->name, entry->method == 0 ? "stored" : "deflated",
            saved);
  }

  // Standard input, or a FIFO or device named on the command line: streamed to end of file.
  void addstream(const Input &in) {
    int fd = 0;
    if (in.path != "-") {
      fd = open(in.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return skip(in.path, strerror(errno));
    }
    try {
      stream(fd, in, in.st.st_mtime, nullptr, 0);
    } catch (...) {
      if (fd != 0) close(fd);
      throw;
    }
    if (fd != 0) close(fd);
  }

  void addfile(const Input &in) {
    // O_NONBLOCK: should the file have been replaced by a FIFO since the walk, opening it must
    // not wait for a writer. It changes nothing for a regular file.
    int fd = open(in.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return skip(in.path, strerror(errno));
    try {
      readfile(fd, in);
    } catch (...) {
      close(fd);
      throw;
    }
    close(fd);
  }

  void readfile(int fd, const Input &in) {
    struct stat st;
    if (fstat(fd, &st) != 0) return skip(in.path, strerror(errno));
    if (!S_ISREG(st.st_mode)) return skip(in.path, "no longer a regular file");
    int64_t total;
    if (streamedfile(options_, in.st.st_size)) {
      total = stream(fd, in, st.st_mtime, nullptr, 0);
    } else {
      // A whole entry, read to end of file: /proc files say 0 bytes and hold more. One byte
      // more than the walk's size is asked for, so that growth shows at once; a file that grows
      // past the whole-entry limit goes on as a streamed entry, so memory stays bounded.
      size_t want = static_cast<size_t>(in.st.st_size) + 1;
      if (want < 65536) want = 65536;
      if (whole_.size() < want) whole_.resize(want);
      size_t done = 0;
      for (;;) {
        if (done == whole_.size()) {
          if (done > static_cast<size_t>(wholelimit)) break;
          whole_.resize(std::min(2 * done, static_cast<size_t>(wholelimit) + 1));
        }
        ssize_t n = read(fd, whole_.data() + done, whole_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return skip(in.path, strerror(errno));
        if (n == 0) break;
        done += static_cast<size_t>(n);
      }
      if (done > static_cast<size_t>(wholelimit)) {
        total = stream(fd, in, st.st_mtime, whole_.data(), done);
      } else {
        listed(zip_.add(in.name, whole_.data(), done, st.st_mtime, how_));
        progressadd(static_cast<int64_t>(done));
        total = static_cast<int64_t>(done);
      }
    }
    if (total != in.st.st_size)
      message("zipstream: %s: size changed from %lld to %lld bytes while it was archived\n",
              in.path.c_str(), static_cast<long long>(in.st.st_size),
              static_cast<long long>(total));
  }

  // A streamed entry from `fd`, after `size` bytes already read into `first`; it ends at end
  // of file, never at a size known beforehand, so the data calls never finish the deflate
  // stream early: ending the entry does. Returns the bytes archived.
  int64_t stream(int fd, const Input &in, int64_t modtime, const uint8_t *first, size_t size) {
    if (chunk_.empty()) chunk_.resize(readsize);
    int flags = in.st.st_size > zip64above ? ZS_ENTRY_ZIP64 : 0;
    zipwriter::entrystream entry = zip_.begin(in.name, modtime, how_, flags);
    int64_t total = 0;
    const uint8_t *data = first;
    size_t n = size;
    for (;;) {
      if (n > 0) {
        total += static_cast<int64_t>(n);
        entry.write(data, n);
        progressadd(static_cast<int64_t>(n));
      }
      ssize_t got = read(fd, chunk_.data(), chunk_.size());
      if (got < 0 && errno == EINTR) {
        n = 0;
        continue;
      }
      if (got < 0) {
        // Part of the entry is out already: it cannot be taken back.
        warn(in.path, strerror(errno));
        throw Stop();
      }
      if (got == 0) break;
      data = chunk_.data();
      n = static_cast<size_t>(got);
    }
    listed(entry.end());
    return total;
  }

  zipwriter::writer zip_;
  const Options &options_;
  zipwriter::method how_;
  std::vector<uint8_t> whole_, chunk_;
};

}  // namespace

int writearchive(int fd, const Options &options, const std::vector<OutputId> &outputs,
                 bool *finished) {
  *finished = false;
  progressstart(!options.quiet && isatty(2));
  int status = 0;
  try {
    Archiver archiver(fd, options);
    walk(options, outputs, [&](const Input &in) {
      archiver.add(in);
      return true;
    });
    archiver.finish();
    // An archive of nothing, every input skipped, is a failed run: -o then keeps the old file.
    *finished = archiver.entries > 0 || archiver.skips == 0;
    status = archiver.skips > 0 ? 1 : 0;
  } catch (const Stop &) {
    status = 1;
  } catch (const std::system_error &) {
    status = 1;  // the library has printed what failed
  } catch (const std::exception &e) {
    message("zipstream: %s\n", e.what());
    status = 1;
  }
  progressend();
  return status;
}

}  // namespace zipstream
