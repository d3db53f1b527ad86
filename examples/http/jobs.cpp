// The job limit: at most ARCHIVE_JOBS archives in the making at once, across every CGI
// process of the server. Slot i is byte i of the lock file, taken with an open file
// description lock (F_OFD_SETLK): the kernel frees it when the last descriptor of that
// description closes, however the process ends, so that no slot is ever lost to a crash. The
// descriptor stays open across exec: zipstream inherits it, and the slot is held until both
// the CGI and zipstream are gone.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cgi.h"

namespace archivecgi {

int takejob(const Settings &settings) {
  int fd = open(settings.lock, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) servererror(std::string("ARCHIVE_LOCK ") + settings.lock + ": " + strerror(errno));
  for (int slot = 0; slot < settings.jobs; slot++) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = slot;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return fd;
    if (errno != EAGAIN && errno != EACCES)
      servererror(std::string("ARCHIVE_LOCK ") + settings.lock + ": " + strerror(errno));
  }
  close(fd);
  return -1;
}

}  // namespace archivecgi
