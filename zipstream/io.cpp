// Reading and writing descriptors that may be non-blocking. Standard input and output are
// whatever the caller handed over, and some supervisors and runtimes hand out non-blocking
// pipes: EAGAIN there means "nothing yet" or "no room yet", so the call waits in poll(2) and
// goes on, as a blocking one would. Every read of an input's data goes through readfull, and
// every input file is opened for reading by openregular. The write half also bounds the waits
// on the archive's output, for a server whose client may read slowly or never.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "zipstream.h"

namespace zipstream {

namespace {

// The output paced by --min-rate and --deadline (paceoutput), on the writer thread alone.
struct Pace {
  int fd = -1;            // the output, or -1 when no limit paces it
  bool socket = false;    // written with send(MSG_DONTWAIT)
  uint64_t minrate = 0;   // bytes a second, 0 for none
  double window = 30;     // the seconds of waiting that the rate is taken over
  unsigned deadline = 0;  // --deadline, for the message
  double waited = 0;      // seconds waited on the output in this window
  uint64_t taken = 0;     // bytes it took since this window began
  int sharedflags = -1;   // a shared description's flags before paceoutput, to put back
  bool failed = false;    // a limit was met: every later write fails
} pace;

double seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A limit met on the output: one line saying which (unless the walk or the writer met one
// first and said so), then the write fails as one to a reader that went away does, and so does
// every later one.
ssize_t overlimit(const std::string &what) {
  if (!pace.failed) {
    pace.failed = true;
    if (limitstatus() == 0) message("zipstream: output: %s (stopped)\n", what.c_str());
    notelimit(timestatus);
  }
  errno = ETIMEDOUT;
  return -1;
}

}  // namespace

ssize_t readwaiting(int fd, void *buffer, size_t size) {
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

ssize_t readfull(int fd, uint8_t *buffer, size_t size, int64_t offset) {
  size_t got = 0;
  while (got < size) {
    ssize_t n;
    if (offset < 0) {
      n = readwaiting(fd, buffer + got, size - got);
    } else {
      n = pread(fd, buffer + got, size - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
    }
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The rate is bytes taken per second of waiting: time the run spends making the archive (a
// slow disk, a long walk) is no fault of the reader's and does not count against it.
ssize_t writewaiting(int fd, const void *data, size_t size) {
  bool paced = fd == pace.fd;
  for (;;) {
    if (paced && (pace.failed || timeleft() <= 0)) return overlimit(pastdeadline(pace.deadline));
    ssize_t n = paced && pace.socket ? send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                     : write(fd, data, size);
    if (n >= 0) {
      if (paced) pace.taken += static_cast<uint64_t>(n);
      return n;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd p{fd, POLLOUT, 0};
    int timeout = -1;
    if (paced) {
      double left = timeleft();
      if (pace.minrate != 0) left = std::min(left, pace.window - pace.waited);
      timeout = static_cast<int>(std::clamp(std::ceil(left * 1000), 0.0, 1e9));
    }
    double before = paced ? seconds() : 0;
    if (poll(&p, 1, timeout) < 0 && errno != EINTR) return -1;
    if (paced && pace.minrate != 0) {
      pace.waited += seconds() - before;
      if (pace.waited >= pace.window) {
        if (pace.taken < pace.minrate * static_cast<uint64_t>(pace.window)) {
          char what[160];
          snprintf(what, sizeof what,
                   "took %llu bytes in %.0f s of waiting, under %llu a second (--min-rate)",
                   static_cast<unsigned long long>(pace.taken), pace.window,
                   static_cast<unsigned long long>(pace.minrate));
          return overlimit(what);
        }
        pace.waited = 0;
        pace.taken = 0;
      }
    }
  }
}

void paceoutput(const Options &options, int fd) {
  if (options.minrate == 0 && options.deadline == 0) return;
  pace.fd = fd;
  pace.minrate = options.minrate;
  pace.window = options.ratewindow;
  pace.deadline = options.deadline;
  struct stat st;
  int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || flags < 0) return;
  if (S_ISSOCK(st.st_mode)) {
    pace.socket = true;
    return;
  }
  // A file or a device takes what is written without waiting for a reader; a pipe already
  // non-blocking is waited on as it is.
  if (!S_ISFIFO(st.st_mode) || (flags & O_NONBLOCK) != 0) return;
  // Opened again through /proc, a pipe gives a description of its own: the caller's stays
  // blocking, for whatever else writes to it later.
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int again = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (again >= 0) {
    int fdflags = fcntl(fd, F_GETFD);
    bool moved = dup2(again, fd) == fd;
    close(again);
    if (moved) {
      if (fdflags >= 0) fcntl(fd, F_SETFD, fdflags);
      return;
    }
  }
  // No /proc, or a pipe another user made: the shared description, put back at the end.
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) pace.sharedflags = flags;
}

void unpaceoutput() {
  if (pace.sharedflags >= 0) fcntl(pace.fd, F_SETFL, pace.sharedflags);
  pace.sharedflags = -1;
}

std::string errortext(int error) {
  char text[256];
  return strerror_r(error, text, sizeof text);  // the GNU form: returns the text
}

int openregular(const std::string &path, struct stat *st, std::string *reason, int *error) {
  int fd = openinput(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = errno;
    *reason = openfailure(*error);
    return -1;
  }
  if (fstat(fd, st) != 0) {
    *error = errno;
    close(fd);
    *reason = errortext(*error);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    close(fd);
    *error = 0;
    *reason = "no longer a regular file";
    return -1;
  }
  return fd;
}

}  // namespace zipstream
