// The walk's set of directories entered: each found again with the name it was first added
// under, however many came between (the table doubles, the chunks fill), and the same inode
// number on another device told apart from it.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "directories.h"

namespace {

TEST(DirectorySet, FindsEveryDirectoryAgainWithItsFirstName) {
  zipstream::DirectorySet set;
  // 150,000 directories on three devices, inode numbers in runs as file systems hand them
  // out, names of 1 to 300 bytes: the table doubles twelve times, the names fill 29 chunks
  // growing from 4 KiB to 1 MiB.
  auto name = [](int i) { return std::string(1 + static_cast<size_t>(i) % 300, 'a' + i % 26); };
  const int n = 150000;
  std::string_view first;
  for (int i = 0; i < n; i++)
    ASSERT_TRUE(
        set.insert(static_cast<dev_t>(i % 3), static_cast<ino_t>(i / 3 + 2), name(i), &first))
        << i;
  EXPECT_EQ(set.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    ASSERT_FALSE(
        set.insert(static_cast<dev_t>(i % 3), static_cast<ino_t>(i / 3 + 2), "again", &first))
        << i;
    ASSERT_EQ(first, name(i)) << i;
  }
  // The same inode on a fourth device is another directory; so is device 0 with a new inode.
  EXPECT_TRUE(set.insert(3, 2, "elsewhere", &first));
  EXPECT_TRUE(set.insert(0, n, "", &first));
  EXPECT_FALSE(set.insert(0, n, "x", &first));
  EXPECT_EQ(first, "");
  EXPECT_FALSE(set.insert(3, 2, "x", &first));
  EXPECT_EQ(first, "elsewhere");
  // Names as long as the library may write.
  EXPECT_TRUE(set.insert(5, 1, std::string(65535, 'z'), &first));
  EXPECT_FALSE(set.insert(5, 1, "x", &first));
  EXPECT_EQ(first, std::string(65535, 'z'));
}

}  // namespace
