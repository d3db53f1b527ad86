// zipwriter.hpp - the C++17 face of zipwriter.h.
//
//   zipwriter::writer zip(fd);                       // owns the zs_archive, frees it
//   zipwriter::writer mem([&](const uint8_t *p, size_t n) {   // or any output: a callable
//     out.insert(out.end(), p, p + n);                // taking bytes, returning how many it
//     return int64_t(n);                              // took (or -1 with errno)
//   });
//   zip.setmessages([](std::string_view line) { log(line); });  // nullptr silences
//   zip.add("notes.txt", text.data(), text.size(), mtime);
//   zipwriter::entrystream s = zip.begin("trace.bin", mtime, zipwriter::stored);
//   s.write(block, n);                               // any number of times
//   s.end();                                         // the only commit of the entry
//   zip.addraw("copy.dat", deflated, n, size, crc, mtime);  // compressed by the caller
//   zip.setmode(s.entry(), S_IFREG | 0755);          // any entry, any time before finish
//   zip.setcomment("Events of 2011-03-11");           // settings: setlevel, setstartoffset...
//   zip.finish();
//
// A thin layer: data is handed to the C calls where it lies, names are copied into a stack buffer,
// nothing is allocated per call (a callable output or message hook is stored once, when it is
// given; a name past 255 bytes, with long names, is copied to the heap). Failures of the C calls
// throw std::system_error whose what() names the failing call and whose code() is errno of the
// failed write, or the errno the call left (ENOMEM, say), or EINVAL for a refused argument. The C
// library has already given its own line to the message hook (standard error by default) by then.
// An exception thrown by the output callable or the message hook fails the C call as a failed write
// would (the output's) and is then rethrown as it was, out of the call during which it was thrown,
// whichever call that is. A name over 255 bytes (65,535 with ZS_ENTRIES_LONGNAMES) or holding a
// zero byte throws std::invalid_argument before anything is written.
//
// A writer, with its streams, is used by one thread at a time; different writers need nothing.
// Writing into a pipe whose reader may go away needs SIGPIPE ignored or blocked (see
// zipwriter.h); a socket descriptor needs nothing.
//
// Misuse throws std::logic_error and writes nothing: add, begin or finish while a stream is
// open or once finish succeeded, any use of a stream that has ended, was moved from or whose
// writer is gone, and any call after a failed write, a failed call that wrote anything, a
// failed end or finish, or a stream destroyed without end() (the archive is incomplete then;
// only destroying the writer is left). A refusal that wrote nothing, a bad argument say,
// leaves the writer usable. (The C calls themselves refuse what would corrupt an archive, and
// allow more after zs_finish; see zipwriter.h.)
//
// end() is the only commit of a streamed entry. A stream destroyed without it, however that
// came about (an early return, an exception thrown and caught or still unwinding), never
// commits its entry: for all the stream knows its data was cut short, so the writer is marked
// failed and finish() throws std::logic_error ("the archive is incomplete after a stream was
// destroyed without end()") instead of writing a central directory that lists a truncated
// entry.
#ifndef ZIPWRITER_HPP
#define ZIPWRITER_HPP

// Said at once, rather than as a syntax error deep in the header. MSVC reports its standard in
// _MSVC_LANG unless built with /Zc:__cplusplus.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "zipwriter.hpp needs C++17 or later (-std=c++17); C and older C++ can use zipwriter.h"
#else  // the rest of the header, which older standards would only meet with syntax errors

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "zipwriter.h"

namespace zipwriter {

enum method : int { stored = 0, deflated = 8 };

namespace detail {

// A name as the C calls take it: zero-terminated, at most 255 bytes, or 65,535 with long names
// (ZS_ENTRIES_LONGNAMES), which alone are copied to the heap. Longer names, or names with a
// zero byte, are refused: cutting them could make two entries share a name.
class cname {
 public:
  cname(std::string_view name, const zs_archive *archive) {
    bool longnames = (archive->entryflags & ZS_ENTRIES_LONGNAMES) != 0;
    if (name.find('\0') != std::string_view::npos)
      throw std::invalid_argument("zipwriter: entry name holding a zero byte");
    if (name.size() > (longnames ? 65535u : 255u))
      throw std::invalid_argument(longnames ? "zipwriter: entry name longer than 65535 bytes"
                                            : "zipwriter: entry name longer than 255 bytes");
    if (name.size() > 255) {
      long_.assign(name);
      return;
    }
    std::memcpy(buffer_, name.data(), name.size());
    buffer_[name.size()] = '\0';
  }
  const char *c_str() const { return long_.empty() ? buffer_ : long_.c_str(); }

