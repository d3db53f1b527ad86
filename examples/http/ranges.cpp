// Archives as HTTP representations (RFC 9110): zipstream's archives are deterministic, the
// same bytes at any thread count, so `zipstream --size --tag` gives the length and a strong
// entity tag before any byte is made (for a deflated archive by compressing it once, or from
// its cache of compressed forms), and `zipstream --expect TAG --range ...` writes exactly the
// bytes asked for, or nothing when the tree changed in between (the body is then cut short).
// The conditional headers are evaluated in the RFC's order (If-Match, If-None-Match, then
// Range with If-Range); a Range this code cannot use is ignored, as the RFC allows, and the
// whole archive is sent.
#include "ranges.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace archivecgi {

namespace {

// More parts than this after overlapping and adjacent spans are joined: the whole archive is
// sent instead (RFC 9110 lets a server ignore a Range that would cost it more than the whole).
const size_t maxparts = 32;
const size_t maxelements = 256;

bool ows(char c) { return c == ' ' || c == '\t'; }

// The elements of a comma-separated field value, trimmed, empty ones left out.
std::vector<std::string> elements(const char *value) {
  std::vector<std::string> out;
  std::string v = value;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string::npos) j = v.size();
    size_t a = i, b = j;
    while (a < b && ows(v[a])) a++;
    while (b > a && ows(v[b - 1])) b--;
    if (b > a) out.push_back(v.substr(a, b - a));
    i = j + 1;
  }
  return out;
}

// Whether the field's list of entity tags holds `etag`: "*" matches any representation; the
// strong comparison never matches a weak tag (W/"..."), the weak one ignores the W/.
// How two entity tags are compared (RFC 9110, 8.8.3.2).
enum class Comparison { strong, weak };

bool listed(const char *value, const std::string &etag, Comparison comparison) {
  for (const auto &tag : elements(value)) {
    if (tag == "*") return true;
    bool isweak = tag.compare(0, 2, "W/") == 0;
    if (isweak && comparison == Comparison::strong) continue;
    if ((isweak ? tag.substr(2) : tag) == etag) return true;
  }
  return false;
}

bool number(const std::string &s, size_t *i, uint64_t *v) {
  size_t from = *i;
  *v = 0;
  for (; *i < s.size() && s[*i] >= '0' && s[*i] <= '9'; ++*i)
    *v = *v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : *v * 10 + static_cast<uint64_t>(s[*i] - '0');
  return *i > from;
}

// The satisfiable spans of a Range value for `size` bytes, joined and sorted. False when the
// value is not a byte-range set this code reads: the field is then ignored.
bool parserange(const char *value, uint64_t size, std::vector<Span> *spans) {
  std::string v = value;
  size_t eq = v.find('=');
  if (eq == std::string::npos || strcasecmp(v.substr(0, eq).c_str(), "bytes") != 0) return false;
  std::vector<std::string> items = elements(v.c_str() + eq + 1);
  if (items.empty() || items.size() > maxelements) return false;
  for (const auto &item : items) {
    size_t i = 0;
    uint64_t first, last;
    if (item[0] == '-') {
      i = 1;
      if (!number(item, &i, &last) || i != item.size()) return false;
      if (last > 0) spans->push_back(Span{size - std::min(last, size), size - 1});
      continue;
    }
    if (!number(item, &i, &first) || i == item.size() || item[i++] != '-') return false;
    last = UINT64_MAX;
    if (i < item.size() && (!number(item, &i, &last) || last < first)) return false;
    if (i != item.size()) return false;
    if (first < size) spans->push_back(Span{first, std::min(last, size - 1)});
  }
  std::sort(spans->begin(), spans->end(),
            [](const Span &a, const Span &b) { return a.first < b.first; });
  std::vector<Span> joined;
  for (const auto &s : *spans) {
    if (!joined.empty() && s.first <= joined.back().last + 1)
      joined.back().last = std::max(joined.back().last, s.last);
    else
      joined.push_back(s);
  }
  *spans = joined;
  return true;
}

std::string decimal(uint64_t v) { return std::to_string(v); }

// A boundary of 128 random bits, new for each answer: the parts hold stored files, which
// whoever can write into the data root chooses, so a boundary they could predict (the ETag is
// public) could be planted in a part to cut the body where a client splits it.
std::string randomboundary() {
  uint8_t bits[16];
  for (size_t got = 0; got < sizeof bits;) {
    ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) servererror(std::string("getrandom: ") + strerror(errno));
    got += static_cast<size_t>(n);
  }
  std::string boundary = "zipstream-";
  for (uint8_t b : bits) {
    boundary += "0123456789abcdef"[b >> 4];
    boundary += "0123456789abcdef"[b & 15];
  }
  return boundary;
}

