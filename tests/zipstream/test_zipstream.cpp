// zipstream run as a process: archives of a small tree and of standard input, read back by
// real readers, and every refusal.
#include <fcntl.h>
#include <libdeflate.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

class ZipStream : public FolderTest {
 protected:
  ZipStream() : FolderTest("test") {}
  void SetUp() override {
    FolderTest::SetUp();
    // A small tree: nested folders, an empty file, text and binary files, a link to a file
    // (archived as the file), a link to a directory and a dangling link (skipped, each with a
    // warning: `linkskips`).
    files_ = {{"tree/readme.txt", "Sendai, 2011-03-11 05:46:24 UTC\n"},
              {"tree/empty", ""},
              {"tree/waves/HHZ.bin", binary(300000, 1)},
              {"tree/waves/deep/BHN.txt", text(200000)},
              {"tree/z-last.bin", binary(70000, 2)}};
    for (const auto &[name, data] : files_) put(name, data);
    symlink("readme.txt", (dir_ + "/tree/link-to-file").c_str());
    symlink("waves", (dir_ + "/tree/link-to-dir").c_str());
    symlink("nowhere", (dir_ + "/tree/dangling").c_str());
    files_["tree/link-to-file"] = files_["tree/readme.txt"];
    mkdir((dir_ + "/tree/hollow").c_str(), 0755);  // an empty directory must survive
  }

  static std::string text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++) s += std::to_string(i * 37 % 1000 - 500) + "\n";
    return s;
  }
  Outcome zipstream(const std::vector<std::string> &args, const std::string &input = "/dev/null") {
    return runprogram(ZIPSTREAM, "zipstream", args, "UTC", dir_, input);
  }
  // Extracts `archive` with a reader into a fresh folder and compares it with `want`.
  // `everyreader` adds unzip -t, 7-Zip's test and Java's ZipFile to the three readers.
  void expectreaders(const std::string &archive, const std::map<std::string, std::string> &want,
                     const std::vector<std::string> &dirs = {}, bool everyreader = false) {
    std::vector<std::string> readers = {
        "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "assert z.testzip() is None; z.extractall(sys.argv[2])' {ARCHIVE} {OUT}",
        "unzip -qq {ARCHIVE} -d {OUT}",
        "cat {ARCHIVE} | bsdtar -xf - -C {OUT}"};
    if (everyreader) {
      readers[1] = "unzip -tqq {ARCHIVE} >/dev/null && " + readers[1];
      readers.push_back("7zz t {ARCHIVE} >/dev/null && 7zz x -o{OUT} {ARCHIVE} >/dev/null");
      readers.push_back("java " ZIPWRITER_TEST_SOURCE_DIR "/ReadZip.java {ARCHIVE} {OUT} >/dev/null");
    }
    int n = 0;
    for (std::string reader : readers) {
      std::string out = dir_ + "/out" + std::to_string(n++);
      sh("rm -rf '" + out + "' && mkdir '" + out + "'");
      auto fill = [&](const std::string &word, const std::string &path) {
        for (size_t at = 0; (at = reader.find(word, at)) != std::string::npos; at += path.size() + 2)
          reader.replace(at, word.size(), "'" + path + "'");
      };
      fill("{ARCHIVE}", archive);
      fill("{OUT}", out);
      SCOPED_TRACE(reader);
      ASSERT_EQ(sh(reader), 0);
      for (const auto &[name, data] : want) {
        std::ifstream in(out + "/" + name, std::ios::binary);
        EXPECT_TRUE(in.good()) << name;
        std::ostringstream got;
        got << in.rdbuf();
        EXPECT_TRUE(got.str() == data) << name;
      }
      // Nothing else was archived: the directory link was not followed.
      EXPECT_EQ(sh("test $(find '" + out + "' -type f | wc -l) -eq " + std::to_string(want.size())), 0);
      for (const auto &d : dirs) EXPECT_EQ(sh("test -d '" + out + "/" + d + "'"), 0) << d;
    }
  }
  // The names in `archive`, as zipinfo lists them, for a run that is expected to exit with
  // `status`; the archive's contents are checked against `want` first.
  std::string archived(const std::vector<std::string> &args, int status,
                       const std::map<std::string, std::string> &want,
                       const std::string &input = "/dev/null") {
    Outcome got = zipstream(args, input);
    EXPECT_EQ(got.status, status) << got.err;
    EXPECT_EQ(got.out, "");
    expectreaders(dir_ + "/x.zip", want);
    return listnames(dir_ + "/x.zip");
  }
  std::map<std::string, std::string> only(std::initializer_list<std::string> names) {
    std::map<std::string, std::string> m;
    for (const auto &n : names) m[n] = files_.at(n);
    return m;
  }
  std::string listnames(const std::string &archive) {
    std::string list = dir_ + "/names.txt";
    sh("zipinfo -1 '" + archive + "' > '" + list + "'");
    std::ifstream in(list);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::map<std::string, std::string> files_;
  // What a run over the whole tree says of the two links it does not follow.
  const std::string linkskips = "zipstream: tree/dangling: dangling link (skipped)\n"
                                "zipstream: tree/link-to-dir: link to a directory, not followed (skipped)\n";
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
    ASSERT_EQ(zipstream(args), (Outcome{"", linkskips, 1}));
    expectreaders(dir_ + "/tree.zip", files_, {"tree/hollow"});
    // Sorted walk, names as given, each directory before its contents; the dangling link and
    // the link to a directory are left out.
    EXPECT_EQ(listnames(dir_ + "/tree.zip"),
              "tree/\ntree/empty\ntree/hollow/\ntree/link-to-file\ntree/readme.txt\n"
              "tree/waves/\ntree/waves/HHZ.bin\ntree/waves/deep/\ntree/waves/deep/BHN.txt\n"
              "tree/z-last.bin\n");
  }
}

TEST_F(ZipStream, NamesAreMadeRelativeAndNormalised) {
  // Every name, -n included: a leading "/" and "." and empty parts dropped, ".." taking back
  // the part before it and dropped at the start.
  put("data/file", "d");
  struct { std::vector<std::string> args; std::string names; } cases[] = {
      {{dir_ + "/tree/readme.txt"}, dir_.substr(1) + "/tree/readme.txt\n"},
      {{"tree/waves/../empty", "./tree/./waves//deep/BHN.txt"},
       "tree/empty\ntree/waves/deep/BHN.txt\n"},
      {{"data/../tree/readme.txt"}, "tree/readme.txt\n"},
      {{"../" + dir_.substr(dir_.rfind('/') + 1) + "/data/file"},
       dir_.substr(dir_.rfind('/') + 1) + "/data/file\n"},
      {{"-n", "../../x", "-"}, "x\n"},
      {{"-n", "/abs/y", "-"}, "abs/y\n"},
      {{"-n", "a/./b/../c", "-"}, "a/c\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"-o", "x.zip"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome got = zipstream(args, dir_ + "/data/file");
    EXPECT_EQ(got, (Outcome{"", "", 0}));
    EXPECT_EQ(listnames(dir_ + "/x.zip"), c.names);
    EXPECT_EQ(sh("python3 -c 'import sys, zipfile; assert zipfile.ZipFile(sys.argv[1]).testzip() is None' '" +
                 dir_ + "/x.zip'"), 0);
  }
  // A name for data that ends in "/" would extract as an empty directory.
  for (const char *name : {"dir/", "..", "/"}) {
    SCOPED_TRACE(name);
    Outcome got = zipstream({"-o", "y.zip", "-n", name, "-"});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err.rfind(std::string("zipstream: -n ") + name + ": ", 0), 0u) << got.err;
    EXPECT_NE(got.err.find("Usage: zipstream"), std::string::npos);
    EXPECT_NE(access((dir_ + "/y.zip").c_str(), F_OK), 0);
  }
}

