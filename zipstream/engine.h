// The parallel engine: jobs in archive order, done by worker threads, handed back in that same
// order to the one thread that writes the archive. The jobs are the archiver's (job.h); the
// engine keeps of each only what it needs to carry it: its ticket.
#ifndef ZIPSTREAM_ENGINE_H
#define ZIPSTREAM_ENGINE_H

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "compress.h"
#include "job.h"
#include "pool.h"
#include "zipstream.h"

namespace zipstream {

// The threads the machine lets this process run on.
int defaultthreads();

// Whether a job submitted to the engine has work for a worker (reading, compressing) or is
// only written, in its place in the archive.
enum class Work { none, needed };

// What a job asks of the engine, given with it.
struct Terms {
  size_t charge = 0;   // the memory it may hold while in flight (at least the engine's least)
  uint64_t work = 0;   // its work, in bytes of input: what the size of its batch counts
  bool opens = false;  // its worker opens a file: it needs one of the engine's descriptors
  bool holds = false;  // it holds one the walk took (takedescriptor), given back once written
};

// What a job's work leaves with it: nothing more, or its file held open for the writer (the
// descriptor its batch took stays with the job until it is written).
enum class Kept { nothing, descriptor };

// Three roles, each on threads of its own: the walk (the thread that creates the engine)
// submits jobs in archive order; workers do the jobs that need work, a batch at a time; the
// writer thread writes every job, in archive order, once it is done. The walk waits only
// while the jobs in flight hold the memory bound, never for a write.
class Engine {
 public:
  using Perform = std::function<Kept(Job &, Compressor &)>;
  using Write = std::function<void(Job &)>;
  // What a job's failed work leaves is released; `why`, when not null, makes it the end of
  // the run (else the work is done again). It may not throw.
  using Abandon = std::function<void(Job &, const char *why)>;
  // Up to `threads` workers do `work`; the writer thread calls `write`, in submission order.
  // Fewer workers are started when the system refuses more threads; with none at all, each
  // job's work is done on the walk as it is submitted, and without a writer thread the walk
  // writes: the same archive either way. Jobs that open a file hold at most `descriptors`
  // open at once between them, taken in archive order.
  Engine(int threads, int level, size_t descriptors, Perform work, Write write, Abandon abandon);
  // Stops every thread and waits for it; jobs not written are dropped.
  ~Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // On the walk: queues `job` (for a worker when it needs work), waiting while the jobs in
  // flight hold more than the memory bound allows. What `write` threw ends the run: it is
  // thrown again here.
  void submit(std::unique_ptr<Job> job, Work work, const Terms &terms);
  // On the walk: takes one of the descriptors for a file that the walk opens and its jobs
  // keep open; the job that ends them, submitted with Terms::holds, gives it back once
  // written. Waits while none is free or an earlier batch waits for one.
  void takedescriptor();
  // On the walk: gives back a descriptor taken and not used.
  void givedescriptor();
  // On the walk: hands the jobs gathered so far to the workers, before the walk may wait
  // for its input (standard input, a FIFO).
  void handover();
  // On the walk: waits until every job is written, or throws what `write` threw.
  void finish();
  // Stops every thread (as the destructor does, sooner).
  void stop();

 private:
  // A job in flight, as the engine carries it.
  struct Ticket {
    std::unique_ptr<Job> job;
    size_t charge = 0;   // memory counted against the bound while the job lives
    uint64_t work = 0;   // Terms::work
    bool opens = false;  // Terms::opens
    bool holds = false;  // it holds one of the descriptors, given back once it is written
                         // (guarded by the lock; set by the walk, or by its worker)
    bool retry = false;  // a worker ran out of memory: the writer does the work again
    bool ready = false;  // guarded by the lock
  };
  // The jobs a worker takes in one hand-over, in archive order.
  struct Batch {
    std::vector<Ticket *> jobs;
    bool opens = false;  // one of them opens a file: the batch needs a descriptor
  };
  void run(Compressor *compressor);
  // What a job's work does when memory runs out: it is done again on the writer, or that
  // was the second time and the run ends.
  enum class OutOfMemory { retry, stop };
  Kept perform(Ticket &ticket, Compressor &compressor, OutOfMemory then);
  void retry(Ticket &ticket);
  void writer();
  void writedone(std::unique_lock<std::mutex> &hold);
  void waitfront(std::unique_lock<std::mutex> &hold);
  void publish();
  void rethrow();

  Perform work_;
  Write write_;
  Abandon abandon_;
  size_t bound_;
  std::mutex lock_;
  // Workers wait for a batch, the writer for the job at the front, the walk for room.
  std::condition_variable haswork_, hasdone_, hasroom_;
  // Lists, so that the workers and the writer take from them and give back by relinking,
  // never allocating: memory may run out on any thread, and only the walk can stop the run.
  std::list<Ticket> order_;  // every job not yet written, in archive order
  std::list<Batch> todo_;    // batches no worker has taken yet
  size_t charged_ = 0;
  size_t descriptors_;          // descriptors that batches may still open
  int busy_ = 0;                // workers doing a batch
  int idle_ = 0;                // workers waiting for a batch
  bool paused_ = false;         // workers take no batch: the writer does one job alone
  bool writerwaits_ = false;    // the writer waits for the job at the front
  bool walkwaits_ = false;      // the walk waits for room or a descriptor
  bool finishing_ = false;      // the walk submits nothing more
  bool written_ = false;        // the writer thread wrote every job and left
  std::exception_ptr failure_;  // what `write` threw: nothing more is written
  bool stopping_ = false;
  Compressor inline_;  // for the work done on the writer (a retry) or, without workers, the walk
  // The batch being gathered, on the walk alone: published to the workers once it carries
  // enough work to pay for waking one, or before the walk waits.
  Batch gathering_;
  uint64_t gatheredbytes_ = 0;
  std::vector<std::unique_ptr<Compressor>> compressors_;
  std::vector<std::thread> threads_;
  std::thread writer_;
};

}  // namespace zipstream

#endif
