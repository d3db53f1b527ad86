// The cache of compressed forms on its own (zipstream/cache.cpp): what one run keeps, the
// next finds, for the same state of the same file only; runs that add at once lose nothing;
// past its bound the records written longest ago go; an index that is not one is ignored
// and replaced, and one whose records point past its blocks costs those records alone; a
// save cut short leaves nothing that outlasts the next one; a lock held elsewhere costs a
// save its records, never its time; a large index is not rewritten for what a run adds, which
// goes to its journal until that is folded into a new index.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cache.h"
#include "fixture.h"

namespace {

using zipstream::Cache;
using zipstream::FileForm;
using zipstream::FileKey;
using zipstream::Shape;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zipstream-cache-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  // A file's key: inode `ino`, and `size` bytes.
  static FileKey key(uint64_t ino, int64_t size = 100) {
    FileKey k;
    k.dev = 7;
    k.ino = ino;
    k.size = size;
    k.mtime = 1700000000;
    k.mtimens = 5;
    k.ctime = 1700000001;
    k.ctimens = 6;
    return k;
  }
  // A form with a CRC and size that tell records apart.
  static FileForm form(uint32_t crc, uint64_t packed) {
    FileForm f;
    f.crc = crc;
    f.packed = packed;
    return f;
  }
  // A run that keeps the whole form of inode `ino` with `crc`, and saves it.
  void saveone(uint64_t ino, uint32_t crc) {
    Cache cache(dir_, "test");
    cache.keep(key(ino), Shape::whole, form(crc, 10));
    cache.save();
  }
  // The CRC found for `k`, or 0 when none.
  uint32_t found(const FileKey &k, Shape shape = Shape::whole) {
    Cache cache(dir_, "test");
    FileForm f;
    return cache.find(k, shape, &f) ? f.crc : 0;
  }

  std::string dir_;
};

// Kept by one run, found by the next: whole and streamed forms apart, a streamed one with its
// blocks; a file in another state (its change time, its size) is not found.
TEST_F(CacheTest, WhatOneRunKeepsTheNextFinds) {
  {
    Cache cache(dir_, "test");
    cache.keep(key(1), Shape::whole, form(0x11, 90));
    FileForm blocks = form(0x12, 300);
    const int64_t size = 2 * 1048576 + 5;  // three blocks
    blocks.blocks = {{100, 0xa}, {150, 0xb}, {50, 0xc}};
    cache.keep(key(1, size), Shape::streamed, blocks);
    cache.save();
  }
  EXPECT_EQ(found(key(1)), 0x11u);
  EXPECT_EQ(found(key(1), Shape::streamed), 0u) << "the streamed form of another size";
  EXPECT_EQ(found(key(1), Shape::wholestored), 0u) << "the form stored without trying";
  Cache cache(dir_, "test");
  FileForm f;
  ASSERT_TRUE(cache.find(key(1, 2 * 1048576 + 5), Shape::streamed, &f));
  EXPECT_EQ(f.crc, 0x12u);
  EXPECT_EQ(f.packed, 300u);
  ASSERT_EQ(f.blocks.size(), 3u);
  EXPECT_EQ(f.blocks[1].packed, 150u);
  EXPECT_EQ(f.blocks[2].crc, 0xcu);
  FileKey touched = key(1);
  touched.ctimens++;
  EXPECT_EQ(found(touched), 0u);
  EXPECT_EQ(found(key(2)), 0u);
  // Another setting has an index of its own.
  Cache other(dir_, "other");
  EXPECT_FALSE(other.find(key(1), Shape::whole, &f));
}

