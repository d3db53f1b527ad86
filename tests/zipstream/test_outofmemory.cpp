// zipstream out of memory on any of its threads, under an address-space limit: a bounded sweep
// of limits, from the least at which zipstream starts at all up to where the run succeeds,
// that counts outcomes. Each run ends with the archive, complete, or with one line saying that
// memory ran out, status 1, no temporary file and the previous archive kept; never with
// std::terminate (SIGABRT, status 134), which an allocation that fails outside the code that
// turns std::bad_alloc into the stop causes on the writer or a worker thread.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

class OutOfMemory : public FolderTest {
 protected:
  OutOfMemory() : FolderTest("outofmemory") {}

  // zipstream under `kib` KiB of address space.
  Outcome limited(size_t kib, const std::vector<std::string> &args) {
    return bounded(dir_, args, {}, 60, {"prlimit", "--as=" + std::to_string(kib * 1024), "--"});
  }

  // Files left beside x.zip: its temporary files.
  int temporaries() {
    int n = 0;
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d)) n += std::string(e->d_name).rfind(".x.zip.", 0) == 0;
      closedir(d);
    }
    return n;
  }
};

TEST_F(OutOfMemory, EveryLimitEndsInTheArchiveOrTheStop) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves terabytes of address space: no limit on it can hold";
#else
  // 1,000 small files: the jobs that the writer takes at once, and the batches the workers
  // hand back, are long lists of them, so that the hand-over allocates while memory is short.
  std::mt19937 random(41);
  const size_t sizes[] = {10, 100, 1000, 3000};
  for (int d = 0; d < 10; d++) {
    std::string folder = dir_ + "/tree/d" + std::to_string(d);
    ASSERT_EQ(sh("mkdir -p '" + folder + "'"), 0);
    for (int f = 0; f < 100; f++) {
      std::string piece(sizes[random() % 4] / 50 + 1, '\0');
      for (char &c : piece) c = static_cast<char>(random());
      std::string data;
      for (int i = 0; i < 50; i++) data += piece;
      std::ofstream(folder + "/f" + std::to_string(f), std::ios::binary) << data;
    }
  }
  // The least address space zipstream starts in (the loader maps its libraries first).
  size_t floor = 0;
  for (size_t kib = 2048; kib <= 65536 && floor == 0; kib += 512)
    if (limited(kib, {"--version"}).status == 0) floor = kib;
  ASSERT_NE(floor, 0u) << "zipstream does not start under 64 MiB";

  // The stop's line; before it, the library's own line when the archive itself could not be
  // made (no message hook to take it yet).
  const std::regex stop(
      "(zs_init[a-z]*: Cannot allocate memory\n)?"
      "zipstream: (out of memory|[^\n]*: Cannot allocate memory) \\(stopped\\)\n");
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    const std::vector<std::string> args = {"-q", "-j", threads, "-o", "x.zip", "tree"};
    ASSERT_EQ(bounded(dir_, args), (Outcome{"", "", 0}));
    const std::string archive = contents(dir_ + "/x.zip");
    int runs = 0, complete = 0, stopped = 0, insuccession = 0;
    std::string other;
    // Up in steps of 256 KiB until three runs in succession are complete; 200 runs at most.
    for (size_t kib = floor; runs < 200 && (runs < 30 || insuccession < 3); kib += 256, runs++) {
      Outcome got = limited(kib, args);
      const bool same = contents(dir_ + "/x.zip") == archive;  // new, or kept
      if (got == Outcome{"", "", 0} && same) {
        complete++;
        insuccession++;
      } else if (got.status == 1 && got.out.empty() && std::regex_match(got.err, stop) && same) {
        stopped++;
        insuccession = 0;
      } else {
        other += std::to_string(kib) + " KiB: status " + std::to_string(got.status) + ", " +
                 got.err.substr(0, 200) + (same ? "" : " (x.zip changed)") + "\n";
        insuccession = 0;
      }
      EXPECT_EQ(temporaries(), 0) << kib << " KiB: a temporary file is left";
    }
    SCOPED_TRACE(testing::Message() << runs << " runs from " << floor << " KiB: " << complete
                                    << " complete, " << stopped << " stopped");
    EXPECT_EQ(other, "");
    EXPECT_GT(stopped, 0) << "no limit was tight enough to run out";
    EXPECT_GE(insuccession, 3) << "no limit was loose enough to succeed";
  }
#endif
}

}  // namespace
