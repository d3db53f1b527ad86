// The archive's bytes on their way out, on the writer thread: the records and data of small
// entries gathered into writes of about a megabyte, so that a tree of small files costs one
// write(2) per megabyte rather than three per entry.
#ifndef ZIPSTREAM_OUTBUFFER_H
#define ZIPSTREAM_OUTBUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zipstream {

class OutputBuffer {
 public:
  explicit OutputBuffer(int fd);
  OutputBuffer(const OutputBuffer &) = delete;
  OutputBuffer &operator=(const OutputBuffer &) = delete;
  // The library's output function: takes all of `size` bytes, or returns -1 with errno set
  // when a write failed (after which nothing more is written).
  int64_t take(const uint8_t *data, size_t size);
  // Writes what is gathered; false with errno set when the write fails.
  bool flush();
  // Bytes that reached the descriptor.
  uint64_t written() const { return written_; }

  static const size_t capacity = 1048576;

 private:
  bool writeall(const uint8_t *data, size_t size);
  int fd_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  bool failed_ = false;
};

}  // namespace zipstream

#endif
