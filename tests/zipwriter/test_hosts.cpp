// What depends on the host's integer widths: data that a host with a 32-bit size_t cannot
// hold in memory is refused, never cut to the width of a cast. On 64-bit hosts there is no
// such size, and the tests say so and skip; scripts/cross.sh runs them on armhf.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

struct HostsTest : ::testing::Test {
  void SetUp() override {
    resetwritehook();
    if (SIZE_MAX >= static_cast<uint64_t>(INT64_MAX)) GTEST_SKIP() << "size_t holds every size";
  }
  void TearDown() override { resetwritehook(); }
};

const int64_t beyond = static_cast<int64_t>(static_cast<uint64_t>(SIZE_MAX) + 1);

TEST_F(HostsTest, WholeEntryBeyondSizeMaxIsRefused) {
  // The buffer is tiny: a call that went on would read far past it or cut the size.
  const uint8_t data[4] = {1, 2, 3, 4};
  for (int method : {0, 8}) {
    for (int64_t size : {beyond, beyond + 5, INT64_MAX}) {
      SCOPED_TRACE(testing::Message() << "method " << method << " size " << size);
      MemFile f;
      zs_archive *a = zs_init(f.fd(), nullptr);
      int64_t ws = 7;
      StderrCapture err;
      EXPECT_EQ(zs_writeentry(a, data, size, "big.bin", 0, method, &ws), nullptr);
      EXPECT_EQ(err.text(), "zs_writeentry(big.bin): " + std::to_string(size) +
                                " bytes cannot be held in memory on this host\n");
      EXPECT_EQ(ws, 0);
      EXPECT_EQ(a->entrycount, 0);
      EXPECT_EQ(writehook.calls, 0);
      zs_free(a);
      resetwritehook();
    }
  }
}

TEST_F(HostsTest, StreamedDataBeyondSizeMaxIsRefused) {
  const uint8_t data[4] = {1, 2, 3, 4};
  for (int method : {0, 8}) {
    SCOPED_TRACE(testing::Message() << "method " << method);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    zs_entry *e = zs_entrybegin(a, "big.bin", 0, method, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(zs_entrydata(a, e, data, 4, 0, nullptr), nullptr);
    uint32_t crc = e->crc;
    uint64_t written = a->writtenbytes;
    int64_t ws = 7;
    StderrCapture err;
    EXPECT_EQ(zs_entrydata(a, e, data, beyond, 1, &ws), nullptr);
    EXPECT_EQ(err.text(), "zs_entrydata(big.bin): " + std::to_string(beyond) +
                              " bytes cannot be held in memory on this host\n");
    EXPECT_EQ(ws, 0);
    EXPECT_EQ(e->crc, crc) << "refused before the CRC moved";
    EXPECT_EQ(e->uncompressedsize, 4u);
    EXPECT_EQ(a->writtenbytes, written);
    // The entry still ends as the four bytes it was given.
    ASSERT_NE(zs_entryend(a, e, nullptr), nullptr);
    std::vector<uint8_t> b = f.bytes();
    ASSERT_GE(b.size(), 16u);
    size_t dd = b.size() - 16;
    EXPECT_EQ(le32(b, dd), 0x08074B50u);
    EXPECT_EQ(le32(b, dd + 4), static_cast<uint32_t>(crc32(0, data, 4)));
    EXPECT_EQ(le32(b, dd + 12), 4u);
    zs_free(a);
  }
}

}  // namespace
