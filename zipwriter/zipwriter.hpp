// zipwriter.hpp - the C++17 face of zipwriter.h.
//
//   zipwriter::writer zip(fd);                       // owns the zs_archive, frees it
//   zip.add("notes.txt", text.data(), text.size(), mtime);
//   zipwriter::entrystream s = zip.begin("trace.bin", mtime, zipwriter::stored);
//   s.write(block, n);                               // any number of times
//   s.end();                                         // or let the destructor end it
//   zip.addraw("copy.dat", deflated, n, size, crc, mtime);  // compressed by the caller
//   zip.finish();
//
// A thin layer: data is handed to the C calls where it lies, names are copied into a stack
// buffer, nothing is allocated per call. Failures throw std::system_error whose what() names
// the failing call and whose code() is errno of the failed write (EIO for a short write), or
// the errno the call left (ENOMEM, say), or EINVAL for a refused argument. The C library has
// already printed its own line on standard error by then.
#ifndef ZIPWRITER_HPP
#define ZIPWRITER_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "zipwriter.h"

namespace zipwriter {

enum method : int { stored = 0, deflated = 8 };

namespace detail {

// A name as the C calls take it: zero-terminated, at most 255 bytes. Longer names, or names
// with a zero byte, are refused: cutting them could make two entries share a name.
class cname {
 public:
  explicit cname(std::string_view name) {
    if (name.size() > 255 || name.find('\0') != std::string_view::npos)
      throw std::invalid_argument("zipwriter: entry name longer than 255 bytes or holding a zero byte");
    std::memcpy(buffer_, name.data(), name.size());
    buffer_[name.size()] = '\0';
  }
  const char *c_str() const { return buffer_; }

 private:
  char buffer_[256];
};

// writestatus -1: write(2) failed and errno says why; above 0: a short write; 0: no write
// failed, and errno is what the call left, if anything.
[[noreturn]] inline void fail(const char *call, int64_t writestatus, int savederrno) {
  int code;
  if (writestatus == -1)
    code = savederrno != 0 ? savederrno : EIO;
  else if (writestatus > 0)
    code = EIO;
  else
    code = savederrno != 0 ? savederrno : EINVAL;
  throw std::system_error(code, std::generic_category(), call);
}

}  // namespace detail

class writer;

// A streamed entry: begun by writer::begin, fed by write, closed by end (or the destructor).
class entrystream {
 public:
  entrystream(const entrystream &) = delete;
  entrystream &operator=(const entrystream &) = delete;
  entrystream(entrystream &&other) noexcept
      : archive_(std::exchange(other.archive_, nullptr)), entry_(other.entry_) {}
  // Ends the entry if end() was not called, except while an exception unwinds (the archive is
  // being abandoned then). Errors are swallowed here: call end() to see them.
  ~entrystream() {
    if (archive_ != nullptr && std::uncaught_exceptions() == 0)
      zs_entryend(archive_, entry_, nullptr);
  }

  // Adds `size` bytes; `final` marks the call that carries the last data of a deflated entry.
  void write(const void *data, size_t size, bool final = false) {
    static const uint8_t none = 0;
    const uint8_t *bytes = size == 0 ? &none : static_cast<const uint8_t *>(data);
    int64_t status = 0;
    errno = 0;
    if (zs_entrydata(archive_, entry_, bytes, static_cast<int64_t>(size), final ? 1 : 0,
                     &status) == nullptr)
      detail::fail("zs_entrydata", status, errno);
  }

  // Finishes the deflate stream if need be and writes the data descriptor.
  zs_entry *end() {
    int64_t status = 0;
    errno = 0;
    zs_archive *archive = std::exchange(archive_, nullptr);
    if (zs_entryend(archive, entry_, &status) == nullptr) detail::fail("zs_entryend", status, errno);
    return entry_;
  }

  zs_entry *entry() const { return entry_; }

