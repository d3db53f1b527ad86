// Real archives at scale: data past 4 GiB written through a pipe into a sparse file, and
// archives around 65,535 entries, each read back by the independent readers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <future>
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
      if (!zero &&
          pwrite(out_, chunk.data(), static_cast<size_t>(n), static_cast<off_t>(size_)) != n)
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
      GTEST_SKIP() << "less than 1 GiB free in /tmp: the sparse archives need room for their "
                      "metadata";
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
      RunResult r = run(
          "python3 -c 'import sys, zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1])\n"
          "assert z.testzip() is None\n"
          "print(\"\\n\".join(z.namelist()))' " +
          quote(archive));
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
      RunResult r = run("rm -rf " + quote(out) +
                        " && java " ZIPWRITER_TEST_SOURCE_DIR "/ReadZip.java " + quote(archive) +
                        " " + quote(out));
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
                    ".read(sys.argv[2]).decode())' " +
                    quote(archive) + " " + quote(name))
                    .out,
                data);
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
  ASSERT_NE(zs_writeentry(a, zero, static_cast<int64_t>(largest), "zeros.bin", 0, 0, nullptr),
            nullptr);
  // A streamed stored entry of exactly 0xFFFFFFFF bytes: ZIP64 sizes in its central header,
  // the 4-byte form in its descriptor (bsdtar from a pipe reads that after a plain local
  // header). The entries after it have their offsets in ZIP64 fields, and the first of them
  // its sizes too: Info-ZIP unzip otherwise misreads that field.
  zs_entry *s = zs_entrybegin(a, "allones.bin", 0, 0, nullptr);
  ASSERT_NE(s, nullptr);
  const size_t step = 268435456;
  for (size_t done = 0; done < largest; done += step) {
    size_t n = std::min(step, largest - done);
    ASSERT_EQ(zs_entrydata(a, s, zero, static_cast<int64_t>(n), 0, nullptr), s);
  }
  ASSERT_EQ(zs_entrydata(a, s, zero, 1, 0, nullptr), s);
  ASSERT_EQ(zs_entryend(a, s, nullptr), s);
  EXPECT_EQ(s->uncompressedsize, 0xFFFFFFFFull);
  std::string whole = "whole deflated entry beyond 4 GiB\n";
  std::string streamed = "streamed deflated entry beyond 4 GiB\n";
  ASSERT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>(whole.data()),
                          static_cast<int64_t>(whole.size()), "whole.txt", 0, 8, nullptr),
            nullptr);
  EXPECT_GT(a->lastentry->localheaderoffset, 0xFFFFFFFFull);
  zs_entry *e = zs_entrybegin(a, "streamed.txt", 0, 8, nullptr);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(zs_entrydata(a, e, reinterpret_cast<const uint8_t *>(streamed.data()),
                         static_cast<int64_t>(streamed.size()), 1, nullptr),
            e);
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);

  ASSERT_EQ(zs_finish(a, nullptr), 0);
  uint64_t written = a->writtenbytes;
  zs_free(a);
  EXPECT_EQ(sink.close(), written);
  munmap(const_cast<uint8_t *>(zero), largest);

  expectreaders(archive, {"zeros.bin", "allones.bin", "whole.txt", "streamed.txt"},
                {{"whole.txt", whole}, {"streamed.txt", streamed}});
  // Front to back from a pipe, as from a socket: past both large entries to the small ones.
  EXPECT_EQ(run("cat " + quote(archive) + " | bsdtar -xOf - whole.txt streamed.txt").out,
            whole + streamed);
}

// The four kinds of entry past 4 GiB: 5 GiB of zeros, each followed by a small entry, through
// a pipe into a sparse file. Every reader extracts both entries through a pipe into cksum, so
// that the bytes it produced are checked, not only its verdict; the readers run side by side.
const uint64_t fivegib = 5368709120ull;
const char fivegibcksum[] = "3128462852 5368709120\n";  // cksum of 5 GiB of zero bytes

struct BigCase {
  const char *what;
  bool streamed;
  int method;
};

void PrintTo(const BigCase &c, std::ostream *os) { *os << c.what; }

class BigEntryTest : public LargeTest, public ::testing::WithParamInterface<BigCase> {};

