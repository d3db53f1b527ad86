// The archiver on the writer thread: each job's entry, in archive order, and the messages
// about it. Only this thread touches the archive while the engine runs.
#include <cmath>
#include <cstdio>
#include <utility>

#include "archiver.h"

namespace zipstream {

void Archiver::write(Job &job) {
  // What a block read past the end of a file that shrank found, data or an error, is not
  // part of the entry: it ended at an earlier block.
  if (job.file && job.kind != Job::end && ended_) return;
  switch (job.kind) {
    case Job::skip:
      return skip(job.path, job.reason);
    case Job::ownoutput:
      return leftout(job.path, job.reason);  // what the user meant; the status stays
    case Job::directory:
      return listed(withmode(zip_.add(job.name, nullptr, 0, when(job.modtime), zipwriter::stored),
                             job.mode));
    case Job::link:
      return listed(withmode(zip_.add(job.name, job.target.data(), job.target.size(),
                                      when(job.modtime), zipwriter::stored),
                             job.mode));
    case Job::whole:
      return writewhole(job);
    case Job::begin:
      entry_.emplace(zip_.beginraw(job.name, when(job.modtime), how_, job.flags));
      withmode(entry_->entry(), job.mode);
      streamed_ = 0;
      ended_ = false;
      return;
    case Job::block:
      return writeblock(job);
    case Job::end:
      listed(entry_->end());
      entry_.reset();
      // A file the workers read by offset: every block is read by now.
      if (job.file) job.changed = changedsince(job.file->fd, job);
      changecheck(job, streamed_);
      return;
    case Job::failed:
      stopped(job.path, job.reason);
      throw Stop();
    case Job::stop:
      if (job.path.empty())
        message("zipstream: %s (stopped)\n", job.reason.c_str());
      else
        stopped(job.path, job.reason);
      throw Stop();
  }
}

void Archiver::writeblock(Job &job) {
  const Buffer &b = stored(job);
  entry_->writeraw(b.data.get(), b.size, job.bytes, job.crc);
  streamed_ += job.bytes;
  progressadd(job.bytes);
  ended_ = job.last;
  if (!job.more) return;
  // The file grew past the size the walk planned for: the rest is streamed here, from the
  // same descriptor, before any later job.
  int error = blocks(job.file->fd, Buffer(), job.offset + static_cast<int64_t>(blocksize),
                     job.path, Dispatch::here);
  if (error != 0) write(*failure(job.path, error));
}

void Archiver::writewhole(Job &job) {
  if (!job.reason.empty()) return skip(job.path, job.reason);
  // Past the budget when read: the rest is streamed here, before any later job.
  if (job.fd >= 0)
    return stream(job.fd, like(Job::begin, job), std::move(job.data), Dispatch::here);
  const Buffer &b = stored(job);
  listed(withmode(zip_.addraw(job.name, b.data.get(), b.size, static_cast<uint64_t>(job.bytes),
                              job.crc, when(job.modtime), how_),
                  job.mode));
  progressadd(job.bytes);
  changecheck(job, job.bytes);
}

// The file's type and permission bits, as zip keeps them; -X leaves them out, but for links,
// which are links only by their mode.
zs_entry *Archiver::withmode(zs_entry *entry, mode_t mode) {
  if (!options_.plain || S_ISLNK(mode)) zip_.setmode(entry, static_cast<uint32_t>(mode & 0xFFFF));
  return entry;
}

void Archiver::skip(const std::string &path, const std::string &reason) {
  if (options_.strict) {
    message("zipstream: %s: %s (stopped by --strict)\n", shown(path).c_str(), reason.c_str());
    throw Stop();
  }
  skipped(path, reason);
  skips++;
}

void Archiver::listed(const zs_entry *entry) {
  entries++;
  if (!options_.verbose) return;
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
void Archiver::changecheck(const Job &job, int64_t read) {
  if (job.seen >= 0 && read != job.seen)
    message("zipstream: %s: size changed from %lld to %lld bytes while it was archived\n",
            shown(job.path).c_str(), static_cast<long long>(job.seen),
            static_cast<long long>(read));
  else if (job.changed)
    message("zipstream: %s: changed while it was read\n", shown(job.path).c_str());
}

}  // namespace zipstream
