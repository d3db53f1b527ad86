// The archiver on the writer thread: each job's entry, in archive order, and the messages
// about it. Only this thread touches the archive while the engine runs. Every pass makes the
// same calls: what a pass changes is where output() sends the bytes, and whether a job's data
// is what a worker read or zeros of the length the plan or the cache knows, which only
// stand where no byte of them goes out.
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "archiver.h"

namespace zipstream {

// The library's output. In the plan the bytes are only counted; in the spans, the bytes that
// the spans hold go on, the rest nowhere.
int64_t Archiver::output(const uint8_t *data, size_t size) {
  if (pass_ == Pass::archive) return out_.take(data, size);
  if (pass_ == Pass::plan) return static_cast<int64_t>(size);
  const uint64_t from = at_, to = at_ + size;
  const auto &list = spans_->list;
  while (span_ < list.size() && list[span_].last < from) span_++;
  for (size_t i = span_; i < list.size() && list[i].first < to; i++) {
    uint64_t a = std::max(list[i].first, from);
    uint64_t b = std::min(list[i].last + 1, to);
    if (out_.take(data + (a - from), static_cast<size_t>(b - a)) < 0) return -1;
  }
  at_ = to;
  return static_cast<int64_t>(size);
}

void Archiver::write(Job &job) {
  // What a block read past the end of a file that shrank found, data or an error, is not
  // part of the entry: it ended at an earlier block.
  if (job.kind == Job::block && job.file && ended_) return;
  // --deadline here too: the walk looks at it before each input, but queues all of a large
  // file's blocks at once, and a plan, or an output that takes compressed data fast, waits on
  // nothing that would time it. Each job, a block at most, is a few tens of milliseconds.
  if (options_.deadline != 0 && !job.path.empty() && timeleft() <= 0) {
    notelimit(timestatus);
    stopped(job.path, pastdeadline(options_.deadline));
    throw Stop();
  }
  switch (job.kind) {
    case Job::skip: return skip(job);
    case Job::ownoutput:
      head(job, Plan::notarchived);
      if (pass_ != Pass::spans) leftout(job.path, job.reason);  // what the user meant
      return;
    case Job::refused: unknownlength(job.path); throw Stop{2};
    case Job::directory:
    case Job::link: return writeentry(job);
    case Job::whole: return writewhole(job);
    case Job::begin: return begin(job);
    case Job::block: return writeblock(job);
    case Job::end: return end(job);
    case Job::failed: ends(job.path, job.reason);
    case Job::stop:
      if (job.path.empty())
        message("zipstream: %s (stopped)\n", job.reason.c_str());
      else
        stopped(job.path, job.reason);
      throw Stop();
  }
}

// The run ends at a file that cannot be archived as it must be: the archive stops there.
// Where its length was announced (the spans of a plan) the output is cut short of it.
void Archiver::ends(const std::string &path, const std::string &reason) {
  if (pass_ == Pass::spans)
    warn(path, reason + " (the archive ends here)");
  else
    stopped(path, reason);
  throw Stop();
}

// The plan's record of the input that `job` heads: a new one in the plan, noting the tag's
// share; the planned one in the spans, which must lie where the plan put it. Null where
// nothing is planned.
Plan::Record *Archiver::head(const Job &job, Plan::Kind kind) {
  const uint64_t at = zip_.get()->writtenbytes;
  if (pass_ == Pass::spans) {
    Plan::Record &r = plan_->records[job.record];
    if (r.header != at || r.kind != kind)
      ends(job.path, "is not where the plan has it (the library wrote another layout)");
    return &r;
  }
  if (pass_ != Pass::plan) return nullptr;
  // The inputs' checks, in order: what the tag is taken from.
  plan_->checks = (plan_->checks ^ job.check) * 1099511628211ULL;
  scratch_ = Plan::Record();
  scratch_.header = at;
  scratch_.check = job.check;
  scratch_.kind = kind;
  if (!plan_->keep) return &scratch_;
  plan_->records.push_back(scratch_);
  return &plan_->records.back();
}

// The entry as the library's length calls count it (Pass::plan), for where the central
// directory's headers end. A refusal only makes that unknown.
void Archiver::measure(const std::string &name, const Form &form, uint64_t packed, uint64_t size) {
  if (lengths_ == nullptr || lengthfailed_) return;
  if (!settimes(lengths_, form)) {
    lengthfailed_ = true;
    return;
  }
  zs_entryplan p = {name.c_str(),
                    form.time,
                    static_cast<int64_t>(packed),
                    static_cast<int64_t>(size),
                    form.method,
                    form.streamed ? 1 : 0,
                    form.streamed ? form.flags : 0};
  lengthfailed_ = zs_lengthadd(lengths_, &length_, &p) != 0;
}

// The entry about to begin stores its time as its form says.
void Archiver::usetimes(const Form &form) {
  if (!settimes(zip_.get(), form))
    throw std::system_error(EINVAL, std::generic_category(), "zs_settimes");
}

// Read again (Pass::spans), a file's data must give what the plan found. Where it does not,
// the form the plan took (from the cache, or from its own read) is wrong for the file as the
// walk met it (rewritten in place within the file system's time granularity, or a corrupt
// record): the cache drops it at the save, so that the next run compresses the file again
// rather than fail on the same record for ever.
void Archiver::checkplanned(const Job &job, uint32_t crc, uint64_t packed, Shape shape) {
  if (crc == job.knowncrc && packed == job.knownpacked) return;
  if (cache_ != nullptr) cache_->drop(job.kind == Job::block ? streamkey_ : job.key, shape);
  ends(job.path, "changed since the archive was planned");
}

// A directory (empty) or a link (-y: its target as its data), both stored whole.
void Archiver::writeentry(Job &job) {
  bool isdir = job.kind == Job::directory;
  Form form = formof(options_, isdir ? Input::directory : Input::link, job.name, job.modtime,
                     job.mode, static_cast<int64_t>(job.target.size()));
  Plan::Record *r = head(job, Plan::whole);
  const uint64_t size = isdir ? 0 : job.target.size();
  usetimes(form);
  zs_entry *entry = zip_.add(job.name, isdir ? nullptr : job.target.data(), size, form.time,
                             zipwriter::stored);
  listed(withmode(entry, form));
  if (pass_ != Pass::plan) return;
  r->headerlength = static_cast<uint32_t>(zip_.get()->writtenbytes - size - r->header);
  r->packed = size;
  r->crc = crc32of(reinterpret_cast<const uint8_t *>(job.target.data()), size);
  r->crcknown = true;
  measure(job.name, form, size, size);
}

void Archiver::writewhole(Job &job) {
  if (!job.reason.empty()) return skip(job);
  // Past the budget when read: the rest is streamed here, before any later job.
  if (job.streamson)
    return stream(job.file->fd, like(Job::begin, job), std::move(job.data), Dispatch::here);
  Form form = formof(options_, Input::file, job.name, job.modtime, job.mode, job.walksize);
  Piece p = piece(job, static_cast<uint64_t>(job.walksize), shapeof(false, form.method == 8));
  // Deflated only where that makes it smaller; else its data as read (or zeros), stored.
  const uint64_t deflated = p.packed;
  form.method = job.deflate && !storedsmaller(deflated, p.size) ? 8 : 0;
  if (job.deflate && form.method == 0) {
    p.data = job.readdata ? job.data.data.get() : zeros_;
    p.packed = p.size;
  }
  if (job.grew > 0 && pass_ == Pass::spans) grew(job);
  Plan::Record *r = head(job, Plan::whole);
  usetimes(form);
  listed(withmode(zip_.addraw(job.name, p.data, p.packed, p.size, p.crc, form.time,
                              form.method == 8 ? zipwriter::deflated : zipwriter::stored),
                  form));
  if (job.readdata) progressadd(job.readsize);
  changecheck(job, static_cast<int64_t>(p.size));
  if (cache_ != nullptr && job.readdata && !job.known && !job.changed && job.grew == 0) {
    FileForm kept;
    kept.crc = p.crc;
    kept.packed = deflated;  // what deflate gave, from which the method follows
    cache_->keep(job.key, shapeof(false, job.deflate), kept);
  }
  if (pass_ != Pass::plan) return;
  r->headerlength = static_cast<uint32_t>(zip_.get()->writtenbytes - p.packed - r->header);
  r->packed = p.packed;
  r->crc = p.crc;
  r->crcknown = job.readdata || job.known;
  r->method = static_cast<uint8_t>(form.method);
  measure(job.name, form, p.packed, p.size);
}

// A whole file's or a block's data as it goes to the library: what a worker read (checked
// against the plan where it knows it), or zeros of the length the plan or the cache knows
// where neither the data nor (for a stored file) its CRC is asked for, `size` bytes of the
// file's. `shape` is the form the cache knows the file's record by.
Archiver::Piece Archiver::piece(const Job &job, uint64_t size, Shape shape) {
  if (!job.readdata) return Piece{zeros_, job.knownpacked, size, job.known ? job.knowncrc : 0};
  const Buffer &b = compressed(job);
  if (job.known) checkplanned(job, job.crc, b.size, shape);
  return Piece{b.data.get(), b.size, static_cast<uint64_t>(job.readsize), job.crc};
}

// A streamed entry begins: its local header, ZIP64 in it past 4 GiB.
void Archiver::begin(Job &job) {
  Form form = formof(options_, Input::file, job.name, job.modtime, job.mode, job.walksize);
  record_ = head(job, Plan::streamed);
  if (record_ != nullptr && pass_ == Pass::plan) {
    record_->firstblock = static_cast<uint32_t>(plan_->blocks.size());
    record_->method = job.deflate ? 8 : 0;
  }
  usetimes(form);
  entry_.emplace(zip_.beginraw(job.name, form.time,
                               job.deflate ? zipwriter::deflated : zipwriter::stored, form.flags));
  withmode(entry_->entry(), form);
  if (record_ != nullptr && pass_ == Pass::plan)
    record_->headerlength = static_cast<uint32_t>(zip_.get()->writtenbytes - record_->header);
  streamkey_ = job.key;
  streamed_ = 0;
  ended_ = false;
  form_ = FileForm();
  computed_ = true;
  grown_ = 0;
  crcknown_ = job.known;
  crc_ = job.knowncrc;
}

void Archiver::writeblock(Job &job) {
  const auto left = static_cast<uint64_t>(job.walksize - job.offset);
  Piece p = piece(job, std::min<uint64_t>(blocksize, left), shapeof(true, job.deflate));
  if (job.grew > 0) {
    if (pass_ == Pass::spans) grew(job);
    grown_ = job.grew;
  }
  computed_ = computed_ && job.readdata;
  form_.crc = static_cast<uint32_t>(crc32_combine(form_.crc, p.crc, static_cast<z_off_t>(p.size)));
  form_.packed += p.packed;
  form_.blocks.push_back(BlockForm{static_cast<uint32_t>(p.packed), p.crc});
  // With the entry's CRC known, every piece but the last says 0 and the last says that CRC:
  // combined they give it, whichever blocks were read.
  uint32_t crc = crcknown_ ? (job.last ? crc_ : 0) : p.crc;
  entry_->writeraw(p.data, p.packed, p.size, crc);
  streamed_ += static_cast<int64_t>(p.size);
  if (job.readdata) progressadd(static_cast<int64_t>(p.size));
  ended_ = job.last;
  if (!job.streamson) return;
  // The file grew past the size the walk planned for: the rest is streamed here, from the
  // same descriptor, before any later job.
  int error = blocks(job.file->fd, Buffer(), job.offset + static_cast<int64_t>(blocksize), job.path,
                     job.deflate, Dispatch::here);
  if (error != 0) write(*failure(job.path, error));
}

void Archiver::end(Job &job) {
  listed(entry_->end());
  entry_.reset();
  // A file the workers read by offset: every block is read by now.
  if (job.file && computed_) job.changed = changedsince(job.file->fd, job);
  job.grew = grown_;
  changecheck(job, streamed_);
  uint32_t crc = crcknown_ ? crc_ : form_.crc;
  // Kept when every block was read from the file as the walk met it, and it is so still.
  if (cache_ != nullptr && computed_ && !crcknown_ && job.file && streamed_ == job.walksize &&
      !job.changed && grown_ == 0) {
    form_.crc = crc;
    cache_->keep(job.key, shapeof(true, job.deflate), form_);
  }
  if (pass_ != Pass::plan) return;
  record_->packed = form_.packed;
  record_->crc = crc;
  record_->crcknown = crcknown_ || computed_;
  if (plan_->keep)
    plan_->blocks.insert(plan_->blocks.end(), form_.blocks.begin(), form_.blocks.end());
  Form form = formof(options_, Input::file, job.name, job.modtime, job.mode, job.walksize);
  form.streamed = true;
  form.method = job.deflate ? 8 : 0;
  measure(job.name, form, form_.packed, static_cast<uint64_t>(streamed_));
}

// A file found larger than the walk's size where that size fixes the archive: cut there.
void Archiver::grew(const Job &job) {
  message(
      "zipstream: %s: grew to %lld bytes while it was archived; its first %lld are "
      "archived\n",
      shown(job.path).c_str(), static_cast<long long>(job.grew),
      static_cast<long long>(job.walksize));
}

// The file's type and permission bits, as zip keeps them, where the form has them.
zs_entry *Archiver::withmode(zs_entry *entry, const Form &form) {
  if (form.hasmode) zip_.setmode(entry, form.mode);
  return entry;
}

// An input that cannot be archived. In the spans, one the plan skipped was said already, and
// one it archived ends the output.
void Archiver::skip(const Job &job) {
  if (pass_ == Pass::spans && plan_->records[job.record].kind != Plan::notarchived)
    ends(job.path, job.reason);
  head(job, Plan::notarchived);
  if (pass_ == Pass::spans) return;
  if (skipends(options_, job.path, job.reason)) throw Stop();
  skips++;
}

void Archiver::listed(const zs_entry *entry) {
  entries++;
  if (!options_.verbose || pass_ != Pass::archive) return;
  // The share saved, negative when deflate made the entry larger (data that does not
  // compress), and then never shown as 0: rounded down.
  int saved = 0;
  if (entry->uncompressedsize > 0)
    saved = static_cast<int>(std::floor(100.0 - 100.0 * static_cast<double>(entry->compressedsize) /
                                                    static_cast<double>(entry->uncompressedsize)));
  message("adding: %s (%s %d%%)\n", shown(entry->fullname).c_str(),
          entry->method == 0 ? "stored" : "deflated", saved);
}

// A regular file's bytes read against its size when the walk met it, and its status once read
// against the walk's: a warning, the entry holding what was read (its CRC that of those bytes).
// Where the archive's length is fixed, the size cannot differ; a file that changed but still
// gave the plan's bytes is archived with the warning (Pass::spans); the plan says nothing, as
// the second walk ends the output if the file changed for good.
void Archiver::changecheck(const Job &job, int64_t read) {
  if (pass_ == Pass::plan) return;
  if (job.walksize >= 0 && read != job.walksize)
    message("zipstream: %s: size changed from %lld to %lld bytes while it was archived\n",
            shown(job.path).c_str(), static_cast<long long>(job.walksize),
            static_cast<long long>(read));
  else if (job.changed && job.grew == 0)
    message("zipstream: %s: changed while it was read\n", shown(job.path).c_str());
}

}  // namespace zipstream
