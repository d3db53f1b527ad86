// archive.cgi: answers GET /archive.cgi?dir=NAME[&dir=NAME...][&store=1] with one ZIP archive
// of the directories NAME under the data root, each under its own name, streamed by zipstream
// straight into the response.
//
// The CGI environment supplies the settings (lighttpd's setenv.add-environment):
//   ZIPSTREAM        the zipstream program to run
//   DATA_ROOT        the directory whose subdirectories may be asked for
//   ARCHIVE_LOCK     a file the server's user may create and lock: the job slots
//   ARCHIVE_WORKERS  zipstream's worker threads per request (default 2)
//   ARCHIVE_JOBS     archive jobs at once, across the server (0 or unset: twice the CPUs)
//   ARCHIVE_JOBS_PER_CLIENT  of those, for one client address (0 or unset: a quarter)
//   ARCHIVE_MAX_ENTRIES, ARCHIVE_MAX_BYTES  the most entries and bytes of files in one answer
//   ARCHIVE_MIN_RATE, ARCHIVE_RATE_WINDOW  the slowest a client may read, bytes a second
//                    over that many seconds of waiting on it
//   ARCHIVE_DEADLINE the seconds an answer may take
//                    (for these five: unset for the default, 0 for no limit; README)
//   ARCHIVE_CACHE    optional: where zipstream keeps the files' CRCs and compressed sizes, so
//                    that lengths and ranges need not read them again (created when missing;
//                    CRC_CACHE is its former name)
//                    (ZIPSTREAM and ARCHIVE_CACHE, when relative, from the CGI's working
//                    directory, as lighttpd runs it: zipstream gets them whole)
//   ARCHIVE_COLD     optional: "chunked" sends a deflated archive that the cache does not know
//                    chunked, without a length, instead of compressing it first ("length")
//
// The answer is decided before the first byte of the body: a malformed request gets 400, a
// name that is not a directory under the root 404, a stored archive over a cap 403, a
// request over the job limit or its client's share of it 503 with Retry-After, each with a
// short text/plain body and no archive. The root is opened once and
// every name resolved beneath it by descriptor (never a path checked and then used again);
// zipstream then runs in the root with --beneath, so that nothing outside it reaches the
// archive whatever links the tree holds or whatever is renamed meanwhile. zipstream writes the
// archive straight into the server's pipe, no copy in between; this process waits for it and
// logs the request. Every archive, stored (store=1) or deflated, is a representation with a
// length and a strong ETag, answering Range and the conditional headers (ranges.cpp), so that
// a client can tell a complete download from a cut one and resume it; a deflated one costs a
// compression pass before its headers where the cache does not know its files, unless the
// operator chose to send those chunked, as before, with Accept-Ranges: none.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi.h"
#include "ranges.h"
#include "resolve.h"

using namespace archivecgi;

namespace {

// A whole number from the environment, `fallback` when unset or empty; 500 when malformed.
uint64_t setting(const char *name, uint64_t fallback, uint64_t most) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(v, &end, 10);
  if (errno != 0 || *end != '\0' || *v < '0' || *v > '9' || n > most)
    servererror(std::string(name) + " must be a number from 0 to " + std::to_string(most));
  return n;
}

// `path` as this process finds it, from the root: zipstream runs in the data root, where a
// path relative to this process's working directory would name another file or none. Empty
// when it does not resolve.
std::string absolute(const char *path) {
  char *full = realpath(path, nullptr);
  if (full == nullptr) return "";
  std::string resolved = full;
  free(full);
  return resolved;
}

