// The job limit: at most ARCHIVE_JOBS archives in the making at once, across every CGI
// process of the server, and at most ARCHIVE_JOBS_PER_CLIENT of them for one client. Slot i is
// byte i of the lock file, taken with an open file description lock (F_OFD_SETLK): the kernel
// frees it when the last descriptor of that description closes, however the process ends, so
// that no slot is ever lost to a crash. A client's slots lie past the global ones, in a bucket
// of its own chosen by a hash of its address (locks may lie past the end of the file, which
// stays empty); two clients whose hashes meet share a bucket, one in about a million. The
// descriptor stays open across exec: zipstream inherits it, and the slots are held until both
// the CGI and zipstream are gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cgi.h"

namespace archivecgi {

namespace {

const off_t clientslots = off_t{1} << 32;  // where the buckets begin, past any ARCHIVE_JOBS
const uint64_t buckets = 1 << 20;
const off_t bucketsize = 1024;  // ARCHIVE_JOBS_PER_CLIENT at most

// What a request counts against: its IPv4 address, or the /64 of an IPv6 one (a host is
// handed a whole /64 and may take any address in it); an IPv4 address mapped into IPv6 is
// that IPv4 address.
std::string clientkey(const std::string &remote) {
  unsigned char a[16];
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (inet_pton(AF_INET6, remote.c_str(), a) == 1)
    return memcmp(a, mapped, sizeof mapped) == 0 ? std::string(reinterpret_cast<char *>(a) + 12, 4)
                                                 : std::string(reinterpret_cast<char *>(a), 8);
  if (inet_pton(AF_INET, remote.c_str(), a) == 1)
    return std::string(reinterpret_cast<char *>(a), 4);
  return remote;
}

// FNV-1a.
uint64_t hashof(const std::string &key) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Takes the first free byte of [first, first + count): true, or false when all are taken.
bool lockone(int fd, const Settings &settings, off_t first, off_t count) {
  for (off_t slot = first; slot < first + count; slot++) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = slot;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES)
      servererror(std::string("ARCHIVE_LOCK ") + settings.lock + ": " + strerror(errno));
  }
  return false;
}

}  // namespace

int takejob(const Settings &settings, const std::string &remote) {
  int fd = open(settings.lock, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) servererror(std::string("ARCHIVE_LOCK ") + settings.lock + ": " + strerror(errno));
  off_t bucket = static_cast<off_t>(hashof(clientkey(remote)) % buckets);
  if (!lockone(fd, settings, clientslots + bucket * bucketsize, settings.perclient)) {
    close(fd);
    return clientbusy;
  }
  // Closing the descriptor frees the client's slot again.
  if (!lockone(fd, settings, 0, settings.jobs)) {
    close(fd);
    return jobsbusy;
  }
  return fd;
}

}  // namespace archivecgi
