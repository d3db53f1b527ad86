// zipstream's process tests over the small tree (smalltree.h): the command line as the README
// gives it: the tree in every mode, names, standard input, options, excludes, lists of paths,
// skips and --strict.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smalltree.h"

namespace {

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
  struct {
    std::vector<std::string> args;
    std::string names;
  } cases[] = {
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
    EXPECT_EQ(sh("python3 '" ZIPSTREAM_READZIP "' test '" + dir_ + "/x.zip'"), 0);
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
// the last path's as well as those between, and a directory reached again is skipped whole,
// with one line naming where it was archived; under another name (--strip-parents) too.
TEST_F(ZipStream, NamesAnEarlierPathArchived) {
  const std::string dup = ": entry name already in the archive (skipped)\n";
  struct {
    std::vector<std::string> paths;
    std::string err, names;
  } cases[] = {
      {{"tree/waves/HHZ.bin", "tree/waves"},
       "zipstream: tree/waves/HHZ.bin" + dup,
       "tree/waves/HHZ.bin\ntree/waves/\ntree/waves/deep/\ntree/waves/deep/BHN.txt\n"},
      {{"tree/waves", "tree/waves"},
       "zipstream: tree/waves: directory already archived as tree/waves/ (skipped)\n",
       "tree/waves/\ntree/waves/HHZ.bin\ntree/waves/deep/\ntree/waves/deep/BHN.txt\n"},
      {{"tree/waves/deep", "tree/readme.txt", "tree/waves"},
       "zipstream: tree/waves/deep: directory already archived as tree/waves/deep/ (skipped)\n",
       "tree/waves/deep/\ntree/waves/deep/BHN.txt\ntree/readme.txt\ntree/waves/\n"
       "tree/waves/HHZ.bin\n"},
      {{"--strip-parents", "tree/waves", "tree/waves/deep"},
       "zipstream: tree/waves/deep: directory already archived as waves/deep/ (skipped)\n",
       "waves/\nwaves/HHZ.bin\nwaves/deep/\nwaves/deep/BHN.txt\n"},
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
                 "-n events/stdin.bin - < input.bin | cat > stdin.zip"),
              0);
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
  std::string toolong(65536, 'x');
  struct {
    const char *what;
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {"a name over 65,535 bytes",
       {"-o", "x.zip", "-n", toolong, "-"},
       "zipstream: -: entry name longer than 65535 bytes (skipped)\n",
       1},
      {"a missing file",
       {"-o", "x.zip", "tree/readme.txt", "missing"},
       "zipstream: missing: No such file or directory (skipped)\n",
       1},
      {"an output that cannot be opened",
       {"-o", "no/such/dir/x.zip", "tree"},
       "zipstream: no/such/dir/x.zip: No such file or directory\n",
       1},
      {"a full device",
       {"-o", "/dev/full", "tree"},
       "zipstream: /dev/full: Error writing ZIP local header: No space left on device\n",
       1},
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
  EXPECT_EQ(help.out.rfind(
                "Usage: zipstream [-0qrsvXy@] [-1..-9] [-j N] [-o FILE] [-n NAME] [-x PATTERN]... "
                "[--strict] [--size] [--totals] [--beneath DIR] [--strip-parents] PATH...\n",
                0),
            0u);
}

// Inputs that cannot be archived: by default each is skipped with one line, the archive is
// finished with the rest and the status is 1; --strict stops there, leaving no central
// directory and, with -o, no file.
TEST_F(ZipStream, SkipsAndStrict) {
  // 257 directories, one in the other: the walk goes 256 deep.
  std::string deep = "deep";
  for (int level = 1; level < 257; level++) deep += "/a";
  ASSERT_EQ(sh("cd '" + dir_ +
               "' && mkdir deep && cd deep && for i in $(seq 256); do mkdir a && cd a; done"),
            0);
  ASSERT_EQ(sh("cd '" + dir_ + "' && mkdir fifo socket && mkfifo fifo/p"), 0);
  ASSERT_TRUE(unixsocket(dir_ + "/socket/s"));
  struct {
    const char *what;
    std::vector<std::string> paths;
    std::string err;
    std::string deny;
  } cases[] = {
      {"a missing path",
       {"missing"},
       "zipstream: missing: No such file or directory (skipped)\n",
       ""},
      {"a FIFO in a tree, never opened", {"fifo"}, "zipstream: fifo/p: a FIFO (skipped)\n", ""},
      {"a socket in a tree", {"socket"}, "zipstream: socket/s: a socket (skipped)\n", ""},
      {"a tree more than 256 directories deep",
       {"deep"},
       "zipstream: " + deep.substr(0, 400) + "[... " + std::to_string(deep.size() - 400) +
           " more bytes]: more than 256 directories deep (skipped)\n",
       ""},
      {"a name already in the archive",
       {"tree/../tree/readme.txt"},
       "zipstream: tree/../tree/readme.txt: entry name already in the archive (skipped)\n",
       ""},
      {"an unreadable file",
       {"tree/empty"},
       "zipstream: tree/empty: Permission denied (skipped)\n",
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
    std::string cmd = "cd '" + dir_ + "' && " +
                      (c.deny.empty() ? ""
                                      : "LD_PRELOAD='" ZIPSTREAM_HOOK
                                        "' ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 "
                                        "ZIPSTREAM_TEST_DENY=" +
                                            c.deny + " ") +
                      "timeout 20 '" ZIPSTREAM "'";
    for (const auto &a : args) cmd += " '" + a + "'";
    EXPECT_EQ(sh(cmd + " 2>/dev/null > strict.zip"), 1);
    EXPECT_GT(filesize(dir_ + "/strict.zip"), 0);
    EXPECT_NE(sh("unzip -tqq '" + dir_ + "/strict.zip' >/dev/null 2>&1"), 0);
  }
}

// A FIFO or character device named on the command line is read as a streamed entry.
TEST_F(ZipStream, NamedFifoIsRead) {
  ASSERT_EQ(sh("cd '" + dir_ +
               "' && mkfifo f && { printf fifo-data > f & } && "
               "timeout 20 '" ZIPSTREAM "' -o x.zip f"),
            0);
  expectreaders(dir_ + "/x.zip", {{"f", "fifo-data"}});
  ASSERT_EQ(sh("cd '" + dir_ +
               "' && bash -c 'timeout 20 \"" ZIPSTREAM "\" -o x.zip "
               "<(printf sub-data) /dev/null'"),
            0);
  const std::vector<ZipInfo> entries = listzip(dir_ + "/x.zip").entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name.rfind("dev/fd/", 0), 0u) << entries[0].name;
  EXPECT_EQ(entries[1].name, "dev/null");
  EXPECT_EQ(readzip(dir_ + "/x.zip", entries[0].name), "sub-data");
  EXPECT_EQ(readzip(dir_ + "/x.zip", entries[1].name), "");
}

TEST_F(ZipStream, Options) {
  ASSERT_EQ(zipstream({"-o", "ref.zip", "tree"}).status, 1);
  expectreaders(dir_ + "/ref.zip", files_);
  const std::string ref = contents(dir_ + "/ref.zip");
  ASSERT_EQ(zipstream({"-0", "-q", "-s", "-o", "ref0.zip", "tree"}).status, 1);
  const std::string ref0 = contents(dir_ + "/ref0.zip");
  // -r is zip's habit and changes nothing; -6 is the default level; -0 stores whatever level
  // came before it; bundled flags parse as separate ones.
  struct {
    std::vector<std::string> args;
    const std::string &want;
  } same[] = {{{"-r"}, ref},    {{"-r", "-6", "-q"}, ref}, {{"-96q"}, ref},
              {{"-0qs"}, ref0}, {{"-s0rq"}, ref0},         {{"-90", "-sq"}, ref0}};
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
            (Outcome{"",
                     "adding: tree/readme.txt (stored 0%)\nadding: tree/waves/deep/ (stored 0%)\n"
                     "adding: tree/waves/deep/BHN.txt (stored 0%)\n",
                     0}));
  Outcome verbose = zipstream({"-v", "-o", "x.zip", "tree/waves/deep"});
  EXPECT_TRUE(std::regex_match(verbose.err, std::regex("adding: tree/waves/deep/ \\(stored 0%\\)\n"
                                                       "adding: tree/waves/deep/BHN.txt "
                                                       "\\(deflated [0-9]+%\\)\n")))
      << verbose.err;
  expectreaders(dir_ + "/x.zip", only({"tree/waves/deep/BHN.txt"}));

  EXPECT_EQ(zipstream({"--version"}), (Outcome{"zipstream 1.1.0\n", "", 0}));
  for (const std::vector<std::string> &bad : {std::vector<std::string>{"-z", "tree"},
                                              {"--bogus", "tree"},
                                              {"tree", "-o"},
                                              {"-@", "-"},
                                              {}}) {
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
  struct {
    std::vector<std::string> args;
    std::string names;
    int status;
  } cases[] = {
      {{"-x", "*.bin"},
       "tree/\ntree/empty\ntree/hollow/\ntree/link-to-file\ntree/readme.txt\n"
       "tree/waves/\ntree/waves/deep/\ntree/waves/deep/BHN.txt\n",
       1},
      {{"-x", "tree/waves"},
       "tree/\ntree/empty\ntree/hollow/\ntree/link-to-file\ntree/readme.txt\n"
       "tree/z-last.bin\n",
       1},
      {{"-x", "tree/waves/*"},
       "tree/\ntree/empty\ntree/hollow/\ntree/link-to-file\n"
       "tree/readme.txt\ntree/z-last.bin\n",
       1},
      {{"-x", "*/empty", "-x", "*link*", "-x", "*/deep/", "-x", "*/dangling"},
       "tree/\ntree/hollow/\ntree/readme.txt\ntree/waves/\ntree/waves/HHZ.bin\ntree/z-last.bin\n",
       0},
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
                     only({"tree/empty", "tree/readme.txt", "tree/waves/deep/BHN.txt",
                           "tree/z-last.bin"}),
                     dir_ + "/list.txt"),
            "tree/empty\ntree/readme.txt\ntree/waves/deep/\ntree/waves/deep/BHN.txt\ntree/"
            "z-last.bin\n");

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
      {"CRLF",
       "tree/readme.txt\r\ntree/empty\r\n",
       {},
       "",
       0,
       only({"tree/readme.txt", "tree/empty"})},
      {"a NUL byte in a line",
       std::string("tree/readme.txt\ntree/em\0pty\ntree/z-last.bin\n", 44),
       {},
       "zipstream: tree/em\\x00pty: a path holding a NUL byte (skipped)\n",
       1,
       only({"tree/readme.txt", "tree/z-last.bin"})},
      {"--null",
       std::string("tree/readme.txt\0nl/a\nb\0tree/empty\0", 34),
       {"--null"},
       "",
       0,
       {{"tree/readme.txt", files_["tree/readme.txt"]},
        {"nl/a\nb", "a name with a newline"},
        {"tree/empty", ""}}},
  };
  // The extracting readers rename a name with a newline; Python reads it as it is.
  auto pythonreads = [&](const std::map<std::string, std::string> &want) {
    for (const auto &[name, data] : want) EXPECT_EQ(readzip(dir_ + "/x.zip", name), data) << name;
    EXPECT_EQ(countzip(dir_ + "/x.zip"), static_cast<long long>(want.size())) << "other entries";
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
// the cursor or pass for a message of its own; -v shows the real ratio, below 0 for a streamed
// entry's data that deflate could not shrink.
TEST_F(ZipStream, NamesShownEscaped) {
  put("e/new\nline", "x");
  put("e/esc\x1b[2J", "y");
  put("r/random", binary(70000, 5));
  EXPECT_EQ(zipstream({"-v", "-0", "-o", "x.zip", "e"}),
            (Outcome{"",
                     "adding: e/ (stored 0%)\nadding: e/esc\\x1b[2J (stored 0%)\n"
                     "adding: e/new\\nline (stored 0%)\n",
                     0}));
  EXPECT_EQ(zipstream({"-o", "x.zip", "e/new\nline", "missing\tfile"}),
            (Outcome{"", "zipstream: missing\\tfile: No such file or directory (skipped)\n", 1}));
  // Whole, it is stored, deflate not making it smaller; streamed, it stays deflated.
  EXPECT_EQ(zipstream({"-v", "-o", "x.zip", "r/random"}),
            (Outcome{"", "adding: r/random (stored 0%)\n", 0}));
  Outcome got = zipstream({"-v", "-s", "-o", "x.zip", "r/random"});
  EXPECT_TRUE(
      std::regex_match(got.err, std::regex("adding: r/random \\(deflated -[1-9][0-9]*%\\)\n")))
      << got.err;
}

}  // namespace
