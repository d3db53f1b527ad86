// zipstream's runs. Each starts in the data root by descriptor (fchdir to the directory the
// CGI opened, so that the root is not looked up by name again) and gets --beneath ., so that
// every directory asked for and everything met beneath it is opened by the kernel's beneath
// rule: a link, or a directory exchanged for a link while the request runs, cannot lead the
// archive outside the root. --strip-parents names each directory's entries from its own name.
//
// A run ends with its answer. lighttpd sends this process SIGTERM when it stops, or when a
// write to the client fails, and closes its end of standard output; a client that hangs up
// while nothing is sent to it is seen by looking at its connection (client.cpp). lighttpd
// sends SIGTERM also once it has a whole answer, so the signal cannot just end this process
// (whose log line would be lost) or be passed on at once (zipstream may be writing its last
// bytes). So the signal only marks the end as asked for, and the run gets a second to end by
// itself (a write to a reader that left fails at once) before its process group gets
// SIGTERM, and two more before SIGKILL: a --size walk writes nothing, and nothing else would
// stop it. Should this process be killed outright, a run whose output only it reads (--size)
// is killed with it by the kernel; one that writes the answer goes on to its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi.h"

namespace archivecgi {

namespace {

// The signals that ask for the end of the answer, and the mask a watched run waits with.
const int endsignals[] = {SIGTERM, SIGINT, SIGHUP};
sigset_t waitmask;
volatile sig_atomic_t endasked = 0;

extern "C" void askend(int) { endasked = 1; }

// zipstream's exit statuses for its limits (zipstream.h).
const int capstatus = 3;
const int timestatus = 4;

// Where a run's standard output goes: onto `out` (this process's own when -1), or back to this
// process, into Run::output.
enum class Stdout { onto, readback };

// Runs zipstream with `args` then the directories, standard output to `out` and standard error
// to `err` (either -1 to keep the CGI's own), in a process group of its own with every signal
// at its default; where `output` comes back here, it ends with this process. Returns the
// child's pid, or -1.
pid_t start(const Settings &settings, int root, const std::vector<std::string> &args,
            const Request &request, int out, int err, Stdout output) {
  std::vector<const char *> argv = {"zipstream"};
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back("--");
  // A directory named "-" by its path alone would be standard input to zipstream.
  for (const auto &d : request.dirs) argv.push_back(d == "-" ? "./-" : d.c_str());
  argv.push_back(nullptr);
  const pid_t cgi = getpid();
  pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) setpgid(pid, pid);  // here and in the child: whichever runs first
    return pid;
  }
  setpgid(0, 0);
  // A walk whose size no one is left to read would hold its job to its deadline, hours.
  if (output == Stdout::readback && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != cgi))
    _exit(127);
  // Nothing of this process's signal handling carries over: lighttpd may hand its CGI
  // programs signals ignored, and this one blocks those that end an answer. zipstream must
  // end on SIGTERM as any program does.
  for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (fchdir(root) != 0) _exit(127);
  if (out >= 0 && dup2(out, 1) < 0) _exit(127);
  if (err >= 0 && dup2(err, 2) < 0) _exit(127);
  execv(settings.zipstream.c_str(), const_cast<char *const *>(argv.data()));
  fprintf(stderr, "cannot run %s: %s\n", settings.zipstream.c_str(), strerror(errno));
  _exit(127);
}

