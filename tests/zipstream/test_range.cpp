// zipstream --range, --expect, --size --tag and --crc-cache run as processes: every span
// must be the slice of the whole stored archive that the ordinary run writes, and a file that
// changes under the run must never give an archive that looks complete and is not.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

const size_t mib = 1048576;

class Range : public FolderTest {
 protected:
  Range() : FolderTest("range") {}
  void SetUp() override {
    FolderTest::SetUp();
    // A directory, an empty file, a small one, one of three 1 MiB pieces when streamed and
    // one past the whole-file budget, streamed in any mode.
    put("t/a.txt", "Sendai, 2011-03-11 05:46:24 UTC\n");
    put("t/empty", "");
    put("t/sub/three.bin", binary(2 * mib + mib / 2, 1));
    put("t/sub/z.bin", binary(4 * mib + 12345, 2));
    mkdir((dir_ + "/t/hollow").c_str(), 0755);
    // Archived as the file, or with -y as a link.
    symlink("a.txt", (dir_ + "/t/link").c_str());
  }

  // zipstream under a timeout, with `env` (the hooks of hook.c, say) for that run only.
  Outcome zipstream(const std::vector<std::string> &args, const Env &env = {}) {
    return bounded(dir_, args, env, 60);
  }
  static Env hooked(Env env) {
    env.emplace_back("ZIPSTREAM_TEST_BADCLOSE", "1");  // every descriptor closed once
    return ::hooked(env);
  }

  // The whole stored archive as the ordinary run writes it.
  std::string whole(const std::vector<std::string> &mode) {
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-q", "-o", "whole.zip", "t"});
    EXPECT_EQ(zipstream(args), (Outcome{"", "", 0}));
    return contents(dir_ + "/whole.zip");
  }
  // Every boundary of the archive's records, as Python's zipfile and the bytes show them,
  // with the byte before each: local headers, data, ends of data (descriptors follow for
  // streamed entries), the 1 MiB pieces of streamed data, each central header, the end records.
  std::vector<uint64_t> boundaries() {
    std::string list = dir_ + "/points.txt";
    EXPECT_EQ(sh("python3 -c '\n"
                 "import struct, sys, zipfile\n"
                 "d = open(sys.argv[1], \"rb\").read(); z = zipfile.ZipFile(sys.argv[1]); p = set()\n"
                 "for i in z.infolist():\n"
                 "    h = i.header_offset; n, e = struct.unpack(\"<HH\", d[h + 26:h + 30])\n"
                 "    s = h + 30 + n + e; p |= {h, s, s + i.compress_size}\n"
                 "    p |= {s + k for k in range(1048576, i.compress_size, 1048576)}\n"
                 "c = z.start_dir\n"
                 "while d[c:c + 4] == b\"PK\\x01\\x02\":\n"
                 "    p.add(c); n, e, m = struct.unpack(\"<HHH\", d[c + 28:c + 34]); c += 46 + n + e + m\n"
                 "p |= {c, len(d) - 22, len(d) - 1}\n"
                 "print(\" \".join(str(q) for q in sorted({q for b in p for q in (b - 1, b) "
                 "if 0 <= q < len(d)})))' '" + dir_ + "/whole.zip' > '" + list + "'"), 0);
    std::istringstream in(contents(list));
    std::vector<uint64_t> points;
    for (uint64_t p; in >> p;) points.push_back(p);
    return points;
  }
  std::string tagof(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"--size", "--tag", "-0"};
    all.insert(all.end(), args.begin(), args.end());
    Outcome got = zipstream(all);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out.back(), '\n');
    return got.out.substr(got.out.find(' ') + 1, got.out.size() - got.out.find(' ') - 2);
  }
};

