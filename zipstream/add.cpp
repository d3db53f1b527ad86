// Writing the archive: each input the walk hands over becomes jobs for the engine, in archive
// order: a file within the whole-file budget is read and compressed by a worker as one whole
// raw entry; a larger file, standard input or a FIFO is read here, in blocks, each block
// compressed by a worker, and written as one streamed raw entry. A file is archived as what
// was read from it, to end of file, whatever its size did since the walk met it: CRC and sizes
// always match the bytes stored.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include "engine.h"
#include "outbuffer.h"
#include "zipstream.h"
#include "zipwriter.hpp"

namespace zipstream {

namespace {

// Ends the run: the message is printed, the archive stays without its central directory.
struct Stop {};

// Where a streamed entry's jobs go: to the engine, in archive order, or done and written on
// the writer thread at once.
enum class Dispatch { queued, here };

std::string errortext(int error) {
  char text[256];
  return strerror_r(error, text, sizeof text);  // the GNU form: returns the text
}

// Reads `fd` in blocks of exactly `blocksize` bytes (the last shorter, or empty), after the
// bytes of `first`: the same cuts whichever way the data arrives.
class BlockReader {
 public:
  BlockReader(int fd, Buffer first) : fd_(fd), first_(std::move(first)) {}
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
    while (out->size < blocksize && !eof_) {
      ssize_t n = readwaiting(fd_, out->data.get() + out->size, blocksize - out->size);
      if (n < 0) return errno;
      if (n == 0) eof_ = true;
      out->size += static_cast<size_t>(n);
    }
    return 0;
  }

 private:
  int fd_;
  Buffer first_;
  size_t used_ = 0;
  bool eof_ = false;
};

class Archiver {
 public:
  Archiver(int fd, const Options &options, size_t descriptors, Totals *totals)
      : out_(fd), zip_([this](const uint8_t *data, size_t size) { return out_.take(data, size); }),
        options_(options), totals_(totals),
        how_(options.level == 0 ? zipwriter::stored : zipwriter::deflated),
        inline_(options.level),
        engine_(options.threads > 0 ? options.threads : defaultthreads(), options.level,
                descriptors, [this](Job &job, Compressor &c) { work(job, c); },
                [this](Job &job) { write(job); }) {
    zip_.settimes(writertimes(options));
    // The library's lines about a failed write, in zipstream's form: they name the archive
    // being written, and no descriptor number, which tells the user nothing.
    where_ = options.output == nullptr || strcmp(options.output, "-") == 0
                 ? "standard output"
                 : shown(options.output);
    zip_.setmessages([this](std::string_view line) {
      std::string text(line);
      const std::string data = "Error writing ZIP entry data (";
      size_t close = text.find("): ");
      if (text.compare(0, data.size(), data) == 0 && close != std::string::npos)
        text.erase(data.size() - 2, close + 1 - (data.size() - 2));
      message("zipstream: %s: %s\n", where_.c_str(), text.c_str());
    });
  }
  // However the run ends, what was written goes out (a run cut short leaves the archive
  // as far as it got, without its central directory), and the totals as they stand.
  ~Archiver() {
    engine_.stop();  // the writer thread is done with the archive
    out_.flush();
    if (totals_ == nullptr) return;
    totals_->entries = entries;
    totals_->bytes = out_.written();
  }

  void add(const Input &in) {
    switch (in.kind) {
      case Input::skip:
        return note(Job::skip, in);
      case Input::stop:
        return note(Job::stop, in);
      case Input::ownoutput:
        return note(Job::ownoutput, in);
      case Input::directory:
        return note(Job::directory, in);
      case Input::link:
        return note(Job::link, in);
      case Input::stream:
        return addstream(in);
      case Input::file:
        return addfile(in);
    }
  }

  void finish() {
    engine_.finish();
    zip_.finish();
    // The central directory is the last of what was gathered.
    if (!out_.flush()) {
      message("zipstream: %s: Error writing ZIP central directory: %s\n", where_.c_str(),
              strerror(errno));
      throw Stop();
    }
  }

  int skips = 0;
  int entries = 0;