// Two runs that began with the same index and save one after the other: the second merges
// into what the first left, so both records stay; a newer record of the same file replaces
// the older.
TEST_F(CacheTest, RunsAddingAtOnceLoseNothing) {
  Cache first(dir_, "test"), second(dir_, "test");
  first.keep(key(1), Shape::whole, form(0x21, 10));
  second.keep(key(2), Shape::whole, form(0x22, 20));
  first.save();
  second.save();
  EXPECT_EQ(found(key(1)), 0x21u);
  EXPECT_EQ(found(key(2)), 0x22u);
  Cache third(dir_, "test");
  third.keep(key(1), Shape::whole, form(0x31, 11));
  third.save();
  EXPECT_EQ(found(key(1)), 0x31u);
  EXPECT_EQ(found(key(2)), 0x22u);
  // Two records of 80 bytes after the header of 64: the replaced one is gone.
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/forms-test").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 + 2 * 80);
}

// Past the bound, the records written longest ago go, whichever run wrote them.
TEST_F(CacheTest, PastTheBoundTheOldestGo) {
  {
    Cache cache(dir_, "test", 3);
    for (uint64_t i = 1; i <= 3; i++)
      cache.keep(key(10 * i), Shape::whole, form(uint32_t(i), i), int64_t(i));
    cache.save();
  }
  {
    Cache cache(dir_, "test", 3);
    cache.keep(key(5), Shape::whole, form(4, 4), 4);
    cache.keep(key(25), Shape::whole, form(5, 5), 5);
    cache.save();
  }
  EXPECT_EQ(found(key(10)), 0u);
  EXPECT_EQ(found(key(20)), 0u);
  EXPECT_EQ(found(key(30)), 3u);
  EXPECT_EQ(found(key(5)), 4u);
  EXPECT_EQ(found(key(25)), 5u);
}

// What is not an index (another program's file, a torn write) is no record of anything, and
// the next run that keeps something replaces it.
TEST_F(CacheTest, AnythingElseIsNoIndex) {
  {
    Cache cache(dir_, "test");
    cache.keep(key(1), Shape::whole, form(0x41, 10));
    cache.save();
  }
  const std::string index = dir_ + "/forms-test";
  struct stat st;
  ASSERT_EQ(stat(index.c_str(), &st), 0);
  ASSERT_EQ(truncate(index.c_str(), st.st_size - 1), 0);
  EXPECT_EQ(found(key(1)), 0u);
  std::ofstream(index, std::ios::binary) << std::string(200, 'z');
  EXPECT_EQ(found(key(1)), 0u);
  Cache cache(dir_, "test");
  cache.keep(key(2), Shape::whole, form(0x42, 20));
  cache.save();
  EXPECT_EQ(found(key(2)), 0x42u);
}

// A record whose blocks lie past the index's (a file torn or written by something else, its
// header and length intact) is found by no run and dropped by the next save, which reads
// nothing past the index; the other records stay.
TEST_F(CacheTest, RecordsPointingPastTheBlocksAreDropped) {
  const int64_t size = 2 * 1048576 + 5;  // three blocks
  {
    Cache cache(dir_, "test");
    FileForm blocks = form(0x51, 300);
    blocks.blocks = {{100, 0xa}, {150, 0xb}, {50, 0xc}};
    cache.keep(key(1, size), Shape::streamed, blocks);
    cache.keep(key(2), Shape::whole, form(0x52, 20));
    cache.save();
  }
  // The first record's first block (bytes 64 to 71 of the record after the 64-byte header).
  const std::string index = dir_ + "/forms-test";
  int fd = open(index.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const uint8_t farblock[8] = {0, 0, 0, 0, 0, 1, 0, 0};  // 2^40, little-endian
  ASSERT_EQ(pwrite(fd, farblock, sizeof farblock, 64 + 64), 8);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(found(key(1, size), Shape::streamed), 0u);
  {
    Cache cache(dir_, "test");
    cache.keep(key(3), Shape::whole, form(0x53, 30));
    cache.save();
  }
  EXPECT_EQ(found(key(2)), 0x52u);
  EXPECT_EQ(found(key(3)), 0x53u);
  struct stat st;
  ASSERT_EQ(stat(index.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 + 2 * 80) << "the record without its blocks is gone, and its blocks";
}

// A run killed while it saves (here by its file size limit, SIGXFSZ, in the middle of the new
// index) leaves its partial file behind; the next save, by any process, writes its own and
// leaves the folder holding the index and its lock alone, so killed runs (archive.cgi ends
// the runs of clients that left) never pile up copies of the index.
TEST_F(CacheTest, ASaveCutShortLeavesNothingBehindTheNext) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit small = {100, 100};  // the header's 64 bytes, not the three records after it
    signal(SIGXFSZ, SIG_DFL);
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(2);
    Cache cache(dir_, "test");
    for (uint64_t i = 1; i <= 3; i++) cache.keep(key(i), Shape::whole, form(0x60, i));
    cache.save();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  {
    Cache cache(dir_, "test");
    cache.keep(key(4), Shape::whole, form(0x64, 40));
    cache.save();
  }
  EXPECT_EQ(found(key(4)), 0x64u);
  std::set<std::string> names;
  DIR *d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && std::string(e->d_name) != ".."))
      names.insert(e->d_name);
  closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{"forms-test", "forms-test.lock"}));
}

