// What zipstream keeps of a file beyond its bytes: its mode, its exact time, a link as a link;
// checked as users meet it: extracted by unzip, bsdtar and 7-Zip as an unprivileged user, in
// other time zones than the archive was written in, against what zip keeps of the same tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

std::string q(const std::string &s) { return "'" + s + "'"; }

// A command as the readers run it: as nobody when the tests run as root, with umask 022.
std::string asuser(const std::string &command) {
  std::string prefix = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  return prefix + "sh -c " + q("umask 022; " + command);
}

struct Reader {
  const char *name;
  const char *command;  // {ARCHIVE} and {OUT} are replaced
};
const Reader readers[] = {
    {"unzip", "LC_ALL=C.UTF-8 unzip -qq -o {ARCHIVE} -d {OUT}"},
    {"bsdtar", "LC_ALL=C.UTF-8 bsdtar -xf {ARCHIVE} -C {OUT}"},
    {"7zz", "LC_ALL=C.UTF-8 7zz x -y -o{OUT} {ARCHIVE} >/dev/null"},
};

std::string readercommand(const Reader &reader, const std::string &archive,
                          const std::string &out) {
  std::string command = reader.command;
  command.replace(command.find("{OUT}"), 5, q(out));
  command.replace(command.find("{ARCHIVE}"), 9, q(archive));
  return "mkdir " + q(out) + " && " + command;
}

