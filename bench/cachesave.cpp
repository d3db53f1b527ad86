// What a save of zipstream's cache of compressed forms costs (zipstream/cache.cpp) once its
// index holds N records: for each N, an index of N whole-file records is made (not timed);
// then timed, as medians of 9 runs in milliseconds: a run that opens the cache, keeps one new
// record and saves it; a run that opens it and looks up one file; the same lookup once the
// journal beside a large index is near its bound (Cache::foldbytes); and the save that takes
// the journal past its bound, which folds it into a new index.
// Usage: zipstream_cachesave DIR N...   (DIR: an empty folder of the file system to measure)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache.h"

namespace {

using zipstream::Cache;
using zipstream::FileForm;
using zipstream::FileKey;
using zipstream::Shape;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

FileKey key(uint64_t ino) {
  FileKey k;
  k.dev = 2049;
  k.ino = ino;
  k.size = 100000;
  k.mtime = 1700000000;
  k.ctime = 1700000000;
  return k;
}

FileForm form(uint64_t i) {
  FileForm f;
  f.crc = static_cast<uint32_t>(i * 2654435761u);
  f.packed = 50000 + i % 1000;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: zipstream_cachesave DIR N...\n");
    return 2;
  }
  const std::string dir = argv[1];
  printf("%10s %10s %10s %14s %10s\n", "records", "save", "lookup", "lookup, full", "fold");
  for (int a = 2; a < argc; a++) {
    const uint64_t n = strtoull(argv[a], nullptr, 10);
    const std::string setting = "bench" + std::to_string(n);
    {
      Cache fill(dir, setting);
      for (uint64_t i = 0; i < n; i++) fill.keep(key(2 * i), Shape::whole, form(i), 1);
      fill.save();
    }
    auto lookup = [&] {
      double start = now();
      Cache cache(dir, setting);
      FileForm f;
      if (!cache.find(key(2 * (n / 2)), Shape::whole, &f)) fprintf(stderr, "not found\n");
      return now() - start;
    };
    std::vector<double> saves, lookups, full, folds;
    uint64_t next = 1;  // odd inodes: files new to the index
    for (int run = 0; run < 9; run++) {
      double start = now();
      {
        Cache cache(dir, setting);
        cache.keep(key(next), Shape::whole, form(next), 2);
        next += 2;
        cache.save();
      }
      saves.push_back(now() - start);
      lookups.push_back(lookup());
    }
    // A whole-file record's journal entry is 96 bytes.
    const uint64_t nearfull = Cache::foldbytes / 96 * 9 / 10;
    for (int run = 0; run < 9; run++) {
      {
        Cache cache(dir, setting);
        for (uint64_t i = 0; i < nearfull; i++, next += 2)
          cache.keep(key(next), Shape::whole, form(next), 3);
        cache.save();
      }
      full.push_back(lookup());
      double start = now();
      {
        Cache cache(dir, setting);
        for (uint64_t i = 0; i < nearfull / 5; i++, next += 2)
          cache.keep(key(next), Shape::whole, form(next), 4);
        cache.save();
      }
      folds.push_back(now() - start);
    }
    printf("%10llu %10.2f %10.3f %14.3f %10.1f\n", static_cast<unsigned long long>(n),
           1000 * median(saves), 1000 * median(lookups), 1000 * median(full), 1000 * median(folds));
    for (const char *suffix : {"", ".lock", ".journal"})
      remove((dir + "/forms-" + setting + suffix).c_str());
  }
  return 0;
}
