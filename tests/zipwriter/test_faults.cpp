// Write fault injection: every write(2) the representative archive makes fails in turn, or
// comes up short or is interrupted (which must change nothing); the same archive on devices
// that really fail, and through a pipe whose writer is stopped and continued.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "scenario.h"

namespace {

// The message a failed write of a buffer starting with `first` bytes gets, up to ": ".
std::string messagefor(const std::vector<uint8_t> &first, int fd) {
  uint32_t sig = first.size() >= 4 ? le32(first, 0) : 0;
  switch (sig) {
    case 0x04034B50u: return "Error writing ZIP local header";
    case 0x08074B50u: return "Error writing streaming ZIP data description";
    case 0x02014B50u: return "Error writing ZIP central directory header";
    case 0x06064B50u: return "Error writing ZIP64 end of central directory record";
    case 0x07064B50u: return "Error writing ZIP64 end of central directory locator";
    case 0x06054B50u: return "Error writing end of central directory record";
    default: return "Error writing ZIP entry data (" + std::to_string(fd) + ")";
  }
}

struct Recorded {
  std::vector<std::string> message;  // what a failure of each write(2) must print
};

// One clean run: how many write(2) calls, and which record or data each one wrote.
Recorded record() {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  resetwritehook();
  Recorded rec;
  ScenarioResult r = runscenario(
      a, [] {}, [] {});
  EXPECT_EQ(r.failed, "");
  std::vector<uint8_t> bytes = f.bytes();
  size_t pos = 0;
  for (size_t i = 0; i < writehook.sizes.size(); i++) {
    std::vector<uint8_t> first(bytes.begin() + pos,
                               bytes.begin() + pos + std::min<size_t>(4, writehook.sizes[i]));
    rec.message.push_back(messagefor(first, f.fd()));
    pos += writehook.sizes[i];
  }
  zs_free(a);
  return rec;
}

TEST(WriteFaults, EveryWriteFailsInTurn) {
  Recorded rec = record();
  int total = static_cast<int>(rec.message.size());
  ASSERT_GT(total, 20);
  // EAGAIN too: the descriptor must be blocking. A write that takes nothing is EIO.
  struct Mode {
    const char *name;
    int err;
    bool zero;
  } modes[] = {{"EIO", EIO, false},
               {"ENOSPC", ENOSPC, false},
               {"EPIPE", EPIPE, false},
               {"EAGAIN", EAGAIN, false},
               {"nothing taken", EIO, true}};
  signal(SIGPIPE, SIG_IGN);
  int survived = 0;
  for (const auto &mode : modes) {
    for (int k = 0; k < total; k++) {
      SCOPED_TRACE(testing::Message() << mode.name << " at write " << k << " of " << total);
      MemFile f;
      zs_archive *a = zs_init(f.fd(), nullptr);
      resetwritehook();
      if (mode.zero) {
        writehook.zeroat = k;
      } else {
        writehook.failat = k;
        writehook.failerrno = mode.err;
      }
      StderrCapture err;
      ScenarioResult r = runscenario(
          a, [] {}, [] {});
      std::string text = err.text();
      EXPECT_NE(r.failed, "") << "a failed write was reported as success";
      EXPECT_EQ(r.writestatus, -1);
      EXPECT_EQ(writehook.calls, k + 1) << "nothing is written after the failed write";
      std::string want = rec.message[static_cast<size_t>(k)] + ": " + strerror(mode.err) + "\n";
      EXPECT_EQ(text, want);
      zs_free(a);  // the sanitizer build fails the run on any leak
      survived += !::testing::Test::HasFailure();
    }
  }
  RecordProperty("faults_survived", survived);
  std::printf("%d injected write faults survived\n", survived);
}

TEST(WriteFaults, EveryWritePartialOrInterruptedInTurn) {
  MemFile clean;
  {
    zs_archive *a = zs_init(clean.fd(), nullptr);
    resetwritehook();
    ASSERT_EQ(runscenario(
                  a, [] {}, [] {})
                  .failed,
              "");
    zs_free(a);
  }
  const std::vector<uint8_t> want = clean.bytes();
  const int total = writehook.calls;
  ASSERT_GT(total, 20);
  using K = WriteHook::ShortKind;
  struct Mode {
    const char *name;
    K kind;
    bool eintr;
  } modes[] = {{"1 byte", K::OneByte, false},
               {"half", K::Half, false},
               {"all but one byte", K::AllButOne, false},
               {"EINTR", K::Fixed, true}};
  for (const auto &mode : modes) {
    for (int k = 0; k < total; k++) {
      SCOPED_TRACE(testing::Message() << mode.name << " at write " << k << " of " << total);
      MemFile f;
      zs_archive *a = zs_init(f.fd(), nullptr);
      resetwritehook();
      if (mode.eintr)
        writehook.eintrat = k;
      else
        writehook.shortat = k, writehook.shortkind = mode.kind;
      StderrCapture err;
      ScenarioResult r = runscenario(
          a, [] {}, [] {});
      EXPECT_EQ(r.failed, "");
      EXPECT_EQ(err.text(), "");
      EXPECT_GT(writehook.calls, k) << "the interference was reached";
      EXPECT_TRUE(f.bytes() == want) << "the archive differs from the clean one";
      zs_free(a);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(WriteFaults, RealDevices) {
  signal(SIGPIPE, SIG_IGN);
  int full = open("/dev/full", O_WRONLY);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  const int closed = 987;  // a descriptor number nothing here opens
  ASSERT_EQ(fcntl(closed, F_GETFD), -1);
  struct {
    const char *what;
    int fd;
    int err;
  } cases[] = {{"/dev/full", full, ENOSPC},
               {"pipe without reader", p[1], EPIPE},
               {"closed descriptor", closed, EBADF}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zs_archive *a = zs_init(c.fd, nullptr);
    resetwritehook();
    StderrCapture err;
    ScenarioResult r = runscenario(
        a, [] {}, [] {});
    EXPECT_EQ(r.failed, "zs_writeentry");
    EXPECT_EQ(r.writestatus, -1);
    EXPECT_EQ(err.text(), std::string("Error writing ZIP local header: ") + strerror(c.err) + "\n");
    EXPECT_EQ(a->entrycount, 0);
    zs_free(a);
  }
  close(full);
  close(p[1]);
}

// The case of a process suspended and resumed while it writes into a pipe: the writer, a
// child, fills the pipe and blocks in write(2); it is stopped there and continued, which makes
// that write(2) return a partial count. The archive read from the pipe must be whole.
TEST(WriteFaults, PipeWriterStoppedAndContinued) {
  const std::vector<uint8_t> noise = randombytes(3 * 1048576 + 7, 41);
  const std::vector<uint8_t> text = textbytes(2 * 1048576, 42);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fflush(nullptr);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(p[0]);
    resetwritehook();
    zs_archive *a = zs_init(p[1], nullptr);
    bool ok = zs_writeentry(a, noise.data(), static_cast<int64_t>(noise.size()), "noise.bin", 0, 0,
                            nullptr) != nullptr;
    zs_entry *e = ok ? zs_entrybegin(a, "text.txt", 0, 8, nullptr) : nullptr;
    ok = e != nullptr &&
         zs_entrydata(a, e, text.data(), static_cast<int64_t>(text.size()), 1, nullptr) == e &&
         zs_entryend(a, e, nullptr) == e && zs_finish(a, nullptr) == 0;
    zs_free(a);
    close(p[1]);
    // 3: the archive was written, but no write(2) came back partial, so nothing was shown.
    _exit(!ok ? 1 : writehook.realpartials == 0 ? 3 : 0);
  }
  close(p[1]);
  // The writer is inside its first 1 MiB data write once the pipe is full: every page slot
  // holds data, which shows as more than a page less than the capacity (the header, written
  // first, sits alone in a page).
  int status = 0;
  int capacity = fcntl(p[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  for (int queued = 0; queued <= capacity - 4096;) {
    ASSERT_EQ(ioctl(p[0], FIONREAD, &queued), 0);
    ASSERT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer ended before filling the pipe";
    sched_yield();
  }
  ASSERT_EQ(kill(writer, SIGSTOP), 0);
  ASSERT_EQ(waitpid(writer, &status, WUNTRACED), writer);
  EXPECT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(kill(writer, SIGCONT), 0);
  std::vector<uint8_t> archive;
  uint8_t chunk[65536];
  ssize_t n;
  while ((n = read(p[0], chunk, sizeof chunk)) > 0) archive.insert(archive.end(), chunk, chunk + n);
  close(p[0]);
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the library failed; 3: no partial write happened";

  std::string dir = tempdir();
  FILE *out = fopen((dir + "/piped.zip").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(fwrite(archive.data(), 1, archive.size(), out), archive.size());
  fclose(out);
  EXPECT_EQ(run("unzip -tqq " + dir + "/piped.zip 2>&1").status, 0);
  RunResult r = run(
      "python3 -c 'import sys, zipfile, zlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist(): print(i.filename, i.file_size, zlib.crc32(z.read(i)))' " +
      dir + "/piped.zip");
  run("rm -rf " + dir);
  EXPECT_EQ(r.status, 0);
  auto crc = [](const std::vector<uint8_t> &b) {
    return std::to_string(crc32(0, b.data(), static_cast<uInt>(b.size())));
  };
  EXPECT_EQ(r.out, "noise.bin " + std::to_string(noise.size()) + " " + crc(noise) + "\ntext.txt " +
                       std::to_string(text.size()) + " " + crc(text) + "\n");
}

}  // namespace
