// zipstream's process tests over the small tree (smalltree.h): the archive's destination: -o
// and its temporary file, signals, closed and non-blocking pipes, closed standard descriptors,
// standard output inside the tree.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smalltree.h"

namespace {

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
      std::string want =
          "zipstream: tree/\\.out\\.zip\\.[A-Za-z0-9]{6}: left out: the "
          "archive being written\n";
      want +=
          "zipstream: tree/dangling: dangling link \\(skipped\\)\n"
          "zipstream: tree/link-to-dir: link to a directory, not followed \\(skipped\\)\n";
      if (again) want += "zipstream: tree/out\\.zip: left out: the archive being written\n";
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
  struct {
    const char *what;
    std::vector<std::string> args;
  } failures[] = {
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
    ASSERT_EQ(sh("cd '" + dir_ +
                 "' && { '" ZIPSTREAM "' -q -o keep.zip tree f 2>/dev/null & "
                 "pid=$!; exec 3>f; ls -a > during.txt; kill -" +
                 sig +
                 " $pid; wait $pid; "
                 "echo $? > status.txt; exec 3>&-; }"),
              0);
    EXPECT_EQ(contents(dir_ + "/status.txt"),
              std::to_string(128 + (std::string(sig) == "TERM"   ? SIGTERM
                                    : std::string(sig) == "USR1" ? SIGUSR1
                                    : std::string(sig) == "USR2" ? SIGUSR2
                                                                 : SIGALRM)) +
                  "\n");
    EXPECT_EQ(sh("grep -q '^\\.keep\\.zip\\.' '" + dir_ + "/during.txt'"), 0)
        << "no temporary file";
    EXPECT_EQ(sh("ls -a '" + dir_ + "' | grep -q '^\\.keep'"), 1) << "the temporary file is left";
    EXPECT_TRUE(contents(dir_ + "/keep.zip") == kept);
  }
}

TEST_F(ZipStream, ClosedPipeEndsWithFailureNotSignal) {
  // The reader closes at once; zipstream must see EPIPE and exit 1, not die of SIGPIPE.
  EXPECT_EQ(sh("cd '" + dir_ +
               "' && { '" ZIPSTREAM "' -s tree 2>err.txt; echo $? > status.txt; } | true"),
            0);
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
      {"standard error closed, a warning due", "-o x.zip /proc/version tree/readme.txt", "2>&-", 0,
       ""},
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
        expectreaders(dir_ + "/x.zip",
                      {{"proc/version", version}, {"tree/readme.txt", files_["tree/readme.txt"]}});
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
                 ". > out.zip 2> ../../err.txt"),
              0);
    EXPECT_EQ(contents(dir_ + "/err.txt"),
              "zipstream: ./out.zip: left out: the archive being written\n");
    expectreaders(dir_ + "/tree/waves/out.zip",
                  {{"HHZ.bin", files_["tree/waves/HHZ.bin"]},
                   {"deep/BHN.txt", files_["tree/waves/deep/BHN.txt"]}});
  }
}

// A pipe as the archive's destination, standard output or a FIFO named by -o, is grown to
// 1 MiB (or the system's pipe-max-size, if smaller), so that the reader is not woken every
// 64 KiB. The reader holds its end to ask afterwards; for the FIFO it holds a writing end too
// until zipstream is done, so that it does not meet the end of the data before zipstream opens it.
TEST_F(ZipStream, PipeGrownForTheArchive) {
  long most = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
  std::string grown = std::to_string(std::min(most, 1048576L)) + "\n";
  for (const char *how : {"stdout", "fifo"}) {
    SCOPED_TRACE(how);
    Outcome got = runprogram("/usr/bin/python3", "python3",
                             {ZIPSTREAM_PIPES, "grown", how, "x.zip", ZIPSTREAM, "-q",
                              "tree/readme.txt"},
                             "UTC", dir_, "/dev/null");
    EXPECT_EQ(got, (Outcome{grown, "", 0}));
    EXPECT_EQ(listnames(dir_ + "/x.zip"), "tree/readme.txt\n");
    unlink((dir_ + "/p").c_str());
  }
}

// Non-blocking pipes on either side, as node.js and some supervisors hand them out: zipstream
// waits in poll(2) for room or for data, and the archive is complete. More than a pipe holds
// goes through, so that EAGAIN comes at once.
TEST_F(ZipStream, NonBlockingPipes) {
  const std::string big = binary(3000000, 12);
  put("big.bin", big);
  put("list.txt", "big.bin\ntree/readme.txt\n");
  struct {
    const char *what, *side, *input;
    std::vector<std::string> args;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"standard output",
       "out",
       "/dev/null",
       {"big.bin", "tree/readme.txt"},
       {{"big.bin", big}, {"tree/readme.txt", files_["tree/readme.txt"]}}},
      {"standard input", "in", "big.bin", {"-n", "big.bin", "-"}, {{"big.bin", big}}},
      {"standard input, -@",
       "in",
       "list.txt",
       {"-@"},
       {{"big.bin", big}, {"tree/readme.txt", files_["tree/readme.txt"]}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *threads : {"-j1", "-j0"}) {
      SCOPED_TRACE(threads);
      std::string cmd = "cd '" + dir_ +
                        "' && timeout 60 python3 '" ZIPSTREAM_PIPES "' nonblocking " + c.side +
                        " x.zip " + c.input + " '" ZIPSTREAM "' -q";
      if (std::string(threads) == "-j1") cmd += " -j 1";
      for (const auto &a : c.args) cmd += " '" + a + "'";
      EXPECT_EQ(sh(cmd + " 2> err.txt"), 0) << contents(dir_ + "/err.txt");
      EXPECT_EQ(contents(dir_ + "/err.txt"), "");
      if (std::string(threads) == "-j1")
        expectreaders(dir_ + "/x.zip", c.want);
      else  // the same entries; only standard input's time may differ
        EXPECT_EQ(sh("unzip -tqq '" + dir_ + "/x.zip' >/dev/null && test \"$(unzip -Z1 '" + dir_ +
                     "/x.zip' | wc -l)\" -eq " + std::to_string(c.want.size())),
                  0);
    }
  }
}

}  // namespace
