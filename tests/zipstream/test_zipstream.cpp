// zipstream run as a process: archives of a small tree and of standard input, read back by
// real readers, and every refusal.
#include <fcntl.h>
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

// The length of a file, or -1.
long long filesize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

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
              "tree/\ntree/empty\ntree/link-to-file\ntree/readme.txt\ntree/waves/\n"
              "tree/waves/HHZ.bin\ntree/waves/deep/\ntree/waves/deep/BHN.txt\ntree/z-last.bin\n");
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
  ASSERT_EQ(sh("truncate -s 4294967295 '" + dir_ + "/huge'"), 0);  // sparse: costs no disk
  ASSERT_EQ(sh("truncate -s 4294967294 '" + dir_ + "/largest'"), 0);
  struct { const char *what; std::vector<std::string> args; std::string err; int status; } cases[] = {
      {"a name over 255 bytes", {"-o", "x.zip", longdir},
       "zipstream: " + longdir + ": entry name longer than 255 bytes (skipped)\n", 1},
      {"a file over the entry limit", {"-o", "x.zip", "huge"},
       "zipstream: huge: larger than 4294967294 bytes, the most a ZIP entry holds (skipped)\n", 1},
      {"a missing file", {"-o", "x.zip", "tree/readme.txt", "missing"},
       "zipstream: missing: No such file or directory (skipped)\n", 1},
      {"an output that cannot be opened", {"-o", "no/such/dir/x.zip", "tree"},
       "zipstream: no/such/dir/x.zip: No such file or directory\n", 1},
      {"a full device", {"-o", "/dev/full", "tree"},
       "Error writing ZIP local header: No space left on device\n", 1},
      {"no paths", {"-q"}, "", 2},
      {"an unknown option", {"-z", "tree"}, "", 2},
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
  EXPECT_EQ(help.out.rfind("Usage: zipstream [-0qrsv@] [-1..-9] [-o FILE] [-n NAME] [-x PATTERN]... "
                           "[--strict] [--size] PATH...\n", 0), 0u);
}

// --size against the bytes of the real run, for stored archives with whole and streamed
// entries: names of 1 to 255 bytes, empty, small and 5 MiB files, an empty directory, and the
// inputs the run skips (a FIFO, a socket, a name of 256 bytes), which take no bytes.
TEST_F(ZipStream, SizeIsTheLengthWritten) {
  std::map<std::string, std::string> want = {
      {"a", ""},
      {std::string(255, 'n'), text(1000)},
      {"big", binary(5 * 1048576, 4)},
      {"d/" + std::string(253, 'm'), binary(100, 3)},
      {"d/z", ""}};
  for (const auto &[name, data] : want) put("s/" + name, data);
  put("s/d/" + std::string(254, 'm'), "a name of 256 bytes");
  ASSERT_EQ(sh("cd '" + dir_ + "/s' && mkdir e && mkfifo p && python3 -c "
               "'import socket; socket.socket(socket.AF_UNIX).bind(\"sock\")'"), 0);
  const std::string skips = "zipstream: ./d/" + std::string(254, 'm') +
                            ": entry name longer than 255 bytes (skipped)\n"
                            "zipstream: ./p: a FIFO (skipped)\n"
                            "zipstream: ./sock: a socket (skipped)\n";
  for (const std::vector<std::string> &mode :
       {std::vector<std::string>{"-0"}, std::vector<std::string>{"-0", "-s"}}) {
    SCOPED_TRACE(mode.size() == 1 ? "-0" : "-0 -s");
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-o", "../s.zip", "."});
    std::vector<std::string> sizeargs = args;
    sizeargs.insert(sizeargs.begin(), "--size");
    Outcome size = runprogram(ZIPSTREAM, "zipstream", sizeargs, "UTC", dir_ + "/s");
    Outcome run = runprogram(ZIPSTREAM, "zipstream", args, "UTC", dir_ + "/s");
    EXPECT_EQ(size.err, skips);
    EXPECT_EQ(size.status, 1);
    EXPECT_EQ(run, (Outcome{"", skips, 1}));
    EXPECT_EQ(size.out, std::to_string(filesize(dir_ + "/s.zip")) + "\n");
    expectreaders(dir_ + "/s.zip", want);
    EXPECT_EQ(sh("test -d '" + dir_ + "/out0/e'"), 0);  // the empty directory, extracted
  }
}

