// zipstream: writes one ZIP archive of files, directory trees or standard input to standard
// output (or a file), front to back, never seeking, so that it can feed a pipe or a socket.
//
//   zipstream [-0] [-s] [-q] [-o FILE] [-n NAME] PATH...
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "zipwriter.hpp"

namespace {

const char usage[] =
    "Usage: zipstream [-0] [-s] [-q] [-o FILE] [-n NAME] PATH...\n"
    "Writes a ZIP archive of the files and directory trees given to standard output.\n"
    "  -0       store entries instead of deflating them\n"
    "  -s       stream every file (CRC and sizes in a data descriptor after its data)\n"
    "  -q       no progress on standard error\n"
    "  -o FILE  write the archive to FILE instead of standard output\n"
    "  -n NAME  entry name for standard input, given as the path - (default -)\n"
    "  -h       this help\n";

// Files up to this size go in as whole entries, read once (CRC and sizes in the local header,
// the form every reader takes); larger ones are streamed, so that memory stays small: a whole
// deflated entry holds the file and its compressed form at once.
const int64_t wholelimit = 4 * 1048576;
// A file larger than this is streamed with the ZIP64 extra field in its local header, so that
// streaming readers expect the 8-byte sizes of its data descriptor.
const int64_t zip64above = 4294967295LL;
// Streamed reads: a few deflate pieces at a time keeps the resident size small.
const size_t readsize = 262144;

struct Options {
  zipwriter::method how = zipwriter::deflated;
  bool streamall = false;
  bool quiet = false;
  const char *output = nullptr;
  std::string stdinname = "-";
};

// A refusal of one input: message printed, run ends with status 1.
struct Refused {};

[[noreturn]] void refuse(const std::string &path, const std::string &why) {
  fprintf(stderr, "zipstream: %s: %s\n", path.c_str(), why.c_str());
  throw Refused();
}

// The entry name of a path: relative, with "/" runs, "." and ".." parts removed.
std::string entryname(const std::string &path) {
  std::string name;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != "." && part != "..") {
      if (!name.empty()) name += '/';
      name += part;
    }
    i = j + 1;
  }
  return name;
}

// Shows bytes done and the rate on a terminal, at most a few times a second.
class Progress {
 public:
  explicit Progress(bool on) : on_(on) { clock_gettime(CLOCK_MONOTONIC, &start_); }
  void add(int64_t bytes) {
    done_ += bytes;
    if (!on_) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double elapsed = seconds(now, start_);
    if (elapsed - shown_ < 0.25) return;
    shown_ = elapsed;
    fprintf(stderr, "\rzipstream: %.1f MiB, %.1f MiB/s   ", done_ / 1048576.0,
            done_ / 1048576.0 / elapsed);
  }
  void end() {
    if (on_ && shown_ > 0) fprintf(stderr, "\n");
  }

 private:
  static double seconds(const timespec &a, const timespec &b) {
    return static_cast<double>(a.tv_sec - b.tv_sec) + (a.tv_nsec - b.tv_nsec) / 1e9;
  }
  bool on_;
  timespec start_;
  int64_t done_ = 0;
  double shown_ = 0;
};

struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int fd;
};

class Archiver {
 public:
  Archiver(int fd, const Options &options)
      : zip_(fd), options_(options), progress_(!options.quiet && isatty(2)) {}

  void add(const std::string &path) {
    if (path == "-") {
      addstream(0, checkedname(options_.stdinname), time(nullptr), -1);
      return;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) refuse(path, strerror(errno));
    if (S_ISDIR(st.st_mode))
      addtree(path);
    else
      addfile(path);
  }

  void finish() {
    zip_.finish();
    progress_.end();
  }

 private:
  std::string checkedname(const std::string &name) {
    if (name.size() > 255) refuse(name, "entry name longer than 255 bytes");
    if (name.empty()) refuse(name, "empty entry name");
    return name;
  }