int wait(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// zipstream's --totals line: "zipstream: N entries, B bytes, complete" (or "incomplete").
bool parsetotals(const std::string &line, Totals *totals) {
  long long entries;
  unsigned long long bytes;
  char word[16];
  int used = 0;
  if (sscanf(line.c_str(), "zipstream: %lld entries, %llu bytes, %15[a-z]%n", &entries, &bytes,
             word, &used) != 3 ||
      static_cast<size_t>(used) != line.size())
    return false;
  if (strcmp(word, "complete") != 0 && strcmp(word, "incomplete") != 0) return false;
  totals->known = true;
  totals->entries = entries;
  totals->bytes = bytes;
  totals->complete = strcmp(word, "complete") == 0;
  return true;
}

// A run being watched: its messages (standard error) go on to the log line by line, with
// `totals` the last one held back for them; with `out`, its standard output is kept, 64
// bytes at most (the --size line).
struct Run {
  pid_t pid = -1;
  int err = -1;
  int out = -1;
  Totals *totals = nullptr;
  std::string output;
  std::string line, pending;  // the line held back, and what came after it
  bool ended = false;         // the end was asked for, by a signal or a hang-up
};

// What came on standard error: whole lines go on, a line behind when the totals are wanted (the
// last line is the totals, and only the last, which no file name can forge); a line that
// never ends, in pieces rather than held.
void relay(Run &run, const char *data, size_t size) {
  run.pending.append(data, size);
  size_t end;
  while ((end = run.pending.find('\n')) != std::string::npos) {
    if (!run.line.empty()) logrelay(run.line);
    run.line = run.pending.substr(0, end + 1);
    run.pending.erase(0, end + 1);
    if (run.totals == nullptr) {
      logrelay(run.line);
      run.line.clear();
    }
  }
  if (run.pending.size() > 65536) {
    if (!run.line.empty()) logrelay(run.line);
    logrelay(run.pending);
    run.line.clear();
    run.pending.clear();
  }
}

// Reads what `*fd` has; at its end closes it and sets it to -1.
void drain(int *fd, Run &run, bool messages) {
  char buf[4096];
  ssize_t n = read(*fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    close(*fd);
    *fd = -1;
  } else if (messages) {
    relay(run, buf, static_cast<size_t>(n));
  } else if (run.output.size() < 64) {
    run.output.append(buf, static_cast<size_t>(n));
  }
}

// Watches `run` until its pipes close, ending it when the answer ends; returns its exit
// status.
int watch(Run &run) {
  double asked = -1;            // when the end was asked for
  int sent = 0;                 // the last signal sent to the run's group
  bool hangup = true;           // standard output is watched for the server's end going away
  double lookedat = elapsed();  // when the client's connection was looked at
  while (run.err >= 0 || run.out >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int *which[3];
    for (int *fd : {&run.err, &run.out}) {
      if (*fd < 0) continue;
      fds[n] = {*fd, POLLIN, 0};
      which[n++] = fd;
    }
    nfds_t watching = hangup ? n : 3;
    if (hangup) fds[n++] = {1, 0, 0};  // POLLERR once the reading end is closed
    timespec step = {0, 100000000}, second = {1, 0};
    int got = ppoll(fds, n, asked >= 0 ? &step : &second, &waitmask);
    if (got < 0 && errno != EINTR) break;
    for (nfds_t i = 0; got > 0 && i < n; i++) {
      if (fds[i].revents == 0) continue;
      if (i == watching) {
        hangup = false;
        endasked = 1;
      } else {
        drain(which[i], run, which[i] == &run.err);
      }
    }
    // Once a second: the client may have gone while nothing was being sent to it.
    if (!endasked && elapsed() >= lookedat + 1) {
      lookedat = elapsed();
      if (clienthungup()) endasked = 1;
    }
    if (endasked && asked < 0) {
      asked = elapsed();
      run.ended = true;
    }
    if (asked >= 0 && sent == 0 && elapsed() > asked + 1) {
      kill(-run.pid, SIGTERM);
      sent = SIGTERM;
    } else if (asked >= 0 && sent == SIGTERM && elapsed() > asked + 3) {
      kill(-run.pid, SIGKILL);
      sent = SIGKILL;
    }
  }
  if (run.err >= 0) close(run.err);
  if (run.out >= 0) close(run.out);
  if (!run.line.empty() &&
      (run.totals == nullptr || !parsetotals(run.line.substr(0, run.line.size() - 1), run.totals)))
    logrelay(run.line);
  if (!run.pending.empty()) logrelay(run.pending);
  return wait(run.pid);
}

// Starts zipstream with its standard error, and its standard output as `output` says, on pipes
// of this process's, and watches it.
int runwatched(const Settings &settings, int root, const std::vector<std::string> &args,
               const Request &request, int out, Run &run, Stdout output) {
  bool readback = output == Stdout::readback;
  int errpipe[2], outpipe[2] = {-1, -1};
  if (pipe2(errpipe, O_CLOEXEC) != 0) return -1;
  if (readback && pipe2(outpipe, O_CLOEXEC) != 0) {
    close(errpipe[0]);
    close(errpipe[1]);
    return -1;
  }
  run.pid = start(settings, root, args, request, readback ? outpipe[1] : out, errpipe[1], output);
  close(errpipe[1]);
  if (readback) close(outpipe[1]);
  run.err = errpipe[0];
  run.out = outpipe[0];
  if (run.pid < 0) {
    close(run.err);
    if (run.out >= 0) close(run.out);
    return -1;
  }
  return watch(run);
}

}  // namespace

