// --size: the exact length of the archive the same command would write, computed from the
// walk alone, reading no file data, so that a server can send Content-Length before the body.
// Only stored archives qualify: a deflated entry's size is known only once it is compressed.
// The library computes the length from its own records (zs_lengthadd); this file only says
// which entries the run writes, and how.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zipstream.h"

namespace zipstream {

namespace {

// The running length, measured by a writer with the run's settings that never writes.
class Layout {
 public:
  explicit Layout(const Options &options) : options_(options), archive_(zs_init(-1, nullptr)) {
    if (archive_ != nullptr) {
      zs_settimes(archive_, writertimes(options));
      zs_setentries(archive_, writerentries);
    }
  }
  ~Layout() { zs_free(archive_); }
  Layout(const Layout &) = delete;
  Layout &operator=(const Layout &) = delete;

  // One stored entry of `size` bytes as the run writes it; false, after the library's message,
  // when it cannot be counted.
  bool add(const std::string &name, uint64_t size, bool streamed, int64_t mtime) {
    zs_entryplan plan = {name.c_str(), entrytime(options_, mtime), static_cast<int64_t>(size),
                         static_cast<int64_t>(size), 0, streamed ? 1 : 0,
                         streamed ? streamflags(static_cast<int64_t>(size)) : 0};
    return archive_ != nullptr && zs_lengthadd(archive_, &length_, &plan) == 0;
  }

  int64_t total() const { return archive_ != nullptr ? zs_lengthtotal(archive_, &length_) : -1; }

 private:
  const Options &options_;
  zs_archive *archive_;
  zs_length length_ = {0, 0, 0, 0};
};

}  // namespace

int printsize(const Options &options, const std::vector<OutputId> &outputs) {
  if (options.level != 0) {
    message("zipstream: --size needs -0: a deflated entry's size is known only after "
            "compressing it\n");
    return 2;
  }
  Layout layout(options);
  int skips = 0;
  int status = -1;  // set when the walk is stopped
  walk(options, outputs, [&](const Input &in) {
    switch (in.kind) {
      case Input::skip:
        if (options.strict) {
          message("zipstream: %s: %s (stopped by --strict)\n", shown(in.path).c_str(),
                  in.reason.c_str());
          status = 1;
          return false;
        }
        skipped(in.path, in.reason);
        skips++;
        return true;
      case Input::stop:
        stopped(in.path, in.reason);
        status = 1;
        return false;
      case Input::ownoutput:
        leftout(in.path, in.reason);
        return true;
      case Input::directory:
        if (layout.add(in.name, 0, false, in.st.st_mtime)) return true;
        status = 1;
        return false;
      case Input::link:  // a whole stored entry holding the target
        if (layout.add(in.name, in.target.size(), false, in.st.st_mtime)) return true;
        status = 1;
        return false;
      case Input::stream:
        message("zipstream: %s: --size cannot know how much standard input, a FIFO or a "
                "device holds\n", shown(in.path).c_str());
        status = 2;
        return false;
      case Input::file:
        break;
    }
    // Opened, not read, to find the files that the run would skip as unreadable.
    struct stat st;
    std::string why;
    int error = 0;
    int fd = openregular(in.path, &st, &why, &error);
    if (fd >= 0) close(fd);
    if (resourceerror(error)) {
      stopped(in.path, why);
      status = 1;
      return false;
    }
    if (!why.empty()) {
      if (options.strict) {
        message("zipstream: %s: %s (stopped by --strict)\n", shown(in.path).c_str(), why.c_str());
        status = 1;
        return false;
      }
      skipped(in.path, why);
      skips++;
      return true;
    }
    uint64_t size = static_cast<uint64_t>(in.st.st_size);
    if (layout.add(in.name, size, streamedfile(options, in.st.st_size), in.st.st_mtime))
      return true;
    status = 1;
    return false;
  });
  if (status >= 0) return status;
  int64_t total = layout.total();
  if (total < 0) return 1;
  if (printf("%lld\n", static_cast<long long>(total)) < 0 ||
      fflush(stdout) != 0) {
    message("zipstream: standard output: %s\n", strerror(errno));
    return 1;
  }
  return skips > 0 ? 1 : 0;
}

}  // namespace zipstream
