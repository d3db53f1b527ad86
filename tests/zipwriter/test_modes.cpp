// What readers make of an entry's mode and time, extracted as an ordinary user would:
// unprivileged, into a directory of that user's own, with the usual umask.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>

#include <zlib.h>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The user the readers run as: nobody when the tests run as root, else the tests' own user.
const uid_t nobody = 65534;

std::string asuser(const std::string &command) {
  std::string prefix = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  return prefix + "sh -c " + quote("umask 022; " + command);
}

// A fresh directory owned by the user the readers run as.
std::string userdir() {
  std::string dir = tempdir();
  if (geteuid() == 0) {
    EXPECT_EQ(chown(dir.c_str(), nobody, nobody), 0);
  }
  return dir;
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

// Extracts `archive` with `reader` as the user into a new directory OUT under `dir`; returns OUT.
std::string extract(const Reader &reader, const std::string &archive, const std::string &dir) {
  std::string out = dir + "/" + reader.name;
  std::string command = reader.command;
  command.replace(command.find("{OUT}"), 5, quote(out));
  command.replace(command.find("{ARCHIVE}"), 9, quote(archive));
  RunResult r = run(asuser("mkdir " + quote(out) + " && " + command) + " 2>&1");
  EXPECT_EQ(r.status, 0) << reader.name << ": " << r.out;
  return out;
}

mode_t modeof(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode;
}

// Entries with UTF-8 names are said to be made on Unix; with no mode given they must still
// come out readable, and their directories writable and removable by the user who extracted
// them.
TEST(Modes, Utf8NamesWithoutAModeExtractUsable) {
  std::string dir = userdir();
  std::string archive = dir + "/utf8.zip";
  const std::string sub = "\xC3\xBCn\xC3\xAF/";
  const std::string file = sub + "\xC3\xA9.txt";
  const std::string streamed = sub + "s\xC3\xA9isme.dat";
  Bytes data = textbytes(100, 1);
  {
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    ASSERT_NE(zs_writeentry(a, nullptr, 0, sub.c_str(), 0, 0, nullptr), nullptr);
    ASSERT_NE(zs_writeentry(a, data.data(), 100, file.c_str(), 0, 8, nullptr), nullptr);
    zs_entry *e = zs_entrybegin(a, streamed.c_str(), 0, 0, nullptr);
    ASSERT_NE(zs_entrydata(a, e, data.data(), 100, 0, nullptr), nullptr);
    ASSERT_NE(zs_entryend(a, e, nullptr), nullptr);
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    zs_free(a);
    f.save(archive);
    ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
  }
  for (const auto &reader : readers) {
    SCOPED_TRACE(reader.name);
    ASSERT_TRUE(havecommand(reader.name)) << "run scripts/deps.sh";
    std::string out = extract(reader, archive, dir);
    EXPECT_EQ(modeof(out + "/" + sub), S_IFDIR | 0755u);
    EXPECT_EQ(modeof(out + "/" + file), S_IFREG | 0644u);
    EXPECT_EQ(modeof(out + "/" + streamed), S_IFREG | 0644u);
    EXPECT_EQ(readfile(out + "/" + file), data);
    RunResult removed = run(asuser("rm -r " + quote(out)) + " 2>&1");
    EXPECT_EQ(removed.status, 0) << removed.out;
  }
  run("rm -rf " + quote(dir));
}

// Modes given to whole, streamed and raw entries come back from each reader exactly, links as
// the same links; Python reads the mode from the attributes.
TEST(Modes, ReadersRestoreGivenModesAndLinks) {
  std::string dir = userdir();
  std::string archive = dir + "/modes.zip";
  struct Entry {
    std::string name;
    uint32_t mode;
    std::string data;
  } entries[] = {
      {"bin/", 040755, ""},
      {"bin/run", 0100755, "#!/bin/sh\n"},
      {"notes.txt", 0100644, "notes"},
      {"secret", 0100600, "key"},
      {"readonly", 0100444, "fixed"},
      {"private/", 040700, ""},
      {"private/d\xC3\xA9j\xC3\xA0", 0100640, "utf-8"},
      {"tofile", 0120777, "notes.txt"},
      {"todir", 0120777, "bin"},
      {"dangling", 0120777, "nowhere/at/all"},
  };
  {
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    int i = 0;
    for (const auto &e : entries) {
      const uint8_t *data = reinterpret_cast<const uint8_t *>(e.data.data());
      int64_t n = static_cast<int64_t>(e.data.size());
      zs_entry *z = nullptr;
      switch (i++ % 3) {  // every kind of entry
        case 0: z = zs_writeentry(a, data, n, e.name.c_str(), 0, 8, nullptr); break;
        case 1:
          z = zs_entrybegin(a, e.name.c_str(), 0, 8, nullptr);
          ASSERT_EQ(zs_entrydata(a, z, data, n, 1, nullptr), z);
          ASSERT_EQ(zs_entryend(a, z, nullptr), z);
          break;
        case 2:
          z = zs_writeentryraw(a, data, n, n, crc32(0, data, static_cast<uInt>(n)), e.name.c_str(),
                               0, 0, nullptr);
          break;
      }
      ASSERT_NE(z, nullptr);
      ASSERT_EQ(zs_entrymode(a, z, e.mode), 0);
    }
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    zs_free(a);
    f.save(archive);
    ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
  }
  for (const auto &reader : readers) {
    SCOPED_TRACE(reader.name);
    ASSERT_TRUE(havecommand(reader.name)) << "run scripts/deps.sh";
    std::string out = extract(reader, archive, dir);
    for (const auto &e : entries) {
      SCOPED_TRACE(e.name);
      std::string path = out + "/" + e.name;
      bool link = (e.mode & 0170000) == 0120000;
      EXPECT_EQ(modeof(path), link ? (S_IFLNK | 0777u) : e.mode) << std::oct << modeof(path);
      if (link) {
        char target[256] = {};
        EXPECT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), e.data);
      } else if (e.name.back() != '/') {
        EXPECT_EQ(readfile(path), Bytes(e.data.begin(), e.data.end()));
      }
    }
    RunResult removed = run(asuser("chmod -R u+w " + quote(out) + " && rm -r " + quote(out)) +
                            " 2>&1");
    EXPECT_EQ(removed.status, 0) << removed.out;
  }
  RunResult listed = run(
      "python3 -c 'import sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(oct(i.external_attr >> 16))' " +
      quote(archive));
  EXPECT_EQ(listed.status, 0);
  std::string want;
  for (const auto &e : entries) {
    char text[16];
    snprintf(text, sizeof text, "0o%o\n", e.mode);
    want += text;
  }
  EXPECT_EQ(listed.out, want);
  run("rm -rf " + quote(dir));
}

