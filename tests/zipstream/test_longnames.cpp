// zipstream's process tests over the small tree (smalltree.h): names past 255 bytes archived
// whole, directories with theirs, and the limits the walk still has (65,535 bytes a name, 256
// directories deep), each read back by the real readers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smalltree.h"

namespace {

// A relative path of `total` bytes below `top`, in components of at most 200 bytes (each
// within NAME_MAX), filled with `fill`.
std::string longpath(const std::string &top, size_t total, char fill) {
  std::string path = top + "/";
  while (path.size() + 201 < total) path += std::string(200, fill) + "/";
  return path + std::string(total - path.size(), fill);
}

// Every name past 255 bytes is archived whole: a 252-byte file name one directory down, a
// 300-byte and a 4,000-byte path, a directory whose name is 255 bytes (256 with its "/") and
// one of 600, each with a file in it, and an empty directory of 300 bytes; deflated, stored
// and streamed. The run says nothing and exits 0; five readers extract every file by its
// whole name and make the directories; --size counts the long names.
TEST_F(ZipStream, LongNamesArchivedWhole) {
  std::map<std::string, std::string> want = {{"long/sub/" + std::string(252, 'f'), text(3000)},
                                             {longpath("long", 300, 'a'), binary(5000, 1)},
                                             {longpath("long", 4000, 'b'), text(100)},
                                             {longpath("long", 255, 'd') + "/inside",
                                              "in a directory of 255 bytes"},
                                             {longpath("long", 600, 'e') + "/inside",
                                              "in a directory of 600 bytes"}};
  for (const auto &[name, data] : want) put(name, data);
  std::string empty = longpath("long", 300, 'g');
  ASSERT_EQ(sh("mkdir -p '" + dir_ + "/" + empty + "'"), 0);
  const std::vector<std::string> dirs = {longpath("long", 255, 'd'), longpath("long", 600, 'e'),
                                         empty};
  for (const std::vector<std::string> &mode :
       {std::vector<std::string>{}, std::vector<std::string>{"-0"},
        std::vector<std::string>{"-0", "-s"}}) {
    SCOPED_TRACE(mode.empty() ? "deflated" : mode.size() == 1 ? "-0" : "-0 -s");
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-o", "x.zip", "long"});
    EXPECT_EQ(zipstream(args), (Outcome{"", "", 0}));
    expectreaders(dir_ + "/x.zip", want, dirs, true);
    std::string names = listnames(dir_ + "/x.zip");
    for (const auto &d : dirs) EXPECT_NE(names.find(d + "/\n"), std::string::npos) << d;
    if (mode.empty()) continue;
    args.insert(args.begin(), "--size");
    EXPECT_EQ(zipstream(args), (Outcome{std::to_string(filesize(dir_ + "/x.zip")) + "\n", "", 0}));
  }
}

// The limits: a name of 65,535 bytes is archived (standard input's, named by -n), one of
// 65,536 skipped; a tree more than 256 directories deep is archived to that depth and the
// rest skipped with one line, where its names would still be short.
TEST_F(ZipStream, NameAndDepthLimits) {
  std::string longest(65535, 'n');
  EXPECT_EQ(zipstream({"-o", "x.zip", "-n", longest, "-"}, dir_ + "/tree/readme.txt"),
            (Outcome{"", "", 0}));
  ZipListing listed = listzip(dir_ + "/x.zip");
  ASSERT_EQ(listed.entries.size(), 1u);
  EXPECT_EQ(listed.entries[0].name, longest);
  EXPECT_EQ(readzip(dir_ + "/x.zip", longest), files_.at("tree/readme.txt"));
  EXPECT_EQ(zipstream({"-o", "x.zip", "-n", longest + "n", "-", "tree/readme.txt"}),
            (Outcome{"", "zipstream: -: entry name longer than 65535 bytes (skipped)\n", 1}));
  expectreaders(dir_ + "/x.zip", only({"tree/readme.txt"}));

  // 257 directories, one in the other, and a file at the bottom.
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  std::string deep = "deep";
  for (int level = 0; level < 257; level++) {
    const char *name = level == 0 ? "deep" : "a";
    ASSERT_EQ(mkdirat(fd, name, 0755), 0);
    int next = openat(fd, name, O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    if (level > 0) deep += "/a";
  }
  close(openat(fd, "f", O_WRONLY | O_CREAT, 0644));
  close(fd);
  std::string shown = deep.substr(0, 400) + "[... " + std::to_string(deep.size() - 400) +
                      " more bytes]";
  std::string skip = "zipstream: " + shown + ": more than 256 directories deep (skipped)\n";
  EXPECT_EQ(zipstream({"-o", "x.zip", "deep"}), (Outcome{"", skip, 1}));
  EXPECT_EQ(countzip(dir_ + "/x.zip"), 256);
  EXPECT_EQ(zipstream({"--size", "-0", "-o", "x.zip", "deep"}).status, 1);
}

}  // namespace
