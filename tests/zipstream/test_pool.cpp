// The engine's buffer pool: the sizes it hands out, what it lends again, the limit on what it
// holds, a refused allocation, a use after giving back, and threads taking and giving at once.
#include <unistd.h>

#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pool.h"

namespace {

using namespace zipstream;

const size_t mib = 1048576;

// Every test leaves the pool as it found it: nothing lent, nothing kept.
class Pool : public ::testing::Test {
 protected:
  void TearDown() override {
    pool::limit(0);
    EXPECT_EQ(pool::counts().lent, 0u) << "a buffer given back is still counted as lent";
    EXPECT_EQ(pool::counts().kept, 0u);
  }
};

// Capacities: a small buffer is malloc's, of the size asked and not counted; from 128 KiB on,
// whole pages, counted while lent, and every byte of them writable.
TEST_F(Pool, Sizes) {
  pool::limit(16 * mib);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct {
    size_t asked, given;
    bool counted;
  } cases[] = {
      {1, 1, false},
      {pool::smallest - 1, pool::smallest - 1, false},
      {pool::smallest, pool::smallest, true},
      {pool::smallest + 1, pool::smallest + page, true},
      {mib + page + 1, mib + 2 * page, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.asked);
    size_t capacity = c.asked;
    uint8_t *bytes = pool::take(&capacity);
    EXPECT_EQ(capacity, c.given);
    EXPECT_EQ(pool::counts().lent, c.counted ? c.given : 0u);
    memset(bytes, 0xA5, capacity);
    pool::give(bytes, capacity);
  }
}

// A buffer given back is lent again, to the next job of any size: as it is when it is at most
// an eighth larger, shrunk when larger than that, grown when smaller. The counts follow.
TEST_F(Pool, LendsAgain) {
  pool::limit(64 * mib);
  size_t capacity = mib;
  uint8_t *first = pool::take(&capacity);
  pool::give(first, capacity);
  EXPECT_EQ(pool::counts().kept, mib);
  struct {
    size_t asked, given;
  } cases[] = {
      {mib, mib},           // the same size
      {mib - 100000, mib},  // an eighth smaller at most: as it is
      {mib / 2, mib / 2},   // shrunk
      {3 * mib, 3 * mib},   // grown
  };
  auto before = pool::counts();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.asked);
    capacity = c.asked;
    uint8_t *bytes = pool::take(&capacity);
    EXPECT_EQ(capacity, c.given);
    EXPECT_EQ(pool::counts().kept, 0u) << "not the kept buffer";
    EXPECT_EQ(pool::counts().lent, c.given);
    memset(bytes, 0x5A, capacity);
    pool::give(bytes, capacity);
    EXPECT_EQ(pool::counts().kept, c.given);
  }
  EXPECT_EQ(pool::counts().reused - before.reused, 4u);
  EXPECT_EQ(pool::counts().resized - before.resized, 2u);
  EXPECT_EQ(pool::counts().fresh, before.fresh);
}

// Growing a Buffer keeps the bytes in use, from malloc's sizes into the pool's and on.
TEST_F(Pool, ReserveKeepsBytes) {
  pool::limit(16 * mib);
  Buffer b;
  std::vector<uint8_t> want;
  for (size_t n : {size_t{4096}, size_t{300000}, 2 * mib}) {
    b.reserve(n);
    ASSERT_GE(b.capacity, n);
    while (want.size() < n) want.push_back(static_cast<uint8_t>(want.size() * 7 + 1));
    memcpy(b.data.get() + b.size, want.data() + b.size, n - b.size);
    b.size = n;
  }
  b.reserve(3 * mib);
  EXPECT_EQ(memcmp(b.data.get(), want.data(), want.size()), 0);
  EXPECT_EQ(pool::counts().lent, b.capacity);
  b = Buffer();
  EXPECT_EQ(pool::counts().lent, 0u);
}

// What the pool holds, lent and kept together, stays within the limit: a buffer given back
// past it is unmapped, a new one unmaps the oldest kept, a lower limit unmaps at once.
TEST_F(Pool, Limit) {
  pool::limit(3 * mib);
  std::vector<uint8_t *> lent;
  for (int i = 0; i < 4; i++) {
    size_t capacity = mib;
    lent.push_back(pool::take(&capacity));
  }
  EXPECT_EQ(pool::counts().lent, 4 * mib);  // lent past the limit: the engine's bound decides
  for (uint8_t *bytes : lent) pool::give(bytes, mib);
  EXPECT_EQ(pool::counts().kept, 3 * mib);
  // The oldest kept buffer grows to 2.5 MiB; the other two go to make room.
  size_t capacity = 2 * mib + mib / 2;
  uint8_t *big = pool::take(&capacity);
  EXPECT_EQ(pool::counts().lent, capacity);
  EXPECT_EQ(pool::counts().kept, 0u);
  pool::give(big, capacity);
  EXPECT_EQ(pool::counts().kept, capacity);
  pool::limit(mib);
  EXPECT_EQ(pool::counts().kept, 0u);
}

// The system refusing a mapping: everything kept goes first, then std::bad_alloc, with the
// counts as they were.
TEST_F(Pool, Refused) {
  if (sizeof(size_t) < 8) GTEST_SKIP() << "needs a size past any address space";
  pool::limit(16 * mib);
  // The nearest in size is lost in the attempt to grow it, the other must go before the
  // second attempt.
  size_t capacity = 2 * mib, other = mib;
  uint8_t *bytes = pool::take(&capacity);
  pool::give(pool::take(&other), other);
  pool::give(bytes, capacity);
  ASSERT_EQ(pool::counts().kept, 3 * mib);
  size_t huge = size_t{1} << 60;
  EXPECT_THROW(pool::take(&huge), std::bad_alloc);
  EXPECT_EQ(pool::counts().kept, 0u) << "the kept buffers were not given up";
  EXPECT_EQ(pool::counts().lent, 0u);
}

// Under AddressSanitizer, a buffer written after it was given back is reported.
TEST_F(Pool, UseAfterGiveCaught) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs AddressSanitizer";
#else
  pool::limit(16 * mib);
  size_t capacity = mib;
  uint8_t *bytes = pool::take(&capacity);
  pool::give(bytes, capacity);
  EXPECT_DEATH(static_cast<volatile uint8_t *>(bytes)[capacity / 2] = 1, "use-after-poison");
#endif
}

// Threads taking and giving at once, as the walk, the workers and the writer do: every byte
// lent is one thread's alone (a pattern written and read back), and the counts come out even.
TEST_F(Pool, Threads) {
  pool::limit(8 * mib);
  std::vector<std::thread> threads;
  std::vector<int> damaged(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &damaged] {
      for (int i = 0; i < 100; i++) {
        size_t capacity = pool::smallest + static_cast<size_t>((i * 7 + t * 13) % 16) * 65536;
        uint8_t *bytes = pool::take(&capacity);
        uint8_t mark = static_cast<uint8_t>(t * 64 + i);
        memset(bytes, mark, capacity);
        std::this_thread::yield();
        for (size_t k = 0; k < capacity; k += 4093) damaged[t] += bytes[k] != mark;
        pool::give(bytes, capacity);
      }
    });
  }
  for (auto &t : threads) t.join();
  for (int d : damaged) EXPECT_EQ(d, 0);
  EXPECT_EQ(pool::counts().lent, 0u);
  EXPECT_LE(pool::counts().kept, 8 * mib);
}

}  // namespace
