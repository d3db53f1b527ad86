// Archives read back by independent readers: every entry listed in order and extracted with
// its exact bytes.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One archive entry as a reader must return it. Vectors of these keep the order in which the
// entries were written, and the listings and index lookups below rely on it.
struct Expected {
  std::string name;
  Bytes data;
};

// Puts a newline after every name, the last one included, which is how the listing commands print
// them: names a and b give "a\nb\n", and no entries give an empty string.
std::string joinnames(const std::vector<Expected> &entries) {
  std::string out;
  for (const auto &e : entries) out += e.name + "\n";
  return out;
}

// Writes the archive that every reader below must take: whole and streamed entries, stored
// and deflated, empty ones, data over several chunks and pieces, a 255-byte name.
class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(tempdir());
    entries_ = new std::vector<Expected>();
    archive_ = new std::string(*dir_ + "/mixed.zip");
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    const uint8_t none = 0;
    auto whole = [&](const std::string &name, Bytes data, int method) {
      ASSERT_NE(zs_writeentry(a, data.empty() ? &none : data.data(),
                              static_cast<int64_t>(data.size()), name.c_str(), 1623764731, method,
                              nullptr),
                nullptr);
      entries_->push_back({name, data});
    };
    auto streamed = [&](const std::string &name, Bytes data, int method, bool final, size_t step,
                        int flags = 0) {
      zs_entry *e = zs_entrybeginx(a, name.c_str(), 1623764731, method, flags, nullptr);
      ASSERT_NE(e, nullptr);
      size_t done = 0;
      do {
        size_t n = std::min(step, data.size() - done);
        int last = final && done + n == data.size();
        ASSERT_EQ(zs_entrydata(a, e, data.empty() ? &none : data.data() + done,
                               static_cast<int64_t>(n), last, nullptr),
                  e);
        done += n;
      } while (done < data.size());
      ASSERT_EQ(zs_entryend(a, e, nullptr), e);
      entries_->push_back({name, data});
    };
    whole("readme.txt", textbytes(5000, 1), 8);
    whole("data/noise.bin", randombytes(300000, 2), 0);
    whole("data/empty.txt", {}, 0);
    whole("data/empty.deflated", {}, 8);
    whole("data/big.txt", textbytes(3 * 1048576 + 5, 3), 8);
    streamed("stream/text.txt", textbytes(3 * 1048576 + 11, 4), 8, true, 333333);
    streamed("stream/raw.bin", randombytes(500000, 5), 0, false, 70000);
    streamed("stream/nofinal.txt", textbytes(100000, 6), 8, false, 4096);
    streamed("stream/empty.bin", {}, 0, false, 1);
    streamed("stream/empty.deflated", {}, 8, true, 1);
    // The ZIP64 local header and 24-byte descriptor of an entry begun for more than 4 GiB.
    streamed("stream/zip64.txt", textbytes(200000, 8), 8, true, 65536, ZS_ENTRY_ZIP64);
    streamed("stream/zip64.bin", randombytes(70000, 9), 0, false, 30000, ZS_ENTRY_ZIP64);
    whole("long/" + std::string(250, 'L'), textbytes(100, 7), 8);
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    zs_free(a);
    f.save(*archive_);
  }
  static void TearDownTestSuite() {
    run("rm -rf " + quote(*dir_));
    delete dir_;
    delete entries_;
    delete archive_;
  }

  // Compares every expected entry with the file a reader extracted below `out`.
  static void expectextracted(const std::string &out) {
    for (const auto &e : *entries_) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(readfile(out + "/" + e.name), e.data);
    }
  }

  // Gives each reader a directory of its own, so that files left by one reader cannot satisfy the
  // comparison for another. The names passed in must therefore differ between tests.
  static std::string outdir(const std::string &reader) {
    std::string out = *dir_ + "/" + reader;
    mkdir(out.c_str(), 0755);
    return out;
  }

  // A missing reader is a test failure and not a skip, so a run cannot pass without having used
  // it.
  static void requirecommand(const std::string &name) {
    ASSERT_TRUE(havecommand(name)) << name << " is not installed: run scripts/deps.sh";
  }

  static std::string *dir_;
  static std::string *archive_;
  static std::vector<Expected> *entries_;
};