// The offset from UTC of `zone` at `t`, in seconds.
long offsetat(const char *zone, int64_t t) {
  const char *saved = getenv("TZ");
  std::string before = saved != nullptr ? saved : "";
  setenv("TZ", zone, 1);
  tzset();
  time_t seconds = static_cast<time_t>(t);
  struct tm fields;
  localtime_r(&seconds, &fields);
  if (saved != nullptr)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  return fields.tm_gmtoff;
}

// Times across both fields' ranges, written in Tokyo (the DOS field in local time, the extended
// timestamp, and with ZS_TIMES_NTFS the NTFS field) and read in New York. What each reader
// gives back is the README's reader table: unzip, bsdtar and 7-Zip the exact second from 1970
// to 2106 (the extended timestamp, unsigned), the DOS field's local time otherwise, which 7-Zip
// takes with today's offset and unzip a day late after February 2100; with the NTFS field,
// 7-Zip and Java the exact second for every time; Java without it the extended timestamp read
// as signed (136 years early after 2038); Python the DOS field alone, as the writer's local
// time.
TEST(Times, ReadersRestoreWhatTheReaderTableSays) {
  if (sizeof(time_t) < 8) GTEST_SKIP() << "the times past 2038 need a 64-bit time_t here";
  const struct {
    const char *name;
    int64_t t;
  } times[] = {
      {"1960", -301233599},         // 1960-06-15 12:00:01
      {"1969-end", -1},             // 1969-12-31 23:59:59
      {"1970", 0},                  // 1970-01-01 00:00:00
      {"1979", 298296001},          // 1979-06-15 12:00:01
      {"2024-odd", 1709622489},     // 2024-03-05 07:08:09
      {"2038-past", 2147483648ll},  // 2038-01-19 03:14:08
      {"2040", 2223374401ll},       // 2040-06-15 12:00:01
      {"2106-last", 4294967295ll},  // 2106-02-07 06:28:15
      {"2107", 4324536000ll},       // 2107-01-15 12:00:00
      {"2110", 4419000001ll},       // 2110-01-12 12:00:01
  };
  const char *from = "Asia/Tokyo", *to = "America/New_York";
  // The DOS field as the writer's local time, seconds as if it were UTC: 1980-01-01 00:00:00
  // before 1980, 2107-12-31 23:59:58 after 2107, even seconds.
  auto dos = [&](int64_t t) {
    int64_t local = t + offsetat(from, t);
    if (local < 315532800) return int64_t{315532800};
    if (local > 4354819198ll) return int64_t{4354819198ll};
    return local - (local % 2 + 2) % 2;
  };
  std::string dir = userdir();
  for (bool ntfs : {false, true}) {
    SCOPED_TRACE(ntfs ? "with the NTFS field" : "extended timestamp and DOS field");
    std::string archive = dir + (ntfs ? "/ntfs.zip" : "/times.zip");
    {
      const char *saved = getenv("TZ");
      std::string before = saved != nullptr ? saved : "";
      setenv("TZ", from, 1);
      MemFile f;
      zs_archive *a = zs_init(f.fd(), nullptr);
      ASSERT_EQ(zs_settimes(a, ZS_TIMES_EXTENDED | ZS_TIMES_LOCAL | (ntfs ? ZS_TIMES_NTFS : 0)), 0);
      for (const auto &c : times) {
        ASSERT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>(c.name), 4, c.name, c.t, 0,
                                nullptr),
                  nullptr);
      }
      ASSERT_EQ(zs_finish(a, nullptr), 0);
      zs_free(a);
      if (saved != nullptr)
        setenv("TZ", before.c_str(), 1);
      else
        unsetenv("TZ");
      tzset();
      f.save(archive);
      ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
    }
    for (const auto &reader : readers) {
      SCOPED_TRACE(reader.name);
      ASSERT_TRUE(havecommand(reader.name)) << "run scripts/deps.sh";
      Reader inzone = {reader.name, nullptr};
      std::string command = std::string("TZ=") + to + " " + reader.command;
      inzone.command = command.c_str();
      std::string out = extract(inzone, archive, dir);
      std::string name = reader.name;
      for (const auto &c : times) {
        SCOPED_TRACE(c.name);
        struct stat st;
        ASSERT_EQ(stat((out + "/" + c.name).c_str(), &st), 0);
        int64_t want = c.t;
        bool extended = c.t >= 0 && c.t <= 0xFFFFFFFFll;
        if (!extended && !(ntfs && name == "7zz")) {
          int64_t local = dos(c.t);
          want = local - offsetat(to, name == "7zz" ? time(nullptr) : local);
          if (name == "unzip" && local >= 4107542400ll) want += 86400;  // 2100-03-01
        }
        EXPECT_EQ(static_cast<int64_t>(st.st_mtime), want) << "off by " << st.st_mtime - want;
      }
      run(asuser("rm -rf " + quote(out)));
    }
    ASSERT_TRUE(havecommand("java"));
    RunResult java = run("TZ=" + std::string(to) +
                         " java " ZIPWRITER_TEST_SOURCE_DIR "/ListTimes.java " + quote(archive));
    ASSERT_EQ(java.status, 0) << java.out;
    RunResult python = run(
        "TZ=" + std::string(to) +
        " python3 -c 'import sys, zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "  print(\"%s=%04d-%02d-%02d %02d:%02d:%02d\" % ((i.filename,) + i.date_time))' " +
        quote(archive));
    ASSERT_EQ(python.status, 0) << python.out;
    std::string wantjava, wantpython;
    for (const auto &c : times) {
      int64_t want = c.t;
      if (!ntfs) {
        if (c.t > INT32_MAX && c.t <= 0xFFFFFFFFll) {
          want = c.t - 0x100000000ll;  // the extended timestamp read as signed
        } else if (c.t < 0 || c.t > 0xFFFFFFFFll) {
          int64_t local = dos(c.t);
          want = local - offsetat(to, local);
        }
      }
      wantjava += std::string(c.name) + "=" + std::to_string(want) + "\n";
      time_t local = static_cast<time_t>(dos(c.t));
      struct tm fields;
      gmtime_r(&local, &fields);
      char text[64];
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
      wantpython += std::string(c.name) + "=" + text + "\n";
    }
    EXPECT_EQ(java.out, wantjava);
    EXPECT_EQ(python.out, wantpython);
  }
  run("rm -rf " + quote(dir));
}

}  // namespace
