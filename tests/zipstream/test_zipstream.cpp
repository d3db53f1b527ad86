// zipstream run as a process: archives of a small tree and of standard input, read back by
// real readers, and every refusal.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../tools/program.h"

namespace {

int sh(const std::string &command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ZipStream : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zipstream-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    // A small tree: nested folders, an empty file, text and binary files, a link to a file
    // (archived as the file) and a link to a directory (not followed).
    files_ = {{"tree/readme.txt", "Sendai, 2011-03-11 05:46:24 UTC\n"},
              {"tree/empty", ""},
              {"tree/waves/HHZ.bin", binary(300000, 1)},
              {"tree/waves/deep/BHN.txt", text(200000)},
              {"tree/z-last.bin", binary(70000, 2)}};
    for (const auto &[name, data] : files_) put(name, data);
    symlink("readme.txt", (dir_ + "/tree/link-to-file").c_str());
    symlink("waves", (dir_ + "/tree/link-to-dir").c_str());
    files_["tree/link-to-file"] = files_["tree/readme.txt"];
  }
  void TearDown() override { sh("rm -rf '" + dir_ + "'"); }

  static std::string binary(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen());
    return s;
  }
  static std::string text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++) s += std::to_string(i * 37 % 1000 - 500) + "\n";
    return s;
  }
  void put(const std::string &name, const std::string &data) {
    std::string path = dir_ + "/" + name;
    sh("mkdir -p \"$(dirname '" + path + "')\"");
    std::ofstream(path, std::ios::binary) << data;
  }
  Outcome zipstream(const std::vector<std::string> &args, const std::string &input = "/dev/null") {
    return runprogram(ZIPSTREAM, "zipstream", args, "UTC", dir_, input);
  }
  // Extracts `archive` with a reader into a fresh folder and compares it with `want`.
  void expectreaders(const std::string &archive, const std::map<std::string, std::string> &want) {
    const std::string readers[] = {
        "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "assert z.testzip() is None; z.extractall(sys.argv[2])' ARCHIVE OUT",
        "unzip -qq ARCHIVE -d OUT",
        "cat ARCHIVE | bsdtar -xf - -C OUT"};
    int n = 0;
    for (std::string reader : readers) {
      std::string out = dir_ + "/out" + std::to_string(n++);
      sh("rm -rf '" + out + "' && mkdir '" + out + "'");
      reader.replace(reader.find("ARCHIVE"), 7, "'" + archive + "'");
      reader.replace(reader.find("OUT"), 3, "'" + out + "'");
      SCOPED_TRACE(reader);
      ASSERT_EQ(sh(reader), 0);
      for (const auto &[name, data] : want) {
        std::ifstream in(out + "/" + name, std::ios::binary);
        EXPECT_TRUE(in.good()) << name;
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == data) << name;
      }
      // Nothing else was archived: the directory link was not followed.
      EXPECT_EQ(sh("test $(find '" + out + "' -type f | wc -l) -eq " + std::to_string(want.size())), 0);
    }
  }
  std::string listnames(const std::string &archive) {
    std::string list = dir_ + "/names.txt";
    sh("zipinfo -1 '" + archive + "' > '" + list + "'");
    std::ifstream in(list);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string dir_;
  std::map<std::string, std::string> files_;
};

TEST_F(ZipStream, TreeInEveryMode) {
  const std::vector<std::vector<std::string>> modes = {{}, {"-0"}, {"-s"}, {"-0", "-s"}};
  for (const auto &mode : modes) {
    std::string flags;
    for (const auto &f : mode) flags += f + " ";
    SCOPED_TRACE("flags: " + flags);
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-o", "tree.zip", "tree"});
    ASSERT_EQ(zipstream(args), (Outcome{"", "", 0}));
    expectreaders(dir_ + "/tree.zip", files_);
    // Sorted walk, names as given.
    EXPECT_EQ(listnames(dir_ + "/tree.zip"),
              "tree/empty\ntree/link-to-file\ntree/readme.txt\ntree/waves/HHZ.bin\n"
              "tree/waves/deep/BHN.txt\ntree/z-last.bin\n");
  }
}

