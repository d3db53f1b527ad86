// The archiver on the worker threads: a job's reading and compression (and on the writer
// thread, for a job done again there or streamed there). Nothing here touches anything but
// the job and the options, which no thread changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "archiver.h"

namespace zipstream {

namespace {

// What a file that read short of the size the walk met it by says, where the archive's length
// was fixed by that size.
std::string shrank(int64_t size) {
  return "shrank below the " + std::to_string(size) + " bytes it had when the archive was planned";
}

// The file's size now, for the message about a file that grew.
int64_t sizenow(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : 0;
}

}  // namespace

Kept Archiver::work(Job &job, Compressor &compressor) {
  // A whole file found past the budget keeps its descriptor for the writer, which streams on.
  if (job.kind == Job::whole && !readwhole(&job))
    return job.streamson ? Kept::descriptor : Kept::nothing;
  if (job.kind == Job::block && job.file && !readblock(&job)) return Kept::nothing;
  job.readsize = static_cast<int64_t>(job.data.size);
  job.crc = crc32of(job.data.data.get(), job.data.size);
  if (!job.deflate) return Kept::nothing;
  if (job.kind == Job::whole)
    compressor.whole(job.data.data.get(), job.data.size, &job.out);
  else
    compressor.block(job.data.data.get(), job.data.size, job.last, &job.out);
  // The compressed form is what is written; a whole file's data too, where it is no larger.
  if (job.kind != Job::whole || !storedsmaller(job.out.size, job.data.size)) job.data = Buffer();
  return Kept::nothing;
}

// What a job's failed work leaves (memory ran out, or worse), dropped: a whole file's
// descriptor (a block's is its entry's), what was read and what was compressed. With `why`
// the job becomes the end of the run. Nothing here allocates but the reason, which falls back
// to one that fits the string's own bytes.
void Archiver::abandon(Job &job, const char *why) {
  if (job.kind == Job::whole) job.file.reset();
  job.streamson = false;
  job.out = Buffer();
  if (job.kind == Job::whole || job.file) job.data = Buffer();
  if (why == nullptr) return;
  job.kind = Job::stop;
  job.path.clear();
  try {
    job.reason = why;
  } catch (const std::bad_alloc &) {
    job.reason = "out of memory";
  }
}

// Reads a whole file into the job. In the run, to end of file: /proc files say 0 bytes and
// hold more. One byte more than the walk's size is asked for, so that growth shows at once; a
// file that grows past the budget is left open for the writer to stream, so memory stays
// bounded. Where the archive's length is fixed (Pass::plan, Pass::spans), the walk's size
// exactly: a file that grew is cut there, one that shrank ends the run; and a job that is not
// to be read only opens the file, to judge it. Returns false when there is nothing to compress.
bool Archiver::readwhole(Job *job) {
  // The job owns the descriptor from here on, so that a failed allocation cannot leak it.
  int error = 0;
  struct stat st;
  int opened = openregular(job->path, &st, &job->reason, &error);
  if (opened < 0) {
    if (resourceerror(error)) job->kind = Job::stop;
    return false;
  }
  try {
    job->file = std::make_shared<const OpenFile>(opened);
  } catch (...) {
    close(opened);
    throw;
  }
  const int fd = job->file->fd;
  if (!fixed()) {
    job->modtime = st.st_mtime;
    job->mode = st.st_mode;
  }
  Buffer &b = job->data;
  if (!job->readdata) {
    // Judged: the plan or the cache knows what the file holds.
  } else if (fixed()) {
    size_t want = static_cast<size_t>(job->walksize);
    b.reserve(want + 1);
    ssize_t n = readfull(fd, b.data.get(), want + 1);
    if (n < 0) {
      error = errno;
    } else if (static_cast<size_t>(n) < want) {
      job->kind = Job::failed;
      job->reason = shrank(job->walksize);
    } else {
      b.size = want;
      if (static_cast<size_t>(n) > want) job->grew = sizenow(fd);
    }
  } else {
    size_t want = static_cast<size_t>(job->walksize) + wholeslack;
    b.reserve(want);
    for (;;) {
      ssize_t n = readfull(fd, b.data.get() + b.size, b.capacity - b.size);
      if (n < 0) {
        error = errno;
        break;
      }
      b.size += static_cast<size_t>(n);
      if (b.size < b.capacity || b.size > static_cast<size_t>(wholelimit)) break;
      b.reserve(std::min(2 * b.size, static_cast<size_t>(wholelimit) + 1));
    }
    // Past the budget: left open for the writer to stream.
    if (error == 0 && b.size > static_cast<size_t>(wholelimit)) {
      job->streamson = true;
      return false;
    }
  }
  // Read whole (and not cut at the walk's size): its status now against the walk's.
  if (job->readdata && error == 0 && job->grew == 0 && job->kind == Job::whole)
    job->changed = changedsince(fd, *job);
  job->file.reset();
  if (error != 0) {
    job->reason = errortext(error);
    if (resourceerror(error)) job->kind = Job::stop;
  }
  return job->readdata && job->reason.empty();
}

// Reads a file's block at its offset, from the descriptor the walk opened: a full block, or
// less at end of file, which makes it the entry's last. The last planned block asks for one
// byte more, to see whether the file grew: then it is a full block, not the last, and the
// writer streams the rest after it. Where the archive's length is fixed, the block the walk's
// size gives it, exactly: the file is cut there, or the run ends when it shrank. Everything is
// set from the plan, so that a retry reads the same. Returns false after a read error, which
// ends the run.
bool Archiver::readblock(Job *job) {
  size_t length = fixed() ? static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(blocksize),
                                                                  job->walksize - job->offset))
                          : blocksize;
  size_t want = job->planned ? length + 1 : length;
  job->data.reserve(want);
  ssize_t n = readfull(job->file->fd, job->data.data.get(), want, job->offset);
  if (n < 0) {
    int error = errno;
    job->kind = resourceerror(error) ? Job::stop : Job::failed;
    job->reason = errortext(error);
    return false;
  }
  if (fixed()) {
    if (static_cast<size_t>(n) < length) {
      job->kind = Job::failed;
      job->reason = shrank(job->walksize);
      return false;
    }
    job->data.size = length;
    if (static_cast<size_t>(n) > length) job->grew = sizenow(job->file->fd);
    return true;
  }
  job->streamson = static_cast<size_t>(n) > blocksize;
  job->data.size = job->streamson ? blocksize : static_cast<size_t>(n);
  job->last = job->data.size < blocksize || (job->planned && !job->streamson);
  return true;
}

// GNU tar's rule: a file whose status after reading is not the one the walk saw may have been
// written while it was read, which its size alone does not show (rewritten in place).
bool changedsince(int fd, const Job &job) {
  struct stat now;
  return fstat(fd, &now) == 0 && FileKey::of(now) != job.key;
}

}  // namespace zipstream
