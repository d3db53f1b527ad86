// The parallel engine: jobs in archive order, done by worker threads, handed back in that same
// order to the one thread that writes the archive; and the compression each job needs.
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

#include "cache.h"
#include "pool.h"
#include "zipstream.h"

struct libdeflate_compressor;

namespace zipstream {

// A regular file's descriptor, shared by the jobs that read its blocks by offset: closed when
// the last of them goes.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile();
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  const int fd;
};

// One step of the archive, in archive order. The walk creates it; a worker does its work
// (when it has any) and the writer thread then writes its result. Each field has one meaning.
struct Job {
  enum Kind {
    skip,       // `path` cannot be archived: `reason`
    ownoutput,  // the archive itself, met on the walk: `reason`
    refused,    // standard input, a FIFO or a device, where the archive's length must be
                //   known before it is read: the run ends with status 2
    directory,  // an empty stored entry
    link,       // a stored entry holding a link's target, `target`
    whole,      // a worker reads the file and compresses it whole
    begin,      // a streamed entry begins (`flags` for zs_entrybeginx)
    block,      // a block of a streamed entry: `data` as the walk read it, or the block at
                //   `offset` of `file`, which a worker reads; the entry's last with `last`
    end,        // the streamed entry ends
    failed,     // reading the streamed entry failed, or (with --range and --expect) a file
                //   is not what the plan found (`reason`): the run ends
    stop,       // descriptors or memory ran out (`reason`, about `path` unless it is empty):
                // the run ends
  };
  explicit Job(Kind k) : kind(k) {}
  ~Job();
  Job(const Job &) = delete;
  Job &operator=(const Job &) = delete;

  Kind kind;
  // The entry, as the walk met it; blocks carry only `path` (and `seen`, a worker's block,
  // for the size of its batch).
  std::string path;    // as messages name it; "-" for standard input
  std::string name;    // the entry name
  std::string target;  // a link's target
  int64_t modtime = 0;  // the walk's; a whole job's file as opened, once opened
  mode_t mode = 0;      // the same
  int64_t seen = -1;    // a regular file's size as the walk met it, which the bytes read are
                        // checked against; -1 for standard input, a FIFO or a device
  int flags = 0;
  bool deflate = false;  // a whole job's or a block's data is deflated (its entry's form tries
                         // deflate; a whole one that deflate does not make smaller is stored)
  Buffer data;   // a block's input, or a whole file as read
  bool last = false;
  // A block read by a worker: the file, held open until the entry's end job is written, and
  // where the block starts. `planned`: the last block of the size the walk saw, which reads
  // one byte more to see whether the file grew since.
  std::shared_ptr<const OpenFile> file;
  int64_t offset = 0;
  bool planned = false;

  // Results.
  int64_t bytes = 0;   // uncompressed bytes read into this job (a block's, a whole file's)
  Buffer out;          // compressed (for stored data, `data` itself is written)
  uint32_t crc = 0;    // of the uncompressed data
  std::string reason;  // why the input is skipped or the run ends (see the kinds); a whole
                       // file that could not be read: why
  // A whole file found larger than the budget when read: `data` holds its first bytes and
  // `fd` is left open for the rest, which the writer streams.
  int fd = -1;
  bool more = false;  // a block read by a worker found the file longer than planned: the
                      // writer streams the rest from `file` after it
  bool changed = false;  // a whole file, or a streamed file's end: its size or times once read
                         // differ from the walk's

  // For --size, --range and --expect (Pass::plan and Pass::spans), where every file is
  // archived at the size the walk met it.
  FileKey key;          // a regular file as the walk met it: what its status once read is
                        // checked against, and what the cache knows it by
  uint64_t check = 0;   // the input as the walk met it (entrycheck), for the plan and the tag
  size_t record = 0;    // Pass::spans: the plan's record of the input
  bool read = true;     // a whole job's or a block's data is read (and compressed); else its
                        // file is only opened, to judge it, or not even that (a block)
  bool known = false;   // the data's CRC and compressed size are known before it is read
  uint32_t knowncrc = 0;     //   (from the plan or the cache): what it is written with, or
  uint64_t knownpacked = 0;  //   checked against when it is read
  int64_t grew = 0;  // the file's size when found larger than the walk's (cut at that)

