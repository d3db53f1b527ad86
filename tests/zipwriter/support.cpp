/*
 * Puts hooks between the library and write(2) and deflateEnd, and supplies what tests need to feed
 * the writer and read its output back. A test sets fields of the global writehook, calls the
 * library, then looks at the recorded calls and sizes. That record lasts until resetwritehook(),
 * so call indexes keep counting across writers. Archives usually go to a MemFile, whose bytes are
 * then examined with the little-endian readers or rawinflate.
 */
#include "support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

WriteHook writehook;
bool inhook = false;

void resetwritehook() { writehook = WriteHook(); }

extern "C" ssize_t __real_write(int fd, const void *buf, size_t count);

// The first matching rule wins, in the order written, and failed calls are counted too. With
// failat = 1, call 0 goes through and call 1 returns -1. The default index of -1 matches no call.
extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count) {
  int call = writehook.calls++;
  bool outer = inhook;
  // push_back may allocate, so the allocation hook has to ignore it. Putting back the previous
  // value, not false, keeps an enclosing hook's setting.
  inhook = true;
  writehook.sizes.push_back(count);
  inhook = outer;
  if (call == writehook.failat) {
    errno = writehook.failerrno;
    return -1;
  }
  if (call == writehook.eintrat) {
    errno = EINTR;
    return -1;
  }
  if (call == writehook.zeroat) return 0;
  if (call < writehook.discard) return static_cast<ssize_t>(count);
  if (writehook.discardabove != 0 && count > writehook.discardabove)
    return static_cast<ssize_t>(count);
  if (call == writehook.shortat) {
    size_t part = static_cast<size_t>(writehook.shortlength);
    switch (writehook.shortkind) {
      case WriteHook::Fixed: break;
      case WriteHook::OneByte: part = 1; break;
      case WriteHook::Half: part = count / 2; break;
      case WriteHook::AllButOne: part = count - 1; break;
    }
    // The clamp stops a long fixed length from reading past buf. It also turns AllButOne of an
    // empty request, where count - 1 wraps to the largest size_t, into 0.
    return __real_write(fd, buf, std::min(part, count));
  }
  ssize_t result = __real_write(fd, buf, count);
  if (result > 0 && static_cast<size_t>(result) < count) writehook.realpartials++;
  return result;
}

extern "C" int __real_deflateEnd(z_streamp stream);

int deflateendcalls = 0;

extern "C" int __wrap_deflateEnd(z_streamp stream) {
  deflateendcalls++;
  return __real_deflateEnd(stream);
}

MemFile::MemFile() : fd_(memfd_create("zipwriter-test", 0)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
}

MemFile::~MemFile() { close(fd_); }

std::vector<uint8_t> MemFile::bytes() const {
  // The descriptor shares its offset with the writer. Leaving it at the end is where a sequential
  // writer expects it, and pread below does not move it.
  off_t size = lseek(fd_, 0, SEEK_END);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
    // A return of 0 throws as well, since the loop would otherwise never end.
    if (n <= 0) throw std::runtime_error("pread failed");
    done += static_cast<size_t>(n);
  }
  return out;
}

void MemFile::save(const std::string &path) const {
  std::vector<uint8_t> b = bytes();
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
  fclose(f);
}

StderrCapture::StderrCapture() {
  // Text already buffered belongs to the original stderr, so it is flushed before descriptor 2 is
  // redirected.
  fflush(stderr);
  saved_ = dup(2);
  file_ = memfd_create("stderr", 0);
  dup2(file_, 2);
}

// Restores descriptor 2 even when a failed ASSERT leaves the test before text() is called.
StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
  // Only the first call flushes and restores; later ones read the capture again from offset 0 and
  // return the same text.
  if (!done_) {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    done_ = true;
  }
  std::string out;
  char chunk[4096];
  off_t pos = 0;
  ssize_t n;
  while ((n = pread(file_, chunk, sizeof chunk, pos)) > 0) {
    out.append(chunk, static_cast<size_t>(n));
    pos += n;
  }
  return out;
}

uint16_t le16(const std::vector<uint8_t> &b, size_t off) {
  return static_cast<uint16_t>(b.at(off) | b.at(off + 1) << 8);
}

uint32_t le32(const std::vector<uint8_t> &b, size_t off) {
  // The cast comes before the shift because a uint16_t promotes to int, where 0x8000 << 16 would
  // overflow.
  return le16(b, off) | static_cast<uint32_t>(le16(b, off + 2)) << 16;
}

uint64_t le64(const std::vector<uint8_t> &b, size_t off) {
  return le32(b, off) | static_cast<uint64_t>(le32(b, off + 4)) << 32;
}

std::vector<uint8_t> randombytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto &byte : out) byte = static_cast<uint8_t>(gen());
  return out;
}

// Repeated words make this compress well, unlike randombytes. The last word is cut so that the
// size is exactly n.
std::vector<uint8_t> textbytes(size_t n, uint32_t seed) {
  static const char *words[] = {"quake ",   "2011/03/11 ", "05:46:24.12 ", "| ",       "38.297 ",
                                "142.373 ", "magnitude ",  "9.1\n",        "station ", "HHZ "};
  std::mt19937 gen(seed);
  std::vector<uint8_t> out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const char *w = words[gen() % 10];
    while (*w && out.size() < n) out.push_back(static_cast<uint8_t>(*w++));
  }
  return out;
}

std::vector<uint8_t> rawinflate(const uint8_t *data, size_t size) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  std::vector<uint8_t> out;
  uint8_t chunk[65536];
  s.next_in = const_cast<Bytef *>(data);
  s.avail_in = static_cast<uInt>(size);
  int result;
  do {
    s.next_out = chunk;
    s.avail_out = sizeof chunk;
    // Truncated input ends in Z_BUF_ERROR, which leaves the loop and fails the test instead of
    // spinning.
    result = inflate(&s, Z_NO_FLUSH);
    EXPECT_TRUE(result == Z_OK || result == Z_STREAM_END) << "inflate result " << result;
    out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
  } while (result == Z_OK);
  EXPECT_EQ(result, Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the end of the deflate stream";
  inflateEnd(&s);
  return out;
}

RunResult run(const std::string &command) {
  RunResult r{-1, {}};
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) r.out.append(chunk, n);
  int status = pclose(p);
  // A command killed by a signal gives -1, as does a failed popen.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string quote(const std::string &s) { return "'" + s + "'"; }

std::vector<uint8_t> readfile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing " << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool havecommand(const std::string &name) {
  return run("command -v " + name + " >/dev/null 2>&1").status == 0;
}

std::string tempdir() {
  // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
  // literal.
  char pattern[] = "/tmp/zipwriter-test-XXXXXX";
  char *dir = mkdtemp(pattern);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  return dir;
}