// A lock another process holds (a run stopped while it saved, another user's) costs the save
// the records it would add, with one warning, and a moment at most; the next save keeps its
// own.
TEST_F(CacheTest, AHeldLockCostsTheSaveItsRecordsOnly) {
  {
    Cache cache(dir_, "test");
    cache.keep(key(1), Shape::whole, form(0x71, 10));
    HeldLock held(dir_ + "/forms-test.lock");
    ASSERT_TRUE(held.held());
    testing::internal::CaptureStderr();
    alarm(60);  // a save that waits for the lock ends the test here
    cache.save();
    alarm(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zipstream: " + dir_ +
                  ": cannot keep compressed forms: another run holds the lock\n");
  }
  EXPECT_EQ(found(key(1)), 0u);
  saveone(2, 0x72);
  EXPECT_EQ(found(key(2)), 0x72u);
}

// Only what this user alone can change is read: an index that others may write, or (as root)
// another user's, is no index, and the next save replaces it with this user's own; a folder
// that others may write is not used at all, which is said once.
TEST_F(CacheTest, OnlyWhatThisUserAloneCanChangeIsRead) {
  const std::string index = dir_ + "/forms-test";
  saveone(1, 0x81);
  ASSERT_EQ(found(key(1)), 0x81u);
  ASSERT_EQ(chmod(index.c_str(), 0664), 0);
  EXPECT_EQ(found(key(1)), 0u) << "an index others may write";
  saveone(2, 0x82);
  EXPECT_EQ(found(key(2)), 0x82u);
  struct stat st;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(index.c_str(), 65534, 65534), 0);
    EXPECT_EQ(found(key(2)), 0u) << "another user's index";
    saveone(3, 0x83);
    EXPECT_EQ(found(key(3)), 0x83u);
    ASSERT_EQ(stat(index.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  testing::internal::CaptureStderr();
  {
    Cache cache(dir_, "test");
    FileForm f;
    EXPECT_FALSE(cache.find(key(2), Shape::whole, &f));
    cache.keep(key(4), Shape::whole, form(0x84, 10));
    cache.save();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "zipstream: " + dir_ + ": others may write it: not used as a cache\n");
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  EXPECT_EQ(found(key(4)), 0u);
  EXPECT_EQ(found(key(geteuid() == 0 ? 3 : 2)), geteuid() == 0 ? 0x83u : 0x82u);
}

// Past its bound an index is not rewritten by a save: what a run adds (records, a streamed one
// with its blocks, a drop) goes to the journal beside it, read with it by every run, and runs
// that save one after the other both keep theirs. A torn last entry (a run killed while it
// appended) costs that entry alone and is cut off by the next append; a fold killed midway
// leaves the index and journal as they were; the save that takes the journal past its bound
// folds it into a new index and removes it.
TEST_F(CacheTest, ALargeIndexTakesWhatIsAddedInItsJournal) {
  const std::string index = dir_ + "/forms-test", journal = index + ".journal";
  auto fill = [&](uint64_t from, uint64_t count) {
    Cache cache(dir_, "test");
    for (uint64_t i = 0; i < count; i++)
      cache.keep(key(from + i), Shape::whole, form(uint32_t(from + i), 10));
    cache.save();
  };
  auto inode = [](const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto size = [](const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  };
  const uint64_t past = Cache::foldbytes / 80 + 100;  // records of an index past the bound
  fill(1000, past);
  const ino_t first = inode(index);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(size(journal), -1) << "an index is written whole until it is large";
  const int64_t streamedsize = 2 * 1048576 + 5;
  {
    Cache cache(dir_, "test");
    cache.keep(key(1), Shape::whole, form(0x91, 10));
    FileForm blocks = form(0x92, 300);
    blocks.blocks = {{100, 0xa}, {150, 0xb}, {50, 0xc}};
    cache.keep(key(2, streamedsize), Shape::streamed, blocks);
    cache.drop(key(1005), Shape::whole);
    cache.save();
  }
  EXPECT_EQ(inode(index), first);
  EXPECT_EQ(size(journal), 64 + 3 * 16 + 3 * 80 + 3 * 8);
  EXPECT_EQ(found(key(1)), 0x91u);
  EXPECT_EQ(found(key(1005)), 0u) << "dropped";
  EXPECT_EQ(found(key(1006)), 1006u);
  {
    Cache cache(dir_, "test");
    FileForm f;
    ASSERT_TRUE(cache.find(key(2, streamedsize), Shape::streamed, &f));
    ASSERT_EQ(f.blocks.size(), 3u);
    EXPECT_EQ(f.blocks[1].packed, 150u);
    EXPECT_EQ(f.blocks[2].crc, 0xcu);
  }
  {
    Cache a(dir_, "test"), b(dir_, "test");
    a.keep(key(3), Shape::whole, form(0x93, 10));
    b.keep(key(4), Shape::whole, form(0x94, 10));
    a.save();
    b.save();
  }
  EXPECT_EQ(found(key(3)), 0x93u);
  EXPECT_EQ(found(key(4)), 0x94u);
  const off_t whole = size(journal);
  ASSERT_EQ(truncate(journal.c_str(), whole - 3), 0);
  EXPECT_EQ(found(key(4)), 0u) << "the torn entry";
  EXPECT_EQ(found(key(3)), 0x93u);
  saveone(5, 0x95);
  EXPECT_EQ(found(key(5)), 0x95u);
  EXPECT_EQ(size(journal), whole) << "the torn entry cut off, the new one in its place";
  // A fold cut short by the file size limit while it writes the new index.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit small = {100000, 100000};
    signal(SIGXFSZ, SIG_DFL);
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(2);
    fill(100000, Cache::foldbytes / 96);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  EXPECT_EQ(inode(index), first);
  EXPECT_EQ(size(journal), whole);
  EXPECT_EQ(found(key(100000)), 0u);
  EXPECT_EQ(found(key(3)), 0x93u);
  fill(100000, Cache::foldbytes / 96);
  EXPECT_NE(inode(index), first);
  EXPECT_EQ(size(journal), -1);
  for (uint64_t k : {uint64_t(1), uint64_t(3), uint64_t(5), uint64_t(1006), uint64_t(100007)})
    EXPECT_NE(found(key(k)), 0u) << k;
  EXPECT_EQ(found(key(1005)), 0u);
  EXPECT_EQ(found(key(4)), 0u);
  std::set<std::string> names;
  DIR *d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "forms-test", "forms-test.lock"}))
      << "the killed fold's temporary file replaced by the next fold's, renamed";
}

}  // namespace