 private:
  char buffer_[256];
  std::string long_;
};

// writestatus -1: write(2) failed and errno says why (EIO when it took nothing); 0: no write
// failed, and errno is what the call left, if anything.
[[noreturn]] inline void fail(const char *call, int64_t writestatus, int savederrno) {
  int code = savederrno != 0 ? savederrno : (writestatus == -1 ? EIO : EINVAL);
  throw std::system_error(code, std::generic_category(), call);
}

[[noreturn]] inline void misuse(const char *call, const char *why) {
  throw std::logic_error(std::string("zipwriter::") + call + ": " + why);
}

// The callables behind a writer's output function and message hook, and an exception one of
// them threw inside a C call, which cannot pass through the library: it is kept and rethrown
// once the call has returned. Held on the heap, so that its address, the context the library
// keeps, stays put when the writer is moved.
struct hooks {
  std::function<int64_t(const uint8_t *, size_t)> output;
  std::function<void(std::string_view)> message;
  std::exception_ptr pending;

  static int64_t write(void *context, const uint8_t *data, size_t size) noexcept {
    hooks *h = static_cast<hooks *>(context);
    try {
      return h->output(data, size);
    } catch (...) {
      if (!h->pending) h->pending = std::current_exception();
      errno = EIO;
      return -1;
    }
  }
  static void line(void *context, const char *text) noexcept {
    hooks *h = static_cast<hooks *>(context);
    try {
      h->message(text);
    } catch (...) {
      if (!h->pending) h->pending = std::current_exception();
    }
  }
};

}  // namespace detail

class writer;

// A streamed entry: begun by writer::begin, fed by write, committed by end alone.
// Its writer knows it while it is open; a stream whose writer is destroyed or move-assigned
// over becomes inert: its calls throw std::logic_error and its destructor does nothing.
class entrystream {
 public:
  entrystream(const entrystream &) = delete;
  entrystream &operator=(const entrystream &) = delete;
  entrystream &operator=(entrystream &&) = delete;
  inline entrystream(entrystream &&other) noexcept;
  // Without end(), marks the writer failed: the entry is never committed, and no central
  // directory can be written after it.
  inline ~entrystream();

  // Adds `size` bytes; `final` marks the call that carries the last data of a deflated entry.
  inline void write(const void *data, size_t size, bool final = false);

  // Finishes the deflate stream if need be and writes the data descriptor.
  inline zs_entry *end();

  zs_entry *entry() const { return entry_; }

  // Raw entries (writer::beginraw): appends `size` bytes compressed by the caller, the piece's
  // uncompressed size and its CRC-32, none of which is checked.
  inline void writeraw(const void *data, size_t size, uint64_t uncompressedsize, uint32_t crc);

 private:
  friend class writer;
  entrystream(writer *owner, zs_entry *entry) : owner_(owner), entry_(entry) {}
  inline zs_archive *check(const char *call) const;
  writer *owner_;  // null once ended, moved from, or cut off from its writer
  zs_entry *entry_;
};

// Owns one zs_archive writing to a descriptor that the caller keeps open and closes, or to a
// callable output.
class writer {
 public:
  explicit writer(int fd) : archive_(zs_init(fd, nullptr)) {
    if (archive_ == nullptr) throw std::system_error(ENOMEM, std::generic_category(), "zs_init");
  }
  // Writes to `output`, a callable as zs_outputfunc without the context: it takes
  // (const uint8_t *data, size_t size) and returns how many bytes it took, 1 to size, or -1
  // with errno set (EINTR is retried); it may also throw (see above). It is moved into the
  // writer and lives as long as the writer does.
  template <typename Output, typename = std::enable_if_t<std::is_invocable_r_v<
                                 int64_t, Output &, const uint8_t *, size_t> > >
  explicit writer(Output output) : hooks_(std::make_unique<detail::hooks>()) {
    hooks_->output = std::move(output);
    archive_ = zs_initoutput(&detail::hooks::write, hooks_.get(), nullptr);
    if (archive_ == nullptr)
      throw std::system_error(ENOMEM, std::generic_category(), "zs_initoutput");
  }
  ~writer() { release(); }
  writer(const writer &) = delete;
  writer &operator=(const writer &) = delete;
  writer(writer &&other) noexcept
      : archive_(std::exchange(other.archive_, nullptr)),
        hooks_(std::move(other.hooks_)),
        open_(std::exchange(other.open_, nullptr)),
        failed_(other.failed_),
        finished_(other.finished_) {
    if (open_ != nullptr) open_->owner_ = this;
  }
  writer &operator=(writer &&other) noexcept {
    if (this != &other) {
      release();
      archive_ = std::exchange(other.archive_, nullptr);
      hooks_ = std::move(other.hooks_);
      open_ = std::exchange(other.open_, nullptr);
      failed_ = other.failed_;
      finished_ = other.finished_;
      if (open_ != nullptr) open_->owner_ = this;
    }
    return *this;
  }