std::string *InteropTest::dir_;
std::string *InteropTest::archive_;
std::vector<Expected> *InteropTest::entries_;

// The five extractors of the tests below, {ARCHIVE} and {OUT} to be filled in.
struct Extractor {
  const char *name;
  const char *command;
};
const Extractor extractors[] = {
    {"unzip", "unzip -o {ARCHIVE} -d {OUT}"},
    {"7zz", "7zz x -y -o{OUT} {ARCHIVE}"},
    {"bsdtar", "bsdtar -xf {ARCHIVE} -C {OUT}"},
    {"python3",
     "python3 -c 'import sys, zipfile\n"
     "z = zipfile.ZipFile(sys.argv[1])\n"
     "assert z.testzip() is None\n"
     "z.extractall(sys.argv[2])' {ARCHIVE} {OUT}"},
    {"java", "java " ZIPWRITER_TEST_SOURCE_DIR "/ReadZip.java {ARCHIVE} {OUT}"},
};

// Extracts `archive` with `e` into the new folder `out`, in the environment `env` ("NAME=VALUE
// ..." or empty) and with `more` arguments; expects status 0 and returns what it printed.
std::string extractwith(const Extractor &e, const std::string &archive, const std::string &out,
                        const std::string &env = "", const std::string &more = "") {
  EXPECT_TRUE(havecommand(e.name)) << e.name << " is not installed: run scripts/deps.sh";
  mkdir(out.c_str(), 0755);
  std::string command = e.command;
  command.replace(command.find("{ARCHIVE}"), 9, quote(archive));
  command.replace(command.find("{OUT}"), 5, quote(out));
  RunResult result = run(env + " " + command + more + " 2>&1");
  EXPECT_EQ(result.status, 0) << result.out;
  return result.out;
}

// Each of `entries` under `out` with its bytes.
void expectfiles(const std::string &out, const std::vector<Expected> &entries) {
  for (const auto &e : entries) {
    SCOPED_TRACE(e.name.size() > 80 ? e.name.substr(0, 80) + "..." : e.name);
    EXPECT_EQ(readfile(out + "/" + e.name), e.data);
  }
}

TEST_F(InteropTest, InfoZipUnzip) {
  requirecommand("unzip");
  EXPECT_EQ(run("unzip -t -qq " + quote(*archive_) + " 2>&1").status, 0);
  std::string out = outdir("unzip");
  // With -o unzip overwrites without asking; a prompt would have nobody to answer it.
  ASSERT_EQ(run("unzip -qq -o " + quote(*archive_) + " -d " + quote(out) + " 2>&1").status, 0);
  expectextracted(out);
  RunResult p = run("unzip -p " + quote(*archive_) + " stream/text.txt");
  EXPECT_EQ(p.status, 0);
  // Element 5 is stream/text.txt, the sixth entry written in SetUpTestSuite. With -p unzip sends
  // only the file data to stdout, so the output can be compared byte for byte.
  EXPECT_TRUE(Bytes(p.out.begin(), p.out.end()) == (*entries_)[5].data);
}

TEST_F(InteropTest, ZipinfoListsEntriesInOrder) {
  requirecommand("zipinfo");
  RunResult r = run("zipinfo -1 " + quote(*archive_));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, joinnames(*entries_));
}

TEST_F(InteropTest, PythonZipfile) {
  requirecommand("python3");
  std::string out = outdir("python");
  RunResult r = run(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "z.extractall(sys.argv[2])\n"
      "print(\"\\n\".join(z.namelist()))' " +
      quote(*archive_) + " " + quote(out));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, joinnames(*entries_));
  expectextracted(out);
}

TEST_F(InteropTest, SevenZip) {
  requirecommand("7zz");
  EXPECT_EQ(run("7zz t " + quote(*archive_) + " >/dev/null 2>&1").status, 0);
  std::string out = outdir("7z");
  ASSERT_EQ(run("7zz x -y -o" + quote(out) + " " + quote(*archive_) + " >/dev/null 2>&1").status,
            0);
  expectextracted(out);
}

