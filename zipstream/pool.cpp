// The engine's buffer pool, on every thread: the walk takes blocks, workers take whole files
// and compressed forms, the writer gives most of them back. Each buffer is an anonymous
// mapping of exactly its capacity, all of it counted as resident, so that the pool's count is
// what the buffers can cost, and a mapping can be lent again at another size: shrunk in
// place or grown by mremap, which keeps the pages it has. One lock, taken twice for each
// buffer, never across a system call. The kept buffers are a list threaded through their own
// first bytes, oldest first, so that giving a buffer back never allocates (it runs in a
// destructor, while memory may be short).
#include "pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(address, size)   ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace zipstream {

namespace pool {
namespace {

// A kept buffer's first bytes.
struct Kept {
  Kept *next;
  size_t capacity;
};

std::mutex lock;
Kept *oldest = nullptr;  // the kept buffers, in the order they came back
Kept *newest = nullptr;
size_t most = 0;  // the limit
Counts now;

size_t pagesize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Unmaps a chain of kept buffers, unlinked before, without the lock.
void release(Kept *chain) {
  while (chain != nullptr) {
    Kept *next = chain->next;
    ASAN_UNPOISON_MEMORY_REGION(chain, chain->capacity);
    munmap(chain, chain->capacity);
    chain = next;
  }
}

// Unlinks the oldest kept buffers while lent and kept, with `more` bytes, pass the limit;
// returns them as a chain. With the lock held.
Kept *unlinkover(size_t more) {
  Kept *chain = nullptr;
  Kept **end = &chain;
  while (oldest != nullptr && now.lent + now.kept + more > most) {
    Kept *k = oldest;
    oldest = k->next;
    now.kept -= k->capacity;
    k->next = nullptr;
    *end = k;
    end = &k->next;
  }
  if (oldest == nullptr) newest = nullptr;
  return chain;
}

// Unlinks the kept buffer nearest in size to `want` (the fewest pages to map or unmap), or
// returns null when none is kept. With the lock held.
Kept *unlinknearest(size_t want) {
  Kept *best = nullptr;
  Kept *beforebest = nullptr;
  size_t bestdistance = SIZE_MAX;
  Kept *before = nullptr;
  for (Kept *k = oldest; k != nullptr; before = k, k = k->next) {
    size_t distance = k->capacity > want ? k->capacity - want : want - k->capacity;
    if (distance < bestdistance) {
      best = k;
      beforebest = before;
      bestdistance = distance;
    }
  }
  if (best == nullptr) return nullptr;
  (beforebest != nullptr ? beforebest->next : oldest) = best->next;
  if (newest == best) newest = beforebest;
  now.kept -= best->capacity;
  return best;
}

// A mapping of `want` bytes: `kept` (of `has` bytes) shrunk or grown to it, or a new one.
// MAP_FAILED when the system refuses; `kept` is gone then.
void *place(Kept *kept, size_t has, size_t want) {
  if (kept == nullptr)
    return mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASAN_UNPOISON_MEMORY_REGION(kept, has);
  if (has == want) return kept;
  uint8_t *bytes = reinterpret_cast<uint8_t *>(kept);
  if (has > want) {
    // The pages past `want` go back; by munmap, which ThreadSanitizer sees, where a shrinking
    // mremap would leave its record of their last accesses for whatever is mapped there next.
    if (munmap(bytes + want, has - want) == 0) return kept;
    munmap(kept, has);
    return MAP_FAILED;
  }
#if defined(__SANITIZE_THREAD__)
  // A mapping that mremap moved leaves its old pages unmapped unseen by ThreadSanitizer, which
  // would then report the next mapping there as racing with the old one: a new mapping instead.
  munmap(kept, has);
  return mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#else
  void *moved = mremap(kept, has, want, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) munmap(kept, has);
  return moved;
#endif
}

}  // namespace

size_t roundup(size_t n) {
  if (n < smallest) return n;
  size_t page = pagesize();
  return n > SIZE_MAX - page ? n : (n + page - 1) / page * page;  // on overflow, n: refused
}

uint8_t *take(size_t *capacity) {
  size_t want = roundup(*capacity);
  if (want < smallest) {
    *capacity = want;
    return new uint8_t[want];
  }
  if (want % pagesize() != 0) throw std::bad_alloc();
  Kept *kept;
  size_t has = 0;
  Kept *freed;
  {
    std::lock_guard<std::mutex> hold(lock);
    kept = unlinknearest(want);
    if (kept != nullptr) {
      has = kept->capacity;
      if (has > want && has - want <= want / 8) want = has;  // near enough: lent as it is
      now.reused++;
      if (has != want) now.resized++;
    } else {
      now.fresh++;
    }
    freed = unlinkover(want);
    now.lent += want;  // claimed now: two threads taking at once see each other's
  }
  release(freed);
  void *bytes = place(kept, has, want);
  if (bytes == MAP_FAILED) {
    // What the pool keeps may be what the system lacks (an address-space limit): all of it
    // goes, and a new mapping is asked for once more.
    Kept *all;
    {
      std::lock_guard<std::mutex> hold(lock);
      all = oldest;
      oldest = newest = nullptr;
      now.kept = 0;
    }
    release(all);
    bytes = place(nullptr, 0, want);
    if (bytes == MAP_FAILED) {
      std::lock_guard<std::mutex> hold(lock);
      now.lent -= want;
      throw std::bad_alloc();
    }
  }
  *capacity = want;
  return static_cast<uint8_t *>(bytes);
}

void give(uint8_t *bytes, size_t capacity) noexcept {
  if (bytes == nullptr) return;
  if (capacity < smallest) {
    delete[] bytes;
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    now.lent -= capacity;
    if (now.lent + now.kept + capacity <= most) {
      Kept *k = new (bytes) Kept{nullptr, capacity};
      (newest != nullptr ? newest->next : oldest) = k;
      newest = k;
      now.kept += capacity;
      // Under AddressSanitizer, a buffer used after it was given back is caught: all but the
      // list's link is poisoned until the buffer is lent again.
      ASAN_POISON_MEMORY_REGION(bytes + sizeof(Kept), capacity - sizeof(Kept));
      return;
    }
  }
  munmap(bytes, capacity);
}

void limit(size_t bytes) {
  Kept *freed;
  {
    std::lock_guard<std::mutex> hold(lock);
    most = bytes;
    freed = unlinkover(0);
  }
  release(freed);
}

Counts counts() {
  std::lock_guard<std::mutex> hold(lock);
  return now;
}

}  // namespace pool

void Giveback::operator()(uint8_t *bytes) const noexcept { pool::give(bytes, capacity); }

void Buffer::reserve(size_t n) {
  if (n <= capacity) return;
  size_t given = n;
  uint8_t *bytes = pool::take(&given);
  std::unique_ptr<uint8_t[], Giveback> bigger(bytes, Giveback{given});
  if (size > 0) std::copy(data.get(), data.get() + size, bigger.get());
  data = std::move(bigger);
  capacity = given;
}

}  // namespace zipstream
