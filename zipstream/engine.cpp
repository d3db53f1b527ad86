// Worker threads and the order of the archive. The writer thread (the one that walks) queues
// every step of the archive as a job, in archive order; workers take the jobs that need work
// (reading and compressing) in that order, and the writer writes each job once it and every
// job before it are done, so the output never depends on which worker finished first. The
// jobs in flight are bounded by the memory they hold, which bounds the resident size whatever
// the input. Only the writer thread touches the archive and the messages.
#include "engine.h"

#include <unistd.h>

#include <algorithm>

namespace zipstream {

namespace {
const size_t minimumcharge = 4096;
}

Job::~Job() {
  if (fd >= 0) close(fd);
}

Engine::Engine(int threads, int level, Work work, Write write)
    : work_(std::move(work)), write_(std::move(write)),
      bound_(static_cast<size_t>(threads) * perworkermemory) {
  try {
    for (int i = 0; i < threads; i++) {
      compressors_.push_back(std::make_unique<Compressor>(level));
      threads_.emplace_back(&Engine::run, this, compressors_.back().get());
    }
  } catch (...) {
    stop();
    throw;
  }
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

void Engine::run(Compressor *compressor) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    haswork_.wait(hold, [&] { return stopping_ || !todo_.empty(); });
    if (stopping_) return;
    Job *job = todo_.front();
    todo_.pop_front();
    hold.unlock();
    try {
      work_(*job, *compressor);
    } catch (const std::exception &e) {
      // Memory, or a compressor that failed: the writer reports it in order.
      job->kind = Job::failed;
      job->reason = e.what();
    }
    hold.lock();
    job->ready = true;
    if (job == order_.front().get()) hasdone_.notify_one();
  }
}

void Engine::submit(std::unique_ptr<Job> job, bool needswork) {
  // A job holds its names at least: a walk of empty directories behind one slow file stays
  // bounded too.
  job->charge = std::max(job->charge, minimumcharge);
  size_t charge = job->charge;
  {
    std::lock_guard<std::mutex> hold(lock_);
    job->ready = !needswork;
    charged_ += job->charge;
    if (needswork) todo_.push_back(job.get());
    order_.push_back(std::move(job));
  }
  if (needswork) haswork_.notify_one();
  // Room for the next job like this one; one job alone always fits.
  writeready(false, charge);
}

void Engine::finish() { writeready(true, 0); }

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
    write_(*job);
    std::lock_guard<std::mutex> hold(lock_);
    charged_ -= job->charge;
  }
}

}  // namespace zipstream
