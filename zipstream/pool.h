// The engine's buffers and the pool they come from. A job's big buffers (a whole file and its
// compressed form, a 1 MiB block and its output) go back to the pool when the job is written
// and are lent again to a later job, on any thread, so that a run reuses the same megabytes
// instead of fresh pages, which the kernel faults in and zeroes one by one: what the pool
// holds, lent and idle together, stays within the engine's memory bound, and what it frees
// beyond that goes back to the system at once, whichever thread took it.
#ifndef ZIPSTREAM_POOL_H
#define ZIPSTREAM_POOL_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zipstream {

// Gives a buffer's bytes back to the pool (smaller ones to malloc) when the buffer goes.
struct Giveback {
  size_t capacity = 0;
  void operator()(uint8_t *bytes) const noexcept;
};

// Bytes a job holds, allocated uninitialised: large buffers are written once, never cleared.
struct Buffer {
  std::unique_ptr<uint8_t[], Giveback> data;
  size_t size = 0;  // bytes in use
  size_t capacity = 0;
  void reserve(size_t n);  // keeps the bytes in use; the capacity may come out larger than n
};

namespace pool {

// Buffers from this size on are the pool's, each a private mapping of its own; smaller ones, a
// small file's, come from malloc alone.
const size_t smallest = 128 * 1024;

// The capacity the pool gives for `n` bytes: from `smallest` on, rounded up to whole pages.
size_t roundup(size_t n);

// A buffer of at least `*capacity` bytes, which is set to what it holds. A kept buffer is lent
// again whatever its size: the one nearest in size, its mapping shrunk (the pages past the
// size asked for go back to the system) or grown (the pages it has are kept, the rest come
// fresh) when it is more than an eighth larger or at all smaller; with none kept, a new
// mapping. Either way the oldest kept buffers are unmapped while lent and kept together would
// pass the limit. When the system refuses, every kept buffer goes and a new mapping is asked
// for once more; then std::bad_alloc.
uint8_t *take(size_t *capacity);
// Takes `bytes` back (`capacity` as take gave it): kept for another job, or unmapped when
// lent and kept together pass the limit. Never allocates, never throws.
void give(uint8_t *bytes, size_t capacity) noexcept;

// What the pool's buffers, lent and kept together, may come to: the engine's memory bound
// while it runs, 0 (keep nothing) otherwise. Kept buffers past a lower limit go now.
void limit(size_t bytes);

// The pool's state, for tests and benchmarks.
struct Counts {
  size_t lent = 0;       // bytes of the pool's buffers in use
  size_t kept = 0;       // bytes kept idle for reuse
  uint64_t reused = 0;   // buffers lent again
  uint64_t resized = 0;  // of those, buffers whose mapping was shrunk or grown to fit
  uint64_t fresh = 0;    // new mappings
};
Counts counts();

}  // namespace pool

}  // namespace zipstream

#endif
