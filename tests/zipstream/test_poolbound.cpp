// The engine's buffer pool against its promise, whatever the order of takes and gives: the
// buffers it holds, lent and kept together, never pass its limit while it keeps any, and it
// keeps buffers for reuse all the same.
#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pool.h"

namespace {

using namespace zipstream;

const size_t mib = 1048576;

// A seeded sequence of takes and gives of the sizes jobs ask for (a block, its output, whole
// files and their compressed forms), lent buffers given back in any order, checked after
// each step, under a limit of one block, of a few and of a worker's share.
TEST(PoolBound, LentAndKeptWithinTheLimit) {
  const size_t sizes[] = {pool::smallest, 200000,  256 * 1024,    512 * 1024, mib - 4096, mib,
                          mib + 5,        2 * mib, 4 * mib + 4096};
  for (size_t limit : {mib, 3 * mib, 8 * mib + 131072}) {
    SCOPED_TRACE(limit);
    pool::limit(limit);
    std::mt19937 random(static_cast<unsigned>(limit));
    std::vector<std::pair<uint8_t *, size_t>> lent;
    size_t mostkept = 0;
    const uint64_t reused = pool::counts().reused;
    for (int step = 0; step < 3000; step++) {
      if (lent.empty() || (random() % 2 == 0 && lent.size() < 10)) {
        size_t capacity = sizes[random() % (sizeof sizes / sizeof sizes[0])];
        uint8_t *bytes = pool::take(&capacity);
        bytes[0] = bytes[capacity - 1] = static_cast<uint8_t>(step);
        lent.emplace_back(bytes, capacity);
      } else {
        size_t i = random() % lent.size();
        pool::give(lent[i].first, lent[i].second);
        lent.erase(lent.begin() + static_cast<std::ptrdiff_t>(i));
      }
      pool::Counts now = pool::counts();
      ASSERT_TRUE(now.kept == 0 || now.lent + now.kept <= limit)
          << "step " << step << ": " << now.lent << " bytes lent and " << now.kept << " kept";
      mostkept = std::max(mostkept, now.kept);
    }
    for (const auto &[bytes, capacity] : lent) pool::give(bytes, capacity);
    EXPECT_EQ(pool::counts().lent, 0u);
    EXPECT_LE(pool::counts().kept, limit);
    EXPECT_GT(mostkept, 0u) << "the pool kept nothing for reuse";
    EXPECT_GT(pool::counts().reused, reused) << "no buffer was lent again";
    pool::limit(0);
    EXPECT_EQ(pool::counts().kept, 0u);
  }
}

}  // namespace
