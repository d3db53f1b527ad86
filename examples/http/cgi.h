// What the parts of archive.cgi share: the request, the settings from the CGI environment, the
// answers, the job limit, the log line and the runs of zipstream.
#ifndef EXAMPLES_HTTP_CGI_H
#define EXAMPLES_HTTP_CGI_H

#include <cstdint>
#include <string>
#include <vector>

namespace archivecgi {

// request.cpp: the query, decoded and checked lexically.
struct Request {
  std::vector<std::string> dirs;   // each as asked, below the data root
  std::vector<std::string> names;  // each one's own name: its last component
  bool store = false;
};
// Parses QUERY_STRING; a malformed query is refused with 400 here.
Request parsequery(const char *query);
// The Content-Disposition value for the archive of `request`.
std::string disposition(const Request &request);

// The settings, from the CGI environment (lighttpd.conf's setenv.add-environment).
struct Settings {
  const char *zipstream = nullptr;  // ZIPSTREAM: the program
  const char *root = nullptr;       // DATA_ROOT: the served tree
  const char *lock = nullptr;       // ARCHIVE_LOCK: the file whose bytes are the job slots
  int workers = 2;                  // ARCHIVE_WORKERS: zipstream's -j
  int jobs = 0;                     // ARCHIVE_JOBS: archive jobs at once (0: twice the CPUs)
  const char *cache = nullptr;      // ARCHIVE_CACHE: zipstream's cache of compressed forms
                                    // (optional; created when missing)
  bool coldchunked = false;         // ARCHIVE_COLD=chunked: a deflated archive whose forms the
                                    // cache lacks goes out chunked, without a length
};

// answer.cpp: what goes to the server.
// Writes all of `s` to standard output; false when the server side has gone.
bool put(const std::string &s);
// A refusal or failure: status line, `extra` headers, a one-line text/plain reason, the log
// line; then the process ends.
[[noreturn]] void answer(int code, const char *reason, const std::string &extra = "");
[[noreturn]] void badrequest(const char *reason);
// 500, with `what` on standard error for the operator.
[[noreturn]] void servererror(const std::string &what);
// Headers every answer carries.
extern const char *const commonheaders;

// ranges.cpp (ranges.h): archives of known length with Range and the conditional headers.

// jobs.cpp: at most `jobs` archive jobs at once, across every CGI process. Takes a free slot
// and returns the descriptor that holds it (left open across exec, so that zipstream holds it
// too and the slot is free again once both have ended), or -1 when every slot is taken.
// Fails with 500 when the lock file cannot be used.
int takejob(const Settings &settings);

// log.cpp: one line per request on standard error (lighttpd's cgi.log).
struct Totals {
  bool known = false;     // zipstream printed them
  int64_t entries = 0;
  uint64_t bytes = 0;
  bool complete = false;  // the central directory went out
};
// Notes the start: the time, the remote address and the query.
void logstart();
// The line: time, remote address, query, answer code, entries, bytes, zipstream's exit status
// (-1: it did not run), duration.
void logline(int code, const Totals &totals, int status);

// run.cpp: zipstream, run with the data root as its working directory (the descriptor the
// CGI opened, not a path looked up again) and --beneath ., so that nothing outside the root
// can reach the archive.
// The options of a run for `request` (`-0` or not, workers, containment, names).
std::vector<std::string> zipstreamoptions(const Settings &settings, const Request &request);
// `zipstream --size` with those options and `extra` ones after them: the decimal size (with
// --tag, a space and the tag), "cold" (with --cache-only), or empty when it gave none.
std::string archivesize(const Settings &settings, int root, const Request &request,
                        const std::vector<std::string> &extra = {});
// Writes the archive (with `extra` options after the request's: a range, say) to standard
// output, or to `out` when it is not -1; returns zipstream's exit status (or -1 when it could
// not be run) and its totals. Its messages go on to standard error.
int writearchive(const Settings &settings, int root, const Request &request, Totals *totals,
                 const std::vector<std::string> &extra = {}, int out = -1);

}  // namespace archivecgi

#endif
