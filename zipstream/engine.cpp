// The engine's threads. The walk queues every step of the archive as a job, in archive order,
// and gathers the jobs that need work (reading and compressing) into batches for the workers;
// the writer thread writes each job once it and every job before it are done, so the output
// never depends on which worker finished first. The jobs in flight are bounded by the memory
// they hold, which bounds the resident size whatever the input. While the engine runs, only
// the writer thread touches the archive and the messages.
#include "engine.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

namespace zipstream {

namespace {
const size_t minimumcharge = 4096;
// A batch: the jobs a worker takes in one hand-over. Waking a worker and handing the result
// back costs some microseconds, as much as reading and compressing a file of a few kilobytes,
// so small files travel together (docs/benchmarks.md has the measurements). A batch is
// sized by its work (Terms::work: input bytes, and for each file what opening and reading it
// costs): up to 256 jobs or 512 KiB of work, so that a job as large as the batch travels alone.
const size_t batchjobs = 256;
const uint64_t batchbytes = 524288;
}  // namespace

OpenFile::~OpenFile() { close(fd); }

int defaultthreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

Engine::Engine(int threads, int level, size_t descriptors, Perform work, Write write,
               Abandon abandon)
    : work_(std::move(work)),
      write_(std::move(write)),
      abandon_(std::move(abandon)),
      descriptors_(descriptors),
      inline_(level) {
  // Compression keeps its state on the heap: the default stack of 8 MiB per thread is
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
    try {
      writer_ = std::thread(&Engine::writer, this);
    } catch (const std::system_error &) {
      // No thread left for the writer: the walk writes, between its submissions.
    }
  } catch (...) {
    stop();
    throw;
  }
  // The memory bound follows the workers that run: the jobs in flight are theirs.
  bound_ = std::max<size_t>(threads_.size(), 1) * perworkermemory;
  pool::limit(bound_);
}

// The jobs left go after this, their buffers unmapped as they go: the pool keeps nothing
// past the engine.
Engine::~Engine() {
  stop();
  pool::limit(0);
}

// Workers finish the batch in hand (well under a second), the writer the writes in hand, and
// they leave.
void Engine::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    todo_.clear();
  }
  haswork_.notify_all();
  hasdone_.notify_all();
  for (auto &t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  if (writer_.joinable()) writer_.join();
}

// A failure that is no fault of the job's input ends the run; the writer reports it in order.
// Memory is the exception: what a worker could not get may be free once the jobs before it
// are written, so its job is done again then, on the writer (OutOfMemory::stop), and only a
// second failure ends the run. Nothing escapes: this runs on the workers and the writer,
// whose threads would end the process with what escaped them.
Kept Engine::perform(Ticket &ticket, Compressor &compressor, OutOfMemory then) {
  Job &job = *ticket.job;
  try {
    return work_(job, compressor);
  } catch (const std::bad_alloc &) {
    if (then == OutOfMemory::retry) {
      abandon_(job, nullptr);
      ticket.retry = true;
    } else {
      abandon_(job, "out of memory");
    }
  } catch (const std::exception &e) {
    abandon_(job, e.what());
  }
  return Kept::nothing;
}

// Worker threads. A worker takes the batch at the front, does its jobs, and marks them done
// together: one hand-over each way per batch; the writer is woken only when it waits and the
// job at the front is done. A batch that opens files takes one descriptor, used by its jobs
// in turn, and only at the front of the queue, so the descriptors always go to the earliest
// jobs. A job that keeps its file open (one found past the budget, which the writer goes on
// to stream) keeps that descriptor until it is written and ends its batch there: the rest go
// back to the front of the queue. Batches move by relinking their list node: nothing here may
// throw, outside the jobs' work, which `perform` catches.
void Engine::run(Compressor *compressor) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    idle_++;
    haswork_.wait(hold, [&] {
      return stopping_ ||
             (!paused_ && !todo_.empty() && (!todo_.front().opens || descriptors_ > 0));
    });
    idle_--;
    if (stopping_) return;
    std::list<Batch> taken;
    taken.splice(taken.begin(), todo_, todo_.begin());
    Batch &batch = taken.front();
    if (batch.opens) {
      descriptors_--;
      if (walkwaits_) hasroom_.notify_all();  // the walk may wait for this batch to go first
    }
    busy_++;
    hold.unlock();
    size_t done = 0;
    Kept kept = Kept::nothing;
    while (done < batch.jobs.size() && kept == Kept::nothing)
      kept = perform(*batch.jobs[done++], *compressor, OutOfMemory::retry);
    hold.lock();
    if (--busy_ == 0 && paused_) hasdone_.notify_all();
    if (batch.opens) {
      if (kept == Kept::descriptor) {
        batch.jobs[done - 1]->holds = true;
      } else {
        descriptors_++;
        if (walkwaits_) hasroom_.notify_all();
      }
    }
    for (size_t i = 0; i < done; i++) batch.jobs[i]->ready = true;
    if (done < batch.jobs.size()) {
      // The rest goes back to the front of the queue in the batch's own node.
      batch.jobs.erase(batch.jobs.begin(), batch.jobs.begin() + static_cast<std::ptrdiff_t>(done));
      todo_.splice(todo_.begin(), taken);
    }
    if (writerwaits_ && order_.front().ready) hasdone_.notify_all();
  }
}

