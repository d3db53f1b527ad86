// zipstream's messages as scripts read them: its own output met on the walk is left out in
// words that are not a skip's, on every path that writes or plans an archive; a path of any
// length is shown cut to its first 400 bytes and how many more, on one readable line.
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

class Messages : public FolderTest {
 protected:
  Messages() : FolderTest("messages") {}

  // The entry names of an archive, one a line, once Python's zipfile has checked every CRC.
  std::string names(const std::string &archive) {
    std::string list = dir_ + "/names.txt";
    EXPECT_EQ(sh("python3 -c 'import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n"
                 "print(\"\".join(n + \"\\n\" for n in z.namelist()), end=\"\")' '" +
                 archive + "' > '" + list + "'"),
              0);
    return contents(list);
  }
};

// The archive being written, and the one it replaces, lie in the tree: each is left out with
// "left out: ...", never "(skipped)", and the status stays 0, whether the archive is written
// (deflated, stored and streamed, as ranges) or only measured (--size, which must count
// exactly what the next run writes).
TEST_F(Messages, OwnOutputIsLeftOutNotSkipped) {
  put("t/a.txt", "Tohoku, 2011-03-11\n");
  put("t/b.bin", binary(5000, 1));
  ASSERT_EQ(bounded(dir_, {"-q", "-o", "t/out.zip", "t"}).status, 0);
  const std::string temp =
      "zipstream: t/\\.out\\.zip\\.[A-Za-z0-9]{6}: left out: the archive "
      "being written\n";
  const std::string old = "zipstream: t/out\\.zip: left out: the archive being written\n";
  struct {
    const char *what;
    std::vector<std::string> args;
    std::string err;  // a regular expression
  } cases[] = {
      {"--size", {"--size", "-0"}, old},
      {"stored", {"-0"}, temp + old},
      {"deflated", {}, temp + old},
      {"streamed", {"-s"}, temp + old},
      {"a range", {"-0", "--range", "0-"}, temp + old},
  };
  std::string size;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-q", "-o", "t/out.zip", "t"});
    Outcome got = bounded(dir_, args);
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(std::regex_match(got.err, std::regex(c.err))) << got.err;
    const std::string what = c.what;
    if (what == "--size") {
      size = got.out;
      continue;
    }
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(names(dir_ + "/t/out.zip"), "t/\nt/a.txt\nt/b.bin\n");
    if (what == "stored") {
      EXPECT_EQ(size, std::to_string(contents(dir_ + "/t/out.zip").size()) + "\n");
    }
  }
}

// Paths from -@ (one a line, the list held in a file on standard input), cut past 400 bytes
// before a whole UTF-8 character, with the count of the rest; control bytes escaped still.
TEST_F(Messages, LongPathsAreCut) {
  const std::string a400(400, 'a');
  struct {
    const char *what;
    std::string path, shown, reason;
  } cases[] = {
      {"400 bytes, whole", "no/" + a400.substr(3), "no/" + a400.substr(3),
       "No such file or directory"},
      {"401 bytes", "no/" + a400.substr(2), "no/" + a400.substr(3) + "[... 1 more byte]",
       "No such file or directory"},
      {"a character across the cut", "no/" + a400.substr(4) + "\xc3\xa9" + "bbbb",
       "no/" + a400.substr(4) + "[... 6 more bytes]", "No such file or directory"},
      {"control bytes before the cut", "no/\x1b[2J" + a400,
       "no/\\x1b[2J" + a400.substr(7) + "[... 7 more bytes]", "No such file or directory"},
      {"1 MiB", std::string(1048576, 'a'), a400 + "[... 1048176 more bytes]", "File name too long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir_ + "/list.txt", std::ios::binary) << c.path << "\n";
    Outcome got = runprogram(ZIPSTREAM, "zipstream", {"-q", "-@", "-o", "x.zip"}, "UTC", dir_,
                             dir_ + "/list.txt");
    EXPECT_EQ(got, (Outcome{"", "zipstream: " + c.shown + ": " + c.reason + " (skipped)\n", 1}));
  }
}

}  // namespace
