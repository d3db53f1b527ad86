// The ZipStream fixture of zipstream's process tests: a small tree in a folder of its own
// (nested folders, an empty file, text and binary files, links), zipstream run on it, and the
// real readers that check what it wrote. The tests over it, one file per scenario:
// test_commandline.cpp (the tree, names, options, skips), test_size.cpp (--size),
// test_output.cpp (the destination, pipes, signals), test_faults.cpp (inputs and outputs that
// change or fail), test_levels.cpp (levels and blocks), test_threads.cpp (any thread count),
// test_resources.cpp (memory and descriptors), test_longnames.cpp (names past 255 bytes, the
// walk's limits), test_methods.cpp (which entries are stored, -n's suffixes).
#ifndef ZIPSTREAM_TESTS_SMALLTREE_H
#define ZIPSTREAM_TESTS_SMALLTREE_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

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
    std::vector<std::string> readers = {"python3 '" ZIPSTREAM_READZIP "' extract {ARCHIVE} {OUT}",
                                        "unzip -qq {ARCHIVE} -d {OUT}",
                                        "cat {ARCHIVE} | bsdtar -xf - -C {OUT}"};
    if (everyreader) {
      readers[1] = "unzip -tqq {ARCHIVE} >/dev/null && " + readers[1];
      readers.push_back("7zz t {ARCHIVE} >/dev/null && 7zz x -o{OUT} {ARCHIVE} >/dev/null");
      readers.push_back("java " ZIPWRITER_TEST_SOURCE_DIR
                        "/ReadZip.java {ARCHIVE} {OUT} >/dev/null");
    }
    int n = 0;
    for (std::string reader : readers) {
      std::string out = dir_ + "/out" + std::to_string(n++);
      sh("rm -rf '" + out + "' && mkdir '" + out + "'");
      auto fill = [&](const std::string &word, const std::string &path) {
        for (size_t at = 0; (at = reader.find(word, at)) != std::string::npos;
             at += path.size() + 2)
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
      EXPECT_EQ(sh("test $(find '" + out + "' -type f | wc -l) -eq " + std::to_string(want.size())),
                0);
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
  const std::string linkskips =
      "zipstream: tree/dangling: dangling link (skipped)\n"
      "zipstream: tree/link-to-dir: link to a directory, not followed (skipped)\n";
};

// The length of a file, or -1.
long long filesize(const std::string &path);

// Python's zipfile on an archive, through readzip.py: an entry of the central directory as it
// lists it; the listing; an entry's bytes (its first `count`); its data as the archive stores
// it. A listing or a read that fails fails the test with the reason, and gives nothing.
struct ZipInfo {
  std::string name;
  int method = -1;
  unsigned flags = 0;
  unsigned long crc = 0;
  long long compressed = -1, size = -1, offset = -1;  // offset: of its local header
};
struct ZipListing {
  std::vector<ZipInfo> entries;
  long long centraldirectory = -1;
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto &e : entries) all.push_back(e.name);
    return all;
  }
};
ZipListing listzip(const std::string &archive);
std::string readzip(const std::string &archive, const std::string &name, long long count = -1);
std::string rawzip(const std::string &archive, const std::string &name);
// The number of entries, whatever their names (-1 when it cannot be read).
long long countzip(const std::string &archive);

// A socket bound at `path`, as a tree may hold one; false when it cannot be made.
bool unixsocket(const std::string &path);

// The engine's fixed sizes, as zipstream.h sets them: files up to the whole-file budget are
// compressed whole; longer inputs in blocks.
inline constexpr size_t budget = 4 * 1048576;
inline constexpr size_t block = 1048576;

// Runs zipstream with the hooks and standard input from `input`, into `archive`; the status
// and standard error are returned, standard output goes to the archive.
Outcome hookedrun(const std::string &dir, const std::vector<std::string> &args,
                  const std::vector<std::pair<std::string, std::string>> &env,
                  const std::string &archive, const std::string &input = "/dev/null");

#endif
