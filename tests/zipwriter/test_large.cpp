// Real archives at scale: data past 4 GiB written through a pipe into a sparse file, and
// archives around 65,535 entries, each read back by the independent readers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const size_t largest = 4294967294u;

std::string quote(const std::string &s) { return "'" + s + "'"; }

// Zero bytes from an anonymous mapping: reading them costs no memory.
const uint8_t *zeros(size_t size) {
  void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<const uint8_t *>(p);
}

// Copies what the library writes into a pipe to `path`, leaving holes where whole reads are
// zero, so that gigabytes of zeros cost no disk.
class SparseSink {
 public:
  explicit SparseSink(const std::string &path) {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    fcntl(fds_[1], F_SETPIPE_SZ, 1048576);
    out_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    thread_ = std::thread([this] { copy(); });
  }
  int fd() const { return fds_[1]; }
  // Closes the pipe, waits for the copy, and returns the bytes the file received.
  uint64_t close() {
    ::close(fds_[1]);
    thread_.join();
    ::close(fds_[0]);
    ftruncate(out_, static_cast<off_t>(size_));
    ::close(out_);
    return size_;
  }

 private:
  // pwrite, not write: write(2) is wrapped in the test binaries, and the hook serves the
  // library's thread alone.
  void copy() {
    static const uint8_t nothing[1048576] = {};
    std::vector<uint8_t> chunk(1048576);
    ssize_t n;
    while ((n = read(fds_[0], chunk.data(), chunk.size())) > 0) {
      bool zero = memcmp(chunk.data(), nothing, static_cast<size_t>(n)) == 0;
      if (!zero && pwrite(out_, chunk.data(), static_cast<size_t>(n), static_cast<off_t>(size_)) != n)
        break;
      size_ += static_cast<uint64_t>(n);
    }
  }
  int fds_[2];
  int out_;
  uint64_t size_ = 0;
  std::thread thread_;
};

class LargeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statvfs fs;
    ASSERT_EQ(statvfs("/tmp", &fs), 0);
    if (static_cast<double>(fs.f_bavail) * fs.f_frsize < 1073741824.0)
      GTEST_SKIP() << "less than 1 GiB free in /tmp: the sparse archives need room for their metadata";
    dir_ = tempdir();
  }
  void TearDown() override {
    if (!dir_.empty()) run("rm -rf " + quote(dir_));
  }

  // Runs every reader over `archive`: each must list `names` in order and test or extract
  // every entry; the small entries in `small` are compared byte for byte.
  void expectreaders(const std::string &archive, const std::vector<std::string> &names,
                     const std::vector<std::pair<std::string, std::string>> &small) {
    std::string list;
    for (const auto &n : names) list += n + "\n";
    {
      SCOPED_TRACE("python zipfile");
      RunResult r = run("python3 -c 'import sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "assert z.testzip() is None\n"
                        "print(\"\\n\".join(z.namelist()))' " + quote(archive));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, list);
    }
    {
      SCOPED_TRACE("unzip");
      EXPECT_EQ(run("unzip -tqq " + quote(archive) + " 2>&1").status, 0);
      EXPECT_EQ(run("zipinfo -1 " + quote(archive)).out, list);
    }
    {
      SCOPED_TRACE("7z");
      EXPECT_EQ(run("7zz t " + quote(archive) + " >/dev/null 2>&1").status, 0);
    }
    {
      SCOPED_TRACE("bsdtar");
      EXPECT_EQ(run("bsdtar -xOf " + quote(archive) + " >/dev/null 2>&1").status, 0);
      EXPECT_EQ(run("bsdtar -tf " + quote(archive)).out, list);
    }
    {
      SCOPED_TRACE("ziptool");
      RunResult r = run("ziptool " + quote(archive) + " get_num_entries 0");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, std::to_string(names.size()) + " entries in archive\n");
    }
    {
      SCOPED_TRACE("java");
      std::string out = dir_ + "/java";
      RunResult r = run("rm -rf " + quote(out) + " && java " ZIPWRITER_TEST_SOURCE_DIR "/ReadZip.java " +
                        quote(archive) + " " + quote(out));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, list);
      run("rm -rf " + quote(out));
    }
    for (const auto &[name, data] : small) {
      SCOPED_TRACE(name);
      EXPECT_EQ(run("unzip -p " + quote(archive) + " " + quote(name)).out, data);
      EXPECT_EQ(run("7zz x -so " + quote(archive) + " " + quote(name) + " 2>/dev/null").out, data);
      EXPECT_EQ(run("bsdtar -xOf " + quote(archive) + " " + quote(name)).out, data);
      EXPECT_EQ(run("python3 -c 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1])"
                    ".read(sys.argv[2]).decode())' " + quote(archive) + " " + quote(name)).out, data);
    }
  }

  std::string dir_;
};

