// zipstream --size, --size --tag, --range, --expect and --cache run as processes: every length
// and every span must be those of the archive that the ordinary run writes, stored or
// deflated, with a warm cache or none; a fault must be judged alike in every mode; and a file
// that changes under the run must never give an archive that looks complete and is not.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

const size_t mib = 1048576;
using Args = std::vector<std::string>;

Args operator+(Args a, const Args &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Data that deflate shrinks in places and cannot in others, so that blocks and whole files
// compress to lengths other than their own: 64 KiB pieces, one in four text.
std::string mixed(size_t n, unsigned seed) {
  std::string noise = binary(n, seed);
  for (size_t at = 0; at < n; at += 4 * 65536)
    for (size_t i = at; i < std::min(n, at + 65536); i++)
      noise[i] = "station IU.ANMO BHZ 2011-03-11T05:46:24 Mw 9.1\n"[i % 47];
  return noise;
}

class Range : public FolderTest {
 protected:
  Range() : FolderTest("range") {}
  void SetUp() override {
    FolderTest::SetUp();
    // A directory, an empty file, a small one, one inside the whole-file budget (three 1 MiB
    // blocks when streamed) and one past it, streamed in any mode.
    put("t/a.txt", "Sendai, 2011-03-11 05:46:24 UTC\n");
    put("t/empty", "");
    put("t/sub/three.bin", mixed(2 * mib + mib / 2, 1));
    put("t/sub/z.bin", mixed(4 * mib + 12345, 2));
    mkdir((dir_ + "/t/hollow").c_str(), 0755);
    // Archived as the file, or with -y as a link.
    symlink("a.txt", (dir_ + "/t/link").c_str());
  }

  // zipstream under a timeout, with `env` (the hooks of hook.c, say) for that run only.
  Outcome zipstream(const Args &args, const Env &env = {}) { return bounded(dir_, args, env, 60); }
  static Env hooked(Env env) {
    env.emplace_back("ZIPSTREAM_TEST_BADCLOSE", "1");  // every descriptor closed once
    return ::hooked(env);
  }

  // The whole archive as the ordinary run writes it.
  std::string whole(const Args &mode) {
    EXPECT_EQ(zipstream(mode + Args{"-q", "-o", "whole.zip", "t"}), (Outcome{"", "", 0}));
    return contents(dir_ + "/whole.zip");
  }
  // The boundaries of whole.zip's records (boundaries.py), and with `every` every so many bytes.
  std::vector<uint64_t> boundaries(int every = 0) {
    std::string list = dir_ + "/points.txt";
    EXPECT_EQ(sh("python3 '" ZIPSTREAM_TESTS "/boundaries.py' '" + dir_ + "/whole.zip' " +
                 (every > 0 ? "--every " + std::to_string(every) : "") + " > '" + list + "'"),
              0);
    std::istringstream in(contents(list));
    std::vector<uint64_t> points;
    for (uint64_t p; in >> p;) points.push_back(p);
    return points;
  }
  // One-byte spans at each point, and the bytes they hold.
  static std::pair<std::string, std::string> onebyte(const std::vector<uint64_t> &points,
                                                     const std::string &ref) {
    std::string spans, bytes;
    for (uint64_t p : points) {
      spans += (spans.empty() ? "" : ",") + std::to_string(p) + "-" + std::to_string(p);
      bytes += ref[p];
    }
    return {spans, bytes};
  }
  std::string tagof(const Args &args, const Env &env = {}, int status = 0) {
    Outcome got = zipstream(Args{"--size", "--tag"} + args, env);
    EXPECT_EQ(got.status, status) << got.err;
    size_t space = got.out.find(' ');
    if (space == std::string::npos || got.out.back() != '\n') return "";
    return got.out.substr(space + 1, got.out.size() - space - 2);
  }
};

// Spans starting and ending at every boundary, and many spans in one run, are the slices of
// the ordinary run's stored archive, whole and streamed entries alike. With -X the plain
// records, with -y a link entry.
TEST_F(Range, EverySpanIsTheSliceOfTheWholeArchive) {
  for (const Args &mode : {Args{"-0"}, Args{"-0", "-s"}, Args{"-0", "-X"}, Args{"-0", "-y"}}) {
    SCOPED_TRACE(mode.back());
    const std::string ref = whole(mode);
    std::vector<uint64_t> points = boundaries(mib);
    ASSERT_GT(points.size(), 40u);
    // Spans from and to each point in the first two modes; the other two change records only,
    // which the many one-byte spans and the whole archive below cover.
    const bool each = mode.back() == "-0" || mode.back() == "-s";
    for (uint64_t p : points) {
      SCOPED_TRACE(p);
      for (const std::string &span : {std::to_string(p) + "-", "0-" + std::to_string(p)}) {
        if (!each) break;
        Outcome got = zipstream(mode + Args{"--range", span, "t"});
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
        std::string want = span[0] == '0' && span != "0-" ? ref.substr(0, p + 1) : ref.substr(p);
        EXPECT_TRUE(got.out == want) << span << ": " << got.out.size() << " bytes";
      }
    }
    auto [many, manywant] = onebyte(points, ref);
    EXPECT_EQ(zipstream(mode + Args{"--range", many, "t"}), (Outcome{manywant, "", 0}));
    // --expect alone writes the whole archive; a span past the end is cut to it.
    EXPECT_TRUE(zipstream(mode + Args{"--expect", tagof(mode + Args{"t"}), "t"}).out == ref);
    EXPECT_TRUE(zipstream(mode + Args{"--range", "10-99999999999", "t"}).out == ref.substr(10));
  }
}

// Deflated archives at levels 1, 6 and 9, whole and streamed (-s): --size and every span give
// the length and the bytes of the ordinary run, whether the compressed forms come from the
// cache the ordinary run filled or are compressed again (no cache). The spans: a byte at every
// boundary and every 64 KiB (in one run), and from and to a point inside a local header, a
// large file's data and the central directory.
TEST_F(Range, DeflatedSpansAreTheSlicesOfTheRun) {
  for (const char *level : {"-1", "-6", "-9"}) {
    for (bool streamall : {false, true}) {
      Args mode = streamall ? Args{level, "-s"} : Args{level};
      SCOPED_TRACE(std::string(level) + (streamall ? " -s" : ""));
      const std::string cache = dir_ + "/cache" + level + (streamall ? "s" : "");
      ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
      const Args warm = {"--cache", cache};
      const std::string ref = whole(mode + warm);
      const std::string length = std::to_string(ref.size()) + "\n";
      EXPECT_EQ(zipstream(Args{"--size"} + mode + Args{"t"}), (Outcome{length, "", 0}));
      EXPECT_EQ(zipstream(Args{"--size"} + mode + warm + Args{"t"}), (Outcome{length, "", 0}));
      std::vector<uint64_t> points = boundaries(65536);
      auto [many, manywant] = onebyte(points, ref);
      for (const Args &cached : {Args{}, warm}) {
        SCOPED_TRACE(cached.empty() ? "cold" : "warm");
        EXPECT_EQ(zipstream(mode + cached + Args{"--range", many, "t"}),
                  (Outcome{manywant, "", 0}));
      }
      // The fourth local header (t/empty's), z.bin's data 3 MiB in, the central directory.
      std::string offsets = dir_ + "/offsets.txt";
      ASSERT_EQ(sh("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                   "i = z.infolist(); big = z.getinfo(\"t/sub/z.bin\"); "
                   "print(i[3].header_offset + 10, big.header_offset + 3 * 1048576 + 77, "
                   "z.start_dir + 50)' '" +
                   dir_ + "/whole.zip' > '" + offsets + "'"),
                0);
      std::istringstream in(contents(offsets));
      for (uint64_t p; in >> p;) {
        SCOPED_TRACE(p);
        std::string from = std::to_string(p) + "-", to = "0-" + std::to_string(p);
        EXPECT_TRUE(zipstream(mode + warm + Args{"--range", from, "t"}).out == ref.substr(p));
        EXPECT_TRUE(zipstream(mode + warm + Args{"--range", to, "t"}).out == ref.substr(0, p + 1));
        EXPECT_TRUE(zipstream(mode + Args{"--range", from, "t"}).out == ref.substr(p));
      }
      EXPECT_TRUE(zipstream(mode + warm + Args{"--expect", tagof(mode + Args{"t"}), "t"}).out ==
                  ref);
    }
  }
}

// One table: each fault crossed with every mode, stored and deflated. The run, --size,
// --size --tag, --range 0- and --expect judge the input alike (the same status and the same
// lines), and whatever they write is the run's archive, or (where the run stops before its
// central directory, so that no length can be told) nothing.
TEST_F(Range, FaultsAreTheSameInEveryMode) {
  ASSERT_EQ(sh("cd '" + dir_ + "' && mkdir f d && mkfifo f/fifo && ln -s nowhere d/dangling"), 0);
  const std::string pipes = ZIPSTREAM_TESTS "/pipes.py";
  struct {
    const char *what;
    Env env;
    Args extra;       // after the options, before t
    std::string err;  // the same in every mode
    int status;
    bool complete;  // the run's archive has its central directory
    bool slow;      // standard output is a non-blocking pipe, read once it is full
  } faults[] = {
      {"EACCES on a file",
       hooked({{"ZIPSTREAM_TEST_DENY", "t/a.txt"}}),
       {},
       "zipstream: t/a.txt: Permission denied (skipped)\n",
       1,
       true,
       false},
      {"EMFILE at a large file's open",
       hooked({{"ZIPSTREAM_TEST_DENY", "t/sub/z.bin"}, {"ZIPSTREAM_TEST_DENY_ERRNO", "24"}}),
       {},
       "zipstream: t/sub/z.bin: Too many open files (stopped)\n",
       1,
       false,
       false},
      {"EMFILE at a small file's open",
       hooked({{"ZIPSTREAM_TEST_DENY", "t/a.txt"}, {"ZIPSTREAM_TEST_DENY_ERRNO", "24"}}),
       {},
       "zipstream: t/a.txt: Too many open files (stopped)\n",
       1,
       false,
       false},
      {"a FIFO under --strict",
       {},
       {"--strict", "f"},
       "zipstream: f/fifo: a FIFO (stopped by --strict)\n",
       1,
       false,
       false},
      {"a dangling link",
       {},
       {"d"},
       "zipstream: d/dangling: dangling link (skipped)\n",
       1,
       true,
       false},
      {"a non-blocking standard output, read once full", {}, {}, "", 0, true, true},
  };
  for (const auto &fault : faults) {
    SCOPED_TRACE(fault.what);
    for (const Args &level : {Args{"-0"}, Args{"-6"}}) {
      SCOPED_TRACE(level[0]);
      // The tag as --size --tag gives it with the fault (none where the fault stops it).
      const std::string tag = fault.complete
                                  ? tagof(level + fault.extra + Args{"t"}, fault.env, fault.status)
                                  : "0";
      auto run = [&](const Args &mode) {
        Args args = Args{"-q"} + level + mode + fault.extra + Args{"t"};
        if (!fault.slow) return zipstream(args, fault.env);
        Outcome got = bounded(dir_, args, fault.env, 60, {"python3", pipes, "full", "slow.out"});
        got.out = contents(dir_ + "/slow.out");
        return got;
      };
      Outcome ordinary = run({});
      EXPECT_EQ(ordinary.err, fault.err);
      EXPECT_EQ(ordinary.status, fault.status);
      EXPECT_FALSE(ordinary.out.empty());
      const std::string length = std::to_string(ordinary.out.size());
      for (const Args &mode : {Args{"--size"}, Args{"--size", "--tag"}, Args{"--range", "0-"},
                               Args{"--expect", tag}}) {
        SCOPED_TRACE(mode[0] + " " + mode.back());
        Outcome got = run(mode);
        EXPECT_EQ(got.err, fault.err);
        EXPECT_EQ(got.status, fault.status);
        if (mode[0] != "--size")
          EXPECT_TRUE(got.out == (fault.complete ? ordinary.out : ""))
              << got.out.size() << " bytes against the run's " << ordinary.out.size();
        else if (!fault.complete)
          EXPECT_EQ(got.out, "");
        else if (mode.size() == 1)
          EXPECT_EQ(got.out, length + "\n");
        else
          EXPECT_EQ(got.out.substr(0, length.size() + 1), length + " ");
      }
    }
  }
}

// The tag: the same for the same tree and for a copy of it on another file system (other
// device, inodes and change times: a tmpfs), another for any change that changes the bytes,
// or may. --expect with a stale tag writes nothing.
TEST_F(Range, TagFollowsWhatFixesTheBytes) {
  const std::string ref = whole({"-0"});
  Outcome sized = zipstream({"--size", "-0", "t"});
  ASSERT_EQ(sized, (Outcome{std::to_string(ref.size()) + "\n", "", 0}));
  const std::string tag = tagof({"-0", "t"});
  EXPECT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{24}"))) << tag;
  EXPECT_EQ(tagof({"-0", "t"}), tag);
  for (const Args &other : {Args{"-0", "-s"}, Args{"-6"}, Args{"-0", "-X"}, Args{"-0", "-y"},
                            Args{"-0", "-x", "t/empty"}})
    EXPECT_NE(tagof(other + Args{"t"}), tag) << other.back();
  // A copy by cp -a on a tmpfs: the same names, sizes, times and modes, nothing else.
  char copy[] = "/dev/shm/zipstream-copy-XXXXXX";
  ASSERT_NE(mkdtemp(copy), nullptr);
  ASSERT_EQ(sh("cp -a '" + dir_ + "/t' " + copy + "/t"), 0);
  for (const Args &mode : {Args{"-0"}, Args{"-6", "-s"}, Args{"-0", "-y"}}) {
    Outcome there = bounded(copy, Args{"--size", "--tag"} + mode + Args{"t"});
    EXPECT_EQ(there, (Outcome{zipstream(Args{"--size", "--tag"} + mode + Args{"t"}).out, "", 0}))
        << mode.back();
  }
  sh(std::string("rm -rf ") + copy);
  const char *changes[] = {
      "touch -m -d @1000000000 t/a.txt",      // the time
      "touch -m -d '@1000000000.5' t/a.txt",  // its nanoseconds
      "chmod 600 t/a.txt",                    // the mode
      "mv t/empty t/empty2",                  // a name
      "printf x >> t/empty2",                 // a size
      "ln -sf empty2 t/link",                 // what a link leads to
  };
  std::string before = tag;
  for (const char *change : changes) {
    SCOPED_TRACE(change);
    ASSERT_EQ(sh("cd '" + dir_ + "' && " + change), 0);
    std::string now = tagof({"-0", "t"});
    EXPECT_NE(now, before);
    before = now;
  }
  // The same bytes and times in another inode (and its directory's time put back): a copy.
  ASSERT_EQ(sh("cd '" + dir_ +
               "' && touch -r t stamp && cp -p t/a.txt a2 && mv a2 t/a.txt && "
               "touch -m -r stamp t"),
            0);
  EXPECT_EQ(tagof({"-0", "t"}), before);
  EXPECT_EQ(zipstream({"-0", "--expect", tag, "t"}),
            (Outcome{"",
                     "zipstream: the inputs changed since tag " + tag + " was taken (now " +
                         before + "): nothing written\n",
                     1}));
  Outcome now = zipstream({"-0", "--expect", before, "--range", "0-", "t"});
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_TRUE(now.out == whole({"-0"}));
}

// A file that changes after the plan, at a fixed point (just before its first read): one that
// grows is archived at its planned size, byte for byte the archive planned; one that shrinks,
// fails to read or reads otherwise than the plan found ends the output there, so the archive
// is cut and every reader says so. Stored,
// and deflated with the cache warm, so that the first read is the second pass's; deflated and
// cold, the first read is the plan's, and the second walk finds the file changed.
TEST_F(Range, ChangedFilesNeverLookComplete) {
  unlink((dir_ + "/t/link").c_str());  // another way to the same file
  const std::string cache = dir_ + "/cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  for (const Args &mode : {Args{"-0"}, Args{"-0", "-s"}, Args{"-6", "--cache", cache},
                           Args{"-6", "-s", "--cache", cache}, Args{"-6"}}) {
    const bool cold = mode == Args{"-6"}, stored = mode[0] == "-0";
    const bool streamall = std::find(mode.begin(), mode.end(), "-s") != mode.end();
    for (const std::string file : {"t/a.txt", "t/sub/z.bin"}) {
      SCOPED_TRACE(file + " " + mode[0] + (streamall ? " -s" : "") + (cold ? " cold" : ""));
      const std::string path = dir_ + "/" + file;
      const std::string saved = contents(path);
      const std::string size = std::to_string(saved.size());
      const std::string changed = "zipstream: " + file +
                                  ": changed since the archive was planned (the archive ends "
                                  "here)\n";
      struct {
        const char *what;
        Env env;
        std::string err;
      } cases[] = {
          {"grows",
           {{"ZIPSTREAM_TEST_FILE", path},
            {"ZIPSTREAM_TEST_SIZE", std::to_string(saved.size() + 70000)}},
           cold ? changed
                : "zipstream: " + file + ": grew to " + std::to_string(saved.size() + 70000) +
                      " bytes while it was archived; its first " + size + " are archived\n"},
          {"shrinks",
           {{"ZIPSTREAM_TEST_FILE", path}, {"ZIPSTREAM_TEST_SIZE", "20"}},
           "zipstream: " + file + ": shrank below the " + size +
               " bytes it had when the archive "
               "was planned (" +
               (cold ? "stopped" : "the archive ends here") + ")\n"},
          // A small file is read in one call: it fails at its first; the large one midway.
          // Cold, the large one fails in the plan, which stops; a small one the plan would
          // skip, as the run does, which makes it another archive: another tag (below).
          {"fails to read",
           {{"ZIPSTREAM_TEST_EIO", path},
            {"ZIPSTREAM_TEST_EIO_AT", saved.size() > mib ? "1048576" : "0"}},
           "zipstream: " + file + ": Input/output error (" +
               (cold ? "stopped" : "the archive ends here") + ")\n"},
          // Overwritten in place, at its own size: deflated with the cache warm, the plan knows
          // its CRC, so the output ends where the bytes read differ; cold, the plan's own read
          // finds them, and another compressed size, so another length and tag (below);
          // stored, the plan read nothing, and the archive holds what was read, with the run's
          // warning.
          {"rewritten at its size",
           {{"ZIPSTREAM_TEST_FILE", path}, {"ZIPSTREAM_TEST_SIZE", size}},
           stored ? "zipstream: " + file + ": changed while it was read\n" : changed},
      };
      for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (cold && saved.size() < mib && std::string(c.what) == "fails to read") continue;
        put(file, saved);
        const std::string ref = whole(mode);  // and the cache warm, where there is one
        Outcome got = zipstream(mode + Args{"--expect", tagof(mode + Args{"t"}), "t"},
                                hooked(c.env));
        if (cold && std::string(c.what) == "rewritten at its size") {
          EXPECT_EQ(got.err.rfind("zipstream: the inputs changed since tag ", 0), 0u) << got.err;
          EXPECT_EQ(got.status, 1);
          EXPECT_EQ(got.out, "");
          continue;
        }
        EXPECT_EQ(got.err, c.err);
        if (std::string(c.what) == "grows" && !cold) {
          EXPECT_EQ(got.status, 0);
          EXPECT_TRUE(got.out == ref) << got.out.size() << " bytes, planned " << ref.size();
        } else if (std::string(c.what) == "rewritten at its size" && stored) {
          EXPECT_EQ(got.status, 0);
          EXPECT_EQ(got.out.size(), ref.size());
          std::ofstream(dir_ + "/new.zip", std::ios::binary) << got.out;
          EXPECT_EQ(sh("unzip -tqq '" + dir_ + "/new.zip' >/dev/null && unzip -p '" + dir_ +
                       "/new.zip' " + file + " | tr -d g | wc -c | grep -qx 0"),
                    0)
              << "the bytes read, every one a g";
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

// The cache of compressed forms: filled by the ordinary run, it gives --size and the spans
// every CRC and compressed size, so that a warm deflated --size reads no file (it succeeds with
// every read failing) and a span of the central directory reads none. A file changed since
// (same size, new time) is read again, not taken from the stale record. One index file per
// setting; --cache-only says "cold" rather than compress.
TEST_F(Range, CacheSparesTheReads) {
  const std::string cache = dir_ + "/cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  const Args warm = {"--cache", cache};
  auto failing = hooked({{"ZIPSTREAM_TEST_EIO", dir_ + "/t/sub/z.bin"}});
  for (const Args &level : {Args{"-0"}, Args{"-6"}, Args{"-6", "-s"}}) {
    SCOPED_TRACE(level.back());
    EXPECT_EQ(zipstream(Args{"--size", "--cache-only"} + level + warm + Args{"t"}),
              (Outcome{level[0] == "-0" ? std::to_string(whole(level).size()) + "\n" : "cold\n", "",
                       0}));
    const std::string ref = whole(level + warm);
    const std::string length = std::to_string(ref.size()) + "\n";
    const uint64_t central = [&] {
      const unsigned char *e = reinterpret_cast<const unsigned char *>(ref.data() + ref.size() -
                                                                       22);
      return static_cast<uint64_t>(e[16] | e[17] << 8 | e[18] << 16 | uint64_t(e[19]) << 24);
    }();
    ASSERT_EQ(ref.substr(central, 4), "PK\x01\x02");
    const Args directory = {"--range", std::to_string(central) + "-", "t"};
    // Cold, the file is read and fails (for its CRC in the spans, or to compress it in the
    // plan); warm, it is not read at all.
    EXPECT_EQ(zipstream(level + directory, failing),
              (Outcome{"",
                       std::string("zipstream: t/sub/z.bin: Input/output error (") +
                           (level[0] == "-0" ? "the archive ends here" : "stopped") + ")\n",
                       1}));
    EXPECT_EQ(zipstream(level + warm + directory, failing), (Outcome{ref.substr(central), "", 0}));
    EXPECT_EQ(zipstream(Args{"--size"} + level + warm + Args{"t"}, failing),
              (Outcome{length, "", 0}));
    EXPECT_EQ(zipstream(Args{"--size", "--cache-only"} + level + warm + Args{"t"}, failing),
              (Outcome{length, "", 0}));
  }
  EXPECT_EQ(sh("cd '" + cache + "' && test \"$(ls forms-* | grep -v lock | wc -l)\" -eq 2"), 0)
      << "one index for -0, one for -6 (whole and streamed forms together)";
  // The same size, other bytes, a new time: the stale record is not used.
  put("t/sub/z.bin", mixed(4 * mib + 12345, 3));
  ASSERT_EQ(sh("touch -d @2000000000 '" + dir_ + "/t/sub/z.bin'"), 0);
  for (const Args &level : {Args{"-0"}, Args{"-6"}}) {
    const std::string changed = whole(level);
    EXPECT_EQ(zipstream(level + warm + Args{"--range", "0-", "t"}), (Outcome{changed, "", 0}));
    EXPECT_EQ(zipstream(Args{"--size"} + level + warm + Args{"t"}),
              (Outcome{std::to_string(changed.size()) + "\n", "", 0}));
  }
}

// The cache never holds a run up: with its lock held by another process, the run, --size
// and --range give what they give without it, status 0, and one line saying that what they
// compressed is not kept; --size prints the length before it saves (the lines in order). A
// cache folder that others may write is not used, with one line.
TEST_F(Range, TheCacheHoldsNoRunUp) {
  const std::string cache = dir_ + "/cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  const std::string ref = whole({"-6", "--cache", cache});
  // Cold again, its lock file left: the one to hold.
  ASSERT_EQ(sh("cd '" + cache +
               "' && rm $(ls | grep -v 'lock$') && "
               "ls \"$PWD\"/forms-deflate-*.lock > ../lockname"),
            0);
  std::string lock = contents(dir_ + "/lockname");
  lock.pop_back();
  HeldLock held(lock);
  ASSERT_TRUE(held.held());
  const std::string line = "zipstream: " + cache +
                           ": cannot keep compressed forms: another run "
                           "holds the lock\n";
  const Args merged = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  EXPECT_EQ(bounded(dir_, {"--size", "-6", "--cache", cache, "t"}, {}, 60, merged),
            (Outcome{std::to_string(ref.size()) + "\n" + line, "", 0}));
  EXPECT_EQ(zipstream({"-6", "--cache", cache, "--range", "0-", "t"}), (Outcome{ref, line, 0}));
  EXPECT_EQ(zipstream({"-6", "-q", "--cache", cache, "t"}), (Outcome{ref, line, 0}));
  ASSERT_EQ(chmod(cache.c_str(), 0777), 0);
  EXPECT_EQ(zipstream({"--size", "-6", "--cache", cache, "t"}),
            (Outcome{std::to_string(ref.size()) + "\n",
                     "zipstream: " + cache + ": others may write it: not used as a cache\n", 0}));
}

// A record whose key still matches its file but whose CRC or compressed size is wrong (a file
// rewritten in place within the time granularity of a coarse file system, a corrupt index),
// planted by hand: the request that reads the file finds it and ends, as for a file changed
// since the plan, and the record goes, so that the next request is right: --size and the
// whole archive. Whole deflated (its compressed size: --size was wrong), streamed (a block's
// CRC), and stored (the CRC).
TEST_F(Range, AWrongRecordServesOneRequestAtMost) {
  struct {
    Args level;
    const char *file;
    size_t at;  // in the record: 52 its CRC, 56 its compressed size; 0: `block`'s CRC
    int block;
  } cases[] = {
      {{"-6"}, "t/sub/three.bin", 56, 0},
      {{"-6"}, "t/sub/z.bin", 0, 2},
      {{"-0"}, "t/a.txt", 52, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.level[0]);
    const std::string cache = dir_ + "/cache" + std::to_string(c.at) + c.level[0];
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
    const Args warm = c.level + Args{"--cache", cache};
    const std::string ref = whole(warm);
    const std::string length = std::to_string(ref.size()) + "\n";
    // The index (the one file of the folder but its lock), and the file's record in it.
    ASSERT_EQ(sh("cd '" + cache + "' && ls forms-* | grep -v 'lock$' > ../index"), 0);
    std::string name = contents(dir_ + "/index");
    const std::string index = cache + "/" + name.substr(0, name.size() - 1);
    std::string bytes = contents(index);
    auto u64 = [&](size_t at) {
      uint64_t v = 0;
      for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
      return v;
    };
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/" + c.file).c_str(), &st), 0);
    const uint64_t records = u64(24);
    size_t record = 0;
    for (uint64_t i = 0; i < records && record == 0; i++)
      if (u64(64 + 80 * i) == st.st_dev && u64(64 + 80 * i + 8) == st.st_ino) record = 64 + 80 * i;
    ASSERT_NE(record, 0u);
    const size_t at = c.at != 0 ? record + c.at
                                : 64 + 80 * records + 8 * (u64(record + 64) + c.block) + 4;
    bytes[at] ^= 1;
    std::ofstream(index, std::ios::binary) << bytes;
    const bool sizewrong = c.at == 56;
    Outcome sized = zipstream(Args{"--size"} + warm + Args{"t"});
    EXPECT_EQ(sized.out == length, !sizewrong) << sized.out;
    Outcome first = zipstream(warm + Args{"--range", "0-", "t"});
    EXPECT_EQ(first.err, "zipstream: " + std::string(c.file) +
                             ": changed since the archive was planned (the archive ends here)\n");
    EXPECT_EQ(first.status, 1);
    EXPECT_TRUE(first.out.size() < ref.size() && ref.compare(0, first.out.size(), first.out) == 0);
    EXPECT_EQ(zipstream(Args{"--size"} + warm + Args{"t"}), (Outcome{length, "", 0}));
    EXPECT_EQ(zipstream(warm + Args{"--range", "0-", "t"}), (Outcome{ref, "", 0}));
  }
}

TEST_F(Range, Refusals) {
  struct {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"-0", "--range", "9-0", "t"}, 2, "zipstream: --range 9-0: spans A-B or A-"},
      {{"-0", "--range", "5-9,3-4", "t"}, 2, "zipstream: --range 5-9,3-4: spans"},
      {{"-0", "--range", "-9", "t"}, 2, "zipstream: --range -9: spans"},
      {{"-0", "--range", "1-2x", "t"}, 2, "zipstream: --range 1-2x: spans"},
      {{"-0", "--tag", "t"}, 2, "zipstream: --tag goes with --size\n"},
      {{"--cache-only", "t"}, 2, "zipstream: --cache-only goes with --size\n"},
      {{"-0", "--size", "--range", "0-1", "t"}, 2, "zipstream: --size writes no archive"},
      {{"-0", "--range", "99999999-", "t"},
       1,
       "zipstream: --range: 99999999 is past the end of the archive ("},
      {{"--range", "0-", "t", "-"},
       2,
       "zipstream: -: an archive of known length cannot hold standard input, a FIFO or a "
       "device\n"},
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
