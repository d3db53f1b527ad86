// Archives answered as HTTP representations: a length and a strong ETag from `zipstream --size
// --tag`, the conditional headers, Range with 206, multipart/byteranges and 416, and zipstream
// run to write exactly the bytes answered.
#ifndef EXAMPLES_HTTP_RANGES_H
#define EXAMPLES_HTTP_RANGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "cgi.h"

namespace archivecgi {

struct Span {
  uint64_t first, last;  // inclusive
};

// What the request asks of a representation of `size` bytes with entity tag `etag` (quoted),
// given the values of If-Match, If-None-Match, Range and If-Range (null when absent).
struct Choice {
  int status = 200;         // 200, 206, 304, 412 or 416
  std::vector<Span> spans;  // for 206: ascending, apart, within the size
};
Choice choose(uint64_t size, const std::string &etag, bool get, const char *ifmatch,
              const char *ifnonematch, const char *range, const char *ifrange);

// The answer to a request for an archive, with its length, logged; then the process ends.
// `fields` are the header fields every archive answer carries (disposition, caching), each
// ended by CRLF. Returns only for a deflated archive whose compressed forms the cache lacks,
// where the operator chose to send those chunked (ARCHIVE_COLD=chunked).
void servewithlength(const Settings &settings, int root, const Request &request,
                     const std::string &fields, bool head);

}  // namespace archivecgi

#endif