// A name is archived once: a later path's entries that an earlier path archived are skipped,
// the last path's as well as those between, directories too, and the walk goes on below
// a directory whose own entry was skipped.
TEST_F(ZipStream, NamesAnEarlierPathArchived) {
  const std::string dup = ": entry name already in the archive (skipped)\n";
  struct { std::vector<std::string> paths; std::string err, names; } cases[] = {
      {{"tree/waves/HHZ.bin", "tree/waves"}, "zipstream: tree/waves/HHZ.bin" + dup,
       "tree/waves/HHZ.bin\ntree/waves/\ntree/waves/deep/\ntree/waves/deep/BHN.txt\n"},
      {{"tree/waves", "tree/waves"},
       "zipstream: tree/waves" + dup + "zipstream: tree/waves/HHZ.bin" + dup +
           "zipstream: tree/waves/deep" + dup + "zipstream: tree/waves/deep/BHN.txt" + dup,
       "tree/waves/\ntree/waves/HHZ.bin\ntree/waves/deep/\ntree/waves/deep/BHN.txt\n"},
      {{"tree/waves/deep", "tree/readme.txt", "tree/waves"},
       "zipstream: tree/waves/deep" + dup + "zipstream: tree/waves/deep/BHN.txt" + dup,
       "tree/waves/deep/\ntree/waves/deep/BHN.txt\ntree/readme.txt\ntree/waves/\n"
       "tree/waves/HHZ.bin\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.paths.back());
    std::vector<std::string> args = {"-o", "x.zip"};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    EXPECT_EQ(zipstream(args), (Outcome{"", c.err, 1}));
    EXPECT_EQ(listnames(dir_ + "/x.zip"), c.names);
  }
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
       "zipstream: " + longdir + ": entry name longer than 255 bytes (skipped)\n", 1},
      {"a missing file", {"-o", "x.zip", "tree/readme.txt", "missing"},
       "zipstream: missing: No such file or directory (skipped)\n", 1},
      {"an output that cannot be opened", {"-o", "no/such/dir/x.zip", "tree"},
       "zipstream: no/such/dir/x.zip: No such file or directory\n", 1},
      {"a full device", {"-o", "/dev/full", "tree"},
       "zipstream: /dev/full: Error writing ZIP local header: No space left on device\n", 1},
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
  EXPECT_EQ(help.out.rfind("Usage: zipstream [-0qrsvXy@] [-1..-9] [-j N] [-o FILE] [-n NAME] [-x PATTERN]... "
                           "[--strict] [--size] [--totals] [--beneath DIR] [--strip-parents] PATH...\n", 0),
            0u);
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

// From 65,535 entries on, the archive carries the ZIP64 end records; --size counts them, at
// the boundary and past it.
TEST_F(ZipStream, SizePastTheEntryCount) {
  // The directory "many/", 255 directories in it and 65,279 empty files: 65,535 entries.
  ASSERT_EQ(mkdir((dir_ + "/many").c_str(), 0755), 0);
  for (int d = 0; d < 255; d++) {
    std::string sub = dir_ + "/many/" + std::to_string(d);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (int f = 0; f < (d == 254 ? 255 : 256); f++) {
      int fd = open((sub + "/" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
  }
  for (int entries : {65535, 65536}) {
    SCOPED_TRACE(entries);
    if (entries == 65536) put("many/254/255", "");
    Outcome size = zipstream({"--size", "-0", "many"});
    ASSERT_EQ(zipstream({"-0", "-o", "many.zip", "many"}), (Outcome{"", "", 0}));
    EXPECT_EQ(size, (Outcome{std::to_string(filesize(dir_ + "/many.zip")) + "\n", "", 0}));
    EXPECT_EQ(sh("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                 "i = z.infolist(); assert len(i) == int(sys.argv[2]), len(i); "
                 "assert sum(e.file_size for e in i) == 0; assert z.testzip() is None' '" +
                 dir_ + "/many.zip' " + std::to_string(entries)), 0);
    EXPECT_EQ(sh("unzip -tqq '" + dir_ + "/many.zip'"), 0);
  }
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
      {"standard input", {"--size", "-0", "tree/readme.txt", "-"},
       "zipstream: -: --size cannot know how much standard input, a FIFO or a device holds\n"},
      {"a FIFO named", {"--size", "-0", "fifo"},
       "zipstream: fifo: --size cannot know how much standard input, a FIFO or a device holds\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zipstream(c.args), (Outcome{"", c.err, 2}));
  }
}

// Inputs that cannot be archived: by default each is skipped with one line, the archive is
// finished with the rest and the status is 1; --strict stops there, leaving no central
// directory and, with -o, no file.
TEST_F(ZipStream, SkipsAndStrict) {
  std::string longname = "d/" + std::string(254, 'x');
  put(longname, "a name of 256 bytes");
  ASSERT_EQ(sh("cd '" + dir_ + "' && mkdir fifo socket && mkfifo fifo/p && python3 -c "
               "'import socket; socket.socket(socket.AF_UNIX).bind(\"socket/s\")'"), 0);
  struct {
    const char *what;
    std::vector<std::string> paths;
    std::string err;
    std::string deny;
  } cases[] = {
      {"a missing path", {"missing"}, "zipstream: missing: No such file or directory (skipped)\n", ""},
      {"a FIFO in a tree, never opened", {"fifo"}, "zipstream: fifo/p: a FIFO (skipped)\n", ""},
      {"a socket in a tree", {"socket"}, "zipstream: socket/s: a socket (skipped)\n", ""},
      {"a name over 255 bytes", {longname},
       "zipstream: " + longname + ": entry name longer than 255 bytes (skipped)\n", ""},
      {"a name already in the archive", {"tree/../tree/readme.txt"},
       "zipstream: tree/../tree/readme.txt: entry name already in the archive (skipped)\n", ""},
      {"an unreadable file", {"tree/empty"}, "zipstream: tree/empty: Permission denied (skipped)\n",
       "tree/empty"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-o", "x.zip", "tree/readme.txt"};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    auto env = c.deny.empty() ? hooked({}) : hooked({{"ZIPSTREAM_TEST_DENY", c.deny}});
    EXPECT_EQ(bounded(dir_, args, env), (Outcome{"", c.err, 1}));
    expectreaders(dir_ + "/x.zip", only({"tree/readme.txt"}));
    // --size sees the same skips.
    std::vector<std::string> sizeargs = {"--size", "-0"};
    sizeargs.insert(sizeargs.end(), args.begin(), args.end());
    Outcome size = bounded(dir_, sizeargs, env);
    EXPECT_EQ(size.err, c.err);
    EXPECT_EQ(size.status, 1);
    unlink((dir_ + "/x.zip").c_str());

    // --strict says that it stopped there.
    args.push_back("--strict");
    std::string stoppederr = c.err.substr(0, c.err.size() - strlen("(skipped)\n")) +
                             "(stopped by --strict)\n";
    EXPECT_EQ(bounded(dir_, args, env), (Outcome{"", stoppederr, 1}));
    EXPECT_NE(access((dir_ + "/x.zip").c_str(), F_OK), 0) << "a failed run leaves no file";
    EXPECT_EQ(sh("ls -a '" + dir_ + "' | grep -q x.zip"), 1) << "nor a temporary file";
    // To standard output, the stream ends without a central directory.
    args.erase(args.begin(), args.begin() + 2);
    std::string cmd = "cd '" + dir_ + "' && " + (c.deny.empty() ? "" : "LD_PRELOAD='" ZIPSTREAM_HOOK
                      "' ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 ZIPSTREAM_TEST_DENY=" +
                      c.deny + " ") + "timeout 20 '" ZIPSTREAM "'";
    for (const auto &a : args) cmd += " '" + a + "'";
    EXPECT_EQ(sh(cmd + " 2>/dev/null > strict.zip"), 1);
    EXPECT_GT(filesize(dir_ + "/strict.zip"), 0);
    EXPECT_NE(sh("unzip -tqq '" + dir_ + "/strict.zip' >/dev/null 2>&1"), 0);
  }
}

// A FIFO or character device named on the command line is read as a streamed entry.
TEST_F(ZipStream, NamedFifoIsRead) {
  ASSERT_EQ(sh("cd '" + dir_ + "' && mkfifo f && { printf fifo-data > f & } && "
               "timeout 20 '" ZIPSTREAM "' -o x.zip f"), 0);
  expectreaders(dir_ + "/x.zip", {{"f", "fifo-data"}});
  ASSERT_EQ(sh("cd '" + dir_ + "' && bash -c 'timeout 20 \"" ZIPSTREAM "\" -o x.zip "
               "<(printf sub-data) /dev/null'"), 0);
  EXPECT_EQ(sh("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); n = z.namelist(); "
               "assert len(n) == 2 and n[0].startswith(\"dev/fd/\") and n[1] == \"dev/null\", n; "
               "assert z.read(n[0]) == b\"sub-data\" and z.read(n[1]) == b\"\"' '" +
               dir_ + "/x.zip'"), 0);
}

// A file changed at a fixed point, between the walk and the first read (through the read
// hook): the entry holds what was read, CRC and sizes matching, with a warning, and the same
// bytes at -j 1 and 4. A streamed file's blocks are read by the workers, at once: one that
// shrinks ends at its first short block (in mid-block, or at a block boundary, where the last
// block is empty), and the blocks planned after it are left out; one that grows takes the
// growth into its last planned block, or streams on from there.
TEST_F(ZipStream, FileChangedBetweenWalkAndRead) {
  const int64_t mib = 1048576;
  struct {
    const char *what;
    int64_t size, newsize;
    std::vector<std::string> flags;
  } cases[] = {
      {"whole, deflated, grows", 1000, 1100, {}},
      {"whole, stored, grows", 1000, 1100, {"-0"}},
      {"streamed with -s, deflated, grows", 1000, 1100, {"-s"}},
      {"whole, shrinks", 300000, 1000, {}},
      {"streamed, deflated, grows", 5 * mib, 5 * mib + 100000, {}},
      {"streamed, stored, shrinks", 5 * mib, 1000, {"-0"}},
      {"whole, grows past the whole-entry limit", 4 * mib - 5, 4 * mib + 300000, {}},
      {"streamed, shrinks in mid-block", 5 * mib, 2 * mib + 300000, {}},
      {"streamed, shrinks to a block boundary", 5 * mib, 2 * mib, {}},
      {"streamed, grows within its last block", 4 * mib + 1000, 4 * mib + 500000, {}},
      {"streamed, stored, grows by blocks", 5 * mib, 7 * mib + 12345, {"-0"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string first;
    for (const char *threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("-j ") + threads);
      put("g/f", binary(static_cast<size_t>(c.size), 5));
      ASSERT_EQ(sh("touch -d @1300000000 '" + dir_ + "/g/f'"), 0);  // the same entry time
      std::vector<std::string> args = c.flags;
      args.insert(args.end(), {"-j", threads, "-o", "x.zip", "g/f"});
      Outcome got = bounded(dir_, args,
                            hooked({{"ZIPSTREAM_TEST_FILE", dir_ + "/g/f"},
                                    {"ZIPSTREAM_TEST_SIZE", std::to_string(c.newsize)}}));
      EXPECT_EQ(got, (Outcome{"", "zipstream: g/f: size changed from " + std::to_string(c.size) +
                                      " to " + std::to_string(c.newsize) +
                                      " bytes while it was archived\n", 0}));
      ASSERT_EQ(filesize(dir_ + "/g/f"), c.newsize);
      std::string bytes = contents(dir_ + "/x.zip");
      if (first.empty())
        first = bytes;
      else
        EXPECT_TRUE(bytes == first) << "differs from -j 1";
    }
    expectreaders(dir_ + "/x.zip", {{"g/f", contents(dir_ + "/g/f")}});
  }
  // /proc files say 0 bytes and hold more: whole or streamed, they keep their content.
  std::ifstream in("/proc/version");
  std::string version((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char *mode : {"-q", "-s"}) {
    SCOPED_TRACE(mode);
    Outcome got = zipstream({mode, "-o", "x.zip", "/proc/version"});
    EXPECT_EQ(got.status, 0) << got.err;
    expectreaders(dir_ + "/x.zip", {{"proc/version", version}});
  }
}

TEST_F(ZipStream, OutputFile) {
  const std::string treenames =
      "tree/\ntree/empty\ntree/hollow/\ntree/link-to-file\ntree/readme.txt\ntree/waves/\n"
      "tree/waves/HHZ.bin\ntree/waves/deep/\ntree/waves/deep/BHN.txt\ntree/z-last.bin\n";
  put("tree/waves/big.bin", binary(6000000, 7));
  files_["tree/waves/big.bin"] = binary(6000000, 7);
  const std::string bignames = treenames.substr(0, treenames.find("tree/waves/deep/")) +
                               "tree/waves/big.bin\n" +
                               treenames.substr(treenames.find("tree/waves/deep/"));
  // Inside the tree: the archive being written is left out, with a warning; a second run
  // also leaves out the archive of the first, which it replaces.
  for (const char *mode : {"-q", "-s", "-0"}) {
    SCOPED_TRACE(mode);
    bool again = access((dir_ + "/tree/out.zip").c_str(), F_OK) == 0;
    {
      Outcome got = zipstream({mode, "-o", "tree/out.zip", "tree"});
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.out, "");
      std::string want = "zipstream: tree/\\.out\\.zip\\.[A-Za-z0-9]{6}: the archive being "
                         "written \\(skipped\\)\n";
      want += "zipstream: tree/dangling: dangling link \\(skipped\\)\n"
              "zipstream: tree/link-to-dir: link to a directory, not followed \\(skipped\\)\n";
      if (again) want += "zipstream: tree/out\\.zip: the archive being written \\(skipped\\)\n";
      EXPECT_TRUE(std::regex_match(got.err, std::regex(want))) << got.err;
      expectreaders(dir_ + "/tree/out.zip", files_, {"tree/hollow"});
      EXPECT_EQ(listnames(dir_ + "/tree/out.zip"), bignames);
    }
  }
  unlink((dir_ + "/tree/out.zip").c_str());
  files_.erase("tree/waves/big.bin");
  unlink((dir_ + "/tree/waves/big.bin").c_str());

  // An existing archive survives a failed run, whatever the failure; a complete run
  // replaces it and keeps its mode.
  ASSERT_EQ(zipstream({"-o", "keep.zip", "tree/readme.txt"}).status, 0);
  ASSERT_EQ(chmod((dir_ + "/keep.zip").c_str(), 0600), 0);
  const std::string kept = contents(dir_ + "/keep.zip");
  struct { const char *what; std::vector<std::string> args; } failures[] = {
      {"every input skipped", {"missing"}},
      {"--strict and a missing input", {"--strict", "tree", "missing"}},
      {"a stored run stopped", {"--strict", "-0", "tree", "missing"}},
  };
  for (const auto &f : failures) {
    SCOPED_TRACE(f.what);
    std::vector<std::string> args = {"-o", "keep.zip"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    EXPECT_EQ(zipstream(args).status, 1);
    EXPECT_TRUE(contents(dir_ + "/keep.zip") == kept);
    EXPECT_EQ(sh("ls -a '" + dir_ + "' | grep -q '^\\.keep'"), 1) << "a temporary file is left";
  }
  EXPECT_EQ(zipstream({"-o", "keep.zip", "tree"}), (Outcome{"", linkskips, 1}));
  expectreaders(dir_ + "/keep.zip", files_);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/keep.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Skips with entries archived: the archive is complete and replaces the old one.
  EXPECT_EQ(zipstream({"-o", "keep.zip", "tree/empty", "missing"}).status, 1);
  expectreaders(dir_ + "/keep.zip", only({"tree/empty"}));

  // "-o -" is standard output.
  ASSERT_EQ(sh("cd '" + dir_ + "' && '" ZIPSTREAM "' -o - tree > stdout.zip 2>/dev/null"), 1);
  expectreaders(dir_ + "/stdout.zip", files_);
}

// A signal at a fixed point, zipstream waiting on a FIFO, removes the temporary file and
// leaves the existing archive as it was.
TEST_F(ZipStream, SignalRemovesTemporaryFile) {
  ASSERT_EQ(zipstream({"-o", "keep.zip", "tree"}).status, 1);
  const std::string kept = contents(dir_ + "/keep.zip");
  ASSERT_EQ(sh("cd '" + dir_ + "' && mkfifo f"), 0);
  for (const char *sig : {"TERM", "USR1", "USR2", "ALRM"}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(sh("cd '" + dir_ + "' && { '" ZIPSTREAM "' -q -o keep.zip tree f 2>/dev/null & "
                 "pid=$!; exec 3>f; ls -a > during.txt; kill -" + sig + " $pid; wait $pid; "
                 "echo $? > status.txt; exec 3>&-; }"), 0);
    EXPECT_EQ(contents(dir_ + "/status.txt"), std::to_string(128 + (std::string(sig) == "TERM" ? SIGTERM
                                                                   : std::string(sig) == "USR1" ? SIGUSR1
                                                                   : std::string(sig) == "USR2" ? SIGUSR2
                                                                                                : SIGALRM)) + "\n");
    EXPECT_EQ(sh("grep -q '^\\.keep\\.zip\\.' '" + dir_ + "/during.txt'"), 0) << "no temporary file";
    EXPECT_EQ(sh("ls -a '" + dir_ + "' | grep -q '^\\.keep'"), 1) << "the temporary file is left";
    EXPECT_TRUE(contents(dir_ + "/keep.zip") == kept);
  }
}

TEST_F(ZipStream, Options) {
  ASSERT_EQ(zipstream({"-o", "ref.zip", "tree"}).status, 1);
  expectreaders(dir_ + "/ref.zip", files_);
  const std::string ref = contents(dir_ + "/ref.zip");
  ASSERT_EQ(zipstream({"-0", "-q", "-s", "-o", "ref0.zip", "tree"}).status, 1);
  const std::string ref0 = contents(dir_ + "/ref0.zip");
  // -r is zip's habit and changes nothing; -6 is the default level; -0 stores whatever level
  // came before it; bundled flags parse as separate ones.
  struct { std::vector<std::string> args; const std::string &want; } same[] = {
      {{"-r"}, ref}, {{"-r", "-6", "-q"}, ref}, {{"-96q"}, ref},
      {{"-0qs"}, ref0}, {{"-s0rq"}, ref0}, {{"-90", "-sq"}, ref0}};
  for (const auto &c : same) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "x.zip", "tree"});
    ASSERT_EQ(zipstream(args), (Outcome{"", linkskips, 1}));
    EXPECT_TRUE(contents(dir_ + "/x.zip") == c.want);
  }
  // The levels are real: -1 is larger than the default, -9 no larger, both read back.
  for (const char *level : {"-1", "-9"}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(zipstream({level, "-o", "x.zip", "tree"}), (Outcome{"", linkskips, 1}));
    expectreaders(dir_ + "/x.zip", files_);
    std::string got = contents(dir_ + "/x.zip");
    EXPECT_TRUE(level[1] == '1' ? got.size() > ref.size() : got.size() <= ref.size())
        << got.size() << " against " << ref.size();
  }
  expectreaders(dir_ + "/x.zip", files_);

  // "--" ends the options.
  put("-v", "dash v");
  EXPECT_EQ(archived({"-o", "x.zip", "--", "-v"}, 0, {{"-v", "dash v"}}), "-v\n");

  // -v lists every entry as it goes.
  EXPECT_EQ(zipstream({"-v", "-0", "-o", "x.zip", "tree/readme.txt", "tree/waves/deep"}),
            (Outcome{"", "adding: tree/readme.txt (stored 0%)\nadding: tree/waves/deep/ (stored 0%)\n"
                         "adding: tree/waves/deep/BHN.txt (stored 0%)\n", 0}));
  Outcome verbose = zipstream({"-v", "-o", "x.zip", "tree/waves/deep"});
  EXPECT_TRUE(std::regex_match(verbose.err, std::regex("adding: tree/waves/deep/ \\(stored 0%\\)\n"
                                                       "adding: tree/waves/deep/BHN.txt \\(deflated [0-9]+%\\)\n")))
      << verbose.err;
  expectreaders(dir_ + "/x.zip", only({"tree/waves/deep/BHN.txt"}));

  EXPECT_EQ(zipstream({"--version"}), (Outcome{"zipstream 1.1.0\n", "", 0}));
  for (const std::vector<std::string> &bad :
       {std::vector<std::string>{"-z", "tree"}, {"--bogus", "tree"}, {"tree", "-o"},
        {"-@", "-"}, {}}) {
    Outcome got = zipstream(bad);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err.rfind("zipstream: ", 0), 0u) << got.err;
    EXPECT_NE(got.err.find("\nUsage: zipstream"), std::string::npos) << got.err;
  }
  EXPECT_EQ(zipstream({"-z", "tree"}).err.rfind("zipstream: unknown option: -z\n", 0), 0u);
}

// -x leaves out entries whose name matches; a directory left out takes its contents.
TEST_F(ZipStream, Excludes) {
  // The links the walk does not follow are skipped with a warning (status 1), unless excluded.
  struct { std::vector<std::string> args; std::string names; int status; } cases[] = {
      {{"-x", "*.bin"}, "tree/\ntree/empty\ntree/hollow/\ntree/link-to-file\ntree/readme.txt\n"
                        "tree/waves/\ntree/waves/deep/\ntree/waves/deep/BHN.txt\n", 1},
      {{"-x", "tree/waves"}, "tree/\ntree/empty\ntree/hollow/\ntree/link-to-file\ntree/readme.txt\n"
                             "tree/z-last.bin\n", 1},
      {{"-x", "tree/waves/*"}, "tree/\ntree/empty\ntree/hollow/\ntree/link-to-file\n"
                               "tree/readme.txt\ntree/z-last.bin\n", 1},
      {{"-x", "*/empty", "-x", "*link*", "-x", "*/deep/", "-x", "*/dangling"},
       "tree/\ntree/hollow/\ntree/readme.txt\ntree/waves/\ntree/waves/HHZ.bin\ntree/z-last.bin\n", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "x.zip", "tree"});
    std::map<std::string, std::string> want;
    for (const auto &[name, data] : files_)
      if (c.names.find(name + "\n") != std::string::npos) want[name] = data;
    EXPECT_EQ(archived(args, c.status, want), c.names);
  }
}

// -@ reads the paths from standard input, one per line.
TEST_F(ZipStream, PathsFromStandardInput) {
  put("list.txt", "tree/readme.txt\n\ntree/waves/deep\ntree/z-last.bin\n");
  EXPECT_EQ(archived({"-@", "-o", "x.zip", "tree/empty"}, 0,
                     only({"tree/empty", "tree/readme.txt", "tree/waves/deep/BHN.txt", "tree/z-last.bin"}),
                     dir_ + "/list.txt"),
            "tree/empty\ntree/readme.txt\ntree/waves/deep/\ntree/waves/deep/BHN.txt\ntree/z-last.bin\n");

  // Lists as other programs write them: CRLF lines; a line holding a NUL byte, skipped with a
  // warning that shows it while the rest is archived; NUL-separated with --null, where a
  // newline is part of a name.
  put("nl/a\nb", "a name with a newline");
  struct {
    const char *what;
    std::string list;
    std::vector<std::string> flags;
    std::string err;
    int status;
    std::map<std::string, std::string> want;
  } lists[] = {
      {"CRLF", "tree/readme.txt\r\ntree/empty\r\n", {}, "", 0,
       only({"tree/readme.txt", "tree/empty"})},
      {"a NUL byte in a line", std::string("tree/readme.txt\ntree/em\0pty\ntree/z-last.bin\n", 44), {},
       "zipstream: tree/em\\x00pty: a path holding a NUL byte (skipped)\n", 1,
       only({"tree/readme.txt", "tree/z-last.bin"})},
      {"--null", std::string("tree/readme.txt\0nl/a\nb\0tree/empty\0", 34), {"--null"}, "", 0,
       {{"tree/readme.txt", files_["tree/readme.txt"]}, {"nl/a\nb", "a name with a newline"},
        {"tree/empty", ""}}},
  };
  // The extracting readers rename a name with a newline; Python reads it as it is.
  auto pythonreads = [&](const std::map<std::string, std::string> &want) {
    std::string script = dir_ + "/check.py";
    std::ofstream(script) << "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                             "for name in sys.argv[2:]:\n"
                             "    sys.stdout.buffer.write(z.read(name) + b'|')\n"
                             "assert len(z.namelist()) == len(sys.argv) - 2, z.namelist()\n";
    std::string cmd = "python3 '" + script + "' '" + dir_ + "/x.zip'", expected;
    for (const auto &[name, data] : want) {
      cmd += " $'" + std::regex_replace(name, std::regex("\n"), "\\n") + "'";
      expected += data + "|";
    }
    EXPECT_EQ(sh("bash -c \"" + cmd + " > '" + dir_ + "/read.txt'\""), 0);
    EXPECT_EQ(contents(dir_ + "/read.txt"), expected);
  };
  for (const auto &l : lists) {
    SCOPED_TRACE(l.what);
    put("list.txt", l.list);
    std::vector<std::string> args = l.flags;
    args.insert(args.end(), {"-@", "-o", "x.zip"});
    std::string first;
    for (const char *threads : {"1", "4"}) {
      std::vector<std::string> withj = args;
      withj.insert(withj.begin(), {"-j", threads});
      Outcome got = zipstream(withj, dir_ + "/list.txt");
      EXPECT_EQ(got, (Outcome{"", l.err, l.status}));
      if (first.empty()) {
        first = contents(dir_ + "/x.zip");
        if (l.flags.empty())
          expectreaders(dir_ + "/x.zip", l.want);
        else
          pythonreads(l.want);
      } else {
        EXPECT_TRUE(contents(dir_ + "/x.zip") == first) << "differs from -j 1";
      }
    }
  }
  EXPECT_EQ(zipstream({"--null", "tree"}).status, 2) << "--null without -@";
}

// Names in messages and in -v have their control bytes escaped, so that a name cannot move
// the cursor or pass for a message of its own; -v shows the real ratio, below 0 for data that
// deflate could not shrink.
TEST_F(ZipStream, NamesShownEscaped) {
  put("e/new\nline", "x");
  put("e/esc\x1b[2J", "y");
  put("r/random", binary(70000, 5));
  EXPECT_EQ(zipstream({"-v", "-0", "-o", "x.zip", "e"}),
            (Outcome{"", "adding: e/ (stored 0%)\nadding: e/esc\\x1b[2J (stored 0%)\n"
                         "adding: e/new\\nline (stored 0%)\n", 0}));
  EXPECT_EQ(zipstream({"-o", "x.zip", "e/new\nline", "missing\tfile"}),
            (Outcome{"", "zipstream: missing\\tfile: No such file or directory (skipped)\n", 1}));
  Outcome got = zipstream({"-v", "-o", "x.zip", "r/random"});
  EXPECT_TRUE(std::regex_match(got.err, std::regex("adding: r/random \\(deflated -[1-9][0-9]*%\\)\n")))
      << got.err;
}

TEST_F(ZipStream, ClosedPipeEndsWithFailureNotSignal) {
  // The reader closes at once; zipstream must see EPIPE and exit 1, not die of SIGPIPE.
  EXPECT_EQ(sh("cd '" + dir_ + "' && { '" ZIPSTREAM "' -s tree 2>err.txt; echo $? > status.txt; } | true"), 0);
  std::ifstream status(dir_ + "/status.txt");
  int code = -1;
  status >> code;
  EXPECT_EQ(code, 1);
  // The write that fails may come after skips in the tree were reported (the output is
  // buffered): the failure is the last line.
  std::ifstream err(dir_ + "/err.txt");
  std::string line, last;
  while (std::getline(err, line)) last = line;
  EXPECT_NE(last.find("Broken pipe"), std::string::npos) << last;
}

// The engine's fixed sizes, as zipstream.h sets them: files up to the whole-file budget are
// compressed whole; longer inputs in blocks.
const size_t budget = 4 * 1048576;
const size_t block = 1048576;

// Runs zipstream with the hooks and standard input from `input`, into `archive`; the status
// and standard error are returned, standard output goes to the archive.
Outcome hookedrun(const std::string &dir, const std::vector<std::string> &args,
                  const std::vector<std::pair<std::string, std::string>> &env,
                  const std::string &archive, const std::string &input = "/dev/null") {
  std::string cmd = "cd '" + dir + "' && env";
  for (const auto &[k, v] : hooked(env)) cmd += " '" + k + "=" + v + "'";
  cmd += " timeout 60 '" ZIPSTREAM "'";
  for (const auto &a : args) cmd += " '" + a + "'";
  cmd += " < '" + input + "' > '" + archive + "' 2> '" + dir + "/err.txt'";
  Outcome got;
  got.status = sh(cmd);
  got.err = contents(dir + "/err.txt");
  return got;
}

// --size against the bytes of real runs on both sides of each 4 GiB limit that the run and
// --size share, in both stored modes: a file of 0xFFFFFFFF - 1, 0xFFFFFFFF and 0xFFFFFFFF + 1
// bytes (its sizes, the ZIP64 extra field of its local header, its descriptor); the entry after
// it starting at those offsets (the offset in its central header); and the central directory
// starting there (the end records). One sparse file, resized for each run; each archive goes
// into a sparse file through the write hook and Python reads it back: the entry after the big
// one, the start of the big one, and where each begins. Label large; not under the
// sanitizers, where the 48 GiB of these runs would cost more than a minute and a half for
// arithmetic that the optimised build checks.
TEST_F(ZipStream, SizeAtFourGiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the same runs as the optimised build, five times slower";
#endif
  const long long M = 0xFFFFFFFFLL;
  ASSERT_EQ(sh("cd '" + dir_ + "' && mkdir g && printf 'after\\n' > g/z && touch g/f"), 0);
  struct Layout {
    long long size = -1, next = -1, centraldirectory = -1;
  };
  const std::string archive = dir_ + "/g.zip";
  // Runs zipstream with `mode` on g/f of `size` bytes and g/z; where the parts lie.
  auto runat = [&](long long size, const std::vector<std::string> &mode) {
    Layout got;
    EXPECT_EQ(truncate((dir_ + "/g/f").c_str(), size), 0);
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-q", "g/f", "g/z"});
    std::vector<std::string> sizeargs = args;
    sizeargs.insert(sizeargs.begin(), "--size");
    Outcome sized = zipstream(sizeargs);
    EXPECT_EQ(hookedrun(dir_, args, {{"ZIPSTREAM_TEST_SPARSE", "1"}}, archive), (Outcome{"", "", 0}));
    EXPECT_EQ(sized, (Outcome{std::to_string(filesize(archive)) + "\n", "", 0}))
        << "--size against the bytes written";
    std::string listing = dir_ + "/layout.txt";
    EXPECT_EQ(sh("python3 -c 'import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1]); f, after = z.infolist()\n"
                 "assert [f.filename, after.filename] == [\"g/f\", \"g/z\"]\n"
                 "assert z.read(after) == b\"after\\n\"\n"
                 "assert z.open(f).read(4) == bytes(min(4, f.file_size))\n"
                 "print(f.file_size, after.header_offset, z.start_dir)' '" + archive + "' > '" +
                 listing + "'"), 0);
    std::istringstream in(contents(listing));
    in >> got.size >> got.next >> got.centraldirectory;
    EXPECT_EQ(got.size, size);
    unlink(archive.c_str());
    return got;
  };
  const std::vector<std::string> whole = {"-0"}, streamed = {"-0", "-s"};
  // What a file past the budget and under 0xFFFFFFFF bytes adds to the offset of the next
  // entry, and what g/z adds before the central directory (it is streamed with -s).
  Layout small = runat(5 * 1048576, streamed);
  const long long beforenext = small.next - 5 * 1048576, beforedirectory = small.centraldirectory - small.next;
  for (long long d : {-1, 0, 1}) {
    SCOPED_TRACE(testing::Message() << "0xFFFFFFFF " << std::showpos << d);
    for (const auto &mode : {whole, streamed}) {
      SCOPED_TRACE(mode.size() == 1 ? "file of that size, -0" : "file of that size, -0 -s");
      runat(M + d, mode);
    }
    SCOPED_TRACE("the next entry at that offset");
    EXPECT_EQ(runat(M + d - beforenext, whole).next, M + d);
    SCOPED_TRACE("the central directory at that offset");
    EXPECT_EQ(runat(M + d - beforenext - beforedirectory, streamed).centraldirectory, M + d);
  }
}

// Files on both sides of the whole-file budget: up to it an entry is whole, CRC and sizes in
// its local header (the form every streaming reader takes); past it, or with -s, streamed
// with a data descriptor; and --size, which must know which, matches the bytes written.
TEST_F(ZipStream, SizeAndFormAtTheWholeFileBudget) {
  put("w/a", binary(budget - 1, 21));
  put("w/b", binary(budget, 22));
  put("w/c", binary(budget + 1, 23));
  struct {
    std::vector<std::string> flags;
    const char *descriptors;  // bit 3 of w/a, w/b, w/c
  } cases[] = {{{"-0"}, "0 0 8"}, {{"-0", "-s"}, "8 8 8"}, {{"-1"}, "0 0 8"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags.size() == 2 ? "-0 -s" : c.flags[0]);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-q", "-o", "w.zip", "w"});
    ASSERT_EQ(zipstream(args), (Outcome{"", "", 0}));
    if (c.flags[0] == "-0") {
      args.insert(args.begin(), "--size");
      EXPECT_EQ(zipstream(args), (Outcome{std::to_string(filesize(dir_ + "/w.zip")) + "\n", "", 0}));
    }
    EXPECT_EQ(sh("python3 -c 'import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n"
                 "got = \" \".join(str(i.flag_bits & 8) for i in z.infolist()[1:])\n"
                 "assert got == sys.argv[2], got' '" + dir_ + "/w.zip' '" + c.descriptors + "'"), 0);
  }
}

// The same archive at any thread count: files around the whole-file budget, a file of several
// blocks, empty files and standard input (its time fixed through the hook), deflated, stored
// and all streamed; every reader gets the contents back.
TEST_F(ZipStream, SameArchiveAtAnyThreadCount) {
  std::map<std::string, std::string> want;
  auto add = [&](const std::string &name, std::string data) {
    put(name, data);
    want[name] = std::move(data);
  };
  add("mixed/budget-1", text(budget - 1).substr(0, budget - 1));
  add("mixed/budget", binary(budget, 7));
  add("mixed/budget+1", text(budget + 1).substr(0, budget + 1));
  add("mixed/blocks", text(budget + 2 * block + 12345).substr(0, budget + 2 * block + 12345));
  add("mixed/empty", "");
  add("mixed/sub/empty", "");
  for (int i = 0; i < 40; i++) add("mixed/small/" + std::to_string(i), text(100 * i + 1));
  std::string input = text(2 * block + 777).substr(0, 2 * block + 777);
  put("stdin.dat", input);
  want["-"] = input;
  const std::vector<std::pair<std::string, std::vector<std::string>>> modes = {
      {"deflated", {}}, {"stored", {"-0"}}, {"streamed", {"-s"}}, {"level 1", {"-1"}},
      {"level 9", {"-9"}}};
  for (const auto &[mode, flags] : modes) {
    SCOPED_TRACE(mode);
    std::string first;
    for (const char *threads : {"1", "2", "5", ""}) {
      SCOPED_TRACE(std::string("-j ") + threads);
      std::vector<std::string> args = flags;
      if (*threads != '\0') args.insert(args.end(), {"-j", threads});
      args.insert(args.end(), {"-q", "mixed", "-"});
      std::string archive = dir_ + "/j" + threads + ".zip";
      ASSERT_EQ(hookedrun(dir_, args, {{"ZIPSTREAM_TEST_TIME", "1300000000"}}, archive,
                          dir_ + "/stdin.dat"),
                (Outcome{"", "", 0}));
      std::string bytes = contents(archive);
      if (first.empty())
        first = bytes;
      else
        EXPECT_TRUE(bytes == first) << "differs from -j 1";
    }
    // Every reader on the deflated and stored forms; the three usual ones on the rest.
    expectreaders(dir_ + "/j1.zip", want, {"mixed/sub"}, mode == "deflated" || mode == "stored");
  }
}

// Streamed inputs cut at and around a block boundary, from a file (-s) and from standard
// input, deflated and stored, inflate back to the same bytes; so does a file of exactly two
// blocks, whose last read finds nothing. A block left final, or not ended on a byte boundary,
// would end the entry early or make the next block unreadable. The file's blocks, read by the
// workers by offset, are cut as standard input's, read in turn: both entries hold the same
// compressed bytes.
TEST_F(ZipStream, BlockBoundaries) {
  for (size_t size : {block - 1, block, block + 1, 2 * block}) {
    SCOPED_TRACE(size);
    std::string data = text(size + 1000).substr(0, size);
    put("b/f", data);
    for (const char *mode : {"-6", "-0"}) {
      SCOPED_TRACE(mode);
      ASSERT_EQ(hookedrun(dir_, {mode, "-s", "-q", "b/f", "-"}, {}, dir_ + "/x.zip",
                          dir_ + "/b/f"),
                (Outcome{"", "", 0}));
      expectreaders(dir_ + "/x.zip", {{"b/f", data}, {"-", data}});
      EXPECT_EQ(sh("python3 -c 'import struct, sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1]); f = open(sys.argv[1], \"rb\")\n"
                   "def raw(i):\n"
                   "  f.seek(i.header_offset + 26); n, m = struct.unpack(\"<HH\", f.read(4))\n"
                   "  f.seek(i.header_offset + 30 + n + m); return f.read(i.compress_size)\n"
                   "a, b = z.infolist()\n"
                   "assert (a.CRC, raw(a)) == (b.CRC, raw(b))' '" + dir_ + "/x.zip'"), 0);
    }
  }
}

// Blocks of every kind libdeflate writes, each compressed on its own and joined into one
// entry: text, noise (which libdeflate stores), a run of zeros (matches of the longest length,
// distance 1) and a last block of one byte, from a file (-s) and from standard input, at the
// fastest, default and top levels; and empty standard input. Every reader gets them back.
TEST_F(ZipStream, BlocksOfEveryKindJoin) {
  std::string data = text(block).substr(0, block) + binary(block, 5) + std::string(block, '\0') + "!";
  put("k/f", data);
  for (const char *level : {"-1", "-6", "-9"}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(hookedrun(dir_, {level, "-s", "-q", "k/f", "-"}, {}, dir_ + "/x.zip", dir_ + "/k/f"),
              (Outcome{"", "", 0}));
    expectreaders(dir_ + "/x.zip", {{"k/f", data}, {"-", data}}, {}, true);
  }
  ASSERT_EQ(hookedrun(dir_, {"-q", "-"}, {}, dir_ + "/x.zip"), (Outcome{"", "", 0}));
  expectreaders(dir_ + "/x.zip", {{"-", ""}}, {}, true);
}

// Each level's whole entry is libdeflate's raw deflate of the file at that level, and -9 its
// strongest, 12.
TEST_F(ZipStream, LevelsAreLibdeflates) {
  std::string data = text(300000);
  put("l/f", data);
  for (int level = 1; level <= 9; level++) {
    SCOPED_TRACE(level);
    ASSERT_EQ(zipstream({"-" + std::to_string(level), "-o", "x.zip", "l/f"}), (Outcome{"", "", 0}));
    std::string zip = contents(dir_ + "/x.zip");
    ASSERT_GT(zip.size(), 30u);
    auto le = [&](size_t at, int n) {
      size_t v = 0;
      for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(zip[at + i]);
      return v;
    };
    size_t start = 30 + le(26, 2) + le(28, 2), size = le(18, 4);
    ASSERT_LE(start + size, zip.size());
    libdeflate_compressor *c = libdeflate_alloc_compressor(level == 9 ? 12 : level);
    ASSERT_NE(c, nullptr);
    std::string want(libdeflate_deflate_compress_bound(c, data.size()), '\0');
    want.resize(libdeflate_deflate_compress(c, data.data(), data.size(), want.data(), want.size()));
    libdeflate_free_compressor(c);
    EXPECT_TRUE(zip.compare(start, size, want) == 0);
  }
}

// The output buffer holds all of a small tree after its first local header: a last write
// that fails (the disk fills 100 bytes in) is a failed run, named once, and what went out is
// the start of the complete archive.
TEST_F(ZipStream, LastBufferedWriteFails) {
  for (int i = 0; i < 30; i++) put("few/" + std::to_string(i), text(1000 + 100 * i));
  ASSERT_EQ(hookedrun(dir_, {"-q", "few"}, {}, dir_ + "/whole.zip").status, 0);
  std::string whole = contents(dir_ + "/whole.zip");
  ASSERT_LT(whole.size(), 1048576u) << "the tree must fit the buffer";
  for (const char *threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    Outcome cut = hookedrun(dir_, {"-q", "-j", threads, "--totals", "few"},
                            {{"ZIPSTREAM_TEST_WRITELIMIT", "100"}}, dir_ + "/cut.zip");
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(std::regex_match(
        cut.err, std::regex("zipstream: standard output: Error writing ZIP central directory: "
                            "No space left on device\nzipstream: \\d+ entries, 100 bytes, "
                            "incomplete\n")))
        << cut.err;
    EXPECT_EQ(contents(dir_ + "/cut.zip"), whole.substr(0, 100));
  }
}

// The archive when the output fails with workers busy: at once (/dev/full), midway (a disk
// that fills, through the write hook), and a reader that goes away: status 1, one message,
// no central directory, every thread gone (an abandoned thread aborts the process).
TEST_F(ZipStream, OutputFailsWithWorkersInFlight) {
  for (int i = 0; i < 24; i++) put("busy/" + std::to_string(i), binary(1000000, 100 + i));
  put("busy/zz-large", text(12 * block));
  for (const char *threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    std::string cmd = "cd '" + dir_ + "' && timeout 60 '" ZIPSTREAM "' -q -j " + threads +
                      " busy > /dev/full 2> err.txt";
    EXPECT_EQ(sh(cmd), 1);
    EXPECT_EQ(contents(dir_ + "/err.txt"),
              "zipstream: standard output: Error writing ZIP local header: No space left on device\n");

    // Midway: what went out is the start of the complete archive, and no central directory.
    ASSERT_EQ(hookedrun(dir_, {"-q", "-j", threads, "busy"}, {}, dir_ + "/whole.zip").status, 0);
    std::string whole = contents(dir_ + "/whole.zip");
    Outcome cut = hookedrun(dir_, {"-q", "-j", threads, "busy"},
                            {{"ZIPSTREAM_TEST_WRITELIMIT", "9000000"}}, dir_ + "/cut.zip");
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(std::regex_match(cut.err, std::regex("zipstream: standard output: Error writing ZIP [^\n]+: No space left on device\n")))
        << cut.err;
    std::string part = contents(dir_ + "/cut.zip");
    EXPECT_EQ(part.size(), 9000000u);
    EXPECT_TRUE(whole.compare(0, part.size(), part) == 0);
    // The complete archive's central directory (its offset in the end record) lies beyond.
    ASSERT_GT(whole.size(), 22u);
    const unsigned char *end = reinterpret_cast<const unsigned char *>(whole.data()) + whole.size() - 22;
    size_t cdoffset = end[16] | end[17] << 8 | end[18] << 16 | static_cast<size_t>(end[19]) << 24;
    EXPECT_GT(cdoffset, part.size());

    // A reader that takes a little and leaves.
    EXPECT_EQ(sh("cd '" + dir_ + "' && { timeout 60 '" ZIPSTREAM "' -q -j " + threads +
                 " busy 2>err.txt; echo $? > status.txt; } | head -c 100000 > /dev/null"), 0);
    EXPECT_EQ(contents(dir_ + "/status.txt"), "1\n");
    EXPECT_TRUE(std::regex_match(contents(dir_ + "/err.txt"),
                                 std::regex("zipstream: standard output: Error writing ZIP [^\n]+: Broken pipe\n")))
        << contents(dir_ + "/err.txt");
  }
}

// Text whose size depends on how hard deflate searches: words of a random vocabulary, half of
// it in pieces of 4 to 300 characters copied from one long passage, so that longer matches are
// there for the level that looks for them.
std::string prose(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  auto pick = [&](size_t k) { return static_cast<size_t>(random() % k); };
  std::vector<std::string> words(2000);
  for (auto &w : words)
    for (size_t i = 2 + pick(8); i > 0; i--) w += static_cast<char>('a' + pick(26));
  std::string passage;
  while (passage.size() < 150000) passage += words[pick(words.size())] + " ";
  std::string out;
  while (out.size() < n) {
    if (pick(2) == 0)
      out += passage.substr(pick(passage.size() - 300), 4 + pick(297));
    else
      out += words[pick(words.size())] + " ";
  }
  out.resize(n);
  return out;
}

// -1 to -9 choose the level for every kind of entry: a whole file, a file past the budget, a
// file streamed with -s, and one found past the budget only when it was read (the read hook
// grows it), which the writer compresses itself. The fastest level gives the largest entry,
// the smallest level the smallest, and no level stores more than the data; each archive
// reads back. (Whatever the compressor, a level that is ignored gives one size for all.)
TEST_F(ZipStream, LevelsChooseTheSize) {
  const std::string whole = prose(1048576, 11), streamed = prose(budget + block + 1000, 12);
  put("l/whole", whole);
  put("l/streamed", streamed);
  put("l/grown", whole);
  const std::string grown = whole + std::string(budget + 300000 - whole.size(), 'g');
  struct {
    const char *what, *file;
    std::vector<std::string> flags;
    const std::string &data;
    bool grows;
  } cases[] = {
      {"whole", "l/whole", {}, whole, false},
      {"past the budget", "l/streamed", {}, streamed, false},
      {"streamed with -s", "l/whole", {"-s"}, whole, false},
      {"past the budget when read", "l/grown", {}, grown, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, long long> sizes;
    for (const char *level : {"-1", "-6", "-9"}) {
      SCOPED_TRACE(level);
      if (c.grows) put("l/grown", whole);
      std::vector<std::string> args = c.flags;
      args.insert(args.end(), {level, "-q", c.file});
      std::vector<std::pair<std::string, std::string>> env;
      if (c.grows) env = {{"ZIPSTREAM_TEST_FILE", dir_ + "/l/grown"},
                          {"ZIPSTREAM_TEST_SIZE", std::to_string(grown.size())}};
      std::string archive = dir_ + "/level.zip";
      Outcome got = hookedrun(dir_, args, env, archive);
      EXPECT_EQ(got.status, 0) << got.err;
      // The entry's compressed size, once Python has checked its CRC.
      std::string listing = dir_ + "/level.txt";
      ASSERT_EQ(sh("python3 -c 'import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1]); i = z.infolist()[0]\n"
                   "assert z.read(i) == open(sys.argv[2], \"rb\").read()\n"
                   "print(i.compress_type, i.compress_size)' '" + archive + "' '" + dir_ + "/" +
                   c.file + "' > '" + listing + "'"), 0);
      std::istringstream in(contents(listing));
      int method = -1;
      long long size = -1;
      in >> method >> size;
      EXPECT_EQ(method, 8);
      sizes[level] = size;
    }
    SCOPED_TRACE(testing::Message() << "-1: " << sizes["-1"] << ", -6: " << sizes["-6"]
                                    << ", -9: " << sizes["-9"]);
    EXPECT_LT(sizes["-1"], static_cast<long long>(c.data.size()));
    EXPECT_GT(sizes["-1"], sizes["-6"]);
    EXPECT_GE(sizes["-6"], sizes["-9"]);
    EXPECT_GT(sizes["-1"], sizes["-9"]);
  }
}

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
// -j 2. Peak resident size stays under what the README promises, 16 MiB plus 10 MiB per
// worker, where the inputs, 96 and 64 MiB (sparse files: no disk), would hold far more; and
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
    Outcome size = runprogram("/bin/sh", "sh", {"-c", "'" ZIPSTREAM "' --size" + args}, "UTC", dir_);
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

// A file that cannot be read once the walk has met it gives the same archive, messages and
// status at -j 1 and -j 8: refused at open (whole or streamed), a read failing at its start
// (skipped) or in the middle of a streamed entry (the run ends there).
TEST_F(ZipStream, UnreadableFileAtAnyThreadCount) {
  for (int i = 0; i < 12; i++) put("u/" + std::to_string(i), text(200000 + 1000 * i));
  put("u/5-large", text(budget + 3 * block));  // streamed
  struct {
    const char *what;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> flags;
    Outcome want;
  } cases[] = {
      {"whole, refused", {{"ZIPSTREAM_TEST_DENY", "u/3"}}, {},
       {"", "zipstream: u/3: Permission denied (skipped)\n", 1}},
      {"whole, refused, --strict", {{"ZIPSTREAM_TEST_DENY", "u/3"}}, {"--strict"},
       {"", "zipstream: u/3: Permission denied (stopped by --strict)\n", 1}},
      {"streamed, refused", {{"ZIPSTREAM_TEST_DENY", "u/5-large"}}, {},
       {"", "zipstream: u/5-large: Permission denied (skipped)\n", 1}},
      {"whole, read fails", {{"ZIPSTREAM_TEST_EIO", dir_ + "/u/3"}}, {},
       {"", "zipstream: u/3: Input/output error (skipped)\n", 1}},
      {"streamed, read fails midway",
       {{"ZIPSTREAM_TEST_EIO", dir_ + "/u/5-large"}, {"ZIPSTREAM_TEST_EIO_AT", "3000000"}}, {},
       {"", "zipstream: u/5-large: Input/output error (stopped)\n", 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string first;
    for (const char *threads : {"1", "8"}) {
      SCOPED_TRACE(threads);
      std::vector<std::string> args = c.flags;
      args.insert(args.end(), {"-q", "-j", threads, "u"});
      std::string archive = dir_ + "/j" + threads + ".zip";
      EXPECT_EQ(hookedrun(dir_, args, c.env, archive), c.want);
      std::string bytes = contents(archive);
      EXPECT_GT(bytes.size(), 0u);
      if (first.empty())
        first = bytes;
      else
        EXPECT_TRUE(bytes == first) << "differs from -j 1";
    }
    // Skipped: the rest is complete and reads back; stopped: no central directory.
    bool complete = c.flags.empty() && c.want.err.find("(skipped)") != std::string::npos;
    EXPECT_EQ(sh("unzip -tqq '" + dir_ + "/j1.zip' >/dev/null 2>&1") == 0, complete);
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

// Under -s each small file holds a descriptor until its entry's end is written, and its one
// block may still sit in the batch being gathered: the walk, out of descriptors, must hand
// that batch over before it waits, or it waits for ever for a block nobody was given.
TEST_F(ZipStream, StreamedSmallFilesUnderADescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's vptr check needs a descriptor of its own";
#endif
  std::string files = "mkdir s";
  for (int i = 10; i < 50; i++) files += " && echo " + std::to_string(i) + " > s/" + std::to_string(i);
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
  struct {
    const char *what;
    std::string limit;    // shell words before the command
    std::string wrapper;  // programs run between timeout and zipstream
    std::vector<std::pair<std::string, std::string>> env;
    std::string stop;  // the one line of a run that must stop; empty: it may also complete
    bool mustcomplete;
  } cases[] = {
      {"ulimit -n 9", "ulimit -n 9;", "", {}, "", false},
      {"ulimit -n 12", "ulimit -n 12;", "", {}, "", false},
      {"ulimit -n 20", "ulimit -n 20;", "", {}, "", false},
      {"open: ENOMEM", "", "", {{"ZIPSTREAM_TEST_DENY", "t/d0007/f2"}, {"ZIPSTREAM_TEST_DENY_ERRNO", "12"}},
       "zipstream: t/d0007/f2: Cannot allocate memory (stopped)\n", false},
      {"open: EMFILE", "", "", {{"ZIPSTREAM_TEST_DENY", "t/d0007/f2"}, {"ZIPSTREAM_TEST_DENY_ERRNO", "24"}},
       "zipstream: t/d0007/f2: Too many open files (stopped)\n", false},
      {"opendir: ENOMEM", "", "", {{"ZIPSTREAM_TEST_DENY", "t/d0007"}, {"ZIPSTREAM_TEST_DENY_ERRNO", "12"}},
       "zipstream: t/d0007: Cannot allocate memory (stopped)\n", false},
      {"allocation fails", "", "", {{"ZIPSTREAM_TEST_NOMEM", "65536"}},
       "zipstream: out of memory (stopped)\n", false},
      // Root is not held to RLIMIT_NPROC: the run is a user's. Threads that cannot start leave
      // the work to the writer thread. The sanitizers need threads of their own. The limit
      // counts every process of the user, so the run takes a uid of its own: other tests run
      // as nobody at the same time.
      {"no threads", "", "prlimit --nproc=1 setpriv --reuid=64917 --regid=64917 --clear-groups", {},
       "", true},
      {"ulimit -v", "ulimit -v 150000;", "", {}, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The sanitizers need address space for their shadow, threads of their own, and a pipe to
    // probe memory (UBSan's vptr check), which a process out of descriptors cannot make.
    if (sanitized && (c.wrapper.find("nproc") != std::string::npos || !c.limit.empty()))
      continue;
    for (const char *threads : {"1", ""}) {
      SCOPED_TRACE(std::string("-j ") + threads);
      // The redirections come before the limits: the shell needs descriptors for them.
      std::string cmd = "cd '" + dir_ + "' && (" + c.limit + " exec timeout 60 " + c.wrapper + " env";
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
          EXPECT_TRUE(std::regex_match(err, std::regex("zipstream: [^\n]+ \\(stopped\\)\n"))) << err;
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

// Closed standard descriptors: no file of zipstream's takes their number. Warnings that
// cannot be written are dropped, never written into the archive; a closed standard input or
// output fails as one, never as an empty input or a delivered archive.
TEST_F(ZipStream, ClosedStandardDescriptors) {
  struct {
    const char *what;
    std::string args, redirect;
    int status;
    std::string err;  // standard error when it is open
  } cases[] = {
      {"standard error closed, a warning due", "-o x.zip /proc/version tree/readme.txt", "2>&-", 0, ""},
      {"standard input closed", "-q -o x.zip -", "0<&- 2>err.txt", 1,
       "zipstream: -: Bad file descriptor (stopped)\n"},
      {"standard input closed, -@", "-q -o x.zip -@", "0<&- 2>err.txt", 1,
       "zipstream: -@: standard input: Bad file descriptor\n"},
      {"standard output closed", "-q tree/readme.txt", ">&- 2>err.txt", 1,
       "zipstream: standard output: Error writing ZIP local header: Bad file descriptor\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *threads : {"-j 1 ", ""}) {
      SCOPED_TRACE(threads);
      unlink((dir_ + "/x.zip").c_str());
      unlink((dir_ + "/err.txt").c_str());
      EXPECT_EQ(sh("cd '" + dir_ + "' && timeout 20 '" ZIPSTREAM "' " + threads + c.args + " " +
                   c.redirect),
                c.status);
      if (c.redirect.find("err.txt") != std::string::npos) {
        EXPECT_EQ(contents(dir_ + "/err.txt"), c.err);
      }
      if (c.status == 0) {
        std::ifstream in("/proc/version");
        std::string version((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        expectreaders(dir_ + "/x.zip", {{"proc/version", version},
                                        {"tree/readme.txt", files_["tree/readme.txt"]}});
      } else {
        EXPECT_NE(access((dir_ + "/x.zip").c_str(), F_OK), 0) << "a failed run left its archive";
      }
    }
  }
}

// Standard output redirected to a file inside the tree is the archive being written, as -o
// names it: left out with a warning, not archived while it grows.
TEST_F(ZipStream, StandardOutputInsideTheTree) {
  for (const char *threads : {"-j 1 ", ""}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(sh("cd '" + dir_ + "/tree/waves' && timeout 20 '" ZIPSTREAM "' " + threads +
                 ". > out.zip 2> ../../err.txt"), 0);
    EXPECT_EQ(contents(dir_ + "/err.txt"),
              "zipstream: ./out.zip: the archive being written (skipped)\n");
    expectreaders(dir_ + "/tree/waves/out.zip",
                  {{"HHZ.bin", files_["tree/waves/HHZ.bin"]},
                   {"deep/BHN.txt", files_["tree/waves/deep/BHN.txt"]}});
  }
}

// A file size limit makes the write fail with EFBIG, not the process die of SIGXFSZ: one
// message, status 1, the old archive kept and no temporary file left.
TEST_F(ZipStream, FileSizeLimit) {
  put("big.bin", binary(3000000, 11));
  put("keep.zip", "old");
  for (const char *threads : {"-j 1 ", ""}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(sh("cd '" + dir_ + "' && (ulimit -f 1024; timeout 20 '" ZIPSTREAM "' -q " + threads +
                 "-o keep.zip big.bin 2> err.txt)"), 1);
    EXPECT_EQ(contents(dir_ + "/err.txt"),
              "zipstream: keep.zip: Error writing ZIP entry data: File too large\n");
    EXPECT_EQ(contents(dir_ + "/keep.zip"), "old");
    EXPECT_EQ(sh("ls -a '" + dir_ + "' | grep -q '^\\.keep'"), 1) << "the temporary file is left";
  }
}

// --fsync flushes -o's file before the rename, and a flush that fails is a failed run: the
// old archive stays and the temporary file goes.
TEST_F(ZipStream, FsyncBeforeRename) {
  put("keep.zip", "old");
  Outcome failed = hookedrun(dir_, {"-q", "--fsync", "-o", "keep.zip", "tree/waves"},
                             {{"ZIPSTREAM_TEST_FSYNC_EIO", "1"}}, dir_ + "/out.txt");
  EXPECT_EQ(failed, (Outcome{"", "zipstream: keep.zip: Input/output error\n", 1}));
  EXPECT_EQ(contents(dir_ + "/keep.zip"), "old");
  EXPECT_EQ(sh("ls -a '" + dir_ + "' | grep -q '^\\.keep'"), 1) << "the temporary file is left";
  // Without --fsync nothing is flushed: the failing flush is never met.
  EXPECT_EQ(hookedrun(dir_, {"-q", "-o", "keep.zip", "tree/waves"}, {{"ZIPSTREAM_TEST_FSYNC_EIO", "1"}},
                      dir_ + "/out.txt"),
            (Outcome{"", "", 0}));
  EXPECT_EQ(hookedrun(dir_, {"-q", "--fsync", "-o", "keep.zip", "tree/waves"}, {}, dir_ + "/out.txt"),
            (Outcome{"", "", 0}));
  expectreaders(dir_ + "/keep.zip", only({"tree/waves/HHZ.bin", "tree/waves/deep/BHN.txt"}));
}

// Non-blocking pipes on either side, as node.js and some supervisors hand them out: zipstream
// waits in poll(2) for room or for data, and the archive is complete. More than a pipe holds
// goes through, so that EAGAIN comes at once.
// A pipe as the archive's destination, standard output or a FIFO named by -o, is grown to
// 1 MiB (or the system's pipe-max-size, if smaller), so that the reader is not woken every
// 64 KiB. The reader holds its end to ask afterwards; for the FIFO it holds a writing end too
// until zipstream is done, so that it does not meet the end of the data before zipstream opens it.
TEST_F(ZipStream, PipeGrownForTheArchive) {
  std::string script = dir_ + "/pipesize.py";
  std::ofstream(script) << "import fcntl, io, os, subprocess, sys, zipfile\n"
                           "how, cmd = sys.argv[1], sys.argv[2:]\n"
                           "if how == 'stdout':\n"
                           "    r, w = os.pipe()\n"
                           "    p = subprocess.Popen(cmd, stdout=w)\n"
                           "else:\n"
                           "    os.mkfifo('p')\n"
                           "    r = os.open('p', os.O_RDONLY | os.O_NONBLOCK)\n"
                           "    w = os.open('p', os.O_WRONLY)\n"
                           "    fcntl.fcntl(r, fcntl.F_SETFL, 0)\n"
                           "    p = subprocess.Popen(cmd + ['-o', 'p'])\n"
                           "    assert p.wait() == 0\n"
                           "os.close(w)\n"
                           "data = b''\n"
                           "while True:\n"
                           "    b = os.read(r, 65536)\n"
                           "    if not b: break\n"
                           "    data += b\n"
                           "assert p.wait() == 0\n"
                           "assert zipfile.ZipFile(io.BytesIO(data)).namelist() == ['tree/readme.txt']\n"
                           "print(fcntl.fcntl(r, 1032))\n";  // F_GETPIPE_SZ
  long most = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
  std::string grown = std::to_string(std::min(most, 1048576L)) + "\n";
  for (const char *how : {"stdout", "fifo"}) {
    SCOPED_TRACE(how);
    Outcome got = runprogram("/usr/bin/python3", "python3",
                             {script, how, ZIPSTREAM, "-q", "tree/readme.txt"}, "UTC", dir_,
                             "/dev/null");
    EXPECT_EQ(got, (Outcome{grown, "", 0}));
  }
}

TEST_F(ZipStream, NonBlockingPipes) {
  const std::string big = binary(3000000, 12);
  put("big.bin", big);
  put("list.txt", "big.bin\ntree/readme.txt\n");
  std::string script = dir_ + "/nonblocking.py";
  std::ofstream(script) << "import fcntl, os, subprocess, sys\n"
                           "side, out, data = sys.argv[1], sys.argv[2], open(sys.argv[3], 'rb').read()\n"
                           "r, w = os.pipe()\n"
                           "if side == 'out':\n"
                           "    fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)\n"
                           "    p = subprocess.Popen(sys.argv[4:], stdout=w, stdin=subprocess.DEVNULL)\n"
                           "    os.close(w)\n"
                           "    with open(out, 'wb') as f:\n"
                           "        while True:\n"
                           "            b = os.read(r, 65536)\n"
                           "            if not b: break\n"
                           "            f.write(b)\n"
                           "else:\n"
                           "    fcntl.fcntl(r, fcntl.F_SETFL, os.O_NONBLOCK)\n"
                           "    p = subprocess.Popen(sys.argv[4:], stdin=r, stdout=open(out, 'wb'))\n"
                           "    os.close(r)\n"
                           "    os.write(w, data)\n"
                           "    os.close(w)\n"
                           "sys.exit(p.wait())\n";
  struct {
    const char *what, *side, *input;
    std::vector<std::string> args;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"standard output", "out", "/dev/null", {"big.bin", "tree/readme.txt"},
       {{"big.bin", big}, {"tree/readme.txt", files_["tree/readme.txt"]}}},
      {"standard input", "in", "big.bin", {"-n", "big.bin", "-"}, {{"big.bin", big}}},
      {"standard input, -@", "in", "list.txt", {"-@"},
       {{"big.bin", big}, {"tree/readme.txt", files_["tree/readme.txt"]}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *threads : {"-j1", "-j0"}) {
      SCOPED_TRACE(threads);
      std::string cmd = "cd '" + dir_ + "' && timeout 60 python3 nonblocking.py " + c.side +
                        " x.zip " + c.input + " '" ZIPSTREAM "' -q";
      if (std::string(threads) == "-j1") cmd += " -j 1";
      for (const auto &a : c.args) cmd += " '" + a + "'";
      EXPECT_EQ(sh(cmd + " 2> err.txt"), 0) << contents(dir_ + "/err.txt");
      EXPECT_EQ(contents(dir_ + "/err.txt"), "");
      if (std::string(threads) == "-j1")
        expectreaders(dir_ + "/x.zip", c.want);
      else  // the same entries; only standard input's time may differ
        EXPECT_EQ(sh("unzip -tqq '" + dir_ + "/x.zip' >/dev/null && test \"$(unzip -Z1 '" + dir_ +
                     "/x.zip' | wc -l)\" -eq " + std::to_string(c.want.size())), 0);
    }
  }
}

}  // namespace
