// The archiver on the walk (the thread that runs a pass, runpass below, for the ordinary run
// and for each pass of --size, --range and --expect): each input becomes jobs for the engine,
// in archive order: a file within the whole-file budget is one job, read and compressed by a
// worker as one whole raw entry; a larger file is opened here and its blocks read by offset
// and compressed by the workers; standard input or a FIFO is read here, in blocks, each
// compressed by a worker. Either of these is written as one streamed raw entry. The ordinary
// run archives a file as what was read from it, to end of file, whatever its size did since
// the walk met it; the passes of a planned length, at the size the walk met it (work.cpp). CRC
// and sizes always match the bytes stored.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include "archiver.h"

namespace zipstream {

namespace {

// Reads `fd` in blocks of exactly `blocksize` bytes (the last shorter, or empty), after the
// bytes of `first`: the same cuts whichever way the data arrives. From the descriptor's
// position, or with `offset` from there by pread.
class BlockReader {
 public:
  BlockReader(int fd, Buffer first, int64_t offset)
      : fd_(fd), first_(std::move(first)), offset_(offset) {}
  // Fills `out` with the next block; 0 bytes at end of file. Returns errno, or 0.
  int next(Buffer *out) {
    out->reserve(blocksize);
    out->size = 0;
    size_t from = std::min(blocksize, first_.size - used_);
    if (from > 0) {
      std::copy(first_.data.get() + used_, first_.data.get() + used_ + from, out->data.get());
      used_ += from;
      out->size = from;
    }
    if (out->size < blocksize && !eof_) {
      ssize_t n = readfull(fd_, out->data.get() + out->size, blocksize - out->size, offset_);
      if (n < 0) return errno;
      out->size += static_cast<size_t>(n);
      if (offset_ >= 0) offset_ += n;
      eof_ = out->size < blocksize;
    }
    return 0;
  }

