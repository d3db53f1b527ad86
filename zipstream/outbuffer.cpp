// The output buffer (writer thread). The first piece, the first local header, goes out at
// once, so that an output that takes nothing (a full disk, a closed pipe) fails before any
// file is read, as an unbuffered write would; pieces of a quarter of the buffer or more
// (blocks of large files) go out as they come, after what was gathered before them.
#include "outbuffer.h"

#include "zipstream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zipstream {

OutputBuffer::OutputBuffer(int fd) : fd_(fd), buffer_(new uint8_t[capacity]) {}

int64_t OutputBuffer::take(const uint8_t *data, size_t size) {
  if (failed_) {
    errno = EIO;
    return -1;
  }
  bool first = written_ == 0 && used_ == 0;
  if (used_ + size > capacity && !flush()) return -1;
  if (first || size >= capacity / 4) {
    if (!flush() || !writeall(data, size)) return -1;
  } else {
    memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }
  return static_cast<int64_t>(size);
}

bool OutputBuffer::flush() {
  if (used_ == 0) return !failed_;
  size_t n = used_;
  used_ = 0;
  return writeall(buffer_.get(), n);
}

bool OutputBuffer::writeall(const uint8_t *data, size_t size) {
  while (size > 0 && !failed_) {
    ssize_t n = writewaiting(fd_, data, size);  // EINTR and EAGAIN waited out
    if (n <= 0) {
      if (n == 0) errno = EIO;
      failed_ = true;
      return false;
    }
    written_ += static_cast<uint64_t>(n);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return !failed_;
}

}  // namespace zipstream