// Several spans: one multipart/byteranges body. One zipstream run writes the spans back to
// back into a pipe; a relay process copies each part's bytes after its part header. Should
// zipstream end early, so does the body, short of its length.
[[noreturn]] void multipart(const Settings &settings, int root, const Request &request,
                            const std::vector<std::string> &extra, const std::vector<Span> &spans,
                            uint64_t size, const std::string &fields) {
  const std::string boundary = randomboundary();
  std::vector<std::string> heads;
  uint64_t length = 0;
  for (const auto &s : spans) {
    heads.push_back(std::string(heads.empty() ? "" : "\r\n") + "--" + boundary +
                    "\r\nContent-Type: application/zip\r\nContent-Range: bytes " +
                    decimal(s.first) + "-" + decimal(s.last) + "/" + decimal(size) + "\r\n\r\n");
    length += heads.back().size() + (s.last - s.first + 1);
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += tail.size();
  if (!put("Status: 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" +
           boundary + "\r\n" + fields + "Content-Length: " + decimal(length) + "\r\n\r\n")) {
    logline(206, Totals(), -1);
    exit(1);
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) servererror(std::string("pipe: ") + strerror(errno));
  pid_t relay = fork();
  if (relay < 0) servererror(std::string("fork: ") + strerror(errno));
  if (relay == 0) {
    close(fds[1]);
    bool ok = true;
    std::vector<char> buf(65536);
    for (size_t p = 0; ok && p < spans.size(); p++) {
      ok = put(heads[p]);
      for (uint64_t left = spans[p].last - spans[p].first + 1; ok && left > 0;) {
        ssize_t n = read(fds[0], buf.data(),
                         static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && put(std::string(buf.data(), static_cast<size_t>(n)));
        if (ok) left -= static_cast<uint64_t>(n);
      }
    }
    _exit(ok && put(tail) ? 0 : 1);
  }
  close(fds[0]);
  Totals totals;
  int status = writearchive(settings, root, request, &totals, extra, fds[1]);
  close(fds[1]);
  int relayed;
  while (waitpid(relay, &relayed, 0) < 0 && errno == EINTR) {
  }
  logline(206, totals, status);
  exit(status == 0 ? 0 : 1);
}

}  // namespace

Choice choose(uint64_t size, const std::string &etag, bool get, const char *ifmatch,
              const char *ifnonematch, const char *range, const char *ifrange) {
  Choice c;
  if (ifmatch != nullptr && !listed(ifmatch, etag, Comparison::strong)) {
    c.status = 412;
    return c;
  }
  if (ifnonematch != nullptr && listed(ifnonematch, etag, Comparison::weak)) {
    c.status = 304;
    return c;
  }
  // Range applies to GET only; If-Range holds an entity tag (compared strongly) or a date,
  // and no date matches a representation without Last-Modified.
  if (!get || range == nullptr) return c;
  if (ifrange != nullptr) {
    std::string v = ifrange;
    while (!v.empty() && ows(v.back())) v.pop_back();
    size_t a = 0;
    while (a < v.size() && ows(v[a])) a++;
    if (v.substr(a) != etag) return c;
  }
  std::vector<Span> spans;
  if (!parserange(range, size, &spans)) return c;
  if (spans.empty()) {
    c.status = 416;
    return c;
  }
  if (spans.size() > maxparts) return c;
  c.status = 206;
  c.spans = spans;
  return c;
}

void servewithlength(const Settings &settings, int root, const Request &request,
                     const std::string &fields, bool head) {
  uint64_t size = 0;
  std::string tag;
  // Cold, without ARCHIVE_COLD=chunked, this is the compression pass before the headers.
  bool askcache = !request.store && settings.coldchunked;
  std::string line = askcache ? archivesize(settings, root, request, {"--tag", "--cache-only"})
                              : archivesize(settings, root, request, {"--tag"});
  if (line == "cold") return;
  size_t space = line.find(' ');
  if (space == std::string::npos) servererror("zipstream --size --tag gave no size and tag");
  for (size_t i = 0; i < space; i++) size = size * 10 + static_cast<uint64_t>(line[i] - '0');
  tag = line.substr(space + 1);
  std::string etag = "\"" + tag + "\"";
  Choice c = choose(size, etag, !head, getenv("HTTP_IF_MATCH"), getenv("HTTP_IF_NONE_MATCH"),
                    getenv("HTTP_RANGE"), getenv("HTTP_IF_RANGE"));
  std::string all = fields + "ETag: " + etag + "\r\nAccept-Ranges: bytes\r\n";
  switch (c.status) {
    case 412: answer(412, "The archive is no longer the one asked for.", "ETag: " + etag + "\r\n");
    case 416:
      answer(416, "The range lies outside the archive.",
             "Content-Range: bytes */" + decimal(size) + "\r\nAccept-Ranges: bytes\r\n");
    case 304:
      put("Status: 304 Not Modified\r\nETag: " + etag + "\r\n" + commonheaders + "\r\n");
      logline(304, Totals(), -1);
      exit(0);
    default: break;
  }
  std::vector<std::string> extra = {"--expect", tag};
  if (c.status == 206) {
    std::string list;
    for (const auto &s : c.spans)
      list += (list.empty() ? "" : ",") + decimal(s.first) + "-" + decimal(s.last);
    extra.insert(extra.end(), {"--range", list});
  }
  if (c.status == 206 && c.spans.size() > 1)
    multipart(settings, root, request, extra, c.spans, size, all);
  std::string status;
  uint64_t length = size;
  if (c.status == 206) {
    const Span &s = c.spans[0];
    length = s.last - s.first + 1;
    status = "Status: 206 Partial Content\r\nContent-Range: bytes " + decimal(s.first) + "-" +
             decimal(s.last) + "/" + decimal(size) + "\r\n";
  }
  if (!put(status + "Content-Type: application/zip\r\n" + all +
           "Content-Length: " + decimal(length) + "\r\n\r\n")) {
    logline(c.status, Totals(), -1);
    exit(1);
  }
  if (head) {
    logline(c.status, Totals(), -1);
    exit(0);
  }
  Totals totals;
  int code = writearchive(settings, root, request, &totals, extra);
  logline(c.status, totals, code);
  exit(code == 0 ? 0 : 1);
}

}  // namespace archivecgi
