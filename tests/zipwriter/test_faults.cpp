// Write fault injection: every write(2) the representative archive makes fails in turn, or
// comes up short; and the same archive on devices that really fail.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
  ScenarioResult r = runscenario(a, [] {}, [] {});
  EXPECT_EQ(r.failed, "");
  std::vector<uint8_t> bytes = f.bytes();
  size_t pos = 0;
  for (size_t i = 0; i < writehook.sizes.size(); i++) {
    std::vector<uint8_t> first(bytes.begin() + pos, bytes.begin() + pos + std::min<size_t>(4, writehook.sizes[i]));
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
  struct Mode { const char *name; int err; bool shortwrite; } modes[] = {
      {"EIO", EIO, false}, {"ENOSPC", ENOSPC, false}, {"EPIPE", EPIPE, false}, {"short", 0, true}};
  signal(SIGPIPE, SIG_IGN);
  int survived = 0;
  for (const auto &mode : modes) {
    for (int k = 0; k < total; k++) {
      SCOPED_TRACE(testing::Message() << mode.name << " at write " << k << " of " << total);
      MemFile f;
      zs_archive *a = zs_init(f.fd(), nullptr);
      resetwritehook();
      if (mode.shortwrite) {
        writehook.shortat = k;
        writehook.shortlength = 1;
      } else {
        writehook.failat = k;
        writehook.failerrno = mode.err;
      }
      StderrCapture err;
      ScenarioResult r = runscenario(a, [] {}, [] {});
      std::string text = err.text();
      EXPECT_NE(r.failed, "") << "a failed write was reported as success";
      EXPECT_EQ(r.writestatus, mode.shortwrite ? 1 : -1);
      EXPECT_EQ(writehook.calls, k + 1) << "nothing is written after the failed write";
      std::string want = rec.message[static_cast<size_t>(k)] + ": ";
      if (!mode.shortwrite) want += strerror(mode.err) + std::string("\n");
      EXPECT_EQ(text.substr(0, want.size()), want);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      zs_free(a);  // the sanitizer build fails the run on any leak
      survived += !::testing::Test::HasFailure();
    }
  }
  RecordProperty("faults_survived", survived);
  std::printf("%d injected write faults survived\n", survived);
}

TEST(WriteFaults, RealDevices) {
  signal(SIGPIPE, SIG_IGN);
  int full = open("/dev/full", O_WRONLY);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  const int closed = 987;  // a descriptor number nothing here opens
  ASSERT_EQ(fcntl(closed, F_GETFD), -1);
  struct { const char *what; int fd; int err; } cases[] = {
      {"/dev/full", full, ENOSPC}, {"pipe without reader", p[1], EPIPE}, {"closed descriptor", closed, EBADF}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zs_archive *a = zs_init(c.fd, nullptr);
    resetwritehook();
    StderrCapture err;
    ScenarioResult r = runscenario(a, [] {}, [] {});
    EXPECT_EQ(r.failed, "zs_writeentry");
    EXPECT_EQ(r.writestatus, -1);
    EXPECT_EQ(err.text(), std::string("Error writing ZIP local header: ") + strerror(c.err) + "\n");
    EXPECT_EQ(a->entrycount, 0);
    zs_free(a);
  }
  close(full);
  close(p[1]);
}

}  // namespace