  size_t charge = 0;  // memory counted against the engine's bound while the job lives
  bool retry = false;  // a worker ran out of memory: the writer does the work again
  bool opens = false;  // its worker opens a file: it needs one of the engine's descriptors
  bool holds = false;  // it holds one of them, given back once it is written (guarded by the
                       // engine's lock; set by the walk before it is submitted, or by its worker)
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

// The most bytes a whole job's or a block's compressed form may take, at any level.
size_t packedbound();

// CRC-32 (the same values as zlib's crc32), with libdeflate's faster routine.
uint32_t crc32of(const uint8_t *data, size_t size);

// The threads the machine lets this process run on.
int defaultthreads();

// Whether a job submitted to the engine has work for a worker (reading, compressing) or is
// only written, in its place in the archive.
enum class Work { none, needed };

// Three roles, each on threads of its own: the walk (the thread that creates the engine)
// submits jobs in archive order; workers do the jobs that need work, a batch at a time; the
// writer thread writes every job, in archive order, once it is done. The walk waits only
// while the jobs in flight hold the memory bound, never for a write.
class Engine {
 public:
  using Perform = std::function<void(Job &, Compressor &)>;
  using Write = std::function<void(Job &)>;
  // Up to `threads` workers do `work`; the writer thread calls `write`, in submission order.
  // Fewer workers are started when the system refuses more threads; with none at all, each
  // job's work is done on the walk as it is submitted, and without a writer thread the walk
  // writes: the same archive either way. Jobs that open a file hold at most `descriptors`
  // open at once between them, taken in archive order.
  Engine(int threads, int level, size_t descriptors, Perform work, Write write);
  // Stops every thread and waits for it; jobs not written are dropped.
  ~Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // On the walk: queues `job` (for a worker when it needs work), waiting while the jobs in
  // flight hold more than the memory bound allows. What `write` threw ends the run: it is
  // thrown again here.
  void submit(std::unique_ptr<Job> job, Work work);
  // On the walk: takes one of the descriptors for a file that the walk opens and its jobs
  // keep open; the job that ends them, marked `holds`, gives it back once written. Waits
  // while none is free or an earlier batch waits for one.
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
  // The jobs a worker takes in one hand-over, in archive order.
  struct Batch {
    std::vector<Job *> jobs;
    bool opens = false;  // one of them opens a file: the batch needs a descriptor
  };
  void run(Compressor *compressor);
  // What a job's work does when memory runs out: it is done again on the writer, or that
  // was the second time and the run ends.
  enum class OutOfMemory { retry, stop };
  void perform(Job &job, Compressor &compressor, OutOfMemory then);
  void retry(Job &job);
  void writer();
  void writedone(std::unique_lock<std::mutex> &hold);
  void waitfront(std::unique_lock<std::mutex> &hold);
  void publish();
  void rethrow();

  Perform work_;
  Write write_;
  size_t bound_;
  std::mutex lock_;
  // Workers wait for a batch, the writer for the job at the front, the walk for room.
  std::condition_variable haswork_, hasdone_, hasroom_;
  // Lists, so that the workers and the writer take from them and give back by relinking,
  // never allocating: memory may run out on any thread, and only the walk can stop the run.
  std::list<std::unique_ptr<Job>> order_;  // every job not yet written, in archive order
  std::list<Batch> todo_;                  // batches no worker has taken yet
  size_t charged_ = 0;
  size_t descriptors_;  // descriptors that batches may still open
  int busy_ = 0;         // workers doing a batch
  int idle_ = 0;         // workers waiting for a batch
  bool paused_ = false;  // workers take no batch: the writer does one job alone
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
