// Different archives in different threads need nothing: eight threads write eight archives at
// once (whole, streamed, raw, through output functions and message hooks, with the time and
// mode options), each the same bytes as the same archive written alone. The tsan preset runs
// this under ThreadSanitizer, where any race between the writers fails the run.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zipwriter.h"

// glibc's tzset, which ZS_TIMES_LOCAL calls, frees and copies the old TZ value under a lock of
// its own that ThreadSanitizer does not see; the report it makes there is not a race.
extern "C" const char *__tsan_default_suppressions() { return "race:tzset_internal\n"; }

namespace {

using Bytes = std::vector<uint8_t>;

// The test support's generators would bring its write(2) and deflateEnd hooks, whose counters
// are not for threads; these are enough here.
Bytes randombytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto &byte : out) byte = static_cast<uint8_t>(gen());
  return out;
}

Bytes textbytes(size_t n, uint32_t seed) {
  static const char *words[] = {"quake ", "2011/03/11 ", "| ", "38.297 ", "magnitude ", "9.1\n"};
  std::mt19937 gen(seed);
  Bytes out;
  while (out.size() < n) {
    const char *w = words[gen() % 6];
    while (*w && out.size() < n) out.push_back(static_cast<uint8_t>(*w++));
  }
  return out;
}

struct Output {
  Bytes bytes;
  std::vector<std::string> lines;
};

int64_t collect(void *context, const uint8_t *data, size_t size) {
  Bytes &b = static_cast<Output *>(context)->bytes;
  b.insert(b.end(), data, data + size);
  return static_cast<int64_t>(size);
}

void message(void *context, const char *line) {
  static_cast<Output *>(context)->lines.push_back(line);
}

// Archive number `n`: its own data, names and times, so that no two are alike.
bool writearchive(int n, Output &out) {
  const Bytes text = textbytes(400000, static_cast<uint32_t>(100 + n));
  const Bytes noise = randombytes(300000, static_cast<uint32_t>(200 + n));
  const int64_t mtime = 1600000000 + 86400 * n;
  std::string prefix = "t" + std::to_string(n) + "/";
  zs_archive *a = zs_initoutput(collect, &out, nullptr);
  if (a == nullptr) return false;
  zs_setmessages(a, message, &out);
  bool ok = zs_settimes(a, n % 2 == 0 ? ZS_TIMES_EXTENDED : ZS_TIMES_LOCAL) == 0;
  zs_entry *w = zs_writeentry(a, text.data(), static_cast<int64_t>(text.size()),
                              (prefix + "whole.txt").c_str(), mtime, 8, nullptr);
  ok = ok && w != nullptr && zs_entrymode(a, w, 0644) == 0;
  zs_entry *s = zs_entrybegin(a, (prefix + "stream.bin").c_str(), mtime, n % 3 == 0 ? 0 : 8,
                              nullptr);
  ok = ok && s != nullptr;
  // A refused call while the stream is open: the message path runs in every thread too.
  ok = ok && zs_writeentry(a, noise.data(), 1, "refused", mtime, 0, nullptr) == nullptr;
  for (size_t at = 0; ok && at < noise.size(); at += 70000) {
    size_t piece = std::min<size_t>(70000, noise.size() - at);
    ok = zs_entrydata(a, s, noise.data() + at, static_cast<int64_t>(piece),
                      at + piece == noise.size(), nullptr) == s;
  }
  ok = ok && zs_entryend(a, s, nullptr) == s;
  uint32_t crc = static_cast<uint32_t>(crc32(0, noise.data(), static_cast<uInt>(noise.size())));
  ok = ok && zs_writeentryraw(a, noise.data(), static_cast<int64_t>(noise.size()),
                              static_cast<int64_t>(noise.size()), crc, (prefix + "raw.bin").c_str(),
                              mtime, 0, nullptr) != nullptr;
  ok = ok && zs_finish(a, nullptr) == 0;
  zs_free(a);
  return ok;
}

TEST(Threads, EightArchivesInEightThreads) {
  const int n = 8;
  std::vector<Output> alone(n), together(n);
  for (int i = 0; i < n; i++) ASSERT_TRUE(writearchive(i, alone[i])) << "archive " << i;
  std::vector<std::thread> threads;
  bool ok[n] = {};
  for (int i = 0; i < n; i++)
    threads.emplace_back([i, &together, &ok] { ok[i] = writearchive(i, together[i]); });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(testing::Message() << "archive " << i);
    EXPECT_TRUE(ok[i]);
    EXPECT_GT(alone[i].bytes.size(), 600000u);  // two copies of the noise at least
    EXPECT_TRUE(together[i].bytes == alone[i].bytes) << "written in a thread, it differs";
    EXPECT_EQ(together[i].lines,
              std::vector<std::string>{"zs_writeentry(refused): Streamed entry t" +
                                       std::to_string(i) + "/stream.bin is still open"});
    if (i > 0) {
      EXPECT_FALSE(alone[i].bytes == alone[0].bytes);
    }
  }
}

}  // namespace