 private:
  void note(Job::Kind kind, const Input &in) {
    auto job = std::make_unique<Job>(kind);
    job->in = in;
    job->reason = in.reason;
    engine_.submit(std::move(job), Work::none);
  }

  // `in` could not be opened or read: skipped, or the end of the run when the process ran
  // out of descriptors or memory.
  void skipjob(const Input &in, int error) {
    skipjob(in, openfailure(error), resourceerror(error));
  }
  void skipjob(const Input &in, const std::string &reason, bool stop = false) {
    auto job = std::make_unique<Job>(stop ? Job::stop : Job::skip);
    job->in = in;
    job->in.reason = job->reason = reason;
    engine_.submit(std::move(job), Work::none);
  }

  // Standard input, or a FIFO or device named on the command line: streamed to end of file.
  void addstream(const Input &in) {
    int fd = 0;
    if (in.path != "-") {
      fd = openinput(in.path, O_RDONLY | O_NOCTTY);
      if (fd < 0) return skipjob(in, errno);
    }
    // The jobs gathered so far go to the workers now: the reads may wait for a long time.
    engine_.handover();
    try {
      stream(fd, in, in.st.st_mtime, streammode, Buffer(), Dispatch::queued);
    } catch (...) {
      if (fd != 0) close(fd);
      throw;
    }
    if (fd != 0) close(fd);
  }

