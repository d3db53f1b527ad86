/*
 * descriptor.c - a descriptor output, written by the module rather than by the library, so
 * that a whole entry takes one system call instead of two. The library writes a whole entry's
 * local header, then its data; the data of a stored or raw entry is the caller's buffer, known
 * before the call, so the header's write sends it too (writev, or sendmsg for a socket), and
 * the library's writes of the data find it sent. Every count given back to the library is of
 * bytes that reached the descriptor: a failure is met, named and counted as when the library
 * writes the descriptor itself, and an entry is listed only when its bytes went out.
 */
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "binding.h"

void binding_descriptorinit(binding_descriptor *descriptor, int fd) {
  /* Tested once, as the library does: a descriptor is not expected to change kind. */
  struct stat info;
  descriptor->fd = fd;
  descriptor->socket = fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
  descriptor->ahead = NULL;
  descriptor->headernext = 0;
}

/* One system call for `count` parts: sendmsg with MSG_NOSIGNAL for a socket (a peer that
   went away gives EPIPE rather than SIGPIPE), writev otherwise. */
static ssize_t sendparts(binding_descriptor *descriptor, struct iovec *parts, int count) {
  if (descriptor->socket) {
    struct msghdr message = {.msg_iov = parts, .msg_iovlen = (size_t)count};
    ssize_t sent = sendmsg(descriptor->fd, &message, MSG_NOSIGNAL);
    if (sent >= 0 || errno != ENOTSOCK) return sent;
    descriptor->socket = 0; /* the caller put something else on the descriptor since */
  }
  return writev(descriptor->fd, parts, count);
}

/* The header's write: the header and the data after it, until the header is out. A failure
   before then is the header's, as the library would meet it (the part sent is counted, the
   rest offered again fails alike); the data then goes as the library writes it. */
static int64_t sendwithheader(binding_descriptor *descriptor, const uint8_t *header, size_t size) {
  size_t done = 0;
  while (done < size) {
    struct iovec parts[2] = {{(void *)(header + done), size - done},
                             {(void *)descriptor->ahead, descriptor->aheadsize}};
    ssize_t sent = sendparts(descriptor, parts, descriptor->aheadsize > 0 ? 2 : 1);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      descriptor->ahead = NULL;
      if (done > 0) return (int64_t)done;
      if (sent == 0) errno = EIO; /* as the library takes a write(2) that took nothing */
      return -1;
    }
    if ((size_t)sent > size - done) {
      descriptor->aheadsent = (size_t)sent - (size - done);
      done = size;
    } else {
      done += (size_t)sent;
    }
  }
  return (int64_t)size;
}

/* The library's writes go through here, without the GIL. */
int64_t binding_todescriptor(binding_descriptor *descriptor, const uint8_t *data, size_t size) {
  if (descriptor->headernext) {
    descriptor->headernext = 0;
    return sendwithheader(descriptor, data, size);
  }
  if (descriptor->ahead != NULL) {
    size_t early = descriptor->aheadsent - descriptor->aheadtaken;
    if (data == descriptor->ahead + descriptor->aheadtaken && early > 0) {
      size_t taken = size < early ? size : early;
      descriptor->aheadtaken += taken;
      return (int64_t)taken;
    }
    /* Data sent early that the library does not write next would move every later offset:
       it cannot happen, as the library writes a whole entry's data right after its header,
       and is refused rather than trusted. */
    if (early > 0) {
      errno = EIO;
      return -1;
    }
  }
  struct iovec part = {(void *)data, size};
  return sendparts(descriptor, &part, 1);
}

/* Before a whole entry of `data` (stored, or raw) is written: its first BINDING_FILEPIECE
   bytes go with the header (the rest, if any, as the library writes it). */
void binding_sendahead(binding_writer *writer, const void *data, int64_t size) {
  if (writer->output != OUTPUT_DESCRIPTOR) return;
  binding_descriptor *descriptor = &writer->descriptor;
  descriptor->ahead = data;
  descriptor->aheadsize = size > (int64_t)BINDING_FILEPIECE ? BINDING_FILEPIECE
                                                            : (size_t)(size > 0 ? size : 0);
  descriptor->aheadsent = 0;
  descriptor->aheadtaken = 0;
  descriptor->headernext = 1;
}

/* After the entry's call, written or not. */
void binding_endahead(binding_writer *writer) {
  writer->descriptor.ahead = NULL;
  writer->descriptor.headernext = 0;
}
