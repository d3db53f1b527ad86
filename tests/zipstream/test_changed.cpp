// A file changed while zipstream reads it, at a fixed point (the preloaded hook changes it just
// before its first read): its size, modification or status change time once read differ from
// what the walk saw, which zipstream says ("changed while it was read", status 0, as for a
// size change), and the entry holds the bytes read, its CRC theirs.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

const size_t mib = 1048576;

class Changed : public FolderTest {
 protected:
  Changed() : FolderTest("changed") {}

  // The entry's bytes as Python's zipfile reads them, once it has checked the CRC of each.
  std::string archived(const std::string &archive, const std::string &name) {
    std::string out = dir_ + "/entry.bin";
    EXPECT_EQ(sh("python3 -c 'import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n"
                 "open(sys.argv[3], \"wb\").write(z.read(sys.argv[2]))' '" +
                 archive + "' '" + name + "' '" + out + "'"),
              0);
    return contents(out);
  }

  // Waits until the clock that stamps status changes has moved past the status change time of
  // `path`: a change made from now on gives it another one, however coarse that clock is.
  void pastchangetime(const std::string &path) {
    const std::string probe = dir_ + "/probe";
    struct stat file, now;
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    for (int i = 0; i < 10000; i++) {
      sh(":");  // a process's worth of time, and a new file's times below
      ASSERT_EQ(sh("touch '" + probe + "'"), 0);
      ASSERT_EQ(stat(probe.c_str(), &now), 0);
      if (now.st_ctim.tv_sec > file.st_ctim.tv_sec ||
          (now.st_ctim.tv_sec == file.st_ctim.tv_sec && now.st_ctim.tv_nsec > file.st_ctim.tv_nsec))
        return;
    }
    FAIL() << "the status change clock did not move";
  }
};

// Rewritten in place at the same size (the size check alone cannot see it), or only its mode
// changed (its status change time alone moves), in every way a file is read: whole, stored or
// deflated; streamed by -s; past the whole-file budget, its blocks read by the workers. The
// same archive at -j 1 and -j 4. (That an unchanged file says nothing, every other test of a
// run's standard error checks.)
TEST_F(Changed, SaidAndArchivedAsRead) {
  struct {
    const char *what;
    size_t size;
    std::vector<std::string> flags;
  } files[] = {
      {"whole, deflated", 3000, {}},
      {"whole, stored", 3000, {"-0"}},
      {"streamed with -s", 3000, {"-s"}},
      {"streamed, deflated", 5 * mib + 1000, {}},
      {"streamed, stored", 4 * mib + 1, {"-0"}},
  };
  const char *const changes[] = {"rewritten", "mode"};
  for (const auto &f : files) {
    for (const std::string change : changes) {
      SCOPED_TRACE(std::string(f.what) + ", " + change);
      std::string first;
      for (const char *threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + threads);
        const std::string original = binary(f.size, 3);
        put("g/f", original);
        ASSERT_EQ(sh("chmod 644 '" + dir_ + "/g/f' && touch -d @1300000000 '" + dir_ + "/g/f'"), 0);
        Env env;
        std::string want = std::string(f.size, 'g');
        if (change == "rewritten") {
          env = {{"ZIPSTREAM_TEST_FILE", dir_ + "/g/f"},
                 {"ZIPSTREAM_TEST_SIZE", std::to_string(f.size)}};
        } else {
          pastchangetime(dir_ + "/g/f");
          env = {{"ZIPSTREAM_TEST_FILE", dir_ + "/g/f"}, {"ZIPSTREAM_TEST_MODE", "600"}};
          want = original;
        }
        std::vector<std::string> args = f.flags;
        args.insert(args.end(), {"-q", "-j", threads, "-o", "x.zip", "g/f"});
        Outcome got = bounded(dir_, args, hooked(env));
        EXPECT_EQ(got, (Outcome{"", "zipstream: g/f: changed while it was read\n", 0}));
        EXPECT_TRUE(archived(dir_ + "/x.zip", "g/f") == want) << "not the bytes read";
        std::string bytes = contents(dir_ + "/x.zip");
        if (first.empty())
          first = bytes;
        else
          EXPECT_TRUE(bytes == first) << "differs from -j 1";
      }
    }
  }
}

}  // namespace