// Writes the done jobs at the front, with the lock released, and gives back their memory and
// the descriptors they held. Called with the lock held; what `write` throws (std::bad_alloc
// too) is kept in `failure_`, and nothing more is written after it. The jobs are taken by
// relinking them: on the writer thread nothing may throw outside `write`.
void Engine::writedone(std::unique_lock<std::mutex> &hold) {
  auto notready = order_.begin();
  while (notready != order_.end() && notready->ready) ++notready;
  std::list<Ticket> jobs;
  jobs.splice(jobs.begin(), order_, order_.begin(), notready);
  hold.unlock();
  size_t freed = 0;
  size_t released = 0;
  std::exception_ptr failed;
  for (auto &ticket : jobs) {
    try {
      if (ticket.retry) retry(ticket);
      write_(*ticket.job);
    } catch (...) {
      failed = std::current_exception();
      break;
    }
    freed += ticket.charge;
    if (ticket.holds) released++;  // read without the lock: the job is done, no worker has it
    ticket.job.reset();  // closes a file the job kept open before its descriptor goes back
  }
  jobs.clear();
  hold.lock();
  charged_ -= freed;
  descriptors_ += released;
  if (released > 0 && idle_ > 0) haswork_.notify_all();
  if (failed) {
    failure_ = failed;
    hasroom_.notify_all();
  } else if (walkwaits_) {
    hasroom_.notify_all();
  }
}

// Waits for the job at the front to be done, handing over the batch being gathered first:
// the front may be in it. Called with the lock held.
void Engine::waitfront(std::unique_lock<std::mutex> &hold) {
  publish();
  writerwaits_ = true;
  hasdone_.wait(hold, [&] { return stopping_ || order_.front().ready; });
  writerwaits_ = false;
}

// The writer thread: writes the jobs at the front as they are done, until the walk has
// finished and every job is written, or a write failed.
void Engine::writer() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    writerwaits_ = true;
    hasdone_.wait(hold, [&] {
      return stopping_ || (!order_.empty() && order_.front().ready) ||
             (finishing_ && order_.empty());
    });
    writerwaits_ = false;
    if (stopping_) return;
    if (order_.empty()) {
      written_ = true;
      hasroom_.notify_all();
      return;
    }
    writedone(hold);
    if (failure_) return;
  }
}

// The job a worker could not get memory for, done again alone: the workers finish what they
// hold and wait, and from now on the jobs in flight are held to one worker's share, as at
// -j 1.
void Engine::retry(Ticket &ticket) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    paused_ = true;
    bound_ = perworkermemory;
    pool::limit(bound_);
    hasdone_.wait(hold, [&] { return busy_ == 0; });
  }
  perform(ticket, inline_, OutOfMemory::stop);
  {
    std::lock_guard<std::mutex> hold(lock_);
    paused_ = false;
  }
  haswork_.notify_all();
}

// Hands the batch gathered so far to the workers, waking one if one is idle (a busy one takes
// it when it is done). Called with the lock held.
void Engine::publish() {
  if (gathering_.jobs.empty()) return;
  todo_.push_back(std::move(gathering_));
  gathering_ = Batch();
  gatheredbytes_ = 0;
  if (idle_ > 0) haswork_.notify_one();
}

