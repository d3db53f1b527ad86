// A directory whose entry name passes 255 bytes only by its trailing slash: a name the file
// system allows (255 bytes) named on the command line, and one whose path in the tree comes to
// 255 bytes. Each run gives an archive every reader opens, with the directory's entry whole,
// its slash included, and its contents, or with the directory skipped with its warning (as the
// library's 255-byte limit had it); never a name cut short, and never a run that stops.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

class NameLimit : public FolderTest {
 protected:
  NameLimit() : FolderTest("namelimit") {}

  // Each entry of x.zip as "name: contents", once unzip -t and Python's zipfile checked it.
  std::set<std::string> entries() {
    std::string list = dir_ + "/entries.txt";
    EXPECT_EQ(sh("cd '" + dir_ +
                 "' && unzip -tqq x.zip > /dev/null && python3 -c 'import zipfile\n"
                 "z = zipfile.ZipFile(\"x.zip\"); assert z.testzip() is None\n"
                 "for i in z.infolist(): print(i.filename + \": \" + z.read(i).decode().strip())'"
                 " > '" +
                 list + "'"),
              0);
    std::set<std::string> got;
    std::string text = contents(list);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      got.insert(text.substr(at, end - at));
    return got;
  }
};

TEST_F(NameLimit, DirectoryOfTheLongestNameIsWholeOrSkipped) {
  const std::string top255(255, 'd');
  const std::string in253 = "t/" + std::string(253, 'e');  // "t/eee...e/" is 256 bytes
  put(top255 + "/f.txt", "in the long one");
  put(in253 + "/g.txt", "in the deep one");
  put("t/a.txt", "beside");
  struct {
    const char *what;
    std::string path, longdir;
    std::set<std::string> rest, inside;
  } cases[] = {
      {"named on the command line",
       top255,
       top255,
       {},
       {top255 + "/: ", top255 + "/f.txt: in the long one"}},
      {"in the tree",
       "t",
       in253,
       {"t/: ", "t/a.txt: beside"},
       {in253 + "/: ", in253 + "/g.txt: in the deep one"}},
  };
  for (const auto &c : cases) {
    for (const char *mode : {"-0", "-6", "-s"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + mode);
      Outcome got = bounded(dir_, {"-q", mode, "-o", "x.zip", c.path});
      std::set<std::string> want = c.rest;
      if (got.status == 0) {
        EXPECT_EQ(got.err, "");
        want.insert(c.inside.begin(), c.inside.end());
      } else {
        EXPECT_EQ(got, (Outcome{"",
                                "zipstream: " + c.longdir +
                                    ": entry name longer than 255 bytes (skipped)\n",
                                1}));
      }
      if (want.empty()) {
        // Nothing else to archive: no archive is kept, and none was there before.
        EXPECT_EQ(sh("test -e '" + dir_ + "/x.zip'"), 1);
        continue;
      }
      EXPECT_EQ(entries(), want);
    }
  }
}

}  // namespace