// Spans starting and ending at every boundary, and many spans in one run, are the slices of
// the ordinary run's archive, whole and streamed entries alike.
// With -X the plain records, with -y a link entry.
TEST_F(Range, EverySpanIsTheSliceOfTheWholeArchive) {
  for (const std::vector<std::string> &mode :
       {std::vector<std::string>{"-0"}, std::vector<std::string>{"-0", "-s"},
        std::vector<std::string>{"-0", "-X"}, std::vector<std::string>{"-0", "-y"}}) {
    SCOPED_TRACE(mode.back());
    const std::string ref = whole(mode);
    std::vector<uint64_t> points = boundaries();
    ASSERT_GT(points.size(), 40u);
    std::string many;
    std::string manywant;
    // Spans from and to each point in the first two modes; the other two change records only,
    // which the many one-byte spans and the whole archive below cover.
    const bool each = mode.back() == "-0" || mode.back() == "-s";
    for (uint64_t p : points) {
      SCOPED_TRACE(p);
      for (const std::string &span : {std::to_string(p) + "-", "0-" + std::to_string(p)}) {
        if (!each) break;
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--range", span, "t"});
        Outcome got = zipstream(args);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
        std::string want = span[0] == '0' && span != "0-" ? ref.substr(0, p + 1) : ref.substr(p);
        EXPECT_TRUE(got.out == want) << span << ": " << got.out.size() << " bytes";
      }
      many += (many.empty() ? "" : ",") + std::to_string(p) + "-" + std::to_string(p);
      manywant += ref[p];
    }
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"--range", many, "t"});
    EXPECT_EQ(zipstream(args), (Outcome{manywant, "", 0}));
    // --expect alone writes the whole archive; a span past the end is cut to it.
    args = mode;
    args.insert(args.end(), {"--expect", tagof({mode.back(), "t"}), "t"});
    EXPECT_TRUE(zipstream(args).out == ref);
    args = mode;
    args.insert(args.end(), {"--range", "10-99999999999", "t"});
    EXPECT_TRUE(zipstream(args).out == ref.substr(10));
  }
}

// The tag: the same for the same tree, another for any change that changes the bytes, or may.
// --expect with a stale tag writes nothing.
TEST_F(Range, TagFollowsWhatFixesTheBytes) {
  const std::string ref = whole({"-0"});
  Outcome sized = zipstream({"--size", "-0", "t"});
  Outcome tagged = zipstream({"--size", "--tag", "-0", "t"});
  ASSERT_EQ(sized, (Outcome{std::to_string(ref.size()) + "\n", "", 0}));
  ASSERT_EQ(tagged.out.substr(0, tagged.out.find(' ')) + "\n", sized.out);
  const std::string tag = tagof({"t"});
  EXPECT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{24}"))) << tag;
  EXPECT_EQ(tagof({"t"}), tag);
  EXPECT_NE(tagof({"-s", "t"}), tag);
  EXPECT_NE(tagof({"-x", "t/empty", "t"}), tag);
  const char *changes[] = {
      "touch -m -d @1000000000 t/a.txt",  // the time
      "chmod 600 t/a.txt",                // the mode (and the change time)
      "mv t/empty t/empty2",              // a name
      "printf x >> t/empty2",             // a size
      "cp -p t/a.txt t/a2 && mv t/a2 t/a.txt",  // same bytes and time, another inode
  };
  std::string before = tag;
  for (const char *change : changes) {
    SCOPED_TRACE(change);
    ASSERT_EQ(sh("cd '" + dir_ + "' && " + change), 0);
    std::string now = tagof({"t"});
    EXPECT_NE(now, before);
    before = now;
  }
  EXPECT_EQ(zipstream({"-0", "--expect", tag, "t"}),
            (Outcome{"", "zipstream: the inputs changed since tag " + tag +
                             " was taken (now " + before + "): nothing written\n", 1}));
  Outcome now = zipstream({"-0", "--expect", before, "--range", "0-", "t"});
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_TRUE(now.out == whole({"-0"}));
}

