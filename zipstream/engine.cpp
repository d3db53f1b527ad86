// Worker threads and the order of the archive. The writer thread (the one that walks) queues
// every step of the archive as a job, in archive order; workers take the jobs that need work
// (reading and compressing) in that order, and the writer writes each job once it and every
// job before it are done, so the output never depends on which worker finished first. The
// jobs in flight are bounded by the memory they hold, which bounds the resident size whatever
// the input. Only the writer thread touches the archive and the messages.
#include "engine.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

namespace zipstream {

namespace {
const size_t minimumcharge = 4096;
}

Job::~Job() {
  if (fd >= 0) close(fd);
}

Engine::Engine(int threads, int level, size_t descriptors, Work work, Write write)
    : work_(std::move(work)), write_(std::move(write)), descriptors_(descriptors),
      inline_(level) {
  // Compression keeps its state on the heap: the default stack of 8 MiB per worker is
  // address space that a limit on it (ulimit -v) would rather give to the jobs.
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  try {
    compressors_.reserve(static_cast<size_t>(threads));
    threads_.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; i++) {
      compressors_.push_back(std::make_unique<Compressor>(level));
      try {
        threads_.emplace_back(&Engine::run, this, compressors_.back().get());
      } catch (const std::system_error &) {
        // Out of threads (RLIMIT_NPROC) or of room for their stacks: the workers started
        // are enough, and none is enough too.
        compressors_.pop_back();
        break;
      }
    }
  } catch (...) {
    stop();
    throw;
  }
  // The memory bound follows the workers that run: the jobs in flight are theirs.
  bound_ = std::max<size_t>(threads_.size(), 1) * perworkermemory;
}

Engine::~Engine() { stop(); }

// Workers finish the job in hand (one compression, well under a second) and leave.
void Engine::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    todo_.clear();
  }
  haswork_.notify_all();
  for (auto &t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

// A failure that is no fault of the job's input ends the run; the writer reports it in order.
// Memory is the exception: what a worker could not get may be free once the jobs before it
// are written, so its job is done again then, on the writer thread (`lastchance`), and only
// a second failure ends the run.
void Engine::perform(Job &job, Compressor &compressor, bool lastchance) {
  try {
    work_(job, compressor);
  } catch (const std::bad_alloc &) {
    if (job.fd >= 0) close(job.fd);
    job.fd = -1;
    job.out = Buffer();
    if (job.kind == Job::whole) job.data = Buffer();  // what was read of the file
    if (!lastchance) {
      job.retry = true;
      return;
    }
    job.kind = Job::stop;
    job.reason = "out of memory";
    job.in.path.clear();
  } catch (const std::exception &e) {
    job.kind = Job::stop;
    job.reason = e.what();
    job.in.path.clear();
  }
}

// Jobs are taken in archive order, a job that opens a file only once a descriptor is free,
// so the descriptors always go to the earliest jobs: a job that keeps its file open (one
// found past the budget, which the writer goes on to stream) is written before any job that
// waits for its descriptor.
void Engine::run(Compressor *compressor) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    haswork_.wait(hold, [&] {
      return stopping_ || (!paused_ && !todo_.empty() &&
                           (!todo_.front()->opens || descriptors_ > 0));
    });
    if (stopping_) return;
    Job *job = todo_.front();
    todo_.pop_front();
    if (job->opens) {
      descriptors_--;
      job->holds = true;
    }
    busy_++;
    hold.unlock();
    perform(*job, *compressor, false);
    hold.lock();
    if (--busy_ == 0 && paused_) hasdone_.notify_one();
    bool freed = job->holds && job->fd < 0;
    if (freed) {
      job->holds = false;
      descriptors_++;
    }
    job->ready = true;
    if (job == order_.front().get()) hasdone_.notify_one();
    if (freed) haswork_.notify_one();
  }
}

void Engine::submit(std::unique_ptr<Job> job, bool needswork) {
  // A job holds its names at least: a walk of empty directories behind one slow file stays
  // bounded too.
  job->charge = std::max(job->charge, minimumcharge);
  size_t charge = job->charge;
  bool workers = !threads_.empty();
  if (needswork && !workers) perform(*job, inline_, true);
  {
    std::lock_guard<std::mutex> hold(lock_);
    job->ready = !needswork || !workers;
    charged_ += job->charge;
    if (needswork && workers) todo_.push_back(job.get());
    order_.push_back(std::move(job));
  }
  if (needswork && workers) haswork_.notify_one();
  // Room for the next job like this one; one job alone always fits.
  writeready(false, charge);
}

void Engine::finish() { writeready(true, 0); }

// The job a worker could not get memory for, done again alone: the workers finish what they
// hold and wait, and from now on the jobs in flight are held to one worker's share, as at
// -j 1.
void Engine::retry(Job &job) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    paused_ = true;
    bound_ = perworkermemory;
    hasdone_.wait(hold, [&] { return busy_ == 0; });
  }
  perform(job, inline_, true);
  {
    std::lock_guard<std::mutex> hold(lock_);
    paused_ = false;
  }
  haswork_.notify_all();
}

// Writes the finished jobs at the front; waits for the front while `all` asks for every job,
// or while the jobs in flight hold more than the bound less `room`.
void Engine::writeready(bool all, size_t room) {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (order_.empty()) return;
      bool full = charged_ + room > bound_;
      if (!order_.front()->ready) {
        if (!all && !full) return;
        hasdone_.wait(hold, [&] { return order_.front()->ready; });
      }
      job = std::move(order_.front());
      order_.pop_front();
    }
    if (job->retry) retry(*job);
    write_(*job);
    size_t charge = job->charge;
    bool held = job->holds;  // read without the lock: the job is done, no worker has it
    job.reset();  // closes a file the job kept open before its descriptor goes back
    {
      std::lock_guard<std::mutex> hold(lock_);
      charged_ -= charge;
      if (held) descriptors_++;
    }
    if (held) haswork_.notify_one();
  }
}

}  // namespace zipstream
