// zipstream on a file past 4 GiB: a 5 GiB sparse file archived in every mode, the archive
// piped into a sparse file and read back by file and streaming readers.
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
  ASSERT_EQ(run("cd " + quote(dir) + " && truncate -s 5G big.dat && printf 'small file\\n' > small.txt")
                .status, 0);  // sparse: costs no disk
  struct Mode {
    const char *name, *args;
    bool deflated;
  } modes[] = {{"deflated", "", true}, {"stored", "-0", false},
               {"deflated-streamed", "-s", true}, {"stored-streamed", "-0 -s", false}};
  // The archives are written side by side, each through a pipe into a sparse file; the
  // status of zipstream itself goes to a file of its own.
  std::vector<std::future<RunResult>> made;
  for (const auto &m : modes) {
    made.push_back(std::async(std::launch::async, run,
                              "cd " + quote(dir) + " && { '" ZIPSTREAM "' -q " + m.args +
                                  " big.dat small.txt; echo $? > " + m.name + ".status; } | "
                                  "dd of=" + m.name + ".zip bs=1M iflag=fullblock conv=sparse status=none"));
  }
  for (size_t i = 0; i < made.size(); i++) {
    SCOPED_TRACE(modes[i].name);
    EXPECT_EQ(made[i].get().status, 0);
    EXPECT_EQ(run("cat " + quote(dir + "/" + modes[i].name + ".status")).out, "0\n");
    // A stored archive's length is known beforehand: ZIP64 extra fields, 24-byte descriptors
    // and all.
    if (!modes[i].deflated) {
      RunResult size = run("cd " + quote(dir) + " && '" ZIPSTREAM "' --size -q " + modes[i].args +
                           " big.dat small.txt");
      RunResult length = run("stat -c %s " + quote(dir + "/" + modes[i].name + ".zip"));
      EXPECT_EQ(size.status, 0);
      EXPECT_EQ(size.out, length.out) << "--size against the bytes written";
    }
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
        {"python zipfile", "python3 -c 'import sys, zipfile, shutil\n"
                           "shutil.copyfileobj(zipfile.ZipFile(sys.argv[1]).open(\"big.dat\"), "
                           "sys.stdout.buffer, 1 << 20)' " + a}};
    if (m.deflated)  // ZipInputStream takes a data descriptor only after deflated data
      readers.push_back({"java ZipInputStream",
                         "cat " + a + " | java " ZIPWRITER_TEST_SOURCE_DIR "/CatZip.java - big.dat"});
    for (const auto &[reader, command] : readers)
      jobs.push_back({std::string(m.name) + " " + reader, fivegibcksum,
                      std::async(std::launch::async, run,
                                 "{ " + command + " || echo failed $?; } | cksum")});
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