class Attributes : public FolderTest {
 protected:
  Attributes() : FolderTest("attributes") {}
  void SetUp() override {
    FolderTest::SetUp();
    // The readers run as nobody: the folder is theirs, the archives readable.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }

  Outcome zipstream(const std::vector<std::string> &args, const std::string &tz = "UTC") {
    return runprogram(ZIPSTREAM, "zipstream", args, tz, dir_);
  }
  // Extracts `archive` with `reader` as the user into `out`; fails the test if it fails.
  void extract(const Reader &reader, const std::string &archive, const std::string &out,
               const std::string &tz = "UTC") {
    std::string command = asuser("export TZ=" + tz + "; " + readercommand(reader, archive, out));
    EXPECT_EQ(sh(command + " >" + q(dir_ + "/reader.txt") + " 2>&1"), 0)
        << reader.name << ": " << contents(dir_ + "/reader.txt");
  }
};

struct Found {
  mode_t mode;
  std::string target;  // of a link
};

// Every path below `root`, with its mode and, for a link, its target.
std::map<std::string, Found> survey(const std::string &root) {
  std::map<std::string, Found> found;
  std::string list = root + ".list";
  sh("cd " + q(root) + " && find . -mindepth 1 > " + q(list));
  std::ifstream in(list);
  std::string path;
  while (std::getline(in, path)) {
    struct stat st;
    std::string full = root + "/" + path.substr(2);
    if (lstat(full.c_str(), &st) != 0) continue;
    Found f{st.st_mode, ""};
    if (S_ISLNK(st.st_mode)) {
      char target[4096] = {};
      if (readlink(full.c_str(), target, sizeof target - 1) > 0) f.target = target;
    }
    found[path.substr(2)] = f;
  }
  unlink(list.c_str());
  return found;
}

// Modes and links as each reader restores them from zipstream's archive, which must be what
// it restores from zip's archive of the same tree (setuid and setgid bits included, which
// readers drop for an unprivileged user), and exactly the source's for the ordinary modes; no
// file or directory comes back with mode 0000, UTF-8 names included. Without -y, the link to
// a file is the file, the others are left out with a warning.
TEST_F(Attributes, ModesAndLinksComeBackAsFromZip) {
  const std::string m = dir_ + "/m";
  struct {
    const char *path;
    mode_t mode;
  } files[] = {{"bin/run", 0755},   {"notes", 0644},
               {"secret", 0600},    {"readonly", 0444},
               {"private/f", 0644}, {"setuid", 04755},
               {"shared/f", 0640},  {"\xC3\xBCn\xC3\xAF/\xC3\xA9.txt", 0644}};
  struct {
    const char *path;
    mode_t mode;
  } dirs[] = {
      {"bin", 0755}, {"private", 0700}, {"shared", 02775}, {"\xC3\xBCn\xC3\xAF", 0755}, {"", 0755}};
  for (const auto &f : files) {
    std::string path = m + "/" + f.path;
    ASSERT_EQ(sh("mkdir -p \"$(dirname " + q(path) + ")\" && echo data > " + q(path)), 0);
    ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
  }
  for (const auto &d : dirs) ASSERT_EQ(chmod((m + "/" + d.path).c_str(), d.mode), 0);
  ASSERT_EQ(symlink("notes", (m + "/tofile").c_str()), 0);
  ASSERT_EQ(symlink("bin", (m + "/todir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere/at/all", (m + "/dangling").c_str()), 0);
  ASSERT_EQ(zipstream({"-y", "-o", "zs.zip", "m"}), (Outcome{"", "", 0}));
  // With --beneath the links are stored as links just the same: none is followed.
  ASSERT_EQ(zipstream({"-y", "--beneath", dir_, "-o", "beneath.zip", "m"}), (Outcome{"", "", 0}));
  EXPECT_TRUE(contents(dir_ + "/beneath.zip") == contents(dir_ + "/zs.zip"));
  ASSERT_EQ(sh("cd " + q(dir_) + " && zip -qry zip.zip m"), 0);
  ASSERT_EQ(zipstream({"-o", "nolinks.zip", "m"}),
            (Outcome{"",
                     "zipstream: m/dangling: dangling link (skipped)\n"
                     "zipstream: m/todir: link to a directory, not followed (skipped)\n",
                     1}));

  std::map<std::string, Found> source = survey(m);
  for (const auto &reader : readers) {
    SCOPED_TRACE(reader.name);
    std::string mine = dir_ + "/" + reader.name + "-zs", theirs = dir_ + "/" + reader.name + "-zip";
    extract(reader, dir_ + "/zs.zip", mine);
    extract(reader, dir_ + "/zip.zip", theirs);
    std::map<std::string, Found> got = survey(mine + "/m"), want = survey(theirs + "/m");
    EXPECT_EQ(got.size(), source.size());
    EXPECT_EQ(got.size(), want.size());
    for (const auto &[path, f] : got) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(want.count(path) == 1) << "not extracted from zip's archive";
      EXPECT_EQ(f.mode, want[path].mode)
          << std::oct << f.mode << " against zip's " << want[path].mode;
      EXPECT_EQ(f.target, want[path].target);
      EXPECT_EQ(f.target, source[path].target);
      EXPECT_NE(f.mode & 07777, 0u);
      if ((source[path].mode & 07000) == 0) {
        EXPECT_EQ(f.mode, source[path].mode) << std::oct << f.mode;
      }
    }
    // Without -y: the link to a file is a file like the one it leads to.
    std::string plain = dir_ + "/" + reader.name + "-nolinks";
    extract(reader, dir_ + "/nolinks.zip", plain);
    std::map<std::string, Found> nolinks = survey(plain + "/m");
    EXPECT_EQ(nolinks.count("todir") + nolinks.count("dangling"), 0u);
    EXPECT_EQ(nolinks["tofile"].mode, S_IFREG | 0644u);
    EXPECT_EQ(contents(plain + "/m/tofile"), "data\n");
  }
  // Python reads the mode from the attributes, made by Unix, for every entry.
  std::string py =
      "import os, sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "  want = os.lstat(os.path.join(sys.argv[2], i.filename)).st_mode\n"
      "  assert i.external_attr >> 16 == want and i.create_system == 3, (i.filename, "
      "oct(i.external_attr >> 16), oct(want))\n";
  EXPECT_EQ(sh("python3 -c " + q(py) + " " + q(dir_ + "/zs.zip") + " " + q(dir_)), 0);
}

// The offset from UTC of zone `tz` at `t`, in seconds.
long offsetat(const char *tz, int64_t t) {
  std::string saved = getenv("TZ") != nullptr ? getenv("TZ") : "";
  setenv("TZ", tz, 1);
  tzset();
  time_t seconds = static_cast<time_t>(t);
  struct tm fields;
  localtime_r(&seconds, &fields);
  long offset = fields.tm_gmtoff;
  setenv("TZ", saved.c_str(), 1);
  tzset();
  return offset;
}

// Times restored by each reader, the archive written in one zone and extracted in each: the
// exact second for every time in the extended timestamp's range (1970 to 2106), whatever the
// zones. Outside the range a signed 32-bit count holds (before 1970, past 2038-01-19 03:14:07)
// zipstream adds the NTFS field, which 7-Zip and Java take: the exact second for every time
// there too (Java reads the extended timestamp as signed). Before 1970 and past 2106 unzip
// and bsdtar have the DOS field alone, which zipstream writes in local time: the time comes
// back to the even second when both zones agree, shifted by the zones' difference otherwise;
// before 1980 the DOS field's first time, past 2107 its last, 2107-12-31 23:59:58, read as
// local time (with unzip's own quirk, below).
TEST_F(Attributes, TimesInEveryZone) {
  struct {
    const char *name;
    int64_t t;
  } times[] = {
      {"y1960", -315576000},   // 1960-01-01 12:00:00 UTC: before the extended field
      {"winter", 1610712001},  // 2021-01-15 12:00:01 UTC: an odd second, past DOS's reach
      {"summer", 1626350401},  // 2021-07-15 12:00:01 UTC
      {"y1979", 297086401},    // 1979-06-01 12:00:01 UTC: before the DOS field's range
      {"y2037", 2127470401},   // 2037-06-01 12:00:01 UTC
      {"y2040", 2222164800},   // 2040-06-01 12:00:00 UTC: past a signed 32-bit count
      {"y2107", 4324536000},   // 2107-01-15 12:00:00 UTC: past the extended field
      {"y2108", 4367995200},   // 2108-06-01 12:00:00 UTC: past the DOS field too
  };
  const char *zones[] = {"UTC", "America/New_York", "Asia/Tokyo"};
  ASSERT_EQ(mkdir((dir_ + "/t").c_str(), 0755), 0);
  for (const auto &f : times) {
    std::string path = dir_ + "/t/" + f.name;
    ASSERT_EQ(sh("printf x > " + q(path)), 0);
    struct timespec both[2] = {{static_cast<time_t>(f.t), 0}, {static_cast<time_t>(f.t), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
  }
  for (int i = 0; i < 3; i++) {
    const char *from = zones[i];
    SCOPED_TRACE(std::string("archived in ") + from);
    std::string archive = dir_ + "/t-" + std::to_string(i) + ".zip";
    ASSERT_EQ(zipstream({"-o", archive, "t"}, from).status, 0);
    for (int j = 0; j < 3; j++) {
      const char *to = zones[j];
      SCOPED_TRACE(std::string("extracted in ") + to);
      for (const auto &reader : readers) {
        SCOPED_TRACE(reader.name);
        std::string out = dir_ + "/x-" + std::to_string(i) + "-" + std::to_string(j) + "-" +
                          reader.name;
        extract(reader, archive, out, to);
        for (const auto &f : times) {
          SCOPED_TRACE(f.name);
          struct stat st;
          ASSERT_EQ(stat((out + "/t/" + f.name).c_str(), &st), 0);
          const std::string name = reader.name;
          int64_t want = f.t;
          if ((f.t < 0 || f.t > 0xFFFFFFFFll) && name != "7zz") {
            // The DOS field: the local time of `from` (from 1980-01-01 00:00:00 to 2107-12-31
            // 23:59:58), read as local time in `to`. unzip's own date arithmetic counts 2100
            // as a leap year (a day late after February 2100).
            int64_t local = f.t + offsetat(from, f.t);
            const int64_t first = 315532800, last = 4354819198;  // as if they were UTC
            local = std::clamp(local, first, last);
            local -= local % 2;
            want = local - offsetat(to, local);
            if (name == "unzip" && local >= 4107542400) want += 86400;  // 2100-03-01
          }
          EXPECT_EQ(static_cast<int64_t>(st.st_mtime), want) << "off by " << st.st_mtime - want;
        }
      }
      // Java's ZipFile, read in `to`: the NTFS field where there is one, the extended
      // timestamp (as signed) elsewhere: the exact second for every time.
      const std::string listed = dir_ + "/java.txt";
      ASSERT_EQ(sh("TZ=" + std::string(to) + " java " ZIPWRITER_TEST_SOURCE_DIR "/ListTimes.java " +
                   q(archive) + " > " + q(listed)),
                0);
      struct stat top;
      ASSERT_EQ(stat((dir_ + "/t").c_str(), &top), 0);
      std::map<std::string, int64_t> sorted = {{"t/", top.st_mtime}};
      for (const auto &f : times) sorted["t/" + std::string(f.name)] = f.t;
      std::string want;
      for (const auto &[name, t] : sorted) want += name + "=" + std::to_string(t) + "\n";
      EXPECT_EQ(contents(listed), want) << "java";
    }
  }
}

// -X writes the library's plain bytes: no modes, no extra fields, DOS times in UTC whatever
// the zone; these are the bytes zipstream wrote before it kept modes and times (checked
// against an archive of that version). SOURCE_DATE_EPOCH caps every time and is standard
// input's: the same tree twice, deflated, is the same bytes, and a value that is not a
// number of seconds is refused.
TEST_F(Attributes, PlainBytesAndSourceDateEpoch) {
  ASSERT_EQ(sh("cd " + q(dir_) +
               " && mkdir -p p/sub && printf 'alpha\\n' > p/a.txt && "
               "printf 'beta\\n' > p/b.txt && printf gamma > p/sub/c && chmod 755 p/a.txt && "
               "chmod 600 p/b.txt && touch -d '2021-01-15 12:00:01 UTC' p/a.txt && "
               "touch -d '1979-06-01 12:00:01 UTC' p/b.txt && "
               "touch -d '2040-06-01 12:00:00 UTC' p/sub/c && "
               "touch -d '2021-06-15 13:45:31 UTC' p/sub p"),
            0);
  struct {
    std::vector<std::string> args;
    const char *sha256;
  } plain[] = {
      {{"-X", "-0", "-o", "x.zip", "p"},
       "1289e00768d918da10cb57bb45650ceb4e24f498e281151db12f93ad22dedaf6"},
      {{"-X", "-0", "-s", "-o", "x.zip", "p"},
       "41f21fb1530b1985414e1bdc967fc6548d0ae6bcfd6f90e9028de263563e511b"},
  };
  for (const auto &c : plain) {
    SCOPED_TRACE(c.args[2]);
    ASSERT_EQ(zipstream(c.args, "Asia/Tokyo"), (Outcome{"", "", 0}));
    EXPECT_EQ(sh("echo " + std::string(c.sha256) + "' " + dir_ + "/x.zip' | sha256sum -c --quiet"),
              0);
  }

  // 2021-03-01 00:00:00 UTC: later than p/a.txt and p/b.txt, earlier than p/sub/c and p/.
  const int64_t epoch = 1614556800;
  setenv("SOURCE_DATE_EPOCH", std::to_string(epoch).c_str(), 1);
  std::string first;
  for (int run = 0; run < 2; run++) {
    std::string archive = dir_ + "/sde" + std::to_string(run) + ".zip";
    ASSERT_EQ(sh("cd " + q(dir_) + " && printf stdin | '" ZIPSTREAM "' -n in.txt p - > " +
                 q(archive)),
              0);
    if (run == 0) {
      first = contents(archive);
    } else {
      EXPECT_TRUE(contents(archive) == first) << "differs from the first run";
    }
  }
  unsetenv("SOURCE_DATE_EPOCH");
  // Each entry's exact time, from the extended timestamp field, and its DOS time.
  std::string py =
      "import struct, sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "  e = i.extra; t = None\n"
      "  while e:\n"
      "    k, n = struct.unpack(\"<HH\", e[:4])\n"
      "    if k == 0x5455: t = struct.unpack(\"<i\", e[5:9])[0]\n"
      "    e = e[4 + n:]\n"
      "  print(i.filename, t, \"%04d-%02d-%02d %02d:%02d:%02d\" % i.date_time)\n";
  ASSERT_EQ(sh("python3 -c " + q(py) + " " + q(dir_ + "/sde0.zip") + " > " +
               q(dir_ + "/times.txt")),
            0);
  EXPECT_EQ(contents(dir_ + "/times.txt"),
            "p/ 1614556800 2021-03-01 00:00:00\n"
            "p/a.txt 1610712001 2021-01-15 12:00:00\n"
            "p/b.txt 297086401 1980-01-01 00:00:00\n"
            "p/sub/ 1614556800 2021-03-01 00:00:00\n"
            "p/sub/c 1614556800 2021-03-01 00:00:00\n"
            "in.txt 1614556800 2021-03-01 00:00:00\n");
  for (const char *bad : {"soon", "-5", "12x", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    setenv("SOURCE_DATE_EPOCH", bad, 1);
    Outcome got = zipstream({"-o", "bad.zip", "p"});
    unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err.rfind(std::string("zipstream: SOURCE_DATE_EPOCH=") + bad +
                                ": not a whole number of seconds since 1970-01-01 00:00:00 UTC\n",
                            0),
              0u)
        << got.err;
  }
}

// --size stays exact with each new field: the extended timestamp on every entry in its range
// and on none outside it (its two ends, 1970 and 2106, and past them), SOURCE_DATE_EPOCH
// bringing a time into the range, links stored as links, -X, whole and streamed entries.
TEST_F(Attributes, SizeIsExactWithEveryField) {
  ASSERT_EQ(sh("cd " + q(dir_) +
               " && mkdir -p s/d && printf abc > s/a && printf 12345 > s/d/b && "
               "head -c 5000000 /dev/zero > s/big && ln -s a s/link && ln -s d s/dirlink && "
               "ln -s nowhere s/dangling && printf e > s/earliest && printf l > s/latest && "
               "printf p > s/past && printf b > s/before"),
            0);
  struct {
    const char *name;
    int64_t t;
  } edges[] = {{"earliest", 0}, {"latest", 0xFFFFFFFFll}, {"past", 0x100000000ll}, {"before", -1}};
  for (const auto &e : edges) {
    struct timespec both[2] = {{static_cast<time_t>(e.t), 0}, {static_cast<time_t>(e.t), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/s/" + e.name).c_str(), both, 0), 0);
  }
  struct {
    const char *what;
    std::vector<std::string> flags;
    const char *epoch;
    int status;
  } cases[] = {
      {"default", {"-0"}, nullptr, 1},
      {"links", {"-0", "-y"}, nullptr, 0},
      {"streamed, links", {"-0", "-s", "-y"}, nullptr, 0},
      {"plain", {"-0", "-X"}, nullptr, 1},
      {"plain, links", {"-0", "-X", "-y"}, nullptr, 0},
      {"SOURCE_DATE_EPOCH in the range", {"-0", "-y"}, "2000000000", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.epoch != nullptr) setenv("SOURCE_DATE_EPOCH", c.epoch, 1);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-o", "s.zip", "s"});
    std::vector<std::string> sizeargs = args;
    sizeargs.insert(sizeargs.begin(), "--size");
    Outcome size = zipstream(sizeargs);
    Outcome run = zipstream(args);
    if (c.epoch != nullptr) unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(run.status, c.status) << run.err;
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/s.zip").c_str(), &st), 0);
    EXPECT_EQ(size, (Outcome{std::to_string(st.st_size) + "\n", run.err, c.status}));
    EXPECT_EQ(sh("unzip -tqq " + q(dir_ + "/s.zip") + " >/dev/null"), 0);
  }
}

}  // namespace