// A file that changes after the plan, at a fixed point (just before its first read): one that
// grows is archived at its planned size, byte for byte the archive planned; one that shrinks or
// fails to read ends the output there, so the archive is cut and every reader says so.
TEST_F(Range, ChangedFilesNeverLookComplete) {
  unlink((dir_ + "/t/link").c_str());  // another way to the same file
  for (const std::vector<std::string> &mode : {std::vector<std::string>{"-0"},
                                               std::vector<std::string>{"-0", "-s"}}) {
    for (const std::string file : {"t/a.txt", "t/sub/z.bin"}) {
      SCOPED_TRACE(file + (mode.size() > 1 ? " -s" : ""));
      const std::string path = dir_ + "/" + file;
      const std::string saved = contents(path);
      const std::string size = std::to_string(saved.size());
      struct {
        const char *what;
        Env env;
        std::string err;
      } cases[] = {
          {"grows", {{"ZIPSTREAM_TEST_FILE", path},
                     {"ZIPSTREAM_TEST_SIZE", std::to_string(saved.size() + 70000)}},
           "zipstream: " + file + ": grew to " + std::to_string(saved.size() + 70000) +
               " bytes while it was archived; its first " + size + " are archived\n"},
          {"shrinks", {{"ZIPSTREAM_TEST_FILE", path}, {"ZIPSTREAM_TEST_SIZE", "20"}},
           "zipstream: " + file + ": shrank below the " + size +
               " bytes it had when the archive was planned (the archive ends here)\n"},
          // A small file is read in one call: it fails at its first; the large one midway.
          {"fails to read", {{"ZIPSTREAM_TEST_EIO", path},
                             {"ZIPSTREAM_TEST_EIO_AT", saved.size() > mib ? "1048576" : "0"}},
           "zipstream: " + file + ": Input/output error (the archive ends here)\n"},
      };
      for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put(file, saved);
        const std::string ref = whole(mode);
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--expect", tagof({mode.size() > 1 ? "-s" : "-0", "t"}), "t"});
        Outcome got = zipstream(args, hooked(c.env));
        EXPECT_EQ(got.err, c.err);
        if (std::string(c.what) == "grows") {
          EXPECT_EQ(got.status, 0);
          EXPECT_TRUE(got.out == ref) << got.out.size() << " bytes, planned " << ref.size();
        } else {
          EXPECT_EQ(got.status, 1);
          EXPECT_LT(got.out.size(), ref.size());
          EXPECT_TRUE(got.out == ref.substr(0, got.out.size()));
          std::ofstream(dir_ + "/cut.zip", std::ios::binary) << got.out;
          EXPECT_NE(sh("unzip -tqq '" + dir_ + "/cut.zip' >/dev/null 2>&1"), 0);
        }
      }
      put(file, saved);
    }
  }
}

// An input skipped by the plan is skipped alike by --size, --size --tag and the run, with the
// same line; the archive of the rest is the ordinary run's.
TEST_F(Range, SkipsAreTheSameEverywhere) {
  ASSERT_EQ(sh("cd '" + dir_ + "' && mkfifo t/fifo"), 0);
  auto env = hooked({{"ZIPSTREAM_TEST_DENY", "t/a.txt"}});
  const std::string skips = "zipstream: t/a.txt: Permission denied (skipped)\n"
                            "zipstream: t/fifo: a FIFO (skipped)\n";
  Outcome plain = zipstream({"-0", "-q", "t"}, env);
  ASSERT_EQ(plain.err, skips);
  Outcome size = zipstream({"-0", "--size", "t"}, env);
  EXPECT_EQ(size, (Outcome{std::to_string(plain.out.size()) + "\n", skips, 1}));
  Outcome tagged = zipstream({"-0", "--size", "--tag", "t"}, env);
  EXPECT_EQ(tagged.err, skips);
  EXPECT_EQ(tagged.status, 1);
  Outcome run = zipstream({"-0", "--expect", tagged.out.substr(tagged.out.find(' ') + 1, 24),
                           "t"}, env);
  EXPECT_EQ(run.err, skips);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out == plain.out);
}