  // Writes one whole entry of `size` bytes: CRC and sizes in its local header.
  zs_entry *add(std::string_view name, const void *data, size_t size, int64_t modtime,
                method how = deflated) {
    ready("writer::add");
    detail::cname cn(name, archive_);
    int64_t status = 0;
    uint64_t before = archive_->writtenbytes;
    errno = 0;
    zs_entry *entry = zs_writeentry(archive_, static_cast<const uint8_t *>(data),
                                    static_cast<int64_t>(size), cn.c_str(), modtime, how, &status);
    if (entry == nullptr) failwith("zs_writeentry", status, before);
    return entry;
  }

  // Begins a streamed entry; nothing else may be written until it has ended. `flags` as for
  // zs_entrybeginx: ZS_ENTRY_ZIP64 for an entry that may pass 4 GiB.
  entrystream begin(std::string_view name, int64_t modtime, method how = deflated, int flags = 0) {
    ready("writer::begin");
    detail::cname cn(name, archive_);
    int64_t status = 0;
    uint64_t before = archive_->writtenbytes;
    errno = 0;
    zs_entry *entry = zs_entrybeginx(archive_, cn.c_str(), modtime, how, flags, &status);
    if (entry == nullptr) failwith("zs_entrybegin", status, before);
    entrystream stream(this, entry);
    open_ = &stream;  // moved into the caller's object, which then takes this place
    return stream;
  }

  // Writes the central directory and the end records.
  void finish() {
    ready("writer::finish");
    int64_t status = 0;
    errno = 0;
    if (zs_finish(archive_, &status) != 0) failwith("zs_finish", status);
    finished_ = true;
  }

  zs_archive *get() const { return archive_; }

  // How the entries begun from now on store their time (zs_settimes): ZS_TIMES_EXTENDED,
  // ZS_TIMES_LOCAL, ZS_TIMES_NTFS, or 0. Unknown flags throw std::system_error (EINVAL).
  void settimes(int flags) {
    zs_archive *archive = usable("writer::settimes");
    errno = 0;
    if (zs_settimes(archive, flags) != 0) refused("zs_settimes");
  }

  // The Unix mode of an entry of this archive (zs_entrymode), at any time before finish: the
  // entry returned by add or addraw, or the one of an entrystream. A mode past 0xFFFF throws
  // std::system_error (EINVAL).
  void setmode(zs_entry *entry, uint32_t mode) {
    zs_archive *archive = usable("writer::setmode");
    errno = 0;
    if (zs_entrymode(archive, entry, mode) != 0) refused("zs_entrymode");
  }

  // How the archive keeps its entries and names from now on (zs_setentries):
  // ZS_ENTRIES_COMPACT, ZS_ENTRIES_LONGNAMES, ZS_ENTRIES_STOREFALLBACK, or 0. With compact
  // entries, the zs_entry that add, addraw or a stream returns is valid until the next add,
  // addraw or begin. Unknown flags throw std::system_error (EINVAL).
  void setentries(int flags) {
    zs_archive *archive = usable("writer::setentries");
    errno = 0;
    if (zs_setentries(archive, flags) != 0) refused("zs_setentries");
  }

  // zlib's level (1 to 9, or -1 for its default) for the deflated entries begun from now on
  // (zs_setlevel). Another level throws std::system_error (EINVAL).
  void setlevel(int level) {
    zs_archive *archive = usable("writer::setlevel");
    errno = 0;
    if (zs_setlevel(archive, level) != 0) refused("zs_setlevel");
  }

