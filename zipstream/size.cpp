// --size: the exact length of the archive the same command would write, computed from the
// walk alone, reading no file data, so that a server can send Content-Length before the body.
// Only stored archives qualify: a deflated entry's size is known only once it is compressed.
// The record lengths here must follow the library's layout byte for byte; the tests compare
// this figure with the bytes of real runs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zipstream.h"

namespace zipstream {

namespace {

const uint64_t localheader = 30;      // + name (+ ZIP64 extra)
const uint64_t datadescriptor = 16;   // signature, CRC-32, two 4-byte sizes
const uint64_t zip64descriptor = 24;  // signature, CRC-32, two 8-byte sizes
const uint64_t centralheader = 46;    // + name (+ ZIP64 extra)
const uint64_t zip64extrahead = 4;    // ZIP64 extra field: header ID and data size
const uint64_t exttime = 9;           // extended timestamp field, in each header
const uint64_t zip64endrecords = 56 + 20;  // ZIP64 end of central directory record and locator
const uint64_t endrecord = 22;
const uint64_t allones32 = 0xFFFFFFFF;
const uint64_t allones16 = 0xFFFF;

struct Layout {
  uint64_t offset = 0;   // where the next local header lands; the central directory's offset
  uint64_t cdsize = 0;   // central directory headers so far
  uint64_t entries = 0;

  // One stored entry of `size` bytes, laid out as the library lays it out; `extended` when
  // it carries the extended timestamp field.
  void add(size_t namelength, uint64_t size, bool streamed, bool extended) {
    uint64_t local = localheader + namelength + (extended ? exttime : 0);
    uint64_t central = centralheader + namelength + (extended ? exttime : 0);
    // An all-ones field means "see the ZIP64 extra field": the central header carries both
    // sizes there from 0xFFFFFFFF on, and the offset when it needs it.
    bool zip64sizes = size >= allones32;
    bool zip64offset = offset >= allones32;
    if (zip64sizes || zip64offset)
      central += zip64extrahead + (zip64sizes ? 16 : 0) + (zip64offset ? 8 : 0);
    if (streamed) {
      // A file larger than zip64above is begun with the ZIP64 extra field in its local header
      // (both sizes, zero); its descriptor, like that of any entry past 0xFFFFFFFF, has 8-byte
      // sizes.
      bool flagged = size > static_cast<uint64_t>(zip64above);
      if (flagged) local += zip64extrahead + 16;
      local += flagged || size > allones32 ? zip64descriptor : datadescriptor;
    } else if (zip64sizes) {
      local += zip64extrahead + 16;  // a whole entry's local header carries both sizes
    }
    offset += local + size;
    cdsize += central;
    entries++;
  }

  uint64_t total() const {
    // The library writes the ZIP64 end records whenever a field of the end record would hold
    // its all-ones value or more.
    bool zip64 = offset >= allones32 || entries >= allones16 || cdsize >= allones32;
    return offset + cdsize + (zip64 ? zip64endrecords : 0) + endrecord;
  }
};

}  // namespace

int printsize(const Options &options, const std::vector<OutputId> &outputs) {
  if (options.level != 0) {
    message("zipstream: --size needs -0: a deflated entry's size is known only after "
            "compressing it\n");
    return 2;
  }
  Layout layout;
  int skips = 0;
  int status = -1;  // set when the walk is stopped
  walk(options, outputs, [&](const Input &in) {
    switch (in.kind) {
      case Input::skip:
        skipped(in.path, in.reason);
        skips++;
        if (options.strict) {
          status = 1;
          return false;
        }
        return true;
      case Input::ownoutput:
        skipped(in.path, in.reason);
        return true;
      case Input::directory:
        layout.add(in.name.size(), 0, false, extendedtime(options, in.st.st_mtime));
        return true;
      case Input::link:  // a whole stored entry holding the target
        layout.add(in.name.size(), in.target.size(), false, extendedtime(options, in.st.st_mtime));
        return true;
      case Input::stream:
        message("zipstream: %s: --size cannot know how much standard input, a FIFO or a "
                "device holds\n", in.path.c_str());
        status = 2;
        return false;
      case Input::file:
        break;
    }
    // Opened, not read, to find the files that the run would skip as unreadable.
    int fd = openinput(in.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    std::string why;
    if (fd < 0)
      why = openfailure(errno);
    else if (fstat(fd, &st) != 0)
      why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
      why = "no longer a regular file";
    if (fd >= 0) close(fd);
    if (!why.empty()) {
      skipped(in.path, why);
      skips++;
      if (options.strict) {
        status = 1;
        return false;
      }
      return true;
    }
    uint64_t size = static_cast<uint64_t>(in.st.st_size);
    layout.add(in.name.size(), size, streamedfile(options, in.st.st_size),
               extendedtime(options, in.st.st_mtime));
    return true;
  });
  if (status >= 0) return status;
  if (printf("%llu\n", static_cast<unsigned long long>(layout.total())) < 0 ||
      fflush(stdout) != 0) {
    message("zipstream: standard output: %s\n", strerror(errno));
    return 1;
  }
  return skips > 0 ? 1 : 0;
}

}  // namespace zipstream