// With the CRC cache, a span of the central directory reads no file that the cache knows; a
// file changed since (same size, new time) is read again, not taken from the stale record.
TEST_F(Range, CrcCacheSparesTheReads) {
  const std::string ref = whole({"-0"});
  // The central directory's offset, from the end record.
  auto centralof = [](const std::string &zip) {
    const unsigned char *e = reinterpret_cast<const unsigned char *>(zip.data() + zip.size() - 22);
    return static_cast<size_t>(e[16] | e[17] << 8 | e[18] << 16 | static_cast<size_t>(e[19]) << 24);
  };
  const size_t at = centralof(ref);
  ASSERT_EQ(ref.substr(at, 4), "PK\x01\x02");
  const std::string central = std::to_string(at) + "-";
  const std::string cache = dir_ + "/cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  auto failing = hooked({{"ZIPSTREAM_TEST_EIO", dir_ + "/t/sub/z.bin"}});
  Outcome cold = zipstream({"-0", "--crc-cache", cache, "--range", central, "t"}, failing);
  EXPECT_EQ(cold.status, 1);
  EXPECT_EQ(cold.err, "zipstream: t/sub/z.bin: Input/output error (the archive ends here)\n");
  // A whole run fills the cache: the two files of 1 MiB or more.
  Outcome full = zipstream({"-0", "--crc-cache", cache, "--range", "0-", "t"});
  EXPECT_TRUE(full.out == ref);
  EXPECT_EQ(sh("test $(ls '" + cache + "' | wc -l) -eq 2"), 0);
  Outcome warm = zipstream({"-0", "--crc-cache", cache, "--range", central, "t"}, failing);
  EXPECT_EQ(warm, (Outcome{ref.substr(at), "", 0}));
  // The same size, other bytes, a new time.
  put("t/sub/z.bin", binary(4 * mib + 12345, 3));
  ASSERT_EQ(sh("touch -d @2000000000 '" + dir_ + "/t/sub/z.bin'"), 0);
  const std::string changed = whole({"-0"});
  ASSERT_EQ(changed.size(), ref.size());
  Outcome stale = zipstream({"-0", "--crc-cache", cache, "--range", central, "t"});
  EXPECT_EQ(stale, (Outcome{changed.substr(at), "", 0}));
  EXPECT_FALSE(stale.out == ref.substr(at));
}

TEST_F(Range, Refusals) {
  const std::string usage = "Usage: zipstream";
  struct { std::vector<std::string> args; int status; std::string err; } cases[] = {
      {{"--range", "0-9", "t"}, 2,
       "zipstream: --range needs -0: a deflated archive's bytes are known only after "
       "compressing it\n"},
      {{"-0", "--range", "9-0", "t"}, 2, "zipstream: --range 9-0: spans A-B or A-"},
      {{"-0", "--range", "5-9,3-4", "t"}, 2, "zipstream: --range 5-9,3-4: spans"},
      {{"-0", "--range", "-9", "t"}, 2, "zipstream: --range -9: spans"},
      {{"-0", "--range", "1-2x", "t"}, 2, "zipstream: --range 1-2x: spans"},
      {{"-0", "--tag", "t"}, 2, "zipstream: --tag goes with --size\n"},
      {{"-0", "--size", "--range", "0-1", "t"}, 2, "zipstream: --size writes no archive"},
      {{"-0", "--range", "99999999-", "t"}, 1,
       "zipstream: --range: 99999999 is past the end of the archive ("},
      {{"-0", "--range", "0-", "t", "-"}, 2,
       "zipstream: -: a stored archive of known length cannot hold standard input, a FIFO or "
       "a device\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    Outcome got = zipstream(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err.substr(0, c.err.size()), c.err);
  }
}

}  // namespace
