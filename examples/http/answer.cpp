// What goes to the server: refusals, failures, and the bytes of every answer.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgi.h"

namespace archivecgi {

// Every answer, archive or refusal: no client may take a ZIP or a reason for anything else.
const char *const commonheaders = "X-Content-Type-Options: nosniff\r\n";

bool put(const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(1, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

const char *statustext(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

}  // namespace

void answer(int code, const char *reason, const std::string &extra, int status) {
  std::string body = std::string(reason) + "\n";
  // A refusal holds for this request only: the tree, or the load, may change.
  put("Status: " + std::to_string(code) + " " + statustext(code) + "\r\n" + extra + commonheaders +
      "Content-Type: text/plain; charset=utf-8\r\n" + "Content-Length: " +
      std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n\r\n" + body);
  logline(code, Totals(), status);
  exit(0);
}

void badrequest(const char *reason) { answer(400, reason); }

void servererror(const std::string &what) {
  lognote(what);
  answer(500, "The server cannot make archives right now.");
}

}  // namespace archivecgi
