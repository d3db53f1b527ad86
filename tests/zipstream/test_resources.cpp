// zipstream's process tests over the small tree (smalltree.h): memory, descriptors and threads
// running short: the memory bound behind a slow file, tight descriptor limits, allocations and
// mappings refused, no threads at all.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smalltree.h"

namespace {

// Runs `command` in /bin/sh and returns the peak resident size in KiB of the largest process
// among the shell and those it waited for (wait4 reports theirs with its own), or -1 when the
// command fails.
long peakresident(const std::string &command) {
  std::string text = command;
  char shell[] = "sh", dashc[] = "-c";
  char *argv[] = {shell, dashc, text.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// The memory bound holds behind a file that is slow to come: the first read of "m/a" is held
// (through the read hook) until the writing thread waits for it, so that everything the walk
// hands over meanwhile is in flight at once. The bound must stop the walk: blocks of a
// streamed file read by the writer itself at -j 1, whole files read by the other worker at
// -j 2. Peak resident size stays under 16 MiB plus 10 MiB per worker, inside the README's
// bound (17 MiB, 10 MiB per worker and the entries' part), where the inputs, 96 and 64 MiB
// (sparse files: no disk), would hold far more; and
// the archive that went out is as long as --size says. Stored, so that finished jobs hold all
// their data. Not under the sanitizers, whose own memory swamps the figure.
TEST_F(ZipStream, MemoryBoundBehindASlowFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are part of the resident size";
#endif
  std::string files = "mkdir m && cd m && printf 'held\\n' > a && truncate -s 96M blocks";
  std::string wholes;
  for (int i = 10; i < 26; i++) {
    files += " && truncate -s 4M c" + std::to_string(i);
    wholes += " m/c" + std::to_string(i);
  }
  ASSERT_EQ(sh("cd '" + dir_ + "' && " + files), 0);
  struct {
    const char *what;
    int threads;
    std::string paths;
  } cases[] = {
      {"streamed blocks, -j 1", 1, "m/a m/blocks"},
      {"whole files, -j 2", 2, "m/a" + wholes},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string args = " -0 -q -j " + std::to_string(c.threads) + " " + c.paths;
    Outcome size = runprogram("/bin/sh", "sh", {"-c", "'" ZIPSTREAM "' --size" + args}, "UTC",
                              dir_);
    ASSERT_EQ(size.status, 0) << size.err;
    std::string cmd = "cd '" + dir_ + "' && env";
    for (const auto &[k, v] : hooked({{"ZIPSTREAM_TEST_HOLD", dir_ + "/m/a"}}))
      cmd += " '" + k + "=" + v + "'";
    cmd += " timeout 120 '" ZIPSTREAM "'" + args + " | wc -c > count.txt";
    long peak = peakresident(cmd);
    ASSERT_GT(peak, 0) << "the run failed";
    EXPECT_EQ(contents(dir_ + "/count.txt"), size.out) << "the archive's length";
    EXPECT_LT(peak, (16 + 10 * c.threads) * 1024L) << "peak resident size in KiB";
  }
}

// n/ under `dir`: `count` sparse files of `size` (truncate's form), each before a small one.
void largeandsmall(const std::string &dir, int count, const std::string &size) {
  std::string files = "mkdir n";
  for (int i = 10; i < 10 + count; i++) {
    std::string n = "n/" + std::to_string(i);
    files += " && truncate -s " + size + " " + n + "-large && echo " + n + " > " + n + "-small";
  }
  ASSERT_EQ(sh("cd '" + dir + "' && " + files), 0);
}

// Each large file in flight holds the descriptor its workers read it by, taken from the
// engine's count with those of the whole files: under a tight limit, twenty of them between
// small whole files give the archive of the unlimited run, at -j 1 and 15, where opening
// them all at once would run out. Sparse files: no disk. Not under ASan and UBSan, whose vptr
// check probes memory through a pipe that a process using every descriptor it may cannot
// make; ThreadSanitizer runs it.
TEST_F(ZipStream, LargeFilesUnderADescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's vptr check needs a descriptor of its own";
#endif
  largeandsmall(dir_, 20, "5M");
  for (const char *threads : {"1", "15"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    ASSERT_EQ(bounded(dir_, {"-q", "-j", threads, "-o", "free.zip", "n"}), (Outcome{"", "", 0}));
    EXPECT_EQ(bounded(dir_, {"-q", "-j", threads, "-o", "tight.zip", "n"}, {}, 60,
                      {"prlimit", "--nofile=12", "--"}),
              (Outcome{"", "", 0}));
    EXPECT_TRUE(contents(dir_ + "/tight.zip") == contents(dir_ + "/free.zip"));
  }
}

// A large file's last block, a short one, travels in a batch of its own: gathered with the
// whole files after it, it would wait with them for the descriptor that its own entry's end
// holds, at the smallest limit that leaves the engine one descriptor.
TEST_F(ZipStream, ShortLastBlocksUnderTheSmallestDescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's vptr check needs a descriptor of its own";
#endif
  largeandsmall(dir_, 4, "5243000");
  ASSERT_EQ(bounded(dir_, {"-q", "-j", "4", "-o", "free.zip", "n"}), (Outcome{"", "", 0}));
  // The descriptors a test inherits vary: the limits around the smallest, each run complete
  // or stopped for want of descriptors, never hung.
  int complete = 0;
  for (const char *limit : {"--nofile=8", "--nofile=9", "--nofile=10"}) {
    SCOPED_TRACE(limit);
    Outcome o = bounded(dir_, {"-q", "-j", "4", "-o", "tight.zip", "n"}, {}, 20,
                        {"prlimit", limit, "--"});
    if (o == Outcome{"", "", 0}) {
      complete++;
      EXPECT_TRUE(contents(dir_ + "/tight.zip") == contents(dir_ + "/free.zip"));
    } else {
      EXPECT_EQ(o, (Outcome{"", "zipstream: n: Too many open files (stopped)\n", 1}));
    }
  }
  EXPECT_GT(complete, 0);
}

// A large file that cannot be opened gives back the descriptor the walk took for it: from the
// least limit under which the tree is archived at all (the descriptors a test inherits vary)
// and the two above it, with one large file refused, that file is skipped and the rest
// archived, where a descriptor kept would leave the walk waiting for ever for it.
TEST_F(ZipStream, RefusedLargeFileGivesItsDescriptorBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's vptr check needs a descriptor of its own";
#endif
  largeandsmall(dir_, 4, "5243000");
  auto limited = [&](int limit, const char *threads, const Env &env) {
    return bounded(dir_, {"-q", "-j", threads, "-o", "tight.zip", "n"}, hooked(env), 10,
                   {"prlimit", "--nofile=" + std::to_string(limit), "--"});
  };
  int floor = 0;
  for (int limit = 4; limit <= 64 && floor == 0; limit++)
    if (limited(limit, "1", {}) == Outcome{"", "", 0}) floor = limit;
  ASSERT_NE(floor, 0);
  const Env deny = {{"ZIPSTREAM_TEST_DENY", "n/11-large"}};
  const Outcome skipped{"", "zipstream: n/11-large: Permission denied (skipped)\n", 1};
  ASSERT_EQ(bounded(dir_, {"-q", "-o", "free.zip", "n"}, hooked(deny)), skipped);
  for (int limit = floor; limit < floor + 3; limit++) {
    for (const char *threads : {"1", "4"}) {
      SCOPED_TRACE(testing::Message() << "--nofile=" << limit << " -j " << threads);
      EXPECT_EQ(limited(limit, threads, deny), skipped);
      EXPECT_TRUE(contents(dir_ + "/tight.zip") == contents(dir_ + "/free.zip"));
    }
  }
}

// Under -s each small file holds a descriptor until its entry's end is written, and its one
// block may still sit in the batch being gathered: the walk, out of descriptors, must hand
// that batch over before it waits, or it waits for ever for a block nobody was given.
TEST_F(ZipStream, StreamedSmallFilesUnderADescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's vptr check needs a descriptor of its own";
#endif
  std::string files = "mkdir s";
  for (int i = 10; i < 50; i++)
    files += " && echo " + std::to_string(i) + " > s/" + std::to_string(i);
  ASSERT_EQ(sh("cd '" + dir_ + "' && " + files), 0);
  ASSERT_EQ(bounded(dir_, {"-q", "-s", "-j", "8", "-o", "free.zip", "s"}), (Outcome{"", "", 0}));
  EXPECT_EQ(bounded(dir_, {"-q", "-s", "-j", "8", "-o", "tight.zip", "s"}, {}, 20,
                    {"prlimit", "--nofile=20", "--"}),
            (Outcome{"", "", 0}));
  EXPECT_TRUE(contents(dir_ + "/tight.zip") == contents(dir_ + "/free.zip"));
}

// A thousand directories of two files each, and the archive of it without any limit.
std::string thousanddirectories(const std::string &dir) {
  for (int d = 0; d < 1000; d++) {
    char name[32];
    snprintf(name, sizeof name, "/t/d%04d", d);
    std::string sub = dir + name;
    if (mkdir((dir + "/t").c_str(), 0755) != 0 && errno != EEXIST) return "";
    if (mkdir(sub.c_str(), 0755) != 0) return "";
    std::ofstream(sub + "/f1") << "first file of " << name << "\n";
    std::ofstream(sub + "/f2") << "second file of " << name << "\n";
  }
  return dir + "/t";
}

// A way to run short of a resource: what limits the run, and the one line the run must stop
// with (empty: it stops with any one line or completes), or that it must complete.
struct Shortage {
  std::string what;
  std::string limit;    // shell words before the command
  std::string wrapper;  // programs run between timeout and zipstream
  Env env;              // the hook's variables
  std::string stop;
  bool mustcomplete = false;
};

// A shell's limit, such as "ulimit -n 9".
Shortage shelllimit(const std::string &words) { return {words, words + ";", "", {}, "", false}; }

// Opening `path` fails with `error` (an errno's name): the run stops with `line`.
Shortage refusal(const std::string &what, const std::string &path, const std::string &error,
                 const std::string &line) {
  return {what, "",   "", {{"ZIPSTREAM_TEST_DENY", path}, {"ZIPSTREAM_TEST_DENY_ERRNO", error}},
          line, false};
}

// Allocations of `bytes` or more fail: the run stops, out of memory.
Shortage allocationsfail(const std::string &bytes) {
  return {"allocation fails",
          "",
          "",
          {{"ZIPSTREAM_TEST_NOMEM", bytes}},
          "zipstream: out of memory (stopped)\n",
          false};
}

// `wrapper` runs zipstream, and the run completes all the same.
Shortage completes(const std::string &what, const std::string &wrapper) {
  return {what, "", wrapper, {}, "", true};
}

// Running out of descriptors, memory or threads never drops an input behind a complete-looking
// archive: each run gives the archive of the unlimited run, byte for byte, or stops with one
// line naming what ran out (not an innocent file), status 1 and no central directory. At -j 1
// and the default, so the outcome cannot hang on the thread count.
TEST_F(ZipStream, ResourcesRunningOut) {
  ASSERT_FALSE(thousanddirectories(dir_).empty());
  ASSERT_EQ(sh("chmod 755 '" + dir_ + "'"), 0);
  ASSERT_EQ(hookedrun(dir_, {"-q", "-j", "1", "t"}, {}, dir_ + "/ref.zip"), (Outcome{"", "", 0}));
  const std::string ref = contents(dir_ + "/ref.zip");
  ASSERT_EQ(sh("unzip -Z1 '" + dir_ + "/ref.zip' | wc -l | grep -qx 3001"), 0);
  // The run as a user of its own takes zipstream and the hook from copies in the test's folder:
  // that user may not enter the checkout that holds the build.
  const std::vector<std::string> copies = staged(dir_ + "/bin", {ZIPSTREAM, ZIPSTREAM_HOOK});
  ASSERT_EQ(copies.size(), 2u);
  const bool sanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      true;
#else
      false;
#endif
  const Shortage cases[] = {
      shelllimit("ulimit -n 9"),
      shelllimit("ulimit -n 12"),
      shelllimit("ulimit -n 20"),
      refusal("open: ENOMEM", "t/d0007/f2", "ENOMEM",
              "zipstream: t/d0007/f2: Cannot allocate memory (stopped)\n"),
      refusal("open: EMFILE", "t/d0007/f2", "EMFILE",
              "zipstream: t/d0007/f2: Too many open files (stopped)\n"),
      refusal("opendir: ENOMEM", "t/d0007", "ENOMEM",
              "zipstream: t/d0007: Cannot allocate memory (stopped)\n"),
      allocationsfail("65536"),
      // Root is not held to RLIMIT_NPROC: the run is a user's. Threads that cannot start leave
      // the work to the writer thread. The sanitizers need threads of their own. The limit
      // counts every process of the user, so the run takes a uid of its own: other tests run
      // as nobody at the same time.
      completes("no threads",
                "prlimit --nproc=1 setpriv --reuid=64917 --regid=64917 --clear-groups"),
      shelllimit("ulimit -v 150000"),
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The sanitizers need address space for their shadow, threads of their own, and a pipe to
    // probe memory (UBSan's vptr check), which a process out of descriptors cannot make.
    if (sanitized && (c.wrapper.find("nproc") != std::string::npos || !c.limit.empty())) continue;
    for (const char *threads : {"1", ""}) {
      SCOPED_TRACE(std::string("-j ") + threads);
      // The redirections come before the limits: the shell needs descriptors for them.
      std::string cmd = "cd '" + dir_ + "' && (" + c.limit + " exec timeout 60 " + c.wrapper +
                        " env";
      const bool asanother = c.wrapper.find("setpriv") != std::string::npos;
      for (const auto &[k, v] : hooked(c.env, asanother ? copies[1] : ""))
        cmd += " '" + k + "=" + v + "'";
      cmd += " '" + (asanother ? copies[0] : std::string(ZIPSTREAM)) + "' -q " +
             (*threads ? "-j 1 " : "") + "t) > out.zip 2> err.txt";
      int status = sh(cmd);
      std::string err = contents(dir_ + "/err.txt");
      if (status == 0) {
        EXPECT_TRUE(c.stop.empty()) << "completed where it must stop";
        EXPECT_EQ(err, "");
        EXPECT_TRUE(contents(dir_ + "/out.zip") == ref) << "differs from the unlimited run";
      } else {
        EXPECT_FALSE(c.mustcomplete) << err;
        EXPECT_EQ(status, 1) << err;
        if (!c.stop.empty()) {
          EXPECT_EQ(err, c.stop);
        } else {
          EXPECT_TRUE(std::regex_match(err, std::regex("zipstream: [^\n]+ \\(stopped\\)\n")))
              << err;
        }
        EXPECT_NE(sh("unzip -tqq '" + dir_ + "/out.zip' >/dev/null 2>&1"), 0)
            << "a partial archive with a central directory";
      }
    }
  }
  // -o keeps the old file when the run stops.
  put("keep.zip", "old");
  Outcome got = hookedrun(dir_, {"-q", "-o", "keep.zip", "t"}, {{"ZIPSTREAM_TEST_NOMEM", "65536"}},
                          dir_ + "/out.zip");
  EXPECT_EQ(got, (Outcome{"", "zipstream: out of memory (stopped)\n", 1}));
  EXPECT_EQ(contents(dir_ + "/keep.zip"), "old");
  EXPECT_EQ(sh("ls -a '" + dir_ + "' | grep -q '^\\.keep'"), 1) << "the temporary file is left";
}

// A big buffer the system refuses (the pool maps a whole file's buffer itself): the job is
// tried again alone, then the run stops with the same line as any allocation, after the
// entries before it, without a central directory.
TEST_F(ZipStream, BufferRefused) {
  put("big/a.txt", "before\n");
  put("big/b.bin", binary(3 << 20, 3));
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    Outcome got = hookedrun(dir_, {"-q", "-j", threads, "big"},
                            {{"ZIPSTREAM_TEST_NOMEM", "2097152"}}, dir_ + "/out.zip");
    EXPECT_EQ(got, (Outcome{"", "zipstream: out of memory (stopped)\n", 1}));
    std::string out = contents(dir_ + "/out.zip");
    EXPECT_NE(out.find("big/a.txt"), std::string::npos) << "stopped before the first entry";
    EXPECT_EQ(out.find("PK\x01\x02"), std::string::npos) << "a central directory";
  }
}

}  // namespace
