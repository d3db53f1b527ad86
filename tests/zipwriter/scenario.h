// A representative archive for fault injection: whole and streamed entries, stored and
// deflated, data over several write(2) chunks and deflate pieces, and a completion with
// ZIP64 end records. It stops at the first call that fails.
#ifndef ZIPWRITER_TESTS_SCENARIO_H
#define ZIPWRITER_TESTS_SCENARIO_H

#include <cstdint>
#include <string>

#include "support.h"

struct ScenarioResult {
  std::string failed;       // the call that returned its failure value, or "" if none did
  int64_t writestatus = 0;  // what that call stored in writestatus
};

// Runs the scenario on `archive`, freshly initialised on the descriptor the caller chose.
// `before` runs just before each library call (to arm a fault hook), `after` just after.
template <typename Before, typename After>
ScenarioResult runscenario(zs_archive *a, Before before, After after) {
  static const std::vector<uint8_t> text = textbytes(1500000, 31);
  static const std::vector<uint8_t> noise = randombytes(2500000, 32);
  ScenarioResult r;
  int64_t ws = 0;
  auto check = [&](const char *call, bool failed) {
    after();
    if (!failed) return true;
    r.failed = call;
    r.writestatus = ws;
    return false;
  };
  zs_entry *e;
  before();
  e = zs_writeentry(a, noise.data(), static_cast<int64_t>(noise.size()), "noise.bin", 0, 0, &ws);
  if (!check("zs_writeentry", e == nullptr)) return r;
  before();
  e = zs_writeentry(a, text.data(), static_cast<int64_t>(text.size()), "text.txt", 0, 8, &ws);
  if (!check("zs_writeentry", e == nullptr)) return r;
  before();
  zs_entry *s = zs_entrybegin(a, "stream.bin", 0, 0, &ws);
  if (!check("zs_entrybegin", s == nullptr)) return r;
  for (size_t off = 0; off < noise.size(); off += 1000000) {
    before();
    e = zs_entrydata(a, s, noise.data() + off,
                     static_cast<int64_t>(std::min<size_t>(1000000, noise.size() - off)), 0, &ws);
    if (!check("zs_entrydata", e == nullptr)) return r;
  }
  before();
  e = zs_entryend(a, s, &ws);
  if (!check("zs_entryend", e == nullptr)) return r;
  before();
  zs_entry *d = zs_entrybegin(a, "stream.txt", 0, 8, &ws);
  if (!check("zs_entrybegin", d == nullptr)) return r;
  for (size_t off = 0; off < text.size(); off += 600000) {
    before();
    // No final flag: the end call finishes the stream and writes what deflate held back.
    e = zs_entrydata(a, d, text.data() + off,
                     static_cast<int64_t>(std::min<size_t>(600000, text.size() - off)), 0, &ws);
    if (!check("zs_entrydata", e == nullptr)) return r;
  }
  before();
  e = zs_entryend(a, d, &ws);
  if (!check("zs_entryend", e == nullptr)) return r;
  a->writtenbytes += 0x100000000ull;  // as if far more had gone before: ZIP64 end records
  before();
  int finished = zs_finish(a, &ws);
  check("zs_finish", finished != 0);
  return r;
}

#endif