TEST_F(InteropTest, Libarchive) {
  requirecommand("bsdtar");
  std::string out = outdir("bsdtar");
  ASSERT_EQ(run("bsdtar -xf " + quote(*archive_) + " -C " + quote(out) + " 2>&1").status, 0);
  expectextracted(out);
}

TEST_F(InteropTest, LibarchiveFromPipe) {
  // Read front to back, as from a socket: streamed entries end at their data descriptors.
  requirecommand("bsdtar");
  std::string out = outdir("bsdtar-pipe");
  ASSERT_EQ(run("cat " + quote(*archive_) + " | bsdtar -xf - -C " + quote(out) + " 2>&1").status,
            0);
  expectextracted(out);
}

TEST_F(InteropTest, Libzip) {
  requirecommand("ziptool");
  // ziptool addresses entries by index, so comparing index i with element i checks the order as
  // well as the data.
  for (size_t i = 0; i < entries_->size(); i++) {
    const Expected &e = (*entries_)[i];
    SCOPED_TRACE(e.name);
    RunResult r = run("ziptool " + quote(*archive_) + " cat " + std::to_string(i));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == e.data);
  }
}

TEST_F(InteropTest, JavaZipFile) {
  requirecommand("java");
  std::string out = outdir("java");
  // ZIPWRITER_TEST_SOURCE_DIR has to expand to a string literal, since it is joined to its
  // neighbours at compile time. java is given the source file itself, with no separate compile
  // step.
  RunResult r = run("java " ZIPWRITER_TEST_SOURCE_DIR "/ReadZip.java " + quote(*archive_) + " " +
                    quote(out));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, joinnames(*entries_));
  expectextracted(out);
}

