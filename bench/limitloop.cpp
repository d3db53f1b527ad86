// The limit that zipstream's engine is measured against: the same files read, CRC'd and
// deflated by libdeflate at the same level from N threads that take files off one atomic
// counter, writing nothing and keeping no order. Files over 4 MiB are cut into 1 MiB blocks
// as zipstream cuts them, each block a job of its own. No ZIP records, no hand-over.
// Usage: zipstream_limitloop [-0..-9] [-j N] PATH...
#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Piece {
  std::string path;
  off_t offset;
  size_t size;  // 0: the whole file
};

std::vector<Piece> pieces;
const off_t whole = 4 << 20;
const size_t block = 1 << 20;

void walk(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    if (st.st_size <= whole) {
      pieces.push_back({path, 0, 0});
    } else {
      for (off_t at = 0; at < st.st_size; at += block) pieces.push_back({path, at, block});
    }
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto &n : names) walk(path + "/" + n);
}

}  // namespace

int main(int argc, char **argv) {
  int level = 6;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  int opt;
  while ((opt = getopt(argc, argv, "0123456789j:")) != -1) {
    if (opt >= '0' && opt <= '9')
      level = opt - '0';
    else if (opt == 'j')
      threads = atoi(optarg);
    else
      return 2;
  }
  for (int i = optind; i < argc; i++) walk(argv[i]);
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> outbytes{0};
  auto worker = [&] {
    libdeflate_compressor *c = level == 0 ? nullptr
                                          : libdeflate_alloc_compressor(level == 9 ? 12 : level);
    std::vector<uint8_t> in, out;
    uint64_t mine = 0;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pieces.size();) {
      const Piece &p = pieces[i];
      int fd = open(p.path.c_str(), O_RDONLY);
      if (fd < 0) continue;
      size_t want = p.size;
      if (want == 0) {
        struct stat st;
        fstat(fd, &st);
        want = static_cast<size_t>(st.st_size);
      }
      in.resize(std::max<size_t>(want, 1));
      size_t got = 0;
      while (got < want) {
        ssize_t n = pread(fd, in.data() + got, want - got, p.offset + static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      close(fd);
      uint32_t crc = libdeflate_crc32(0, in.data(), got);
      mine += crc & 1;
      if (c != nullptr) {
        out.resize(libdeflate_deflate_compress_bound(c, got));
        mine += libdeflate_deflate_compress(c, in.data(), got, out.data(), out.size());
      } else {
        mine += got;
      }
    }
    outbytes += mine;
    if (c != nullptr) libdeflate_free_compressor(c);
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back(worker);
  for (auto &t : pool) t.join();
  fprintf(stderr, "%zu pieces, %llu bytes out\n", pieces.size(),
          static_cast<unsigned long long>(outbytes.load()));
  return 0;
}