  void addfile(const Input &in) {
    if (!streamedfile(options_, in.st.st_size)) {
      auto job = std::make_unique<Job>(Job::whole);
      job->in = in;
      job->opens = true;
      job->charge = 2 * (static_cast<size_t>(std::min(in.st.st_size, wholelimit)) + wholeslack);
      engine_.submit(std::move(job), Work::needed);
      return;
    }
    // O_NONBLOCK: should the file have been replaced by a FIFO since the walk, opening it must
    // not wait for a writer. It changes nothing for a regular file.
    int fd = openinput(in.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return skipjob(in, errno);
    struct stat st;
    try {
      if (fstat(fd, &st) != 0)
        skipjob(in, errno);
      else if (!S_ISREG(st.st_mode))
        skipjob(in, "no longer a regular file");
      else
        stream(fd, in, st.st_mtime, st.st_mode, Buffer(), Dispatch::queued);
    } catch (...) {
      close(fd);
      throw;
    }
    close(fd);
  }

  // A streamed entry from `fd`, after the bytes already read into `first`, cut into blocks.
  // It ends at end of file, never at a size known beforehand. The blocks go to the workers,
  // or, Dispatch::here, are compressed and written on the writer thread at once (a file found
  // past the whole-file budget only when a worker read it, while later jobs wait behind it):
  // the same bytes.
  void stream(int fd, const Input &in, int64_t modtime, mode_t mode, Buffer first,
              Dispatch where) {
    auto begin = std::make_unique<Job>(Job::begin);
    begin->in = in;
    begin->modtime = modtime;
    begin->mode = mode;
    begin->flags = streamflags(in.st.st_size);
    emit(std::move(begin), Work::none, where);
    BlockReader reader(fd, std::move(first));
    auto job = std::make_unique<Job>(Job::block);
    int error = reader.next(&job->data);
    int64_t total = 0;
    while (error == 0) {
      // One block read ahead: the last block is the one after which nothing came.
      auto after = std::make_unique<Job>(Job::block);
      if (job->data.size == blocksize) error = reader.next(&after->data);
      job->last = after->data.size == 0 && error == 0;
      job->in.path = in.path;
      job->charge = 2 * blocksize;
      total += static_cast<int64_t>(job->data.size);
      bool last = job->last;
      emit(std::move(job), Work::needed, where);
      if (last) break;
      job = std::move(after);
    }
    if (error != 0) {
      // Part of the entry is out already: it cannot be taken back.
      auto failed = std::make_unique<Job>(resourceerror(error) ? Job::stop : Job::failed);
      failed->in = in;
      failed->reason = errortext(error);
      emit(std::move(failed), Work::none, where);
      return;
    }
    auto end = std::make_unique<Job>(Job::end);
    end->in = in;
    end->total = total;
    emit(std::move(end), Work::none, where);
  }

  void emit(std::unique_ptr<Job> job, Work needs, Dispatch where) {
    if (where == Dispatch::queued) return engine_.submit(std::move(job), needs);
    if (needs == Work::needed) work(*job, inline_);
    write(*job);
  }

  // On a worker thread: touches nothing but the job.
  void work(Job &job, Compressor &compressor) {
    if (job.kind == Job::whole && !readwhole(&job)) return;
    job.total = static_cast<int64_t>(job.data.size);
    job.crc = crc32of(job.data.data.get(), job.data.size);
    if (options_.level == 0) return;
    if (job.kind == Job::whole)
      compressor.whole(job.data.data.get(), job.data.size, &job.out);
    else
      compressor.block(job.data.data.get(), job.data.size, job.last, &job.out);
    job.data = Buffer();  // the compressed form is what is written
  }

  // Reads a whole file into the job, to end of file: /proc files say 0 bytes and hold more.
  // One byte more than the walk's size is asked for, so that growth shows at once; a file that
  // grows past the budget is left open for the writer to stream, so memory stays bounded.
  // Returns false when there is nothing to compress.
  bool readwhole(Job *job) {
    const Input &in = job->in;
    // O_NONBLOCK: should the file have been replaced by a FIFO since the walk, opening it must
    // not wait for a writer. It changes nothing for a regular file. The job owns the
    // descriptor from here on, so that a failed allocation cannot leak it.
    job->fd = openinput(in.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    int error = job->fd < 0 ? errno : 0;
    bool opened = job->fd >= 0;
    struct stat st;
    if (error == 0 && fstat(job->fd, &st) != 0) {
      error = errno;
    } else if (error == 0 && !S_ISREG(st.st_mode)) {
      job->reason = "no longer a regular file";
    } else if (error == 0) {
      job->modtime = st.st_mtime;
      job->mode = st.st_mode;
      size_t want = static_cast<size_t>(in.st.st_size) + wholeslack;
      Buffer &b = job->data;
      b.reserve(want);
      for (;;) {
        if (b.size == b.capacity) {
          if (b.size > static_cast<size_t>(wholelimit)) break;
          b.reserve(std::min(2 * b.size, static_cast<size_t>(wholelimit) + 1));
        }
        ssize_t n = readwaiting(job->fd, b.data.get() + b.size, b.capacity - b.size);
        if (n < 0) {
          error = errno;
          break;
        }
        if (n == 0) break;
        b.size += static_cast<size_t>(n);
      }
      // Past the budget: left open for the writer to stream.
      if (error == 0 && b.size > static_cast<size_t>(wholelimit)) return false;
    }
    if (job->fd >= 0) close(job->fd);
    job->fd = -1;
    if (error != 0) {
      job->reason = opened ? errortext(error) : openfailure(error);
      if (resourceerror(error)) job->kind = Job::stop;
    }
    return job->reason.empty();
  }

  // On the writer thread, in archive order.
  void write(Job &job) {
    switch (job.kind) {
      case Job::skip:
        return skip(job.in.path, job.in.reason);
      case Job::ownoutput:
        return skipped(job.in.path, job.in.reason);  // what the user meant; the status stays
      case Job::directory:
        return listed(withmode(zip_.add(job.in.name, nullptr, 0, when(job.in.st.st_mtime),
                                        zipwriter::stored),
                               job.in.st.st_mode));
      case Job::link:
        return listed(withmode(zip_.add(job.in.name, job.in.target.data(), job.in.target.size(),
                                        when(job.in.st.st_mtime), zipwriter::stored),
                               job.in.st.st_mode));
      case Job::whole:
        return writewhole(job);
      case Job::begin:
        entry_.emplace(zip_.beginraw(job.in.name, when(job.modtime), how_, job.flags));
        withmode(entry_->entry(), job.mode);
        return;
      case Job::block: {
        const Buffer &b = options_.level == 0 ? job.data : job.out;
        entry_->writeraw(b.data.get(), b.size, job.total, job.crc);
        progressadd(job.total);
        return;
      }
      case Job::end:
        listed(entry_->end());
        entry_.reset();
        if (job.in.kind == Input::file) sizecheck(job.in, job.total);
        return;
      case Job::failed:
        stopped(job.in.path, job.reason);
        throw Stop();
      case Job::stop:
        if (job.in.path.empty())
          message("zipstream: %s (stopped)\n", job.reason.c_str());
        else
          stopped(job.in.path, job.reason);
        throw Stop();
    }
  }

  void writewhole(Job &job) {
    if (!job.reason.empty()) return skip(job.in.path, job.reason);
    // Past the budget when read: the rest is streamed here, before any later job.
    if (job.fd >= 0)
      return stream(job.fd, job.in, job.modtime, job.mode, std::move(job.data), Dispatch::here);
    const Buffer &b = options_.level == 0 ? job.data : job.out;
    listed(withmode(zip_.addraw(job.in.name, b.data.get(), b.size,
                                static_cast<uint64_t>(job.total), job.crc, when(job.modtime),
                                how_),
                    job.mode));
    progressadd(job.total);
    sizecheck(job.in, job.total);
  }

  int64_t when(int64_t mtime) const { return entrytime(options_, mtime); }

  // The file's type and permission bits, as zip keeps them; -X leaves them out, but for links,
  // which are links only by their mode.
  zs_entry *withmode(zs_entry *entry, mode_t mode) {
    if (!options_.plain || S_ISLNK(mode)) zip_.setmode(entry, static_cast<uint32_t>(mode & 0xFFFF));
    return entry;
  }

  void skip(const std::string &path, const std::string &reason) {
    if (options_.strict) {
      message("zipstream: %s: %s (stopped by --strict)\n", shown(path).c_str(), reason.c_str());
      throw Stop();
    }
    skipped(path, reason);
    skips++;
  }

  void listed(const zs_entry *entry) {
    entries++;
    if (!options_.verbose) return;
    // The share saved, negative when deflate made the entry larger (data that does not
    // compress), and then never shown as 0: rounded down.
    int saved = 0;
    if (entry->uncompressedsize > 0)
      saved = static_cast<int>(std::floor(100.0 - 100.0 * static_cast<double>(entry->compressedsize) /
                                                      static_cast<double>(entry->uncompressedsize)));
    message("adding: %s (%s %d%%)\n", shown(entry->name).c_str(),
            entry->method == 0 ? "stored" : "deflated", saved);
  }

  void sizecheck(const Input &in, int64_t total) {
    if (total != in.st.st_size)
      message("zipstream: %s: size changed from %lld to %lld bytes while it was archived\n",
              shown(in.path).c_str(), static_cast<long long>(in.st.st_size),
              static_cast<long long>(total));
  }

  std::string where_;  // the archive being written, as messages name it
  OutputBuffer out_;   // before the writer, which writes into it
  zipwriter::writer zip_;
  const Options &options_;
  Totals *totals_;
  zipwriter::method how_;
  std::optional<zipwriter::entrystream> entry_;  // the streamed entry being written
  Compressor inline_;  // for blocks compressed on the writer thread
  Engine engine_;      // last: its workers stop before anything they use goes
};

// The descriptors that the workers' files may take: what the limit leaves, less those open
// now and a few for this thread (the walk's directory, a streamed file). At least one: with
// fewer free than that, an open fails and the run stops there.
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

int writearchive(int fd, const Options &options, const std::vector<OutputId> &outputs,
                 bool *finished, Totals *totals) {
  *finished = false;
  progressstart(!options.quiet && isatty(2));
  int status = 0;
  try {
    Archiver archiver(fd, options, freedescriptors(), totals);
    walk(options, outputs, [&](const Input &in) {
      archiver.add(in);
      return true;
    });
    archiver.finish();
    if (totals != nullptr) totals->complete = true;
    // An archive of nothing, every input skipped, is a failed run: -o then keeps the old file.
    *finished = archiver.entries > 0 || archiver.skips == 0;
    status = archiver.skips > 0 ? 1 : 0;
  } catch (const Stop &) {
    status = 1;
  } catch (const std::bad_alloc &) {
    message("zipstream: out of memory (stopped)\n");
    status = 1;
  } catch (const std::system_error &) {
    status = 1;  // the library has printed what failed
  } catch (const std::exception &e) {
    message("zipstream: %s (stopped)\n", e.what());
    status = 1;
  }
  progressend();
  return status;
}

}  // namespace zipstream