TEST_P(BigEntryTest, ReadBackByEveryReader) {
  const BigCase &c = GetParam();
  const uint8_t *zero = zeros(static_cast<size_t>(fivegib));
  ASSERT_NE(zero, nullptr);
  std::string archive = dir_ + "/big.zip";
  SparseSink sink(archive);
  zs_archive *a = zs_init(sink.fd(), nullptr);
  zs_entry *e;
  if (c.streamed) {
    e = zs_entrybeginx(a, "big.bin", 0, c.method, ZS_ENTRY_ZIP64, nullptr);
    ASSERT_NE(e, nullptr);
    const uint64_t step = 1073741824;  // calls of 1 GiB, the last one finishing the stream
    for (uint64_t done = 0; done < fivegib; done += step)
      ASSERT_EQ(zs_entrydata(a, e, zero, static_cast<int64_t>(step), done + step == fivegib,
                             nullptr),
                e);
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
  } else {
    e = zs_writeentry(a, zero, static_cast<int64_t>(fivegib), "big.bin", 0, c.method, nullptr);
    ASSERT_NE(e, nullptr);
  }
  EXPECT_EQ(e->uncompressedsize, fivegib);
  EXPECT_EQ(e->crc, 0x193838C3u);  // CRC-32 of 5 GiB of zero bytes
  const std::string text = "a small entry after 5 GiB\n";
  ASSERT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>(text.data()),
                          static_cast<int64_t>(text.size()), "after.txt", 0, c.method, nullptr),
            nullptr);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  uint64_t written = a->writtenbytes;
  zs_free(a);
  ASSERT_EQ(sink.close(), written);
  munmap(const_cast<uint8_t *>(zero), static_cast<size_t>(fivegib));

  std::string textsum = run("printf '%s' " + quote(text) + " | cksum").out;
  std::string q = quote(archive);
  std::string java = "java " ZIPWRITER_TEST_SOURCE_DIR "/CatZip.java ";
  std::string python =
      "python3 -c 'import sys, zipfile, shutil\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "shutil.copyfileobj(z.open(sys.argv[2]), sys.stdout.buffer, 1 << 20)' ";
  // Each extractor is given the archive and an entry; "%s" stands for the entry's name and
  // "%i" for its index.
  std::vector<std::pair<std::string, std::string>> extractors = {
      {"unzip", "unzip -p " + q + " %s"},
      {"7zz", "7zz x -so " + q + " %s 2>/dev/null"},
      {"bsdtar file", "bsdtar -xOf " + q + " %s"},
      {"bsdtar pipe", "cat " + q + " | bsdtar -xOf - %s"},
      {"ziptool", "ziptool " + q + " cat %i"},
      {"python zipfile", python + q + " %s"},
      {"java ZipFile", java + q + " %s"},
  };
  // ZipInputStream takes a data descriptor only after deflated data.
  if (c.streamed && c.method == 8)
    extractors.push_back({"java ZipInputStream", "cat " + q + " | " + java + "- %s"});
  struct Job {
    std::string what, want;
    std::future<RunResult> result;
  };
  std::vector<Job> jobs;
  auto start = [&](const std::string &what, const std::string &command, const std::string &want) {
    jobs.push_back({what, want, std::async(std::launch::async, run, command)});
  };
  const std::pair<const char *, std::string> entries[] = {{"big.bin", fivegibcksum},
                                                          {"after.txt", textsum}};
  for (const auto &[name, command] : extractors) {
    for (int i = 0; i < 2; i++) {
      std::string cmd = command;
      size_t at = cmd.find("%s");
      if (at != std::string::npos) cmd.replace(at, 2, entries[i].first);
      at = cmd.find("%i");
      if (at != std::string::npos) cmd.replace(at, 2, std::to_string(i));
      // A reader that fails adds a line to what cksum sees, so its status counts too.
      start(name + " " + entries[i].first, "{ " + cmd + " || echo failed $?; } | cksum",
            entries[i].second);
    }
  }
  // The readers' own checks: CRC tests and listings with the sizes.
  start("unzip -t", "unzip -tqq " + q + " >/dev/null 2>&1 && echo ok", "ok\n");
  start("7zz t", "7zz t " + q + " >/dev/null 2>&1 && echo ok", "ok\n");
  start("python testzip",
        "python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "print(\" \".join(\"%s %d %08x\" % (i.filename, i.file_size, i.CRC) for i in "
        "z.infolist()))' " +
            q,
        "big.bin 5368709120 193838c3 after.txt " + std::to_string(text.size()) + " 5d600f8a\n");
  start("zipinfo", "zipinfo -l " + q + " | awk '/^-/ { print $4, $10 }'",
        "5368709120 big.bin\n" + std::to_string(text.size()) + " after.txt\n");
  for (auto &job : jobs) {
    SCOPED_TRACE(job.what);
    RunResult r = job.result.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, job.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FiveGibibytes, BigEntryTest,
    ::testing::Values(BigCase{"StoredWhole", false, 0}, BigCase{"DeflatedWhole", false, 8},
                      BigCase{"StoredStreamed", true, 0}, BigCase{"DeflatedStreamed", true, 8}),
    [](const ::testing::TestParamInfo<BigCase> &info) { return std::string(info.param.what); });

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
                          static_cast<int64_t>(text.size()), "edge.txt", 0, 8, nullptr),
            nullptr);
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
      ASSERT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>(name), 7, name, 0, 0, nullptr),
                nullptr);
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
    RunResult r = run(
        "python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "bad = [n for n in z.namelist() if z.read(n).decode() != n]\n"
        "print(len(z.namelist()), len(bad))' " +
        quote(archive));
    EXPECT_EQ(r.out, std::to_string(count) + " 0\n");
  }
}

}  // namespace
