// The archiver on the worker threads: a job's reading and compression (and on the writer
// thread, for a job done again there or streamed there). Nothing here touches anything but
// the job and the options, which no thread changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archiver.h"

namespace zipstream {

void Archiver::work(Job &job, Compressor &compressor) {
  if (job.kind == Job::whole && !readwhole(&job)) return;
  if (job.file && !readblock(&job)) return;
  job.bytes = static_cast<int64_t>(job.data.size);
  job.crc = crc32of(job.data.data.get(), job.data.size);
  if (!deflates_) return;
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
bool Archiver::readwhole(Job *job) {
  // The job owns the descriptor from here on, so that a failed allocation cannot leak it.
  int error = 0;
  struct stat st;
  job->fd = openregular(job->path, &st, &job->reason, &error);
  if (job->fd < 0) {
    if (resourceerror(error)) job->kind = Job::stop;
    return false;
  }
  job->modtime = st.st_mtime;
  job->mode = st.st_mode;
  size_t want = static_cast<size_t>(job->seen) + wholeslack;
  Buffer &b = job->data;
  b.reserve(want);
  for (;;) {
    ssize_t n = readfull(job->fd, b.data.get() + b.size, b.capacity - b.size);
    if (n < 0) {
      error = errno;
      break;
    }
    b.size += static_cast<size_t>(n);
    if (b.size < b.capacity || b.size > static_cast<size_t>(wholelimit)) break;
    b.reserve(std::min(2 * b.size, static_cast<size_t>(wholelimit) + 1));
  }
  // Past the budget: left open for the writer to stream.
  if (error == 0 && b.size > static_cast<size_t>(wholelimit)) return false;
  if (error == 0) job->changed = changedsince(job->fd, *job);
  close(job->fd);
  job->fd = -1;
  if (error != 0) {
    job->reason = errortext(error);
    if (resourceerror(error)) job->kind = Job::stop;
  }
  return job->reason.empty();
}

// Reads a file's block at its offset, from the descriptor the walk opened: a full block, or
// less at end of file, which makes it the entry's last. The last planned block asks for one
// byte more, to see whether the file grew: then it is a full block, not the last, and the
// writer streams the rest after it. Everything is set from the plan, so that a retry reads
// the same. Returns false after a read error, which ends the run.
bool Archiver::readblock(Job *job) {
  size_t want = job->planned ? blocksize + 1 : blocksize;
  job->data.reserve(want);
  ssize_t n = readfull(job->file->fd, job->data.data.get(), want, job->offset);
  if (n < 0) {
    int error = errno;
    job->kind = resourceerror(error) ? Job::stop : Job::failed;
    job->reason = errortext(error);
    return false;
  }
  job->more = static_cast<size_t>(n) > blocksize;
  job->data.size = job->more ? blocksize : static_cast<size_t>(n);
  job->last = job->data.size < blocksize || (job->planned && !job->more);
  return true;
}

// GNU tar's rule: a file whose status after reading is not the one the walk saw may have been
// written while it was read, which its size alone does not show (rewritten in place).
bool changedsince(int fd, const Job &job) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  auto differ = [](const timespec &a, const timespec &b) {
    return a.tv_sec != b.tv_sec || a.tv_nsec != b.tv_nsec;
  };
  return now.st_size != job.seen || differ(now.st_mtim, job.seenmtime) ||
         differ(now.st_ctim, job.seenctime);
}

}  // namespace zipstream
