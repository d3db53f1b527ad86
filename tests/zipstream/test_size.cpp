// zipstream's process tests over the small tree (smalltree.h): --size against the bytes of the
// real run, at the entry count, at 4 GiB and at the whole-file budget, and where it is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smalltree.h"

namespace {

// --size against the bytes of the real run, stored and deflated, with whole and streamed
// entries: names of 1 to 300 bytes, empty, small and 5 MiB files, an empty directory, and the
// inputs the run skips (a FIFO, a socket), which take no bytes.
TEST_F(ZipStream, SizeIsTheLengthWritten) {
  std::map<std::string, std::string> want = {
      {"a", ""},
      {std::string(255, 'n'), text(1000)},
      {"big", binary(5 * 1048576, 4)},
      {"d/" + std::string(253, 'm'), binary(100, 3)},
      {"d/z", ""},
      {"d/" + std::string(254, 'm'), "a name of 256 bytes"},
      {"d/" + std::string(250, 'm') + "/" + std::string(47, 'l'), "a name of 300 bytes"}};
  for (const auto &[name, data] : want) put("s/" + name, data);
  ASSERT_EQ(sh("cd '" + dir_ + "/s' && mkdir e && mkfifo p"), 0);
  ASSERT_TRUE(unixsocket(dir_ + "/s/sock"));
  const std::string skips =
      "zipstream: ./p: a FIFO (skipped)\n"
      "zipstream: ./sock: a socket (skipped)\n";
  for (const std::vector<std::string> &mode :
       {std::vector<std::string>{"-0"}, std::vector<std::string>{"-0", "-s"},
        std::vector<std::string>{"-6"}, std::vector<std::string>{"-9", "-s"}}) {
    SCOPED_TRACE(mode[0] + (mode.size() > 1 ? " -s" : ""));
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
    const ZipListing many = listzip(dir_ + "/many.zip");
    EXPECT_EQ(many.entries.size(), static_cast<size_t>(entries));
    long long bytes = 0;
    for (const auto &e : many.entries) bytes += e.size;
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(sh("python3 '" ZIPSTREAM_READZIP "' test '" + dir_ + "/many.zip'"), 0);
    EXPECT_EQ(sh("unzip -tqq '" + dir_ + "/many.zip'"), 0);
  }
}

// Past 4 GiB of archive: the entries after a 4,294,967,294-byte file have their offsets in
// ZIP64 extra fields, and the central directory lies past 0xFFFFFFFF. The archive goes through
// a pipe into a sparse file, so that the zeros cost no disk. Label large.
TEST_F(ZipStream, SizePastFourGiB) {
  ASSERT_EQ(sh("cd '" + dir_ +
               "' && mkdir g && truncate -s 4294967294 g/a-huge && "
               "printf after > g/b && mkdir g/c"),
            0);
  Outcome size = zipstream({"--size", "-0", "g"});
  ASSERT_EQ(sh("cd '" + dir_ +
               "' && '" ZIPSTREAM "' -0 g | "
               "dd of=g.zip bs=1M iflag=fullblock conv=sparse status=none"),
            0);
  EXPECT_EQ(size, (Outcome{std::to_string(filesize(dir_ + "/g.zip")) + "\n", "", 0}));
  const ZipListing g = listzip(dir_ + "/g.zip");
  ASSERT_EQ(g.names(), (std::vector<std::string>{"g/", "g/a-huge", "g/b", "g/c/"}));
  EXPECT_EQ(g.entries[1].size, 4294967294LL);
  EXPECT_EQ(g.entries[1].crc, 0x0F6A7026UL);  // the CRC-32 of 4,294,967,294 zero bytes
  EXPECT_EQ(readzip(dir_ + "/g.zip", "g/b"), "after");
  EXPECT_GT(g.entries[2].offset, 0xFFFFFFFFLL);
}

TEST_F(ZipStream, SizeIsRefusedWhereItCannotBeKnown) {
  ASSERT_EQ(sh("cd '" + dir_ + "' && mkfifo fifo"), 0);
  struct {
    const char *what;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"standard input",
       {"--size", "-0", "tree/readme.txt", "-"},
       "zipstream: -: an archive of known length cannot hold standard input, a FIFO or a "
       "device\n"},
      {"a FIFO named, deflated",
       {"--size", "fifo"},
       "zipstream: fifo: an archive of known length cannot hold standard input, a FIFO or a "
       "device\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zipstream(c.args), (Outcome{"", c.err, 2}));
  }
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
    EXPECT_EQ(hookedrun(dir_, args, {{"ZIPSTREAM_TEST_SPARSE", "1"}}, archive),
              (Outcome{"", "", 0}));
    EXPECT_EQ(sized, (Outcome{std::to_string(filesize(archive)) + "\n", "", 0}))
        << "--size against the bytes written";
    const ZipListing listing = listzip(archive);
    EXPECT_EQ(listing.names(), (std::vector<std::string>{"g/f", "g/z"}));
    if (listing.entries.size() == 2) {
      const ZipInfo &f = listing.entries[0], &after = listing.entries[1];
      EXPECT_EQ(readzip(archive, "g/z"), "after\n");
      const auto head = static_cast<size_t>(std::min(4LL, f.size));
      EXPECT_EQ(readzip(archive, "g/f", 4), std::string(head, '\0'));
      got = {f.size, after.offset, listing.centraldirectory};
    }
    EXPECT_EQ(got.size, size);
    unlink(archive.c_str());
    return got;
  };
  const std::vector<std::string> whole = {"-0"}, streamed = {"-0", "-s"};
  // What a file past the budget and under 0xFFFFFFFF bytes adds to the offset of the next
  // entry, and what g/z adds before the central directory (it is streamed with -s).
  Layout small = runat(5 * 1048576, streamed);
  const long long beforenext = small.next - 5 * 1048576,
                  beforedirectory = small.centraldirectory - small.next;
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
    std::vector<std::string> sizeargs = args;
    sizeargs.insert(sizeargs.begin(), "--size");
    EXPECT_EQ(zipstream(sizeargs),
              (Outcome{std::to_string(filesize(dir_ + "/w.zip")) + "\n", "", 0}));
    EXPECT_EQ(sh("python3 '" ZIPSTREAM_READZIP "' test '" + dir_ + "/w.zip'"), 0);
    std::string descriptors;
    for (const auto &e : listzip(dir_ + "/w.zip").entries)
      if (e.name != "w/")
        descriptors += (descriptors.empty() ? "" : " ") + std::to_string(e.flags & 8);
    EXPECT_EQ(descriptors, c.descriptors);
  }
}

}  // namespace