// An empty archive, and the archive of a writer that was reset after writing elsewhere.
TEST(InteropSmall, EmptyAndResetArchives) {
  std::string dir = tempdir();
  {
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    f.save(dir + "/empty.zip");
    MemFile g;
    ASSERT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>("old"), 3, "old", 0, 8, nullptr),
              nullptr);
    zs_init(g.fd(), a);
    ASSERT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>("new!"), 4, "new", 0, 8, nullptr),
              nullptr);
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    zs_free(a);
    g.save(dir + "/reset.zip");
  }
  const char *py =
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for n in z.namelist(): print(n, z.read(n).decode())' ";
  RunResult r = run(py + quote(dir + "/empty.zip"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = run(py + quote(dir + "/reset.zip"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "new new!\n");
  EXPECT_EQ(run("7zz t " + quote(dir + "/empty.zip") + " >/dev/null 2>&1").status, 0);
  r = run("7zz x -so " + quote(dir + "/reset.zip") + " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "new!");
  run("rm -rf " + quote(dir));
}

// Names in UTF-8, whole and streamed, extracted by each reader with their own names. The name
// cut inside a character at 255 bytes is no UTF-8 and carries no flag: readers take it in
// their legacy code page, so only its place (alone in cut/) and its data are checked, and
// Python's reading of it as code page 437, which is what the format says.
TEST(InteropUtf8, ReadersExtractUtf8Names) {
  std::string dir = tempdir();
  std::string archive = dir + "/utf8.zip";
  const std::string cutname = "cut/" + std::string(250, 'a') + "\xC3\xA9";  // 256 bytes
  std::vector<Expected> named = {
      {"s\xC3\xA9isme_\xC3\xA9t\xC3\xA9.txt", textbytes(3000, 51)},
      {"\xE5\x9C\xB0\xE9\x9C\x87/\xE6\xB3\xA2\xE5\xBD\xA2.dat", randombytes(70000, 52)},
      {"donn\xC3\xA9"
       "es/Z\xC3\xBCrich_\xE9\x9C\x87\xE5\xBA\xA6.txt",
       textbytes(100, 53)},
  };
  Bytes cutdata = textbytes(77, 54);
  {
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    ASSERT_NE(zs_writeentry(a, named[0].data.data(), 3000, named[0].name.c_str(), 0, 8, nullptr),
              nullptr);
    zs_entry *e = zs_entrybegin(a, named[1].name.c_str(), 0, 8, nullptr);
    ASSERT_EQ(zs_entrydata(a, e, named[1].data.data(), 70000, 1, nullptr), e);
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    e = zs_entrybegin(a, named[2].name.c_str(), 0, 0, nullptr);
    ASSERT_EQ(zs_entrydata(a, e, named[2].data.data(), 100, 0, nullptr), e);
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    ASSERT_NE(zs_writeentry(a, cutdata.data(), 77, cutname.c_str(), 0, 0, nullptr), nullptr);
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    zs_free(a);
    f.save(archive);
  }
  const std::string utf8 = "LC_ALL=C.UTF-8 ";
  for (const auto &r : extractors) {
    SCOPED_TRACE(r.name);
    std::string out = dir + "/" + r.name;
    // Java decodes names without bit 11 as the IBM PC code page, as the format says.
    extractwith(r, archive, out, utf8, std::string(r.name) == "java" ? " IBM437" : "");
    expectfiles(out, named);
    std::vector<std::filesystem::path> cut;
    for (const auto &entry : std::filesystem::directory_iterator(out + "/cut"))
      cut.push_back(entry.path());
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(readfile(cut[0].string()), cutdata);
  }
  RunResult listed = run(
      utf8 +
      "python3 -c 'import sys, zipfile\n"
      "for n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n.encode(\"utf-8\").hex())' " +
      quote(archive));
  EXPECT_EQ(listed.status, 0);
  std::string want;
  auto hex = [](const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) h += std::string{digits[c >> 4], digits[c & 15]};
    return h;
  };
  for (const auto &e : named) want += hex(e.name) + "\n";
  // The 255 stored bytes in code page 437: 0xC3 is U+251C.
  want += hex(cutname.substr(0, 254) + "\xE2\x94\x9C") + "\n";
  EXPECT_EQ(listed.out, want);
  run("rm -rf " + quote(dir));
}

}  // namespace

// A stub of 4,000 bytes (a shell script) followed by an archive written with that start
// offset, a comment and two levels: every reader finds each entry through offsets that count
// the stub, and those that show the comment show it whole.
TEST(InteropSettings, StubCommentAndLevels) {
  std::string dir = tempdir();
  std::string archive = dir + "/stubbed.zip";
  std::string stub = "#!/bin/sh\necho 'a stub ahead of the archive'\nexit 0\n";
  stub.resize(4000, '#');
  stub.back() = '\n';
  const std::string comment = "Events of 2011-03-11, s\xC3\xA9isme, stations IU.ANMO II.ERM";
  std::vector<Expected> entries = {{"level9.txt", textbytes(50000, 61)},
                                   {"stored.bin", randombytes(3000, 62)},
                                   {"level1.txt", textbytes(70000, 63)},
                                   {"zip64.txt", textbytes(1000, 64)}};
  {
    MemFile f;
    ASSERT_EQ(write(f.fd(), stub.data(), stub.size()), static_cast<ssize_t>(stub.size()));
    zs_archive *a = zs_init(f.fd(), nullptr);
    ASSERT_EQ(zs_setstartoffset(a, static_cast<int64_t>(stub.size())), 0);
    ASSERT_EQ(zs_setcomment(a, comment.data(), static_cast<int64_t>(comment.size())), 0);
    ASSERT_EQ(zs_setlevel(a, 9), 0);
    ASSERT_NE(zs_writeentry(a, entries[0].data.data(), 50000, "level9.txt", 0, 8, nullptr),
              nullptr);
    zs_entry *e = zs_entrybegin(a, "stored.bin", 0, 0, nullptr);
    ASSERT_EQ(zs_entrydata(a, e, entries[1].data.data(), 3000, 0, nullptr), e);
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    ASSERT_EQ(zs_setlevel(a, 1), 0);
    e = zs_entrybegin(a, "level1.txt", 0, 8, nullptr);
    ASSERT_EQ(zs_entrydata(a, e, entries[2].data.data(), 70000, 1, nullptr), e);
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    e = zs_entrybeginx(a, "zip64.txt", 0, 8, ZS_ENTRY_ZIP64, nullptr);
    ASSERT_EQ(zs_entrydata(a, e, entries[3].data.data(), 1000, 1, nullptr), e);
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    zs_free(a);
    f.save(archive);
  }
  for (const auto &r : extractors) {
    SCOPED_TRACE(r.name);
    std::string out = dir + "/" + r.name;
    std::string said = extractwith(r, archive, out);
    // unzip says so when offsets do not count the bytes ahead ("4000 extra bytes at beginning
    // or within zipfile"), though it extracts all the same.
    EXPECT_EQ(said.find("extra bytes"), std::string::npos) << said;
    expectfiles(out, entries);
  }
  RunResult shown = run("unzip -z " + quote(archive));
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, "Archive:  " + archive + "\n" + comment + "\n");
  shown = run(
      "python3 -c 'import sys, zipfile; "
      "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).comment)' " +
      quote(archive));
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, comment);
  // 7-Zip warns of any bytes ahead of an archive ("The archive is open with offset") and
  // tells the stub from the archive.
  shown = run("LC_ALL=C.UTF-8 7zz l " + quote(archive) +
              " | grep -E '^(Comment|Embedded Stub Size) = '");
  EXPECT_EQ(shown.out, "Embedded Stub Size = 4000\nComment = " + comment + "\n");
  run("rm -rf " + quote(dir));
}

