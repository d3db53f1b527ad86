// What each input becomes (entries.h): the one place where the verdict on an input and the
// form of its entry are decided, for the run, --size, --range and --expect alike.
#include "entries.h"

#include <strings.h>

#include <ctime>

namespace zipstream {

namespace {

// Whether `name` ends with one of the suffixes of -n, which zip's rule compares without regard
// to case.
bool storedbyname(const Options &options, const std::string &name) {
  for (const auto &suffix : options.storesuffixes)
    if (name.size() >= suffix.size() &&
        strncasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str(), suffix.size()) == 0)
      return true;
  return false;
}

}  // namespace

Form formof(const Options &options, Input::Kind kind, const std::string &name, int64_t mtime,
            mode_t mode, int64_t size) {
  Form f;
  f.time = options.sourcedate && mtime > *options.sourcedate ? *options.sourcedate : mtime;
  if (kind == Input::stream) mode = streammode;
  f.hasmode = !options.noattributes || S_ISLNK(mode);
  f.mode = static_cast<uint32_t>(mode & 0xFFFF);
  bool data = kind == Input::file || kind == Input::stream;
  f.streamed = kind == Input::stream ||
               (kind == Input::file && (options.streamall || size > wholelimit));
  f.flags = f.streamed && size > zip64above ? ZS_ENTRY_ZIP64 : 0;
  const bool signedrange = f.time >= 0 && f.time <= INT32_MAX;
  f.times = options.noattributes
                ? 0
                : ZS_TIMES_EXTENDED | ZS_TIMES_LOCAL | (signedrange ? 0 : ZS_TIMES_NTFS);
  f.method = data && options.level > 0 && !storedbyname(options, name) ? 8 : 0;
  return f;
}

bool configure(const Options &options, zs_archive *archive) {
  return zs_settimes(archive, options.noattributes ? 0 : ZS_TIMES_EXTENDED | ZS_TIMES_LOCAL) == 0 &&
         zs_setentries(archive, ZS_ENTRIES_COMPACT | ZS_ENTRIES_LONGNAMES) == 0;
}

bool settimes(zs_archive *archive, const Form &form) {
  return archive->timeflags == form.times || zs_settimes(archive, form.times) == 0;
}

bool skipends(const Options &options, const std::string &path, const std::string &reason) {
  if (options.strict) {
    message("zipstream: %s: %s (stopped by --strict)\n", shown(path).c_str(), reason.c_str());
    return true;
  }
  skipped(path, reason);
  return false;
}

void unknownlength(const std::string &path) {
  message(
      "zipstream: %s: an archive of known length cannot hold standard input, a FIFO or a "
      "device\n",
      shown(path).c_str());
}

namespace {

// FNV-1a, 64 bits.
struct Hash {
  uint64_t value = 14695981039346656037ULL;
  void add(const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; i++) value = (value ^ p[i]) * 1099511628211ULL;
  }
  void add(int64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    add(b, sizeof b);
  }
  void add(const std::string &s) {
    add(static_cast<int64_t>(s.size()));
    add(s.data(), s.size());
  }
};

}  // namespace

uint64_t entrycheck(const Options &options, const Input &in) {
  Hash h;
  h.add(static_cast<int64_t>(in.kind));
  if (in.kind != Input::file && in.kind != Input::directory && in.kind != Input::link) {
    h.add(in.path);
    return h.value;
  }
  // A directory's size is the file system's business (tmpfs counts its entries), not the
  // archive's; its device, inode and change time differ on every copy of the tree.
  Form f = formof(options, in.kind, in.name, in.st.st_mtime, in.st.st_mode, in.st.st_size);
  h.add(in.name);
  h.add(in.kind == Input::directory ? 0 : static_cast<int64_t>(in.st.st_size));
  h.add(static_cast<int64_t>(in.st.st_mtim.tv_sec));
  h.add(static_cast<int64_t>(in.st.st_mtim.tv_nsec));
  h.add(f.time);
  h.add(f.hasmode ? static_cast<int64_t>(f.mode) : -1);
  h.add(f.method);
  h.add(in.target);
  if (!options.noattributes) {
    // The DOS time is written in local time: the zone's offset at that moment is in the bytes.
    time_t t = static_cast<time_t>(f.time);
    struct tm local;
    h.add(localtime_r(&t, &local) != nullptr ? static_cast<int64_t>(local.tm_gmtoff) : 0);
  }
  return h.value;
}

}  // namespace zipstream