void watchsignals() {
  sigset_t ends;
  sigemptyset(&ends);
  struct sigaction action {};
  action.sa_handler = askend;
  sigemptyset(&action.sa_mask);
  for (int sig : endsignals) {
    sigaddset(&ends, sig);
    sigaction(sig, &action, nullptr);
  }
  sigprocmask(SIG_BLOCK, &ends, &waitmask);
  for (int sig : endsignals) sigdelset(&waitmask, sig);
}

std::vector<std::string> zipstreamoptions(const Settings &settings, const Request &request) {
  std::vector<std::string> options = {"-q", "-j", std::to_string(settings.workers)};
  if (request.store) options.push_back("-0");
  options.insert(options.end(), {"--beneath", ".", "--strip-parents"});
  // Every run keeps and finds the files' compressed forms there: the plain run too.
  if (!settings.cache.empty()) options.insert(options.end(), {"--cache", settings.cache});
  if (settings.maxentries != 0)
    options.insert(options.end(), {"--max-entries", std::to_string(settings.maxentries)});
  if (settings.maxbytes != 0)
    options.insert(options.end(), {"--max-bytes", std::to_string(settings.maxbytes)});
  if (settings.minrate != 0)
    options.insert(options.end(), {"--min-rate", std::to_string(settings.minrate), "--rate-window",
                                   std::to_string(settings.ratewindow)});
  // The answer's deadline, less what the request took before this run.
  if (settings.deadline != 0) {
    double left = std::ceil(static_cast<double>(settings.deadline) - elapsed());
    long seconds = left < 1 ? 1 : static_cast<long>(left);
    options.insert(options.end(), {"--deadline", std::to_string(seconds)});
  }
  return options;
}

std::string archivesize(const Settings &settings, int root, const Request &request,
                        const std::vector<std::string> &extra) {
  std::vector<std::string> args = {"--size"};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const auto &o : zipstreamoptions(settings, request)) args.push_back(o);
  Run run;
  int status = runwatched(settings, root, args, request, -1, run, Stdout::readback);
  if (run.ended) {
    logline(499, Totals(), status);
    exit(1);
  }
  if (status == capstatus) {
    std::string caps;
    if (settings.maxentries != 0) caps = std::to_string(settings.maxentries) + " entries";
    if (settings.maxentries != 0 && settings.maxbytes != 0) caps += " and ";
    if (settings.maxbytes != 0) caps += std::to_string(settings.maxbytes) + " bytes of files";
    answer(403,
           ("The archive would be larger than this server makes (at most " + caps +
            "); ask for less.")
               .c_str(),
           "", status);
  }
  if (status == timestatus) answer(503, "The archive took too long to prepare.", "", status);
  // Status 1 with a size: inputs were skipped, and the run skips them alike.
  if (status != 0 && status != 1) return "";
  std::string out = run.output;
  if (out == "cold\n") return "cold";
  // Exactly a decimal number (with --tag, a space and hexadecimal digits) and a newline.
  bool tag = std::find(extra.begin(), extra.end(), "--tag") != extra.end();
  if (out.size() < 2 || out.back() != '\n') return "";
  out.pop_back();
  size_t digits = tag ? out.find(' ') : out.size();
  if (digits == 0 || digits > 20 || digits == std::string::npos) return "";
  for (size_t i = 0; i < out.size(); i++)
    if (i < digits ? !isdigit(static_cast<unsigned char>(out[i]))
                   : i > digits && !isxdigit(static_cast<unsigned char>(out[i])))
      return "";
  if (tag && (out.size() == digits + 1 || out.size() > digits + 65)) return "";
  return out;
}

int writearchive(const Settings &settings, int root, const Request &request, Totals *totals,
                 const std::vector<std::string> &extra, int out) {
  std::vector<std::string> args = zipstreamoptions(settings, request);
  args.push_back("--totals");
  args.insert(args.end(), extra.begin(), extra.end());
  Run run;
  run.totals = totals;
  return runwatched(settings, root, args, request, out, run, Stdout::onto);
}

}  // namespace archivecgi
