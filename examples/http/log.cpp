// The log, on standard error, which lighttpd writes to cgi.log. Every line a request causes
// begins with archive.cgi and the request's id, so that the lines of one request can be found
// among those of many at once: this process's own messages, zipstream's (passed on by run.cpp)
// and, last, the line of the request:
//
//   archive.cgi 5f3a91c2e0b4: 2026-12-18T10:00:00Z 127.0.0.1 "dir=stations/IU.ANMO&store=1"
//       200 entries=5 bytes=170000 zipstream=0 complete 0.042s
//
// (one line). A request that ran no zipstream shows "-" for what it would have told. Of
// zipstream's skip lines, the first few of a request are kept and the rest counted, in one
// line before the request's.
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi.h"

namespace archivecgi {

namespace {

// Skip lines kept per request: a tree of broken links must not grow the log by a line each.
const int keptskips = 10;

struct {
  timespec start{};
  time_t wall = 0;
  std::string id = "-";
  std::string remote = "-";
  std::string query;
  int skips = 0;  // skip lines met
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

void writeline(const std::string &line) {
  std::string text = "archive.cgi " + request.id + ": " + line;
  if (text.back() != '\n') text += '\n';
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

}  // namespace

void logstart() {
  clock_gettime(CLOCK_MONOTONIC, &request.start);
  request.wall = time(nullptr);
  // 48 random bits: no two requests of a log share an id, whatever the pids and clocks did.
  unsigned char bits[6];
  if (getrandom(bits, sizeof bits, 0) == static_cast<ssize_t>(sizeof bits)) {
    char hex[13];
    for (size_t i = 0; i < sizeof bits; i++) snprintf(hex + 2 * i, 3, "%02x", bits[i]);
    request.id = hex;
  } else {
    request.id = "p" + std::to_string(getpid()) + "t" + std::to_string(request.start.tv_nsec);
  }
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

double elapsed() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - request.start.tv_sec) +
         static_cast<double>(now.tv_nsec - request.start.tv_nsec) / 1e9;
}

const std::string &remoteaddress() { return request.remote; }

void lognote(const std::string &line) { writeline(line); }

void logrelay(const std::string &line) {
  static const char skipped[] = " (skipped)\n";
  size_t n = sizeof skipped - 1;
  if (line.size() >= n && line.compare(line.size() - n, n, skipped) == 0 &&
      ++request.skips > keptskips)
    return;
  writeline(line);
}

void logline(int code, const Totals &totals, int status) {
  double seconds = elapsed();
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
  if (request.skips > keptskips)
    writeline("zipstream: " + std::to_string(request.skips - keptskips) +
              " more inputs skipped, not listed");
  char line[256];
  snprintf(line, sizeof line, " %d entries=%s bytes=%s zipstream=%s %s %.3fs", code,
           entries.c_str(), bytes.c_str(), run.c_str(), complete.c_str(), seconds);
  writeline(std::string(when) + " " + request.remote + " " + quoted(request.query) + line);
}

}  // namespace archivecgi
