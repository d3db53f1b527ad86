// zipstream's process tests over the small tree (smalltree.h): which entries are stored and
// which deflated. A whole file that deflate does not make smaller is stored, as zip does; the
// suffixes of zip's -n are stored without trying; --size, --range and the cache agree with the
// run on every one; and what -n and SOURCE_DATE_EPOCH say when they are given wrong.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smalltree.h"

namespace {

using Args = std::vector<std::string>;

Args operator+(Args a, const Args &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each entry's method and compressed size, by name (directories left out).
std::map<std::string, std::pair<int, long long>> methods(const std::string &archive) {
  std::map<std::string, std::pair<int, long long>> got;
  for (const auto &e : listzip(archive).entries)
    if (e.name.back() != '/') got[e.name] = {e.method, e.compressed};
  return got;
}

// A whole file is stored where deflate does not make it smaller (empty, three bytes, noise)
// and deflated where it does; a streamed one stays deflated, its noise in deflate's stored
// blocks (5 bytes in each 64 KiB). The readers read every one back; --size, --range 0- and a --size
// from the cache the run filled give the run's length and bytes.
TEST_F(ZipStream, StoredWhereDeflateDoesNotHelp) {
  const std::map<std::string, std::string> files = {{"m/empty", ""},
                                                    {"m/three", "abc"},
                                                    {"m/noise", binary(100000, 7)},
                                                    {"m/text", text(200000)},
                                                    {"m/bignoise", binary(budget + 1000, 8)}};
  for (const auto &[name, data] : files) put(name, data);
  ASSERT_EQ(sh("mkdir '" + dir_ + "/cache'"), 0);
  struct {
    Args mode;
    std::map<std::string, int> want;  // method of each entry
  } cases[] = {
      {{"-6"}, {{"m/empty", 0}, {"m/three", 0}, {"m/noise", 0}, {"m/text", 8}, {"m/bignoise", 8}}},
      {{"-1"}, {{"m/empty", 0}, {"m/three", 0}, {"m/noise", 0}, {"m/text", 8}, {"m/bignoise", 8}}},
      {{"-9", "-s"},
       {{"m/empty", 8}, {"m/three", 8}, {"m/noise", 8}, {"m/text", 8}, {"m/bignoise", 8}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode[0] + (c.mode.size() > 1 ? " -s" : ""));
    const Args cache = {"--cache", dir_ + "/cache"};
    ASSERT_EQ(zipstream(c.mode + cache + Args{"-q", "-o", "m.zip", "m"}), (Outcome{"", "", 0}));
    auto got = methods(dir_ + "/m.zip");
    for (const auto &[name, method] : c.want) {
      SCOPED_TRACE(name);
      EXPECT_EQ(got[name].first, method);
      const long long size = static_cast<long long>(files.at(name).size());
      if (method == 0) {
        EXPECT_EQ(got[name].second, size);
      } else if (name == "m/bignoise") {
        EXPECT_LE(got[name].second, size + size / 10000);  // 5 bytes in each 64 KiB
      } else if (name == "m/noise") {
        EXPECT_GT(got[name].second, size);  // streamed: deflate's stored blocks, larger
      }
    }
    expectreaders(dir_ + "/m.zip", files);
    const std::string archive = contents(dir_ + "/m.zip");
    const std::string length = std::to_string(archive.size()) + "\n";
    EXPECT_EQ(zipstream(Args{"--size"} + c.mode + Args{"m"}), (Outcome{length, "", 0}));
    EXPECT_EQ(zipstream(Args{"--size"} + c.mode + cache + Args{"m"}), (Outcome{length, "", 0}));
    EXPECT_TRUE(zipstream(c.mode + cache + Args{"-q", "--range", "0-", "m"}).out == archive);
    EXPECT_TRUE(zipstream(c.mode + Args{"-q", "--range", "0-", "m"}).out == archive);
  }
}

// zip's -n SUFFIXES (colon-separated, case ignored) where no path is -: those files are
// stored without trying, however well they compress, a large one streamed stored;
// --store-suffixes says the same, and either changes the tag. With the path -, -n names
// standard input as it always did; --stdin-name names it too, and both at once are refused.
TEST_F(ZipStream, SuffixesStoredWithoutTrying) {
  const long long small = static_cast<long long>(text(100000).size());
  const long long large = static_cast<long long>(text(budget + 5).size());
  put("n/a.gz", text(100000));
  put("n/b.JPG", text(100000));
  put("n/c.txt", text(100000));
  put("n/large.jpg", text(budget + 5));
  for (const Args &suffixes : {Args{"-n", ".gz:.jpg"}, Args{"--store-suffixes", ".GZ:.jpg"},
                               Args{"-n", ".gz", "--store-suffixes", ".jpg"}}) {
    SCOPED_TRACE(suffixes[1]);
    ASSERT_EQ(zipstream(suffixes + Args{"-q", "-o", "n.zip", "n"}), (Outcome{"", "", 0}));
    auto got = methods(dir_ + "/n.zip");
    EXPECT_EQ(got["n/a.gz"], std::make_pair(0, small));
    EXPECT_EQ(got["n/b.JPG"], std::make_pair(0, small));
    EXPECT_EQ(got["n/c.txt"].first, 8);
    EXPECT_EQ(got["n/large.jpg"], std::make_pair(0, large));
    EXPECT_EQ(zipstream(Args{"--size"} + suffixes + Args{"n"}),
              (Outcome{std::to_string(filesize(dir_ + "/n.zip")) + "\n", "", 0}));
    EXPECT_NE(zipstream(Args{"--size", "--tag"} + suffixes + Args{"n"}).out,
              zipstream({"--size", "--tag", "n"}).out);
  }
  Outcome named = zipstream({"-q", "-n", "from.gz", "-", "n/c.txt"}, dir_ + "/n/c.txt");
  ASSERT_EQ(named.status, 0) << named.err;
  std::ofstream(dir_ + "/s.zip", std::ios::binary) << named.out;
  auto got = methods(dir_ + "/s.zip");
  EXPECT_EQ(got.count("from.gz"), 1u) << "-n with - names standard input";
  EXPECT_EQ(got["from.gz"].first, 8) << "and lists no suffix";
  Outcome both = zipstream({"-q", "--stdin-name", "x", "-n", "y", "-"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err.substr(0, both.err.find('\n') + 1),
            "zipstream: -n and --stdin-name both name standard input\n");
  // A name that cannot be an entry's is said with the option that gave it.
  struct {
    Args args;
    std::string line;
  } bad[] = {
      {{"--stdin-name", "", "-"}, "zipstream: --stdin-name '': empty entry name\n"},
      {{"-n", ".", "-"}, "zipstream: -n .: empty entry name\n"},
      {{"--stdin-name", "d/", "-"},
       "zipstream: --stdin-name d/: an entry name for data cannot "
       "end in /\n"},
  };
  for (const auto &b : bad) {
    Outcome got = zipstream(b.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err.substr(0, got.err.find('\n') + 1), b.line);
  }
}

// A SOURCE_DATE_EPOCH that is not a count of seconds: one line naming it, status 2, and no
// help text (the mistake is in the environment, not the command line).
TEST_F(ZipStream, BadSourceDateEpochIsOneLine) {
  for (const char *value : {"abc", "-5", "1.5", "12 ", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    setenv("SOURCE_DATE_EPOCH", value, 1);
    Outcome got = zipstream({"-q", "tree"});
    unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(got, (Outcome{"",
                            "zipstream: SOURCE_DATE_EPOCH=" + std::string(value) +
                                ": not a whole number of seconds since 1970-01-01 00:00:00 "
                                "UTC\n",
                            2}));
  }
}

}  // namespace