  // Walks a directory in sorted order. Symbolic links to directories are not followed.
  void addtree(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) refuse(dir, strerror(errno));
    std::vector<std::pair<std::string, unsigned char>> children;
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      children.emplace_back(e->d_name, e->d_type);
    }
    closedir(d);
    std::sort(children.begin(), children.end());
    std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (const auto &[child, type] : children) {
      std::string path = prefix + child;
      bool isdir = type == DT_DIR;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) refuse(path, strerror(errno));
        isdir = S_ISDIR(st.st_mode);
        if (S_ISLNK(st.st_mode)) {
          if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
          isdir = false;
        }
      }
      if (isdir)
        addtree(path);
      else
        addfile(path);
    }
  }

  void addfile(const std::string &path) {
    std::string name = checkedname(entryname(path));
    Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int fd = file.fd;
    if (fd < 0) refuse(path, strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) refuse(path, strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse(path, "not a regular file");
    if (options_.streamall || st.st_size > wholelimit) {
      addstream(fd, name, st.st_mtime, st.st_size);
      return;
    }
    // A whole entry: read once into a buffer that serves every file.
    size_t size = static_cast<size_t>(st.st_size);
    if (whole_.size() < size) whole_.resize(size);
    size_t done = 0;
    while (done < size) {
      ssize_t n = read(fd, whole_.data() + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) refuse(path, strerror(errno));
      if (n == 0) break;  // the file shrank: take what it holds now
      done += static_cast<size_t>(n);
    }
    zip_.add(name, whole_.data(), done, st.st_mtime, options_.how);
    progress_.add(static_cast<int64_t>(done));
  }

  // A streamed entry from a descriptor; `expected` is the size when known, or -1.
  void addstream(int fd, const std::string &name, int64_t modtime, int64_t expected) {
    if (chunk_.empty()) chunk_.resize(readsize);
    zipwriter::entrystream entry =
        zip_.begin(name, modtime, options_.how, expected > zip64above ? ZS_ENTRY_ZIP64 : 0);
    int64_t total = 0;
    for (;;) {
      ssize_t n = read(fd, chunk_.data(), chunk_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) refuse(name, strerror(errno));
      if (n == 0) break;
      total += n;
      entry.write(chunk_.data(), static_cast<size_t>(n), total == expected);
      progress_.add(n);
    }
    entry.end();  // finishes the deflate stream when the size was not known
  }

  zipwriter::writer zip_;
  const Options &options_;
  Progress progress_;
  std::vector<uint8_t> whole_, chunk_;
};

}  // namespace

int main(int argc, char **argv) {
  Options options;
  std::vector<std::string> paths;
  bool optionsdone = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (optionsdone || arg == "-" || arg[0] != '-') {
      paths.push_back(arg);
    } else if (arg == "--") {
      optionsdone = true;
    } else if (arg == "-h" || arg == "--help") {
      fputs(usage, stdout);
      return 0;
    } else if (arg == "-0") {
      options.how = zipwriter::stored;
    } else if (arg == "-s") {
      options.streamall = true;
    } else if (arg == "-q") {
      options.quiet = true;
    } else if ((arg == "-o" || arg == "-n") && i + 1 < argc) {
      if (arg == "-o")
        options.output = argv[++i];
      else
        options.stdinname = argv[++i];
    } else {
      fprintf(stderr, "zipstream: unknown option or missing value: %s\n%s", arg.c_str(), usage);
      return 2;
    }
  }
  if (paths.empty()) {
    fputs(usage, stderr);
    return 2;
  }

  // A reader that goes away must end the run with a status, not with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // Each deflated entry sets up and frees zlib's ~270 KB of state. By default glibc hands
  // that back to the kernel at every free and takes it again, zero-filled, for the next entry;
  // keeping it costs nothing and saves two brk calls and the page faults per entry.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  int fd = 1;
  if (options.output != nullptr) {
    fd = open(options.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      fprintf(stderr, "zipstream: %s: %s\n", options.output, strerror(errno));
      return 1;
    }
  } else if (isatty(1)) {
    fprintf(stderr, "zipstream: refusing to write an archive to a terminal; use -o or a pipe\n");
    return 1;
  }

  int status = 0;
  try {
    Archiver archiver(fd, options);
    for (const auto &path : paths) archiver.add(path);
    archiver.finish();
  } catch (const Refused &) {
    status = 1;
  } catch (const std::system_error &) {
    status = 1;  // the library has printed what failed
  } catch (const std::exception &e) {
    fprintf(stderr, "zipstream: %s\n", e.what());
    status = 1;
  }
  if (fd != 1 && close(fd) != 0 && status == 0) {
    fprintf(stderr, "zipstream: %s: %s\n", options.output, strerror(errno));
    status = 1;
  }
  return status;
}