  // The archive comment, at most 65,535 bytes, copied (zs_setcomment); empty removes it. A
  // longer one, or one holding or forming the end record's signature, throws
  // std::system_error (EINVAL).
  void setcomment(std::string_view comment) {
    zs_archive *archive = usable("writer::setcomment");
    errno = 0;
    if (zs_setcomment(archive, comment.data(), static_cast<int64_t>(comment.size())) != 0)
      refused("zs_setcomment");
  }

  // The bytes the output holds before the archive, which every offset counts
  // (zs_setstartoffset); before the first entry only, or std::system_error (EINVAL).
  void setstartoffset(int64_t offset) {
    zs_archive *archive = usable("writer::setstartoffset");
    errno = 0;
    if (zs_setstartoffset(archive, offset) != 0) refused("zs_setstartoffset");
  }

  // The length calls with this writer's settings (zs_archivelength, zs_lengthadd,
  // zs_lengthtotal): the exact bytes of an archive of the planned entries, before it is
  // written. A refused plan throws std::system_error (EINVAL), `length` left as it was.
  int64_t archivelength(const zs_entryplan *entries, size_t count) {
    zs_archive *archive = usable("writer::archivelength");
    errno = 0;
    int64_t length = zs_archivelength(archive, entries, static_cast<int64_t>(count));
    if (length < 0) refused("zs_archivelength");
    return length;
  }
  void lengthadd(zs_length &length, const zs_entryplan &entry) {
    zs_archive *archive = usable("writer::lengthadd");
    errno = 0;
    if (zs_lengthadd(archive, &length, &entry) != 0) refused("zs_lengthadd");
  }
  int64_t lengthtotal(const zs_length &length) {
    zs_archive *archive = usable("writer::lengthtotal");
    errno = 0;
    int64_t total = zs_lengthtotal(archive, &length);
    if (total < 0) refused("zs_lengthtotal");
    return total;
  }

  // Sends the library's message lines to `message`, a callable taking std::string_view, instead
  // of standard error; an empty one (nullptr) silences the writer.
  void setmessages(std::function<void(std::string_view)> message) {
    if (archive_ == nullptr) detail::misuse("writer::setmessages", "the writer was moved from");
    if (!message) {
      zs_setmessages(archive_, nullptr, nullptr);
      if (hooks_) hooks_->message = nullptr;
      return;
    }
    if (!hooks_) hooks_ = std::make_unique<detail::hooks>();
    hooks_->message = std::move(message);
    zs_setmessages(archive_, &detail::hooks::line, hooks_.get());
  }

  // Raw entries: data the caller compressed itself (raw deflate for `deflated`), written as it
  // is with the CRC-32 and sizes given; nothing is compressed or checked.
  zs_entry *addraw(std::string_view name, const void *data, size_t size, uint64_t uncompressedsize,
                   uint32_t crc, int64_t modtime, method how = deflated) {
    ready("writer::addraw");
    detail::cname cn(name, archive_);
    int64_t status = 0;
    uint64_t before = archive_->writtenbytes;
    errno = 0;
    zs_entry *entry = zs_writeentryraw(archive_, static_cast<const uint8_t *>(data),
                                       static_cast<int64_t>(size),
                                       static_cast<int64_t>(uncompressedsize), crc, cn.c_str(),
                                       modtime, how, &status);
    if (entry == nullptr) failwith("zs_writeentryraw", status, before);
    return entry;
  }

  // Begins a streamed entry fed with entrystream::writeraw; `flags` may add ZS_ENTRY_ZIP64.
  entrystream beginraw(std::string_view name, int64_t modtime, method how = deflated,
                       int flags = 0) {
    return begin(name, modtime, how, flags | ZS_ENTRY_RAW);
  }

 private:
  friend class entrystream;

  // Cuts off an open stream and frees the archive (ending the stream's deflate state).
  void release() noexcept {
    if (open_ != nullptr) open_->owner_ = nullptr;
    open_ = nullptr;
    zs_free(archive_);
    archive_ = nullptr;
    hooks_.reset();
  }

  // An exception that a callable threw inside the last C call, taken out to be rethrown.
  std::exception_ptr takepending() noexcept {
    return hooks_ ? std::exchange(hooks_->pending, nullptr) : nullptr;
  }

  // The archive, for the calls that need no stream state: only a moved-from writer has none.
  zs_archive *usable(const char *call) const {
    if (archive_ == nullptr) detail::misuse(call, "the writer was moved from");
    return archive_;
  }

