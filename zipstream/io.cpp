// Reading and writing descriptors that may be non-blocking. Standard input and output are
// whatever the caller handed over, and some supervisors and runtimes hand out non-blocking
// pipes: EAGAIN there means "nothing yet" or "no room yet", so the call waits in poll(2) and
// goes on, as a blocking one would. Every read of an input's data goes through readfull, and
// every input file is opened for reading by openregular.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zipstream.h"

namespace zipstream {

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

ssize_t writewaiting(int fd, const void *data, size_t size) {
  for (;;) {
    ssize_t n = write(fd, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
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