TEST_F(LargeTest, DataPastFourGibibytes) {
  const uint8_t *zero = zeros(largest);
  ASSERT_NE(zero, nullptr);
  std::string archive = dir_ + "/past4g.zip";
  SparseSink sink(archive);
  zs_archive *a = zs_init(sink.fd(), nullptr);
  // The largest entry, then small entries whose local headers lie past 0xFFFFFFFF.
  ASSERT_NE(zs_writeentry(a, zero, static_cast<int64_t>(largest), "zeros.bin", 0, 0, nullptr), nullptr);
  std::string whole = "whole deflated entry beyond 4 GiB\n";
  std::string streamed = "streamed deflated entry beyond 4 GiB\n";
  ASSERT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>(whole.data()),
                          static_cast<int64_t>(whole.size()), "whole.txt", 0, 8, nullptr), nullptr);
  EXPECT_GT(a->lastentry->localheaderoffset, 0xFFFFFFFFull);
  zs_entry *e = zs_entrybegin(a, "streamed.txt", 0, 8, nullptr);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(zs_entrydata(a, e, reinterpret_cast<const uint8_t *>(streamed.data()),
                         static_cast<int64_t>(streamed.size()), 1, nullptr), e);
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);

  // A streamed stored entry fed up to its limit: one byte more is refused, and the archive
  // stays good.
  zs_entry *s = zs_entrybegin(a, "stream-limit.bin", 0, 0, nullptr);
  ASSERT_NE(s, nullptr);
  const size_t step = 268435456;
  for (size_t done = 0; done < largest; done += step) {
    size_t n = std::min(step, largest - done);
    ASSERT_EQ(zs_entrydata(a, s, zero, static_cast<int64_t>(n), 0, nullptr), s);
  }
  {
    StderrCapture err;
    EXPECT_EQ(zs_entrydata(a, s, zero, 1, 0, nullptr), nullptr);
    EXPECT_EQ(err.text(),
              "zs_entrydata(stream-limit.bin): Individual entries cannot exceed 4294967294 bytes\n");
  }
  ASSERT_EQ(zs_entryend(a, s, nullptr), s);
  EXPECT_EQ(s->uncompressedsize, largest);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  uint64_t written = a->writtenbytes;
  zs_free(a);
  EXPECT_EQ(sink.close(), written);
  munmap(const_cast<uint8_t *>(zero), largest);

  expectreaders(archive, {"zeros.bin", "whole.txt", "streamed.txt", "stream-limit.bin"},
                {{"whole.txt", whole}, {"streamed.txt", streamed}});
}

TEST_F(LargeTest, LocalHeaderAtExactlyAllOnes) {
  // A first entry sized so that the second entry's local header starts at 0xFFFFFFFF.
  const size_t padding = 0xFFFFFFFFu - 30 - 3;
  const uint8_t *zero = zeros(padding);
  ASSERT_NE(zero, nullptr);
  std::string archive = dir_ + "/boundary.zip";
  SparseSink sink(archive);
  zs_archive *a = zs_init(sink.fd(), nullptr);
  ASSERT_NE(zs_writeentry(a, zero, static_cast<int64_t>(padding), "pad", 0, 0, nullptr), nullptr);
  ASSERT_EQ(a->writtenbytes, 0xFFFFFFFFull);
  std::string text = "this local header starts at 0xFFFFFFFF\n";
  ASSERT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>(text.data()),
                          static_cast<int64_t>(text.size()), "edge.txt", 0, 8, nullptr), nullptr);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  zs_free(a);
  sink.close();
  munmap(const_cast<uint8_t *>(zero), padding);
  expectreaders(archive, {"pad", "edge.txt"}, {{"edge.txt", text}});
  RunResult r = run("ziptool " + quote(archive) + " cat 1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, text);
}

TEST_F(LargeTest, ManyEntries) {
  for (int count : {65534, 65535, 70000}) {
    SCOPED_TRACE(count);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    std::vector<std::string> names;
    char name[32];
    for (int i = 0; i < count; i++) {
      snprintf(name, sizeof name, "e/%05d", i);
      names.push_back(name);
      ASSERT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>(name), 7, name, 0, 0, nullptr), nullptr);
    }
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    zs_free(a);
    std::string archive = dir_ + "/many.zip";
    f.save(archive);
    Bytes b = f.bytes();
    // The end record counts, with the ZIP64 records from 65,535 entries on.
    size_t end = b.size() - 22;
    bool zip64 = le32(b, end - 20) == 0x07064B50u;
    EXPECT_EQ(zip64, count >= 65535);
    EXPECT_EQ(le16(b, end + 8), count >= 65535 ? 0xFFFF : count);
    if (zip64) {
      EXPECT_EQ(le64(b, end - 76 + 32), static_cast<uint64_t>(count));
    }
    expectreaders(archive, names, {{"e/00000", "e/00000"}, {names.back(), names.back()}});
    // Every entry's content is its own name.
    RunResult r = run("python3 -c 'import sys, zipfile\n"
                      "z = zipfile.ZipFile(sys.argv[1])\n"
                      "bad = [n for n in z.namelist() if z.read(n).decode() != n]\n"
                      "print(len(z.namelist()), len(bad))' " + quote(archive));
    EXPECT_EQ(r.out, std::to_string(count) + " 0\n");
  }
}

}  // namespace