// The walk's descriptors are taken in archive order with the workers': only when no batch
// still waits for one (and after the batch being gathered is handed over when it needs one,
// since it comes earlier). So every descriptor in use is held by jobs earlier in the archive than
// any job waiting for one, and those are written, giving theirs back, without waiting for anything
// later: no cycle. (A batch cut short by a file found past the budget goes back to the front
// of the queue behind the walk's file, but the job that cut it holds the batch's descriptor
// and gives it back once written, which needs nothing later.) Waiting here, the walk holds no
// descriptor of the engine's.
void Engine::takedescriptor() {
  std::unique_lock<std::mutex> hold(lock_);
  rethrow();
  if (gathering_.opens) publish();
  auto free = [&] {
    return descriptors_ > 0 &&
           std::none_of(todo_.begin(), todo_.end(), [](const Batch &b) { return b.opens; });
  };
  while (!free()) {
    // The jobs that hold the descriptors may wait on a block still in the batch being
    // gathered (a small streamed file's): it goes to the workers before the walk waits.
    publish();
    if (writer_.joinable()) {
      walkwaits_ = true;
      hasroom_.wait(hold, [&] { return failure_ || free(); });
      walkwaits_ = false;
    } else {
      // No writer thread: the walk writes what holds the descriptors. With nothing in
      // flight every descriptor is back (there is always one): this cannot loop forever.
      if (order_.empty()) break;
      if (!order_.front().ready) waitfront(hold);
      writedone(hold);
    }
    rethrow();
  }
  if (descriptors_ > 0) descriptors_--;
}

void Engine::givedescriptor() {
  std::lock_guard<std::mutex> hold(lock_);
  descriptors_++;
  if (idle_ > 0) haswork_.notify_all();
}

void Engine::handover() {
  std::lock_guard<std::mutex> hold(lock_);
  publish();
}

// Called with the lock held.
void Engine::rethrow() {
  if (failure_) std::rethrow_exception(failure_);
}

void Engine::submit(std::unique_ptr<Job> job, Work work, const Terms &terms) {
  Ticket ticket;
  ticket.job = std::move(job);
  // A job holds its names at least: a walk of empty directories behind one slow file stays
  // bounded too.
  ticket.charge = std::max(terms.charge, minimumcharge);
  ticket.work = terms.work;
  ticket.opens = terms.opens;
  ticket.holds = terms.holds;
  const size_t charge = ticket.charge;
  bool workers = !threads_.empty();
  if (work == Work::needed && !workers) perform(ticket, inline_, OutOfMemory::stop);
  std::unique_lock<std::mutex> hold(lock_);
  rethrow();
  if (writer_.joinable() && charged_ > 0 && charged_ + charge > bound_) {
    // Room for this job; one job alone always fits.
    publish();  // what the front may be waiting for
    walkwaits_ = true;
    hasroom_.wait(hold, [&] { return failure_ || charged_ == 0 || charged_ + charge <= bound_; });
    walkwaits_ = false;
    rethrow();
  }
  ticket.ready = work == Work::none || !workers;
  charged_ += charge;
  bool wake = ticket.ready && writerwaits_ && order_.empty();
  // Into the order first: should gathering it fail for memory, no batch points to a job gone.
  order_.push_back(std::move(ticket));
  Ticket *queued = &order_.back();
  if (work == Work::needed && workers) {
    // A batch that opens files waits for a descriptor, which a large file's tail block in it
    // may be what frees (its entry's end holds one): blocks go ahead alone.
    if (queued->opens && !gathering_.opens) publish();
    gatheredbytes_ += queued->work;
    gathering_.opens = gathering_.opens || queued->opens;
    gathering_.jobs.push_back(queued);
    if (gathering_.jobs.size() >= batchjobs || gatheredbytes_ >= batchbytes) publish();
  }
  if (wake) hasdone_.notify_all();
  if (writer_.joinable()) return;
  // No writer thread: the walk writes what is done, and waits while the jobs in flight leave
  // no room for the next job like this one.
  while (!order_.empty() && !failure_) {
    if (!order_.front().ready) {
      if (charged_ + charge <= bound_) break;
      waitfront(hold);
    }
    writedone(hold);
  }
  rethrow();
}

void Engine::finish() {
  std::unique_lock<std::mutex> hold(lock_);
  publish();
  finishing_ = true;
  if (writer_.joinable()) {
    if (writerwaits_) hasdone_.notify_all();
    walkwaits_ = true;
    hasroom_.wait(hold, [&] { return failure_ || written_; });
    walkwaits_ = false;
  } else {
    while (!order_.empty() && !failure_) {
      if (!order_.front().ready) waitfront(hold);
      writedone(hold);
    }
  }
  rethrow();
}

}  // namespace zipstream
