// Deterministic benchmark data: seeded generators, no downloads. Each kind stands for data that
// users archive: text listings, structured binary, seismic waveforms (a random walk of 32-bit
// samples, as binary and as text), and incompressible bytes.
#ifndef ZIPWRITER_BENCH_CORPUS_H
#define ZIPWRITER_BENCH_CORPUS_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

namespace corpus {

// xorshift64*: fast, seeded, the same bytes on every machine.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull | 1) {}
  uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

const char *const kinds[] = {"text", "binary", "wave32", "wavetext", "random"};

// Event-listing-like lines of words and numbers.
inline std::vector<uint8_t> text(size_t size, uint64_t seed) {
  static const char *const words[] = {"NEAR",  "EAST", "COAST", "OF", "HONSHU",
                                      "JAPAN", "ISC",  "Mw",    "mb", "ML",
                                      "USGS",  "|",    "|",     "|",  "aftershock"};
  Random r(seed);
  std::vector<uint8_t> out;
  out.reserve(size + 128);
  char line[160];
  while (out.size() < size) {
    int n = snprintf(line, sizeof line,
                     "%u | %04u/%02u/%02u %02u:%02u:%02u.%02u | %.3f | %.3f | %.1f | %s %s %s\n",
                     r.below(9000000), 1970 + r.below(56), 1 + r.below(12), 1 + r.below(28),
                     r.below(24), r.below(60), r.below(60), r.below(100),
                     r.below(180000) / 1000.0 - 90, r.below(360000) / 1000.0 - 180,
                     r.below(7000) / 10.0, words[r.below(15)], words[r.below(15)],
                     words[r.below(15)]);
    out.insert(out.end(), line, line + n);
  }
  out.resize(size);
  return out;
}

// Records of small integers, flags and floats, as a binary data format holds them.
inline std::vector<uint8_t> binary(size_t size, uint64_t seed) {
  Random r(seed);
  std::vector<uint8_t> out(size);
  uint32_t counter = 0;
  for (size_t i = 0; i + 32 <= size; i += 32) {
    uint32_t rec[8] = {counter++,
                       r.below(16),
                       r.below(1000),
                       0x3F800000u + r.below(1 << 20),
                       r.below(2) ? 0u : r.below(65536),
                       0x00FF00FFu,
                       r.below(256),
                       0};
    memcpy(&out[i], rec, 32);
  }
  return out;
}

// A seismic trace: a random walk of 32-bit counts, stored big-endian as SEED-style data is.
inline std::vector<int32_t> walk(size_t samples, uint64_t seed) {
  Random r(seed);
  std::vector<int32_t> out(samples);
  int64_t v = 0;
  for (auto &s : out) {
    v += static_cast<int64_t>(r.below(801)) - 400;
    if (v > 8000000 || v < -8000000) v /= 2;
    s = static_cast<int32_t>(v);
  }
  return out;
}

inline std::vector<uint8_t> wave32(size_t size, uint64_t seed) {
  std::vector<int32_t> w = walk(size / 4 + 1, seed);
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; i++)
    out[i] = static_cast<uint8_t>(static_cast<uint32_t>(w[i / 4]) >> (24 - 8 * (i % 4)));
  return out;
}

inline std::vector<uint8_t> wavetext(size_t size, uint64_t seed) {
  std::vector<int32_t> w = walk(size / 4 + 16, seed);
  std::vector<uint8_t> out;
  out.reserve(size + 16);
  char line[16];
  for (size_t i = 0; out.size() < size; i++) {
    int n = snprintf(line, sizeof line, "%d\n", w[i % w.size()]);
    out.insert(out.end(), line, line + n);
  }
  out.resize(size);
  return out;
}

inline std::vector<uint8_t> random(size_t size, uint64_t seed) {
  Random r(seed);
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = r.next();
    memcpy(&out[i], &v, std::min<size_t>(8, size - i));
  }
  return out;
}

inline std::vector<uint8_t> make(const std::string &kind, size_t size, uint64_t seed) {
  if (kind == "text") return text(size, seed);
  if (kind == "binary") return binary(size, seed);
  if (kind == "wave32") return wave32(size, seed);
  if (kind == "wavetext") return wavetext(size, seed);
  return random(size, seed);
}

}  // namespace corpus

#endif