Settings readsettings() {
  Settings s;
  const char *zipstream = getenv("ZIPSTREAM");
  s.root = getenv("DATA_ROOT");
  s.lock = getenv("ARCHIVE_LOCK");
  if (zipstream == nullptr || *zipstream == '\0' || s.root == nullptr || *s.root == '\0' ||
      s.lock == nullptr || *s.lock == '\0')
    servererror("ZIPSTREAM, DATA_ROOT and ARCHIVE_LOCK must be set in the CGI environment");
  s.zipstream = absolute(zipstream);
  if (s.zipstream.empty() || access(s.zipstream.c_str(), X_OK) != 0)
    servererror(std::string("ZIPSTREAM ") + zipstream + ": not an executable program");
  s.workers = static_cast<int>(setting("ARCHIVE_WORKERS", 2, 1024));
  if (s.workers == 0) s.workers = 2;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  s.jobs = static_cast<int>(setting("ARCHIVE_JOBS", 0, 100000));
  if (s.jobs == 0) s.jobs = 2 * static_cast<int>(cpus > 0 ? cpus : 1);
  // A quarter by default: one address cannot take every slot, and a few can still share.
  s.perclient = static_cast<int>(setting("ARCHIVE_JOBS_PER_CLIENT", 0, 1024));
  if (s.perclient == 0) s.perclient = s.jobs / 4 > 0 ? s.jobs / 4 : 1;
  // Far past any data set asked for whole, and reached by a tree that fans out in under a
  // second; 0 turns a limit off.
  s.maxentries = setting("ARCHIVE_MAX_ENTRIES", 1000000, INT64_MAX);
  s.maxbytes = setting("ARCHIVE_MAX_BYTES", uint64_t{1} << 40, INT64_MAX);
  s.minrate = setting("ARCHIVE_MIN_RATE", 4096, uint64_t{1} << 40);
  s.ratewindow = setting("ARCHIVE_RATE_WINDOW", 30, 86400);
  if (s.ratewindow == 0) s.ratewindow = 30;
  s.deadline = setting("ARCHIVE_DEADLINE", 4 * 3600, INT32_MAX);
  // The cache is an optimisation: without its directory, every form is computed again.
  const char *cache = getenv("ARCHIVE_CACHE");
  if (cache == nullptr || *cache == '\0') cache = getenv("CRC_CACHE");
  if (cache != nullptr && *cache != '\0' && (mkdir(cache, 0700) == 0 || errno == EEXIST))
    s.cache = absolute(cache);
  const char *cold = getenv("ARCHIVE_COLD");
  if (cold != nullptr && *cold != '\0' && strcmp(cold, "chunked") != 0 &&
      strcmp(cold, "length") != 0)
    servererror("ARCHIVE_COLD must be \"length\" or \"chunked\"");
  s.coldchunked = cold != nullptr && strcmp(cold, "chunked") == 0;
  return s;
}

// Each directory asked for, opened beneath the root: 404 when there is no such directory, 400
// when the name leads outside the root (a link) or to the root itself.
void checkdirs(int root, const Request &request) {
  struct stat rootst;
  if (fstat(root, &rootst) != 0) servererror(std::string("DATA_ROOT: ") + strerror(errno));
  for (const auto &dir : request.dirs) {
    int fd = resolvebeneath(root, dir, O_PATH);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      int error = errno;
      if (error == ENOENT || error == ENOTDIR || error == EACCES) answer(404, "No such directory.");
      badrequest("Bad request: dir must name a directory inside the data root.");
    }
    close(fd);
    if (!S_ISDIR(st.st_mode)) answer(404, "No such directory.");
    if (st.st_dev == rootst.st_dev && st.st_ino == rootst.st_ino)
      badrequest("Bad request: dir must name a directory inside the data root.");
  }
}

}  // namespace

int main() {
  // The server's SIGTERM (or an operator's SIGINT or SIGHUP) ends the answer, not this process
  // at once: the log line must still be written, and zipstream ended first (run.cpp). A write
  // to a server that went away fails with EPIPE instead of killing the process.
  watchsignals();
  signal(SIGPIPE, SIG_IGN);
  logstart();
  const char *method = getenv("REQUEST_METHOD");
  bool head = method != nullptr && strcmp(method, "HEAD") == 0;
  if (method == nullptr || (!head && strcmp(method, "GET") != 0))
    answer(405, "Only GET and HEAD are answered.", "Allow: GET, HEAD\r\n");
  Settings settings = readsettings();
  int root = open(settings.root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) servererror(std::string("DATA_ROOT ") + settings.root + ": " + strerror(errno));

  Request request = parsequery(getenv("QUERY_STRING"));
  checkdirs(root, request);

  // HEAD tells the length: that runs zipstream --size, a job like any.
  int job = takejob(settings, remoteaddress());
  if (job == jobsbusy)
    answer(503, "Too many archives are being made; try again shortly.", "Retry-After: 10\r\n");
  if (job == clientbusy)
    answer(503,
           "Too many archives are being made for your address at once; try again when "
           "one has ended.",
           "Retry-After: 10\r\n");

  // An archive may change with the tree: stored by caches, but checked again before reuse.
  std::string fields = std::string("Content-Disposition: ") + disposition(request) + "\r\n" +
                       commonheaders + "Cache-Control: no-cache\r\n";
  // An archive of known length has an entity tag: Range and the conditional headers.
  servewithlength(settings, root, request, fields, head);
  // A deflated archive the cache does not know, with ARCHIVE_COLD=chunked: as it comes (and
  // the run fills the cache, so that the next request gets a length).
  std::string headers = "Content-Type: application/zip\r\n" + fields +
                        "Accept-Ranges: none\r\n\r\n";
  if (!put(headers)) {
    logline(200, Totals(), -1);
    return 1;
  }
  if (head) {
    logline(200, Totals(), -1);
    return 0;
  }
  Totals totals;
  int status = writearchive(settings, root, request, &totals);
  logline(200, totals, status);
  return status == 0 ? 0 : 1;
}
