// Test support: a write(2) hook linked in with --wrap, memory files, stderr capture,
// little-endian field readers and running external readers.
#ifndef ZIPWRITER_TESTS_SUPPORT_H
#define ZIPWRITER_TESTS_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal.h"

// Controls the library's write(2) calls (the test binaries link with -Wl,--wrap=write).
// Not thread-safe: test code that writes from another thread uses pwrite.
struct WriteHook {
  int calls = 0;              // write(2) calls made since reset()
  std::vector<size_t> sizes;  // the size asked for by each call
  int failat = -1;            // 0-based call that returns -1 with failerrno
  int failerrno = 0;
  int shortat = -1;         // 0-based call that transfers only part of its bytes:
  ssize_t shortlength = 0;  //   this many, or as `shortkind` says when it is not Fixed
  enum ShortKind { Fixed, OneByte, Half, AllButOne } shortkind = Fixed;
  int eintrat = -1;         // 0-based call that returns -1 with EINTR, transferring nothing
  int zeroat = -1;          // 0-based call that returns 0, transferring nothing
  int discard = 0;          // calls before this one count their bytes but send nothing
  size_t discardabove = 0;  // when nonzero, calls asking for more bytes send nothing either
  int realpartials = 0;     // calls that the real write(2) answered with a partial count
};
extern WriteHook writehook;
void resetwritehook();

// Set while a test hook does its own bookkeeping, whose allocations are not the library's.
extern bool inhook;
// deflateEnd calls made (every test binary links with -Wl,--wrap=deflateEnd).
extern int deflateendcalls;

// A file in memory (memfd) whose bytes can be read back.
class MemFile {
 public:
  MemFile();
  ~MemFile();
  MemFile(const MemFile &) = delete;
  MemFile &operator=(const MemFile &) = delete;
  int fd() const { return fd_; }
  std::vector<uint8_t> bytes() const;
  void save(const std::string &path) const;

 private:
  int fd_;
};

// Collects what is written to standard error between construction and text().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text();

 private:
  int saved_;
  int file_;
  bool done_ = false;
};

uint16_t le16(const std::vector<uint8_t> &b, size_t off);
uint32_t le32(const std::vector<uint8_t> &b, size_t off);
uint64_t le64(const std::vector<uint8_t> &b, size_t off);

// Deterministic test data.
std::vector<uint8_t> randombytes(size_t n, uint32_t seed);
std::vector<uint8_t> textbytes(size_t n, uint32_t seed);

// Raw inflate (window bits -15) of a whole buffer; fails the test on a stream error.
std::vector<uint8_t> rawinflate(const uint8_t *data, size_t size);

// Runs a shell command, returning its exit status and standard output.
struct RunResult {
  int status;
  std::string out;
};
RunResult run(const std::string &command);
// A path in single quotes for the shell (the tests' paths hold no single quote).
std::string quote(const std::string &s);
// The bytes of a file; fails the test when it cannot be read.
std::vector<uint8_t> readfile(const std::string &path);
bool havecommand(const std::string &name);
std::string tempdir();

#endif
