// The raw zlib loop that zipstream is measured against: the same walk, reads, crc32 and deflate
// calls with the same settings and chunking, written to standard output with no ZIP records.
// Usage: zipwriter_rawloop [-0] PATH...
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool store = false;
std::vector<uint8_t> input(1048576), output(262144);

void put(const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w <= 0) _exit(1);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  z_stream s{};
  if (!store) deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  uLong crc = crc32(0, nullptr, 0);
  ssize_t n;
  bool finished = false;
  while (!finished) {
    n = read(fd, input.data(), input.size());
    finished = n <= 0;
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    crc = crc32(crc, input.data(), static_cast<uInt>(got));
    if (store) {
      put(input.data(), got);
      continue;
    }
    // Pieces of 209,715 bytes into a 256 KiB window, as a streamed entry compresses.
    size_t done = 0;
    do {
      size_t piece = std::min<size_t>(209715, got - done);
      s.next_in = input.data() + done;
      s.avail_in = static_cast<uInt>(piece);
      int flush = finished ? Z_FINISH : Z_NO_FLUSH;
      do {
        s.next_out = output.data();
        s.avail_out = static_cast<uInt>(output.size());
        deflate(&s, flush);
        put(output.data(), output.size() - s.avail_out);
      } while (s.avail_out == 0);
      done += piece;
    } while (done < got);
  }
  if (!store) deflateEnd(&s);
  close(fd);
  put(reinterpret_cast<const uint8_t *>(&crc), 4);
}

void walk(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    file(path);
    return;
  }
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
  mallopt(M_TRIM_THRESHOLD, 16 << 20);  // as zipstream: keep zlib's state between files
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-0") == 0)
      store = true;
    else
      walk(argv[i]);
  }
  return 0;
}
