// The log line, one per request on standard error, which lighttpd writes to cgi.log:
//
//   archive.cgi: 2026-12-18T10:00:00Z 127.0.0.1 "dir=stations/IU.ANMO&store=1" 200
//       entries=5 bytes=170000 zipstream=0 complete 0.042s
//
// (one line). A request that ran no zipstream shows "-" for what it would have told.
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi.h"

namespace archivecgi {

namespace {

struct {
  timespec start{};
  time_t wall = 0;
  std::string remote = "-";
  std::string query;
} request;

// The query as sent, in quotes, with quotes, backslashes and anything unprintable as \xHH,
// so that a line of the log is one request and cannot be forged by a client.
std::string quoted(const std::string &s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (i == 2048) {
      out += "...";
      break;
    }
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

void logstart() {
  clock_gettime(CLOCK_MONOTONIC, &request.start);
  request.wall = time(nullptr);
  const char *remote = getenv("REMOTE_ADDR");
  const char *query = getenv("QUERY_STRING");
  // An address is digits, hex, '.' and ':'; anything else is not printed as it came.
  if (remote != nullptr && *remote != '\0' && strlen(remote) < 64) {
    request.remote = remote;
    for (char &c : request.remote)
      if (!isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') c = '?';
  }
  request.query = query != nullptr ? query : "";
}

void logline(int code, const Totals &totals, int status) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  double seconds = static_cast<double>(now.tv_sec - request.start.tv_sec) +
                   (now.tv_nsec - request.start.tv_nsec) / 1e9;
  char when[32];
  struct tm tm;
  gmtime_r(&request.wall, &tm);
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string entries = "-", bytes = "-", run = "-", complete = "-";
  if (totals.known) {
    entries = std::to_string(totals.entries);
    bytes = std::to_string(totals.bytes);
    complete = totals.complete ? "complete" : "incomplete";
  }
  if (status >= 0) run = std::to_string(status);
  fprintf(stderr, "archive.cgi: %s %s %s %d entries=%s bytes=%s zipstream=%s %s %.3fs\n", when,
          request.remote.c_str(), quoted(request.query).c_str(), code, entries.c_str(),
          bytes.c_str(), run.c_str(), complete.c_str(), seconds);
  fflush(stderr);
}

}  // namespace archivecgi
