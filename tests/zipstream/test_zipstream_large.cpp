// zipstream on a file past 4 GiB: a 5 GiB sparse file archived in every mode, the archive
// piped into a sparse file and read back by file and streaming readers; its length and spans
// known beforehand, stored and deflated.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const char fivegibcksum[] = "3128462852 5368709120\n";  // cksum of 5 GiB of zero bytes

TEST(ZipStreamLarge, FiveGibibyteFileInEveryMode) {
  const std::string dir = tempdir();
  // Removed on every path out of the test, failed assertions included.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { run("rm -rf " + quote(dir)); }
  } cleanup{dir};
  ASSERT_EQ(run("cd " + quote(dir) +
                " && truncate -s 5G big.dat && printf 'small file\\n' > small.txt")
                .status,
            0);  // sparse: costs no disk
  struct Mode {
    const char *name, *args;
    bool deflated;
  } modes[] = {{"deflated", "", true},
               {"stored", "-0", false},
               {"deflated-streamed", "-s", true},
               {"stored-streamed", "-0 -s", false}};
  // The archives are written side by side, each through a pipe into a sparse file, each run
  // filling a cache of compressed forms; the status of zipstream itself goes to a file of its
  // own.
  ASSERT_EQ(run("mkdir " + quote(dir + "/cache")).status, 0);
  const std::string cache = " --cache " + quote(dir + "/cache");
  std::vector<std::future<RunResult>> made;
  for (const auto &m : modes) {
    made.push_back(std::async(std::launch::async, run,
                              "cd " + quote(dir) + " && { '" ZIPSTREAM "' -q " + m.args + cache +
                                  " big.dat small.txt; echo $? > " + m.name +
                                  ".status; } | "
                                  "dd of=" +
                                  m.name + ".zip bs=1M iflag=fullblock conv=sparse status=none"));
  }
  for (size_t i = 0; i < made.size(); i++) {
    SCOPED_TRACE(modes[i].name);
    EXPECT_EQ(made[i].get().status, 0);
    EXPECT_EQ(run("cat " + quote(dir + "/" + modes[i].name + ".status")).out, "0\n");
    // The length is known beforehand, ZIP64 extra fields, 24-byte descriptors and all: stored
    // from the walk, deflated from the cache the run filled and (once) by compressing again.
    const std::string archive = quote(dir + "/" + modes[i].name + ".zip");
    const std::string zipstream = "cd " + quote(dir) + " && '" ZIPSTREAM "' -q " + modes[i].args;
    RunResult length = run("stat -c %s " + archive);
    RunResult size = run(zipstream + cache + " --size big.dat small.txt");
    EXPECT_EQ(size.status, 0);
    EXPECT_EQ(size.out, length.out) << "--size against the bytes written";
    if (modes[i].deflated && std::string(modes[i].name) == "deflated") {
      EXPECT_EQ(run(zipstream + " --size big.dat small.txt").out, length.out) << "cold";
    }
    // Spans with the cache warm: the last MiB (the end of big.dat's data, its descriptor,
    // small.txt, the central directory), and 64 KiB in the middle of big.dat's data.
    const long long total = std::stoll(length.out);
    const long long tail = std::min(total, 1048576LL), middle = total / 2;
    const std::string span = quote(dir + "/span.bin");
    EXPECT_EQ(run(zipstream + cache + " --range " + std::to_string(total - tail) +
                  "- big.dat small.txt > " + span + " && tail -c " + std::to_string(tail) + " " +
                  archive + " | cmp - " + span)
                  .status,
              0)
        << "the last MiB";
    EXPECT_EQ(run(zipstream + cache + " --range " + std::to_string(middle) + "-" +
                  std::to_string(middle + 65535) + " big.dat small.txt > " + span +
                  " && tail -c +" + std::to_string(middle + 1) + " " + archive +
                  " | head -c 65536 | cmp - " + span)
                  .status,
              0)
        << "64 KiB at " << middle;
  }
  struct Job {
    std::string what, want;
    std::future<RunResult> result;
  };
  std::vector<Job> jobs;
  for (const auto &m : modes) {
    std::string a = quote(dir + "/" + m.name + ".zip");
    std::vector<std::pair<std::string, std::string>> readers = {
        {"unzip", "unzip -p " + a + " big.dat"},
        {"bsdtar pipe", "cat " + a + " | bsdtar -xOf - big.dat"},
        {"python zipfile",
         "python3 -c 'import sys, zipfile, shutil\n"
         "shutil.copyfileobj(zipfile.ZipFile(sys.argv[1]).open(\"big.dat\"), "
         "sys.stdout.buffer, 1 << 20)' " +
             a}};
    if (m.deflated)  // ZipInputStream takes a data descriptor only after deflated data
      readers.push_back(
          {"java ZipInputStream",
           "cat " + a + " | java " ZIPWRITER_TEST_SOURCE_DIR "/CatZip.java - big.dat"});
    for (const auto &[reader, command] : readers)
      jobs.push_back(
          {std::string(m.name) + " " + reader, fivegibcksum,
           std::async(std::launch::async, run, "{ " + command + " || echo failed $?; } | cksum")});
    jobs.push_back({std::string(m.name) + " unzip -t and the small file", "small file\n",
                    std::async(std::launch::async, run,
                               "unzip -tqq " + a + " >/dev/null && unzip -p " + a + " small.txt")});
  }
  for (auto &job : jobs) {
    SCOPED_TRACE(job.what);
    RunResult r = job.result.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, job.want);
  }
}

}  // namespace
