// The walk's set of entry names: every name found again, by insert and by contains, however
// many came between (the table doubles, the chunks fill), and names that differ by a byte, a
// length or a prefix told apart.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "names.h"

namespace {

TEST(NameSet, FindsEveryNameAgain) {
  zipstream::NameSet names;
  // 200,000 names of 20 to 255 bytes: 28 MB in 27 chunks, the table doubled nine times.
  auto name = [](int i) {
    std::string s = "d" + std::to_string(i % 997) + "/f" + std::to_string(i);
    s.resize(20 + static_cast<size_t>(i) % 236, static_cast<char>('a' + i % 26));
    return s;
  };
  const int n = 200000;
  EXPECT_FALSE(names.contains(name(0)));
  for (int i = 0; i < n; i++) ASSERT_TRUE(names.insert(name(i))) << i;
  for (int i = 0; i < n; i++) ASSERT_TRUE(names.contains(name(i))) << i;
  for (int i = 0; i < n; i++) ASSERT_FALSE(names.insert(name(i))) << i;
  EXPECT_FALSE(names.contains(name(n)));
  EXPECT_EQ(names.size(), static_cast<size_t>(n));
  for (const char *near : {"", "d", "d1", "d1/", "d1/f1", "D1/f1"})
    EXPECT_TRUE(names.insert(near)) << near;
  for (const char *near : {"", "d", "d1", "d1/", "d1/f1", "D1/f1"})
    EXPECT_FALSE(names.insert(near)) << near;
  EXPECT_TRUE(names.insert(std::string(255, 'x')));
  EXPECT_TRUE(names.insert(std::string(254, 'x')));
  EXPECT_FALSE(names.insert(std::string(255, 'x')));
  // Past 255 bytes a name's length takes three bytes: long names side by side with short.
  for (size_t length : {256u, 300u, 4000u, 65535u})
    EXPECT_TRUE(names.insert(std::string(length, 'x')));
  for (size_t length : {256u, 300u, 4000u, 65535u})
    EXPECT_FALSE(names.insert(std::string(length, 'x')));
  EXPECT_TRUE(names.contains(std::string(4000, 'x')));
  EXPECT_FALSE(names.contains(std::string(3999, 'x') + "y"));
  EXPECT_THROW(names.insert(std::string(65536, 'x')), std::length_error);
  EXPECT_TRUE(names.insert(std::string("a\0b", 3)));
  EXPECT_TRUE(names.insert(std::string("a\0c", 3)));
  EXPECT_FALSE(names.insert(std::string("a\0b", 3)));
}

}  // namespace
