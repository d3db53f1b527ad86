// Opening a name beneath a directory, so that nothing outside it is ever opened, whatever
// links the tree holds and whatever is renamed meanwhile: openat2 with RESOLVE_BENEATH (which
// refuses absolute links and ".." above the directory and checks each step as it takes it),
// or, on a kernel without openat2, a walk of one component at a time that never follows a
// link it has not read and checked itself. Shared by zipstream --beneath and archive.cgi.
#include "resolve.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace {

// Until the kernel says ENOSYS; workers open files too, hence atomic.
std::atomic<bool> haveopenat2{true};

// As many links as the kernel follows in one lookup.
const int maxlinks = 40;

void closekeep(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

int viaopenat2(int root, const std::string &path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere ran while ".." was resolved, and the kernel could not be sure
  // it stayed beneath; a fresh try usually can. If it never can, the name counts as outside.
  for (int attempt = 0; attempt < 16; attempt++) {
    long fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
  }
  errno = EXDEV;
  return -1;
}

// The walk for kernels without openat2: each component is opened with O_NOFOLLOW|O_PATH from
// the directory before it. A link is read (readlinkat on that very descriptor) and its target
// spliced in front of what is left; an absolute target, or ".." above DIR, is outside. ".."
// is taken as the kernel gives it and then checked to be the directory the walk came from
// (device and inode), so that a directory moved meanwhile cannot lead it out. Only the
// current directory is held open.
int viacomponents(int root, const std::string &path, int flags) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<std::string> left;  // components still to resolve, the next one last
  auto push = [&left](const std::string &p) {
    if (!p.empty() && p[0] == '/') return false;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i && p.compare(i, j - i, ".") != 0) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    left.insert(left.end(), parts.rbegin(), parts.rend());
    return true;
  };
  if (!push(path)) {
    errno = EXDEV;
    return -1;
  }
  int cur = root;  // not owned while it is root
  auto release = [&cur, root]() {
    if (cur != root) closekeep(cur);
  };
  std::vector<std::pair<dev_t, ino_t>> above;  // the directories the walk came down through
  int links = 0;
  for (;;) {
    if (left.empty()) {
      // Everything resolved to a directory (or to DIR itself): open it as asked.
      int fd = openat(cur, ".", flags | O_CLOEXEC);
      release();
      return fd;
    }
    std::string name = std::move(left.back());
    left.pop_back();
    if (name == "..") {
      if (above.empty()) {
        release();
        errno = EXDEV;
        return -1;
      }
      int up = openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      struct stat st;
      if (up < 0) {
        release();
        return -1;
      }
      if (fstat(up, &st) != 0 || st.st_dev != above.back().first ||
          st.st_ino != above.back().second) {
        closekeep(up);
        release();
        errno = EXDEV;
        return -1;
      }
      above.pop_back();
      release();
      cur = up;
      continue;
    }
    int fd = openat(cur, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
      release();
      return -1;
    }
    if (fstat(fd, &st) != 0) {
      closekeep(fd);
      release();
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      ssize_t n = readlinkat(fd, "", &target[0], target.size());
      closekeep(fd);
      if (n < 0 || ++links > maxlinks) {
        if (n >= 0) errno = ELOOP;
        release();
        return -1;
      }
      target.resize(static_cast<size_t>(n));
      if (!push(target)) {
        release();
        errno = EXDEV;
        return -1;
      }
      continue;
    }
    if (left.empty()) {
      // The last component, known now not to be a link. For O_PATH the descriptor in hand is
      // the answer; else the name is opened as asked from the same directory, never through
      // a link: should it have become one since, it is read as one on the next round.
      if ((flags & O_PATH) != 0) {
        release();
        if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) {
          closekeep(fd);
          errno = ENOTDIR;
          return -1;
        }
        return fd;
      }
      closekeep(fd);
      fd = openat(cur, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ELOOP && ++links <= maxlinks) {
        left.push_back(name);
        continue;
      }
      release();
      return fd;
    }
    if (!S_ISDIR(st.st_mode)) {
      closekeep(fd);
      release();
      errno = ENOTDIR;
      return -1;
    }
    struct stat here;
    if (fstat(cur, &here) != 0) {
      closekeep(fd);
      release();
      return -1;
    }
    above.emplace_back(here.st_dev, here.st_ino);
    release();
    cur = fd;
  }
}

}  // namespace

int resolvebeneath(int dir, const std::string &path, int flags) {
  if (haveopenat2) {
    int fd = viaopenat2(dir, path, flags);
    if (fd >= 0 || errno != ENOSYS) return fd;
    haveopenat2 = false;
  }
  return viacomponents(dir, path, flags);
}