TEST_F(ZipStream, NamesAreMadeRelative) {
  // A leading "/" and "..", "." and empty parts are dropped from the path as given.
  Outcome got = runprogram(ZIPSTREAM, "zipstream",
                           {"-o", "../n.zip", dir_ + "/tree/readme.txt", "../empty",
                            "../waves/./deep//BHN.txt"},
                           "UTC", dir_ + "/tree/waves");
  ASSERT_EQ(got, (Outcome{"", "", 0}));
  EXPECT_EQ(listnames(dir_ + "/tree/n.zip"),
            dir_.substr(1) + "/tree/readme.txt\nempty\nwaves/deep/BHN.txt\n");
}

TEST_F(ZipStream, StandardInputToStandardOutput) {
  put("input.bin", binary(3 * 1048576 + 5, 9));
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-n", "events/stdin.bin", "-"},
        std::vector<std::string>{"-0", "-n", "events/stdin.bin", "-"}}) {
    SCOPED_TRACE(args[0]);
    ASSERT_EQ(sh("cd '" + dir_ + "' && '" ZIPSTREAM "' " + (args.size() == 4 ? "-0 " : "") +
                 "-n events/stdin.bin - < input.bin | cat > stdin.zip"), 0);
    std::ifstream in(dir_ + "/input.bin", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expectreaders(dir_ + "/stdin.zip", {{"events/stdin.bin", data}});
  }
  // The default name of standard input is "-".
  put("small.txt", "abc");
  ASSERT_EQ(zipstream({"-o", "dash.zip", "-"}, dir_ + "/small.txt").status, 0);
  EXPECT_EQ(listnames(dir_ + "/dash.zip"), "-\n");
}

TEST_F(ZipStream, Refusals) {
  std::string longdir = "d/" + std::string(254, 'x');
  put(longdir, "too long a name");
  struct { const char *what; std::vector<std::string> args; std::string err; int status; } cases[] = {
      {"a name over 255 bytes", {"-o", "x.zip", longdir},
       "zipstream: " + longdir + ": entry name longer than 255 bytes\n", 1},
      {"a missing file", {"-o", "x.zip", "tree/readme.txt", "missing"},
       "zipstream: missing: No such file or directory\n", 1},
      {"not a regular file", {"-o", "x.zip", "/dev/null"}, "zipstream: /dev/null: not a regular file\n", 1},
      {"an output that cannot be opened", {"-o", "no/such/dir/x.zip", "tree"},
       "zipstream: no/such/dir/x.zip: No such file or directory\n", 1},
      {"a full device", {"-o", "/dev/full", "tree"},
       "Error writing ZIP local header: No space left on device\n", 1},
      {"no paths", {"-q"}, "", 2},
      {"an unknown option", {"-x", "tree"}, "", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome got = zipstream(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    if (c.status == 2)
      EXPECT_NE(got.err.find("Usage: zipstream"), std::string::npos) << got.err;
    else
      EXPECT_EQ(got.err, c.err);
  }
  Outcome help = zipstream({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: zipstream [-0] [-s] [-q] [-o FILE] [-n NAME] PATH...\n", 0), 0u);
}

TEST_F(ZipStream, ClosedPipeEndsWithFailureNotSignal) {
  // The reader closes at once; zipstream must see EPIPE and exit 1, not die of SIGPIPE.
  EXPECT_EQ(sh("cd '" + dir_ + "' && { '" ZIPSTREAM "' -s tree 2>err.txt; echo $? > status.txt; } | true"), 0);
  std::ifstream status(dir_ + "/status.txt");
  int code = -1;
  status >> code;
  EXPECT_EQ(code, 1);
  std::ifstream err(dir_ + "/err.txt");
  std::string line;
  std::getline(err, line);
  EXPECT_NE(line.find("Broken pipe"), std::string::npos) << line;
}

}  // namespace