 private:
  int fd_;
  Buffer first_;
  int64_t offset_;
  size_t used_ = 0;
  bool eof_ = false;
};

}  // namespace

Archiver::Archiver(int fd, const Options &options, Pass pass, Plan *plan, const Spans *spans,
                   Cache *cache, size_t descriptors, Totals *totals)
    : options_(options),
      pass_(pass),
      plan_(plan),
      spans_(spans),
      cache_(cache),
      totals_(totals),
      out_(fd),
      zip_([this](const uint8_t *data, size_t size) { return output(data, size); }),
      inline_(options.level),
      engine_(
          options.threads > 0 ? options.threads : defaultthreads(), options.level, descriptors,
          [this](Job &job, Compressor &c) { return work(job, c); },
          [this](Job &job) { write(job); }, [](Job &job, const char *why) { abandon(job, why); }) {
  if (!configure(options, zip_.get())) throw std::bad_alloc();
  // The library's lines about a failed write, in zipstream's form: they name the archive
  // being written, and no descriptor number, which tells the user nothing.
  where_ = options.output == nullptr || strcmp(options.output, "-") == 0 ? "standard output"
                                                                         : shown(options.output);
  zip_.setmessages([this](std::string_view line) {
    // A call that ran out of memory is said once, as "out of memory (stopped)", when its
    // failure reaches writearchive.
    // A write that --deadline or --min-rate failed (ETIMEDOUT, io.cpp) was said by the limit's
    // own line: one line per failure.
    for (int said : {ENOMEM, ETIMEDOUT}) {
      const std::string ending = ": " + errortext(said);
      if ((said == ENOMEM || limitstatus() != 0) && line.size() > ending.size() &&
          line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
        return;
    }
    std::string text(line);
    const std::string data = "Error writing ZIP entry data (";
    size_t close = text.find("): ");
    if (text.compare(0, data.size(), data) == 0 && close != std::string::npos)
      text.erase(data.size() - 2, close + 1 - (data.size() - 2));
    message("zipstream: %s: %s\n", where_.c_str(), text.c_str());
  });
  if (pass_ == Pass::plan) {
    lengths_ = zs_init(-1, nullptr);
    if (lengths_ == nullptr || !configure(options, lengths_)) {
      zs_free(lengths_);
      throw std::bad_alloc();
    }
    zs_setmessages(lengths_, nullptr, nullptr);  // a refusal only leaves the lengths unknown
  }
  if (pass_ != Pass::archive) {
    // calloc: its large blocks are fresh pages, already zero, and never touched.
    zerosize_ = packedbound();
    zeros_ = static_cast<const uint8_t *>(calloc(zerosize_, 1));
    if (zeros_ == nullptr) {
      zs_free(lengths_);
      throw std::bad_alloc();
    }
  }
}
// However the run ends, what was written goes out (a run cut short leaves the archive
// as far as it got, without its central directory), and the totals as they stand.
Archiver::~Archiver() {
  engine_.stop();  // the writer thread is done with the archive
  out_.flush();
  zs_free(lengths_);
  free(const_cast<uint8_t *>(zeros_));
  if (totals_ == nullptr) return;
  totals_->entries = pass_ == Pass::spans ? static_cast<int64_t>(plan_->entries) : entries;
  totals_->bytes = out_.written();
}

namespace {

// A job about `in`: its entry as the walk met it, and how messages name it.
std::unique_ptr<Job> about(Job::Kind kind, const Input &in) {
  auto job = std::make_unique<Job>(kind);
  job->path = in.path;
  job->name = in.name;
  job->target = in.target;
  job->reason = in.reason;
  job->modtime = in.st.st_mtime;
  job->mode = in.st.st_mode;
  if (in.kind == Input::file) {
    job->walksize = in.st.st_size;
    job->key = FileKey::of(in.st);
  }
  return job;
}

}  // namespace

bool Archiver::add(const Input &in) {
  // The walk ran out of descriptors or memory: the end of the run in any pass.
  if (fixed() && in.kind != Input::stop) {
    uint64_t check = entrycheck(options_, in);
    const Plan::Record *planned = nullptr;
    if (pass_ == Pass::spans) {
      // The second walk must meet the tree the plan was made of, input for input.
      if (next_ == plan_->records.size() || plan_->records[next_].check != check) {
        auto job = about(Job::failed, in);
        job->reason = "changed since the archive was planned";
        queue(std::move(job), Work::none);
        return false;
      }
      planned = &plan_->records[next_];
      // Nothing from here on is asked for.
      if (planned->header > spans_->last()) return false;
      next_++;
    }
    check_ = check;
    if (planned != nullptr && planned->kind == Plan::notarchived && in.kind == Input::file) {
      // Planned as skipped (it could not be opened then): skipped again, unopened.
      note(Job::skip, in);
      return true;
    }
    if (in.kind == Input::stream) {
      note(Job::refused, in);
      return false;
    }
    if (in.kind == Input::file) return addfixed(in, planned);
  }
  switch (in.kind) {
    case Input::skip: note(Job::skip, in); break;
    case Input::stop: note(Job::stop, in); break;
    case Input::ownoutput: note(Job::ownoutput, in); break;
    case Input::directory: note(Job::directory, in); break;
    case Input::link: note(Job::link, in); break;
    case Input::stream: addstream(in); break;
    case Input::file: addfile(in); break;
  }
  return true;
}

void Archiver::finish() {
  engine_.finish();
  if (pass_ == Pass::spans) {
    // The central directory lists what the plan listed: every input must have come again.
    if (plan_->central > spans_->last()) return;
    if (next_ != plan_->records.size())
      ends("--range",
           "the inputs changed since the archive "
           "was planned");
  }
  if (pass_ == Pass::plan) plan_->central = zip_.get()->writtenbytes;
  zip_.finish();
  // The central directory is the last of what was gathered.
  if (!out_.flush()) {
    message("zipstream: %s: Error writing ZIP central directory: %s\n", where_.c_str(),
            strerror(errno));
    throw Stop();
  }
  if (pass_ != Pass::plan) return;
  plan_->total = zip_.get()->writtenbytes;
  plan_->entries = static_cast<uint64_t>(entries);
  plan_->skips = skips;
  // Where the end records begin, from the library's length calls; were they to disagree with
  // its writing calls, the whole directory counts, which only costs reads.
  plan_->centralend = length_.offset == plan_->central && length_.entries == plan_->entries
                          ? plan_->central + length_.cdsize
                          : plan_->total;
}

namespace {

// The work of a job, in bytes of input, for the size of its batch: what it reads, and for a
// file what opening and reading it costs, counted as 2 KiB more. So a batch of empty files
// holds 256 of them, one of 5 KB files about 75.
uint64_t workof(const Job &job) {
  const uint64_t filebytes = 2048;
  // A file only opened, to judge it (--size, and the plan of --range and --expect).
  if (!job.readdata) return filebytes;
  // A block a worker reads: its share of the file's size as the walk saw it, and a read.
  if (job.kind == Job::block && job.file)
    return static_cast<uint64_t>(
               std::clamp<int64_t>(job.walksize - job.offset, 0, static_cast<int64_t>(blocksize))) +
           filebytes;
  if (job.kind == Job::block) return job.data.size;
  return static_cast<uint64_t>(std::max<int64_t>(job.walksize, 0)) + filebytes;
}

}  // namespace

// Into the engine, with what it asks of it.
void Archiver::queue(std::unique_ptr<Job> job, Work work, size_t charge, Descriptor descriptor) {
  Terms terms;
  terms.charge = charge;
  terms.work = workof(*job);
  terms.opens = descriptor == Descriptor::opens;
  terms.holds = descriptor == Descriptor::holds;
  engine_.submit(std::move(job), work, terms);
}

// A job of the same entry as `entry`.
std::unique_ptr<Job> like(Job::Kind kind, const Job &entry) {
  auto job = std::make_unique<Job>(kind);
  job->path = entry.path;
  job->name = entry.name;
  job->modtime = entry.modtime;
  job->mode = entry.mode;
  job->walksize = entry.walksize;
  job->key = entry.key;
  job->deflate = entry.deflate;
  return job;
}

void Archiver::note(Job::Kind kind, const Input &in) {
  auto job = about(kind, in);
  job->check = check_;
  job->record = next_ - 1;
  queue(std::move(job), Work::none);
}

// `in` could not be opened (`reason`, `error`): skipped, or the end of the run when the
// process ran out of descriptors or memory.
void Archiver::skipjob(const Input &in, const std::string &reason, int error) {
  auto job = about(resourceerror(error) ? Job::stop : Job::skip, in);
  job->reason = reason;
  job->check = check_;
  job->record = next_ - 1;
  queue(std::move(job), Work::none);
}

// Standard input, or a FIFO or device named on the command line: streamed to end of file.
void Archiver::addstream(const Input &in) {
  int fd = 0;
  if (in.path != "-") {
    fd = openinput(in.path, O_RDONLY | O_NOCTTY);
    if (fd < 0) {
      int error = errno;
      return skipjob(in, openfailure(error), error);
    }
  }
  // The jobs gathered so far go to the workers now: the reads may wait for a long time.
  engine_.handover();
  auto begin = about(Job::begin, in);
  begin->mode = streammode;
  begin->deflate = formof(options_, in.kind, in.name, in.st.st_mtime, streammode, -1).method == 8;
  try {
    stream(fd, std::move(begin), Buffer(), Dispatch::queued);
  } catch (...) {
    if (fd != 0) close(fd);
    throw;
  }
  if (fd != 0) close(fd);
}

// A regular file: one whole job within the budget. Past it (or with -s) a streamed entry
// whose blocks the workers read by offset, the walk only opening the file: one block job for
// each block of the size it has now, the last planned one reading a byte more to see whether
// the file grew. The cuts are those of any stream of the same bytes, so an unchanged file
// gives the same entry as its bytes on standard input, at any thread count. A file that
// shrank ends at the first block that reads short; one that grew is streamed on from the
// last planned block by the writer (Dispatch::here), before any later job.
void Archiver::addfile(const Input &in) {
  Form form = formof(options_, in.kind, in.name, in.st.st_mtime, in.st.st_mode, in.st.st_size);
  if (!form.streamed) {
    auto job = about(Job::whole, in);
    job->deflate = form.method == 8;
    queue(std::move(job), Work::needed,
          2 * (static_cast<size_t>(std::min(in.st.st_size, wholelimit)) + wholeslack),
          Descriptor::opens);
    return;
  }
  struct stat st;
  std::shared_ptr<const OpenFile> file = openlarge(in, &st);
  if (!file) return;
  auto begin = about(Job::begin, in);
  begin->modtime = st.st_mtime;
  begin->mode = st.st_mode;
  begin->deflate = form.method == 8;
  auto end = like(Job::end, *begin);
  queue(std::move(begin), Work::none);
  const int64_t blocks = std::max<int64_t>(1, (st.st_size + static_cast<int64_t>(blocksize) - 1) /
                                                  static_cast<int64_t>(blocksize));
  for (int64_t i = 0; i < blocks; i++) {
    auto job = std::make_unique<Job>(Job::block);
    job->path = in.path;
    job->walksize = in.st.st_size;
    job->file = file;
    job->offset = i * static_cast<int64_t>(blocksize);
    job->planned = i == blocks - 1;
    job->deflate = form.method == 8;
    queue(std::move(job), Work::needed, 2 * blocksize);
  }
  // The last job of the entry closes the file and gives its descriptor back.
  end->file = std::move(file);
  queue(std::move(end), Work::none, 0, Descriptor::holds);
}

// A regular file where the archive's length is known beforehand (Pass::plan and
// Pass::spans): archived at the size the walk met it, in blocks of the same cuts as
// addfile's. What the workers must read: in the plan, a deflated file whose compressed form
// the cache does not hold (every other file is opened only, to judge it as the run does);
// in the spans, the data the spans hold, and every block of a stored file whose CRC they
// hold and the plan has not. Nothing else is opened there: the plan judged it. Returns false
// when the plan stops: with --cache-only, at the first deflated file the cache does not hold.
bool Archiver::addfixed(const Input &in, const Plan::Record *planned) {
  Form form = formof(options_, in.kind, in.name, in.st.st_mtime, in.st.st_mode, in.st.st_size);
  const uint64_t size = static_cast<uint64_t>(in.st.st_size);
  // Deflated, as the form has it; in the spans, as the plan found it (a whole file that
  // deflate did not make smaller is stored: its data is not compressed again).
  const bool deflate = pass_ == Pass::plan ? form.method == 8 : planned->method == 8;
  FileForm known;
  bool isknown = false;
  bool needcrc = false;  // Pass::spans: a span holds a record of the CRC
  if (pass_ == Pass::plan) {
    isknown = cache_ != nullptr &&
              cache_->find(FileKey::of(in.st), shapeof(form.streamed, deflate), &known) &&
              known.packed <= (form.streamed ? UINT64_MAX : zerosize_) &&
              (deflate || known.packed == size);
    for (const auto &b : known.blocks) isknown = isknown && b.packed <= zerosize_;
    if (options_.cacheonly && deflate && !isknown) {
      plan_->cold = true;
      return false;
    }
  } else {
    isknown = planned->crcknown;
    known.crc = planned->crc;
    known.packed = planned->packed;
    if (form.streamed) {
      auto first = plan_->blocks.begin() + planned->firstblock;
      known.blocks.assign(first, first + static_cast<std::ptrdiff_t>(blockcount(in.st.st_size)));
    }
    uint64_t end = next_ < plan_->records.size() ? plan_->records[next_].header : plan_->central;
    needcrc = spans_->overlaps(plan_->central, plan_->centralend) ||
              (form.streamed ? spans_->overlaps(planned->data() + planned->packed, end)
                             : spans_->overlaps(planned->header, planned->data()));
  }
  const size_t record = next_ - 1;
  auto describe = [&](Job &job) {
    job.check = check_;
    job.record = record;
    job.deflate = deflate;
  };
  if (!form.streamed) {
    auto job = about(Job::whole, in);
    describe(*job);
    job->known = isknown;
    job->knowncrc = known.crc;
    job->knownpacked = isknown ? known.packed : size;
    if (pass_ == Pass::plan) {
      job->readdata = deflate && !isknown;
    } else {
      job->readdata = spans_->overlaps(planned->data(), planned->data() + planned->packed) ||
                      (needcrc && !isknown);
    }
    Work work = pass_ == Pass::plan || job->readdata ? Work::needed : Work::none;
    size_t charge = job->readdata ? 2 * (static_cast<size_t>(size) + wholeslack) : 0;
    queue(std::move(job), work, charge,
          work == Work::needed ? Descriptor::opens : Descriptor::none);
    return true;
  }
  // Which blocks are read, and where each lies in the archive (Pass::spans).
  const uint64_t count = blockcount(in.st.st_size);
  std::vector<bool> reads(static_cast<size_t>(count), false);
  bool anyread = false;
  uint64_t at = planned != nullptr ? planned->data() : 0;
  for (uint64_t i = 0; i < count; i++) {
    bool read;
    if (pass_ == Pass::plan) {
      read = deflate && !isknown;
    } else {
      uint64_t packed = known.blocks[static_cast<size_t>(i)].packed;
      read = spans_->overlaps(at, at + packed) || (needcrc && !isknown);
      at += packed;
    }
    reads[static_cast<size_t>(i)] = read;
    anyread = anyread || read;
  }
  // The file is opened to be read, and in the plan to be judged.
  std::shared_ptr<const OpenFile> file;
  struct stat st;
  if (anyread) {
    if (!(file = openlarge(in, &st))) return true;
  } else if (pass_ == Pass::plan) {
    std::string reason;
    int error = 0;
    int fd = openregular(in.path, &st, &reason, &error);
    if (fd < 0) {
      skipjob(in, reason, error);
      return true;
    }
    close(fd);
  }
  auto begin = about(Job::begin, in);
  describe(*begin);
  begin->known = isknown;
  begin->knowncrc = known.crc;
  auto end = like(Job::end, *begin);
  describe(*end);
  queue(std::move(begin), Work::none);
  for (uint64_t i = 0; i < count; i++) {
    auto job = std::make_unique<Job>(Job::block);
    job->path = in.path;
    job->walksize = in.st.st_size;
    job->offset = static_cast<int64_t>(i * blocksize);
    job->planned = i == count - 1;
    job->last = job->planned;
    job->deflate = deflate;
    job->readdata = reads[static_cast<size_t>(i)];
    job->known = isknown;
    if (isknown) {
      job->knowncrc = known.blocks[static_cast<size_t>(i)].crc;
      job->knownpacked = known.blocks[static_cast<size_t>(i)].packed;
    } else {
      job->knownpacked = std::min<uint64_t>(blocksize, size - i * blocksize);
    }
    Work work = job->readdata ? Work::needed : Work::none;
    size_t charge = job->readdata ? 2 * blocksize : 0;
    if (job->readdata) job->file = file;
    queue(std::move(job), work, charge);
  }
  Descriptor given = file ? Descriptor::holds : Descriptor::none;
  end->file = std::move(file);
  queue(std::move(end), Work::none, 0, given);
  return true;
}

// A large file the workers read by offset, opened on the walk with one of the engine's
// descriptors, which its entry's end gives back; `st` its status as opened. Null, after its
// skip or stop job, when it cannot be opened.
std::shared_ptr<const OpenFile> Archiver::openlarge(const Input &in, struct stat *st) {
  std::string reason;
  int error = 0;
  engine_.takedescriptor();
  int fd = openregular(in.path, st, &reason, &error);
  if (fd < 0) {
    engine_.givedescriptor();
    skipjob(in, reason, error);
    return nullptr;
  }
  try {
    return std::make_shared<const OpenFile>(fd);
  } catch (...) {
    close(fd);
    engine_.givedescriptor();
    throw;
  }
}

// A streamed entry from `fd`, after the bytes already read into `first`, cut into blocks;
// `begin` says what the entry is. It ends at end of file, never at a size known beforehand.
// The blocks go to the workers, or, Dispatch::here, are compressed and written on the writer
// thread at once (a file found past the whole-file budget only when a worker read it, while
// later jobs wait behind it): the same bytes.
void Archiver::stream(int fd, std::unique_ptr<Job> begin, Buffer first, Dispatch where) {
  auto end = like(Job::end, *begin);
  const std::string path = begin->path;
  const bool deflate = begin->deflate;
  emit(std::move(begin), Work::none, where);
  int error = blocks(fd, std::move(first), -1, path, deflate, where);
  if (error != 0) end = failure(path, error);
  emit(std::move(end), Work::none, where);
}

// The blocks read from `fd` (at its position, or from `offset`) after the bytes of `first`,
// to end of file, the last marked. Returns 0, or the errno of a failed read, after which the
// entry cannot be ended: part of it is out already and cannot be taken back.
int Archiver::blocks(int fd, Buffer first, int64_t offset, const std::string &path, bool deflate,
                     Dispatch where) {
  BlockReader reader(fd, std::move(first), offset);
  auto job = std::make_unique<Job>(Job::block);
  int error = reader.next(&job->data);
  while (error == 0) {
    // One block read ahead: the last block is the one after which nothing came.
    auto after = std::make_unique<Job>(Job::block);
    if (job->data.size == blocksize) error = reader.next(&after->data);
    job->last = after->data.size == 0 && error == 0;
    job->path = path;
    job->deflate = deflate;
    bool last = job->last;
    emit(std::move(job), Work::needed, where);
    if (last) break;
    job = std::move(after);
  }
  return error;
}

// The job that ends the run after a read of `path` failed with `error`.
std::unique_ptr<Job> failure(const std::string &path, int error) {
  auto job = std::make_unique<Job>(resourceerror(error) ? Job::stop : Job::failed);
  job->path = path;
  job->reason = errortext(error);
  return job;
}

void Archiver::emit(std::unique_ptr<Job> job, Work needs, Dispatch where) {
  if (where == Dispatch::queued)
    return queue(std::move(job), needs, needs == Work::needed ? 2 * blocksize : 0);
  if (needs == Work::needed) work(*job, inline_);
  write(*job);
}

namespace {

// The descriptors that the engine's jobs may hold open (the workers' whole files, and the
// large files the walk opens for the workers to read): what the limit leaves, less those open
// now and a few for this thread (the walk's directory, standard input or a FIFO). At least
// one: with fewer free than that, an open fails and the run stops there.
size_t freedescriptors() {
  const size_t forthisthread = 3;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > (1u << 20))
    return 1u << 20;
  size_t open = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' && strtoul(e->d_name, nullptr, 10) < limit.rlim_cur) open++;
    closedir(d);
    open--;  // the directory's own
  } else {
    open = limit.rlim_cur;  // none to spare, or no /proc: the workers get one
  }
  size_t limitcount = static_cast<size_t>(limit.rlim_cur);
  return open + forthisthread < limitcount ? limitcount - open - forthisthread : 1;
}

}  // namespace

