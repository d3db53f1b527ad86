// zipstream's process tests over the small tree (smalltree.h): inputs that change or fail while
// they are read, outputs that fail at once, midway or at the last write, a file size limit, a
// failing flush.
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smalltree.h"

namespace {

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
      EXPECT_EQ(got,
                (Outcome{"",
                         "zipstream: g/f: size changed from " + std::to_string(c.size) + " to " +
                             std::to_string(c.newsize) + " bytes while it was archived\n",
                         0}));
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
      {"whole, refused",
       {{"ZIPSTREAM_TEST_DENY", "u/3"}},
       {},
       {"", "zipstream: u/3: Permission denied (skipped)\n", 1}},
      {"whole, refused, --strict",
       {{"ZIPSTREAM_TEST_DENY", "u/3"}},
       {"--strict"},
       {"", "zipstream: u/3: Permission denied (stopped by --strict)\n", 1}},
      {"streamed, refused",
       {{"ZIPSTREAM_TEST_DENY", "u/5-large"}},
       {},
       {"", "zipstream: u/5-large: Permission denied (skipped)\n", 1}},
      {"whole, read fails",
       {{"ZIPSTREAM_TEST_EIO", dir_ + "/u/3"}},
       {},
       {"", "zipstream: u/3: Input/output error (skipped)\n", 1}},
      {"streamed, read fails midway",
       {{"ZIPSTREAM_TEST_EIO", dir_ + "/u/5-large"}, {"ZIPSTREAM_TEST_EIO_AT", "3000000"}},
       {},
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
              "zipstream: standard output: Error writing ZIP local header: No space left on "
              "device\n");

    // Midway: what went out is the start of the complete archive, and no central directory.
    ASSERT_EQ(hookedrun(dir_, {"-q", "-j", threads, "busy"}, {}, dir_ + "/whole.zip").status, 0);
    std::string whole = contents(dir_ + "/whole.zip");
    Outcome cut = hookedrun(dir_, {"-q", "-j", threads, "busy"},
                            {{"ZIPSTREAM_TEST_WRITELIMIT", "9000000"}}, dir_ + "/cut.zip");
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(std::regex_match(cut.err, std::regex("zipstream: standard output: Error writing "
                                                     "ZIP [^\n]+: No space left on device\n")))
        << cut.err;
    std::string part = contents(dir_ + "/cut.zip");
    EXPECT_EQ(part.size(), 9000000u);
    EXPECT_TRUE(whole.compare(0, part.size(), part) == 0);
    // The complete archive's central directory (its offset in the end record) lies beyond.
    ASSERT_GT(whole.size(), 22u);
    const unsigned char *end = reinterpret_cast<const unsigned char *>(whole.data()) +
                               whole.size() - 22;
    size_t cdoffset = end[16] | end[17] << 8 | end[18] << 16 | static_cast<size_t>(end[19]) << 24;
    EXPECT_GT(cdoffset, part.size());

    // A reader that takes a little and leaves.
    EXPECT_EQ(sh("cd '" + dir_ + "' && { timeout 60 '" ZIPSTREAM "' -q -j " + threads +
                 " busy 2>err.txt; echo $? > status.txt; } | head -c 100000 > /dev/null"),
              0);
    EXPECT_EQ(contents(dir_ + "/status.txt"), "1\n");
    EXPECT_TRUE(std::regex_match(contents(dir_ + "/err.txt"),
                                 std::regex("zipstream: standard output: Error writing ZIP [^\n]+: "
                                            "Broken pipe\n")))
        << contents(dir_ + "/err.txt");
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
                 "-o keep.zip big.bin 2> err.txt)"),
              1);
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
  EXPECT_EQ(hookedrun(dir_, {"-q", "-o", "keep.zip", "tree/waves"},
                      {{"ZIPSTREAM_TEST_FSYNC_EIO", "1"}}, dir_ + "/out.txt"),
            (Outcome{"", "", 0}));
  EXPECT_EQ(hookedrun(dir_, {"-q", "--fsync", "-o", "keep.zip", "tree/waves"}, {},
                      dir_ + "/out.txt"),
            (Outcome{"", "", 0}));
  expectreaders(dir_ + "/keep.zip", only({"tree/waves/HHZ.bin", "tree/waves/deep/BHN.txt"}));
}

// The hook refuses what it cannot read, rather than inject nothing: a variable of its family
// that it does not know, and a value not of its variable's form, each end the run at its start
// with one line and status 97.
TEST_F(ZipStream, HookRefusesWhatItCannotRead) {
  struct {
    std::string variable, value, why;
  } cases[] = {
      {"ZIPSTREAM_TEST_DENYERRNO", "EMFILE", "no such variable (see tests/zipstream/hook.c)"},
      {"ZIPSTREAM_TEST_DENY_ERRNO", "EMFOO", "the value must be an errno name or number"},
      {"ZIPSTREAM_TEST_SIZE", "12k", "the value must be a count"},
      {"ZIPSTREAM_TEST_SPARSE", "yes", "the value must be 1"},
      {"ZIPSTREAM_TEST_EXCHANGE", "a", "the value must be two paths, A:B"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    const std::string named = c.why.rfind("no such", 0) == 0 ? c.variable
                                                             : c.variable + "=" + c.value;
    EXPECT_EQ(hookedrun(dir_, {"-q", "tree/readme.txt"}, {{c.variable, c.value}}, dir_ + "/x.zip"),
              (Outcome{"", "zipstream test hook: " + named + ": " + c.why + "\n", 97}));
  }
  // An errno by name is injected as by its number.
  EXPECT_EQ(hookedrun(dir_, {"-q", "tree/readme.txt"},
                      {{"ZIPSTREAM_TEST_DENY", "tree/readme.txt"},
                       {"ZIPSTREAM_TEST_DENY_ERRNO", "EIO"}},
                      dir_ + "/x.zip"),
            (Outcome{"", "zipstream: tree/readme.txt: Input/output error (skipped)\n", 1}));
}

}  // namespace
