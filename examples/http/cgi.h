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

// The settings, from the CGI environment (lighttpd.conf's setenv.add-environment). For the
// limits, 0 in the environment turns the limit off.
struct Settings {
  std::string zipstream;       // ZIPSTREAM: the program, as an absolute path
  const char *root = nullptr;  // DATA_ROOT: the served tree
  const char *lock = nullptr;  // ARCHIVE_LOCK: the file whose bytes are the job slots
  int workers = 2;             // ARCHIVE_WORKERS: zipstream's -j
  int jobs = 0;                // ARCHIVE_JOBS: archive jobs at once (0: twice the CPUs)
  std::string cache;           // ARCHIVE_CACHE: zipstream's cache of compressed forms
                               // (optional, empty for none; created when missing), as an
                               // absolute path
  bool coldchunked = false;    // ARCHIVE_COLD=chunked: a deflated archive whose forms the
                               // cache lacks goes out chunked, without a length
  int perclient = 0;         // ARCHIVE_JOBS_PER_CLIENT: jobs at once for one client (0: a quarter)
  uint64_t maxentries = 0;   // ARCHIVE_MAX_ENTRIES: zipstream's --max-entries (0: none)
  uint64_t maxbytes = 0;     // ARCHIVE_MAX_BYTES: --max-bytes (0: none)
  uint64_t minrate = 0;      // ARCHIVE_MIN_RATE: --min-rate, bytes a second (0: none)
  uint64_t ratewindow = 30;  // ARCHIVE_RATE_WINDOW: --rate-window, seconds
  uint64_t deadline = 0;     // ARCHIVE_DEADLINE: seconds an answer may take (0: none)
};

// answer.cpp: what goes to the server.
// Writes all of `s` to standard output; false when the server side has gone.
bool put(const std::string &s);
// A refusal or failure: status line, `extra` headers, a one-line text/plain reason, the log
// line (with zipstream's exit status, when one ran); then the process ends.
[[noreturn]] void answer(int code, const char *reason, const std::string &extra = "",
                         int status = -1);
[[noreturn]] void badrequest(const char *reason);
// 500, with `what` on standard error for the operator.
[[noreturn]] void servererror(const std::string &what);
// Headers every answer carries.
extern const char *const commonheaders;

// ranges.cpp (ranges.h): archives of known length with Range and the conditional headers.

// jobs.cpp: at most `jobs` archive jobs at once across every CGI process, `perclient` of them
// for the client at address `remote`. Takes a free slot and returns the descriptor that holds
// it (left open across exec, so that zipstream holds it too and the slot is free again once
// both have ended), or jobsbusy when every slot is taken, or clientbusy when the client's
// are. Fails with 500 when the lock file cannot be used.
const int jobsbusy = -1;
const int clientbusy = -2;
int takejob(const Settings &settings, const std::string &remote);

// log.cpp: one line per request on standard error (lighttpd's cgi.log).
struct Totals {
  bool known = false;  // zipstream printed them
  int64_t entries = 0;
  uint64_t bytes = 0;
  bool complete = false;  // the central directory went out
};
// Notes the start: the time, the request's id, the remote address and the query.
void logstart();
// Seconds since the start.
double elapsed();
// The remote address, as it is logged.
const std::string &remoteaddress();
// A line of the request's (this process's own messages), with its id.
void lognote(const std::string &line);
// A line of zipstream's, passed on with the request's id; skip lines past the first few of
// the request are only counted.
void logrelay(const std::string &line);
// The line: time, remote address, query, answer code (499: the client or the server went
// away before an answer), entries, bytes, zipstream's exit status (-1: it did not run),
// duration; before it, how many skip lines were only counted.
void logline(int code, const Totals &totals, int status);

// client.cpp: whether the client hung up (its connection in CLOSE_WAIT), asked of the kernel,
// for an answer that is sending nothing; false when that cannot be told.
bool clienthungup();

// run.cpp: zipstream, run with the data root as its working directory (the descriptor the
// CGI opened, not a path looked up again) and --beneath ., so that nothing outside the root
// can reach the archive, with the settings' limits, in a process group of its own. While it
// runs, this process passes its messages on to the log and watches for the end of the
// answer: SIGTERM, SIGINT or SIGHUP (the server stopping, or its client gone), or standard
// output hung up, or the client's connection half closed; zipstream's group then gets a
// second to end by itself, then SIGTERM, then SIGKILL two seconds later.
// Makes the signals above ask the run to end, instead of ending this process: they are held
// blocked but while a run is watched. At the start.
void watchsignals();
// The options of a run for `request` (`-0` or not, workers, limits, containment, names).
std::vector<std::string> zipstreamoptions(const Settings &settings, const Request &request);
// `zipstream --size` with those options and `extra` ones after them: the decimal size (with
// --tag, a space and the tag), "cold" (with --cache-only), or empty when it gave none. An
// archive over a cap is refused here with 403, one over the time with 503; a run ended by the
// signals above ends this process, logged as 499.
std::string archivesize(const Settings &settings, int root, const Request &request,
                        const std::vector<std::string> &extra = {});
// Writes the archive (with `extra` options after the request's: a range, say) to standard
// output, or to `out` when it is not -1; returns zipstream's exit status (or -1 when it could
// not be run; 128 + N when signal N ended it) and its totals.
int writearchive(const Settings &settings, int root, const Request &request, Totals *totals,
                 const std::vector<std::string> &extra = {}, int out = -1);

}  // namespace archivecgi

#endif