  // Raw entries (writer::beginraw): appends `size` bytes compressed by the caller, the piece's
  // uncompressed size and its CRC-32, none of which is checked.
  void writeraw(const void *data, size_t size, uint64_t uncompressedsize, uint32_t crc) {
    int64_t status = 0;
    errno = 0;
    if (zs_entrydataraw(archive_, entry_, static_cast<const uint8_t *>(data),
                        static_cast<int64_t>(size), static_cast<int64_t>(uncompressedsize), crc,
                        &status) == nullptr)
      detail::fail("zs_entrydataraw", status, errno);
  }

 private:
  friend class writer;
  entrystream(zs_archive *archive, zs_entry *entry) : archive_(archive), entry_(entry) {}
  zs_archive *archive_;
  zs_entry *entry_;
};

// Owns one zs_archive writing to a descriptor that the caller keeps open and closes.
class writer {
 public:
  explicit writer(int fd) : archive_(zs_init(fd, nullptr)) {
    if (archive_ == nullptr) throw std::system_error(ENOMEM, std::generic_category(), "zs_init");
  }
  ~writer() { zs_free(archive_); }
  writer(const writer &) = delete;
  writer &operator=(const writer &) = delete;
  writer(writer &&other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
  writer &operator=(writer &&other) noexcept {
    if (this != &other) {
      zs_free(archive_);
      archive_ = std::exchange(other.archive_, nullptr);
    }
    return *this;
  }

  // Writes one whole entry of `size` bytes: CRC and sizes in its local header.
  zs_entry *add(std::string_view name, const void *data, size_t size, int64_t modtime,
                method how = deflated) {
    detail::cname cn(name);
    int64_t status = 0;
    errno = 0;
    zs_entry *entry = zs_writeentry(archive_, static_cast<const uint8_t *>(data),
                                    static_cast<int64_t>(size), cn.c_str(), modtime, how, &status);
    if (entry == nullptr) detail::fail("zs_writeentry", status, errno);
    return entry;
  }

  // Begins a streamed entry; nothing else may be written until it has ended. `flags` as for
  // zs_entrybeginx: ZS_ENTRY_ZIP64 for an entry that may pass 4 GiB.
  entrystream begin(std::string_view name, int64_t modtime, method how = deflated,
                    int flags = 0) {
    detail::cname cn(name);
    int64_t status = 0;
    errno = 0;
    zs_entry *entry = zs_entrybeginx(archive_, cn.c_str(), modtime, how, flags, &status);
    if (entry == nullptr) detail::fail("zs_entrybegin", status, errno);
    return entrystream(archive_, entry);
  }

  // Writes the central directory and the end records.
  void finish() {
    int64_t status = 0;
    errno = 0;
    if (zs_finish(archive_, &status) != 0) detail::fail("zs_finish", status, errno);
  }

  zs_archive *get() const { return archive_; }

  // Raw entries: data the caller compressed itself (raw deflate for `deflated`), written as it
  // is with the CRC-32 and sizes given; nothing is compressed or checked.
  zs_entry *addraw(std::string_view name, const void *data, size_t size,
                   uint64_t uncompressedsize, uint32_t crc, int64_t modtime,
                   method how = deflated) {
    detail::cname cn(name);
    int64_t status = 0;
    errno = 0;
    zs_entry *entry = zs_writeentryraw(archive_, static_cast<const uint8_t *>(data),
                                       static_cast<int64_t>(size),
                                       static_cast<int64_t>(uncompressedsize), crc, cn.c_str(),
                                       modtime, how, &status);
    if (entry == nullptr) detail::fail("zs_writeentryraw", status, errno);
    return entry;
  }

  // Begins a streamed entry fed with entrystream::writeraw.
  entrystream beginraw(std::string_view name, int64_t modtime, method how = deflated) {
    detail::cname cn(name);
    int64_t status = 0;
    errno = 0;
    zs_entry *entry = zs_entrybeginx(archive_, cn.c_str(), modtime, how, ZS_ENTRY_RAW, &status);
    if (entry == nullptr) detail::fail("zs_entrybeginx", status, errno);
    return entrystream(archive_, entry);
  }

 private:
  zs_archive *archive_;
};

}  // namespace zipwriter

#endif