// Names past 255 bytes (ZS_ENTRIES_LONGNAMES, with compact entries): a 300-byte and a
// 4,000-byte name, whole and streamed, and a directory of 300 bytes with its "/", extracted
// by six readers under their whole names.
TEST(InteropLongNames, ReadersExtractWholeNames) {
  std::string dir = tempdir();
  std::string archive = dir + "/long.zip";
  auto path = [](size_t total, char fill) {  // components of 200 bytes: each within NAME_MAX
    std::string name;
    while (name.size() + 201 < total) name += std::string(200, fill) + "/";
    return name + std::string(total - name.size(), fill);
  };
  const std::string dirname = path(299, 'd') + "/";
  std::vector<Expected> files = {{path(300, 'a'), textbytes(3000, 71)},
                                 {path(4000, 'b'), randombytes(5000, 72)},
                                 {path(300, 'c'), textbytes(100, 73)},
                                 {path(4000, 'e'), {}}};
  ASSERT_EQ(files[1].name.size(), 4000u);
  {
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    ASSERT_EQ(zs_setentries(a, ZS_ENTRIES_COMPACT | ZS_ENTRIES_LONGNAMES), 0);
    ASSERT_NE(zs_writeentry(a, files[0].data.data(), 3000, files[0].name.c_str(), 0, 8, nullptr),
              nullptr);
    zs_entry *e = zs_entrybegin(a, files[1].name.c_str(), 0, 8, nullptr);
    ASSERT_EQ(zs_entrydata(a, e, files[1].data.data(), 5000, 1, nullptr), e);
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    e = zs_entrybegin(a, files[2].name.c_str(), 0, 0, nullptr);
    ASSERT_EQ(zs_entrydata(a, e, files[2].data.data(), 100, 0, nullptr), e);
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    ASSERT_NE(zs_writeentry(a, nullptr, 0, files[3].name.c_str(), 0, 0, nullptr), nullptr);
    e = zs_writeentry(a, nullptr, 0, dirname.c_str(), 0, 0, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(zs_entrymode(a, e, 040755), 0);
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    zs_free(a);
    f.save(archive);
  }
  for (const auto &r : extractors) {
    SCOPED_TRACE(r.name);
    std::string out = dir + "/" + r.name;
    extractwith(r, archive, out);
    expectfiles(out, files);
    struct stat st;
    EXPECT_EQ(stat((out + "/" + dirname).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  // libzip: each entry's name and data by its index.
  ASSERT_TRUE(havecommand("ziptool"));
  for (size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE(files[i].name.size());
    RunResult name = run("ziptool " + quote(archive) + " name_locate " + quote(files[i].name) +
                         " 0");
    RunResult data = run("ziptool " + quote(archive) + " cat " + std::to_string(i));
    EXPECT_EQ(data.status, 0);
    EXPECT_TRUE(Bytes(data.out.begin(), data.out.end()) == files[i].data);
    EXPECT_NE(name.out.find("' using flags '0' found at index " + std::to_string(i) + "\n"),
              std::string::npos);
  }
  run("rm -rf " + quote(dir));
}
