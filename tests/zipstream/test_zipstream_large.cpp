// zipstream on a file past 4 GiB: a 5 GiB sparse file archived in every mode, the archive
// piped into a sparse file and read back by file and streaming readers.
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Result {
  int status;
  std::string out;
};

Result sh(const std::string &command) {
  Result r{-1, {}};
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) r.out.append(chunk, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string quote(const std::string &s) { return "'" + s + "'"; }

const char fivegibcksum[] = "3128462852 5368709120\n";  // cksum of 5 GiB of zero bytes

TEST(ZipStreamLarge, FiveGibibyteFileInEveryMode) {
  char pattern[] = "/tmp/zipstream-large-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // Removed on every path out of the test, failed assertions included.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { sh("rm -rf " + quote(dir)); }
  } cleanup{dir};
  ASSERT_EQ(sh("cd " + quote(dir) + " && truncate -s 5G big.dat && printf 'small file\\n' > small.txt")
                .status, 0);  // sparse: costs no disk
  struct Mode {
    const char *name, *args;
    bool deflated;
  } modes[] = {{"deflated", "", true}, {"stored", "-0", false},
               {"deflated-streamed", "-s", true}, {"stored-streamed", "-0 -s", false}};
  // The archives are written side by side, each through a pipe into a sparse file; the
  // status of zipstream itself goes to a file of its own.
  std::vector<std::future<Result>> made;
  for (const auto &m : modes) {
    made.push_back(std::async(std::launch::async, sh,
                              "cd " + quote(dir) + " && { '" ZIPSTREAM "' -q " + m.args +
                                  " big.dat small.txt; echo $? > " + m.name + ".status; } | "
                                  "dd of=" + m.name + ".zip bs=1M iflag=fullblock conv=sparse status=none"));
  }
  for (size_t i = 0; i < made.size(); i++) {
    SCOPED_TRACE(modes[i].name);
    EXPECT_EQ(made[i].get().status, 0);
    EXPECT_EQ(sh("cat " + quote(dir + "/" + modes[i].name + ".status")).out, "0\n");
  }
  struct Job {
    std::string what, want;
    std::future<Result> result;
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
                      std::async(std::launch::async, sh,
                                 "{ " + command + " || echo failed $?; } | cksum")});
    jobs.push_back({std::string(m.name) + " unzip -t and the small file", "small file\n",
                    std::async(std::launch::async, sh,
                               "unzip -tqq " + a + " >/dev/null && unzip -p " + a + " small.txt")});
  }
  for (auto &job : jobs) {
    SCOPED_TRACE(job.what);
    Result r = job.result.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, job.want);
  }
}

}  // namespace
