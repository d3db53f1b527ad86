// The parallel engine: jobs in archive order, done by worker threads, handed back in that same
// order to the one thread that writes the archive; and the compression each job needs.
#ifndef ZIPSTREAM_ENGINE_H
#define ZIPSTREAM_ENGINE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zipstream.h"

struct libdeflate_compressor;

namespace zipstream {

// Bytes a job holds, allocated uninitialised: large buffers are written once, never cleared.
struct Buffer {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;  // bytes in use
  size_t capacity = 0;
  void reserve(size_t n);  // keeps the bytes in use
};

// One step of the archive, in archive order. The writer thread creates it; a worker does its
// work (when it has any) and the writer then writes its result.
struct Job {
  enum Kind {
    skip,       // `in` cannot be archived: `in.reason`
    ownoutput,  // the archive itself, met on the walk
    directory,  // an empty stored entry
    link,       // a stored entry holding a link's target
    whole,      // a worker reads the file and compresses it whole
    begin,      // a streamed entry begins (`flags` for zs_entrybeginx)
    block,      // a block of a streamed entry: `data`, the last with `last`
    end,        // the streamed entry ends: `total` bytes were read
    failed,     // reading the streamed entry failed (`reason`): the run ends
    stop,       // descriptors or memory ran out (`reason`, about `in.path` unless it is empty):
                // the run ends
  };
  explicit Job(Kind k) : kind(k) {}
  ~Job();
  Job(const Job &) = delete;
  Job &operator=(const Job &) = delete;

  Kind kind;
  Input in;  // but for blocks
  int flags = 0;
  Buffer data;   // a block's input, or a whole file as read
  bool last = false;
  int64_t total = 0;

  // Results.
  Buffer out;         // compressed (for stored data, `data` itself is written)
  uint32_t crc = 0;   // of the uncompressed data
  std::string reason;  // a whole file that could not be read: why
  int64_t modtime = 0;
  mode_t mode = 0;    // of the file as opened
  // A whole file found larger than the budget when read: `data` holds its first bytes and
  // `fd` is left open for the rest, which the writer streams.
  int fd = -1;

  size_t charge = 0;  // memory counted against the engine's bound while the job lives
  bool retry = false;  // a worker ran out of memory: the writer does the work again
  bool opens = false;  // its worker opens a file: it needs one of the engine's descriptors
  bool holds = false;  // it holds one of them (guarded by the engine's lock)
  bool ready = false;  // guarded by the engine's lock
};

// libdeflate's level for a level of the command line: 1 to 8 are its own, 9 is its strongest,
// 12 (near-optimal parsing).
int deflatelevel(int level);

// A worker's compression state, kept from job to job: one libdeflate compressor, allocated at
// its first use (0.2 to 0.7 MB at levels 1 to 8, 9 MB at 12).
class Compressor {
 public:
  explicit Compressor(int level) : level_(level) {}
  ~Compressor();
  Compressor(const Compressor &) = delete;
  Compressor &operator=(const Compressor &) = delete;
  // Raw deflate of a whole buffer into `out`: a complete stream.
  void whole(const uint8_t *in, size_t size, Buffer *out);
  // One block of a longer raw deflate stream, compressed on its own: it ends on a byte
  // boundary with an empty stored block, so that the next block's output follows on, or for
  // the last block with the end of the stream.
  void block(const uint8_t *in, size_t size, bool last, Buffer *out);

 private:
  // Deflates `in` into `out` with `room` bytes to spare; returns the capacity given.
  size_t compress(const uint8_t *in, size_t size, size_t room, Buffer *out);
  int level_;
  libdeflate_compressor *c_ = nullptr;
};

// CRC-32 (the same values as zlib's crc32), with libdeflate's faster routine.
uint32_t crc32of(const uint8_t *data, size_t size);

// The threads the machine lets this process run on.
int defaultthreads();

class Engine {
 public:
  using Work = std::function<void(Job &, Compressor &)>;
  using Write = std::function<void(Job &)>;
  // Up to `threads` workers do `work`; `write` is called on this thread, in submission order.
  // Fewer are started when the system refuses more threads; with none at all, each job's work
  // is done on this thread as it is submitted: the same archive either way. Jobs that open a
  // file hold at most `descriptors` open at once between them, taken in archive order.
  Engine(int threads, int level, size_t descriptors, Work work, Write write);
  // Stops every worker and waits for it; jobs not written are dropped.
  ~Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Queues `job` (for a worker when `needswork`), then writes the jobs at the front that are
  // done, waiting while the jobs in flight hold more than the memory bound allows.
  void submit(std::unique_ptr<Job> job, bool needswork);
  // Writes every job left.
  void finish();

 private:
  void run(Compressor *compressor);
  void perform(Job &job, Compressor &compressor, bool lastchance);
  void retry(Job &job);
  void writeready(bool all, size_t room);
  void stop();

  Work work_;
  Write write_;
  size_t bound_;
  std::mutex lock_;
  std::condition_variable haswork_, hasdone_;
  std::deque<std::unique_ptr<Job>> order_;  // every job not yet written, in archive order
  std::deque<Job *> todo_;                  // jobs no worker has taken yet
  size_t charged_ = 0;
  size_t descriptors_;  // descriptors that jobs may still open
  int busy_ = 0;         // workers doing a job
  bool paused_ = false;  // workers take no job: the writer does one alone
  Compressor inline_;   // for the work done on this thread when no worker could start
  bool stopping_ = false;
  std::vector<std::unique_ptr<Compressor>> compressors_;
  std::vector<std::thread> threads_;
};

}  // namespace zipstream

#endif