int runpass(int fd, const Options &options, const std::vector<OutputId> &outputs, Pass pass,
            Plan *plan, const Spans *spans, Cache *cache, bool *finished, Totals *totals) {
  *finished = false;
  progressstart(pass != Pass::plan && !options.quiet && isatty(2));
  int status = 0;
  try {
    Archiver archiver(fd, options, pass, plan, spans, cache, freedescriptors(), totals);
    walk(options, outputs, [&](const Input &in) { return archiver.add(in); });
    archiver.finish();
    if (totals != nullptr) totals->complete = true;
    // An archive of nothing, every input skipped, is a failed run: -o then keeps the old file.
    *finished = archiver.entries > 0 || archiver.skips == 0 || pass == Pass::spans;
    status = archiver.skips > 0 ? 1 : 0;
  } catch (const Stop &stop) {
    status = stop.status;
  } catch (const std::bad_alloc &) {
    message("zipstream: out of memory (stopped)\n");
    status = 1;
  } catch (const std::system_error &e) {
    // The library has printed what failed, but for memory (its line is left out above).
    if (e.code() == std::errc::not_enough_memory) message("zipstream: out of memory (stopped)\n");
    status = 1;
  } catch (const std::exception &e) {
    message("zipstream: %s (stopped)\n", e.what());
    status = 1;
  }
  progressend();
  return status;
}

int writearchive(int fd, const Options &options, const std::vector<OutputId> &outputs,
                 bool *finished, Totals *totals) {
  Cache cache(options.cache, formsetting(options));
  int status = runpass(fd, options, outputs, Pass::archive, nullptr, nullptr, &cache, finished,
                       totals);
  cache.save();
  return status;
}

}  // namespace zipstream
