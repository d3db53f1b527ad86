// The limits a server puts on a zipstream run: each directory walked once however many links
// lead to it.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

class Limits : public FolderTest {
 protected:
  Limits() : FolderTest("limits") {}

  Outcome run(const std::vector<std::string> &args) { return bounded(dir_, args); }
};

// A tree whose links fan out: L_k/x and L_k/y both lead to L_(k-1), eight levels over L0,
// 256 paths to its file. Each directory is archived once, under the first path that reaches
// it (x before y, in sorted order); each later path is one line naming that first one. The
// stored run, --size, --size --tag with --expect, and --range walk the same way.
TEST_F(Limits, EachDirectoryOnceInEveryMode) {
  put("root/L0/data.txt", "the bottom\n");
  std::string names = "L8/\n", warnings;
  for (int k = 1; k <= 8; k++) {
    std::string level = dir_ + "/root/L" + std::to_string(k);
    ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
    for (const char *link : {"/x", "/y"})
      ASSERT_EQ(symlink(("../L" + std::to_string(k - 1)).c_str(), (level + link).c_str()), 0);
  }
  std::vector<std::string> xs = {"L8"};
  for (int k = 1; k <= 8; k++) xs.push_back(xs.back() + "/x");
  for (int k = 1; k <= 8; k++) names += xs[k] + "/\n";
  names += xs[8] + "/data.txt\n";
  for (int k = 7; k >= 0; k--)
    warnings += "zipstream: " + xs[k] + "/y: directory already archived as " + xs[k + 1] +
                "/ (skipped)\n";
  std::string stored;
  for (const std::vector<std::string> &mode :
       {std::vector<std::string>{"-j1"}, {"-j4"}, {"-0", "-j1"}, {"-0", "-j4"}}) {
    SCOPED_TRACE(mode.back() + (mode.size() > 1 ? " -0" : ""));
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-q", "--beneath", "root", "-o", "x.zip", "L8"});
    Outcome got = run(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, warnings);
    ASSERT_EQ(sh("cd '" + dir_ + "' && unzip -Z1 x.zip > names.txt && unzip -tq x.zip >/dev/null"), 0);
    EXPECT_EQ(contents(dir_ + "/names.txt"), names);
    if (mode.size() > 1) stored = contents(dir_ + "/x.zip");
  }
  Outcome size = run({"-0", "--size", "--beneath", "root", "L8"});
  EXPECT_EQ(size.out, std::to_string(stored.size()) + "\n");
  EXPECT_EQ(size.err, warnings);
  Outcome tag = run({"-0", "--size", "--tag", "--beneath", "root", "L8"});
  ASSERT_EQ(tag.status, 1);
  std::string tagonly = tag.out.substr(tag.out.find(' ') + 1);
  tagonly.pop_back();
  Outcome whole = run({"-0", "--expect", tagonly, "--beneath", "root", "L8"});
  EXPECT_EQ(whole.err, warnings);
  EXPECT_TRUE(whole.out == stored) << "--expect wrote another archive";
  Outcome part = run({"-0", "--range", "100-", "--beneath", "root", "L8"});
  EXPECT_TRUE(part.out == stored.substr(100)) << "--range wrote other bytes";
}

}  // namespace
