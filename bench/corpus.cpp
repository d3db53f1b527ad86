// Writes the benchmark corpus to a folder: one large file per data kind and a tree of many
// small files. Usage: zipwriter_corpus DIR [MIB_PER_KIND] [SMALL_FILES]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus.h"

namespace {

bool save(const std::string &path, const std::vector<uint8_t> &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "Usage: %s DIR [MIB_PER_KIND] [SMALL_FILES]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  int files = argc > 3 ? std::atoi(argv[3]) : 20000;
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/large").c_str(), 0755);
  uint64_t seed = 1;
  for (const char *kind : corpus::kinds)
    if (!save(dir + "/large/" + kind + ".dat", corpus::make(kind, mib << 20, seed++))) return 1;
  // Many small files of 1 to 8 KiB, mixed kinds, 100 to a folder.
  corpus::Random r(99);
  std::string tree = dir + "/small";
  mkdir(tree.c_str(), 0755);
  for (int i = 0; i < files; i++) {
    std::string sub = tree + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) mkdir(sub.c_str(), 0755);
    const char *kind = corpus::kinds[r.below(4)];  // small files are rarely incompressible
    size_t size = 1024 + r.below(7 * 1024 + 1);
    if (!save(sub + "/f" + std::to_string(i) + "." + kind, corpus::make(kind, size, 1000 + i)))
      return 1;
  }
  return 0;
}