// Past 65,535 entries the archive carries the ZIP64 end records; --size counts them.
TEST_F(ZipStream, SizePastTheEntryCount) {
  // 257 directories of 255 empty files: 65,535 files and 65,792 entries.
  ASSERT_EQ(mkdir((dir_ + "/many").c_str(), 0755), 0);
  for (int d = 0; d < 257; d++) {
    std::string sub = dir_ + "/many/" + std::to_string(d);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (int f = 0; f < 255; f++) {
      int fd = open((sub + "/" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
  }
  Outcome size = zipstream({"--size", "-0", "many"});
  ASSERT_EQ(zipstream({"-0", "-o", "many.zip", "many"}), (Outcome{"", "", 0}));
  EXPECT_EQ(size, (Outcome{std::to_string(filesize(dir_ + "/many.zip")) + "\n", "", 0}));
  EXPECT_EQ(sh("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
               "i = z.infolist(); assert len(i) == 65793, len(i); "
               "assert sum(e.file_size for e in i) == 0; assert z.testzip() is None' '" +
               dir_ + "/many.zip'"), 0);
  EXPECT_EQ(sh("unzip -tqq '" + dir_ + "/many.zip'"), 0);
}

// Past 4 GiB of archive: the entries after a 4,294,967,294-byte file have their offsets in
// ZIP64 extra fields, and the central directory lies past 0xFFFFFFFF. The archive goes through
// a pipe into a sparse file, so that the zeros cost no disk. Label large.
TEST_F(ZipStream, SizePastFourGiB) {
  ASSERT_EQ(sh("cd '" + dir_ + "' && mkdir g && truncate -s 4294967294 g/a-huge && "
               "printf after > g/b && mkdir g/c"), 0);
  Outcome size = zipstream({"--size", "-0", "g"});
  ASSERT_EQ(sh("cd '" + dir_ + "' && '" ZIPSTREAM "' -0 g | "
               "dd of=g.zip bs=1M iflag=fullblock conv=sparse status=none"), 0);
  EXPECT_EQ(size, (Outcome{std::to_string(filesize(dir_ + "/g.zip")) + "\n", "", 0}));
  // 0x0F6A7026 is the CRC-32 of 4,294,967,294 zero bytes.
  EXPECT_EQ(sh("python3 -c 'import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1]); h = z.getinfo(\"g/a-huge\")\n"
               "assert h.file_size == 4294967294 and h.CRC == 0x0F6A7026\n"
               "assert z.read(\"g/b\") == b\"after\"\n"
               "assert z.getinfo(\"g/b\").header_offset > 0xFFFFFFFF\n"
               "assert [i.filename for i in z.infolist()] == [\"g/\", \"g/a-huge\", \"g/b\", \"g/c/\"]' '" +
               dir_ + "/g.zip'"), 0);
}

TEST_F(ZipStream, SizeIsRefusedWhereItCannotBeKnown) {
  ASSERT_EQ(sh("cd '" + dir_ + "' && mkfifo fifo"), 0);
  struct { const char *what; std::vector<std::string> args; std::string err; } cases[] = {
      {"deflated entries", {"--size", "tree"},
       "zipstream: --size needs -0: a deflated entry's size is known only after compressing it\n"},
      {"standard input", {"--size", "-0", "tree", "-"},
       "zipstream: -: --size cannot know how much standard input, a FIFO or a device holds\n"},
      {"a FIFO named", {"--size", "-0", "fifo"},
       "zipstream: fifo: --size cannot know how much standard input, a FIFO or a device holds\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zipstream(c.args), (Outcome{"", c.err, 2}));
  }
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