  // A C call that wrote nothing refused its arguments (or ran out of memory): the message
  // hook's exception, if it threw on the refusal's line, comes out here, or else a
  // system_error with the call's errno (EINVAL when it left none).
  [[noreturn]] void refused(const char *call) {
    int saved = errno;
    if (std::exception_ptr pending = takepending()) std::rethrow_exception(pending);
    detail::fail(call, 0, saved);
  }

  void ready(const char *call) const {
    if (archive_ == nullptr) detail::misuse(call, "the writer was moved from");
    if (failed_ != nullptr) incomplete(call);
    // An entry begun through the C calls on get() counts too: the library would refuse.
    if (open_ != nullptr || archive_->openentry != nullptr)
      detail::misuse(call, "a streamed entry is still open: end it first");
    if (finished_) detail::misuse(call, "the archive is finished");
  }

  // A failed write, or a failed call that wrote anything, leaves the archive incomplete:
  // every later call is refused. A refusal that wrote nothing (a bad argument, say) leaves the
  // writer as it was. `before` is the byte count from before the call.
  [[noreturn]] void incomplete(const char *call) const {
    detail::misuse(call, (std::string("the archive is incomplete ") + failed_).c_str());
  }

  [[noreturn]] void failwith(const char *call, int64_t status, uint64_t before) {
    int saved = errno;
    if (status != 0 || archive_->writtenbytes != before) failed_ = "after a failed call";
    if (std::exception_ptr pending = takepending()) std::rethrow_exception(pending);
    detail::fail(call, status, saved);
  }
  // The same for calls whose failure always leaves the archive incomplete (finish, end).
  [[noreturn]] void failwith(const char *call, int64_t status) {
    int saved = errno;
    failed_ = "after a failed call";
    if (std::exception_ptr pending = takepending()) std::rethrow_exception(pending);
    detail::fail(call, status, saved);
  }

  zs_archive *archive_ = nullptr;
  std::unique_ptr<detail::hooks> hooks_;  // the callables, when any was given
  entrystream *open_ = nullptr;           // the stream begun and not yet ended, or null
  const char *failed_ = nullptr;          // why the archive is incomplete, or null while it is not
  bool finished_ = false;                 // finish() succeeded: the archive is complete
};

entrystream::entrystream(entrystream &&other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {
  if (owner_ != nullptr) owner_->open_ = this;
}

entrystream::~entrystream() {
  if (owner_ == nullptr) return;
  writer *owner = std::exchange(owner_, nullptr);
  owner->open_ = nullptr;
  if (owner->failed_ == nullptr) owner->failed_ = "after a stream was destroyed without end()";
}

zs_archive *entrystream::check(const char *call) const {
  if (owner_ == nullptr)
    detail::misuse(call, "the stream has ended, was moved from, or its writer is gone");
  if (owner_->failed_ != nullptr) owner_->incomplete(call);
  return owner_->archive_;
}

void entrystream::write(const void *data, size_t size, bool final) {
  zs_archive *archive = check("entrystream::write");
  static const uint8_t none = 0;
  const uint8_t *bytes = size == 0 ? &none : static_cast<const uint8_t *>(data);
  int64_t status = 0;
  uint64_t before = archive->writtenbytes;
  errno = 0;
  if (zs_entrydata(archive, entry_, bytes, static_cast<int64_t>(size), final ? 1 : 0, &status) ==
      nullptr)
    owner_->failwith("zs_entrydata", status, before);
}

void entrystream::writeraw(const void *data, size_t size, uint64_t uncompressedsize, uint32_t crc) {
  zs_archive *archive = check("entrystream::writeraw");
  int64_t status = 0;
  uint64_t before = archive->writtenbytes;
  errno = 0;
  if (zs_entrydataraw(archive, entry_, static_cast<const uint8_t *>(data),
                      static_cast<int64_t>(size), static_cast<int64_t>(uncompressedsize), crc,
                      &status) == nullptr)
    owner_->failwith("zs_entrydataraw", status, before);
}

zs_entry *entrystream::end() {
  zs_archive *archive = check("entrystream::end");
  writer *owner = std::exchange(owner_, nullptr);
  owner->open_ = nullptr;
  int64_t status = 0;
  errno = 0;
  // On failure the library has taken the entry out of the archive and released it.
  if (zs_entryend(archive, entry_, &status) == nullptr) {
    entry_ = nullptr;
    owner->failwith("zs_entryend", status);
  }
  return entry_;
}

}  // namespace zipwriter

#endif  // C++17
#endif
