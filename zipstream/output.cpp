// The archive's destination. A regular file is never written in place: the archive goes to a
// temporary file beside it and is renamed over it once complete, so a failed run leaves an
// existing archive untouched and no partial file behind, even when it ends by a signal.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zipstream.h"

namespace zipstream {

namespace {

// The temporary file's name for the signal handler, which may only make async-signal-safe
// calls: unlink, signal and raise, on a name fixed before the handler may run.
char pendingtemp[PATH_MAX + 64];
volatile sig_atomic_t haspending = 0;
// Every signal that can be caught and whose default action ends the process: those a user,
// a supervisor, a timer or a limit sends to stop it (SIGXCPU from a CPU limit, as batch
// schedulers set), and those that come from a fault or abort() (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, SIGABRT), after which the process ends all the same: the file
// goes first. Then the real-time signals (SIGRTMIN to SIGRTMAX), whose default ends it too.
// Not here: SIGPIPE and SIGXFSZ, ignored (main.cpp) so that a write fails with EPIPE or EFBIG
// instead; SIGCHLD, SIGURG, SIGWINCH and SIGCONT, which end nothing; the stop signals.
const int cleanupsignals[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
    SIGXCPU,   SIGIO,  SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP, SIGSYS,    SIGABRT,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Removes the file, then ends the process by the same signal, at its default action. Raised
// here, the signal waits until the handler returns (it is blocked while the handler runs):
// after a fault, the process ends at the faulting instruction, as if never caught.
extern "C" void removetemp(int sig) {
  if (haspending) unlink(pendingtemp);
  signal(sig, SIG_DFL);
  raise(sig);
}

sigset_t cleanupset() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : cleanupsignals) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) sigaddset(&set, sig);
  return set;
}

// Holds back the signals whose handler removes the temporary file while its name is being
// set or settled; returns the mask that restoremask() puts back.
sigset_t holdcleanup() {
  sigset_t set = cleanupset();
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &set, &saved);
  return saved;
}

void restoremask(const sigset_t &saved) { sigprocmask(SIG_SETMASK, &saved, nullptr); }

// A pipe as the destination holds 64 KiB by default: the reader is woken, and the writer
// waits, every 64 KiB, which made a stored archive through a pipe slower than `cat`. Grown to
// the largest the system allows, up to the output buffer's write (1 MiB); a pipe already
// larger, or a refusal (a user past the pipe-user-pages limits), leaves it as it is.
void growpipe(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int want = 1048576;
  if (FILE *f = fopen("/proc/sys/fs/pipe-max-size", "re")) {
    long most = 0;
    if (fscanf(f, "%ld", &most) == 1 && most > 0 && most < want) want = static_cast<int>(most);
    fclose(f);
  }
  int now = fcntl(fd, F_GETPIPE_SZ);
  if (now >= 0 && now < want) fcntl(fd, F_SETPIPE_SZ, want);
}

// The file that a link given as -o leads to, so that the link stays and its target is
// replaced.
std::string resolved(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string target = real;
  free(real);
  return target;
}

}  // namespace

std::vector<OutputId> existingoutput(const Options &options) {
  std::vector<OutputId> ids;
  struct stat st;
  if (options.output != nullptr && strcmp(options.output, "-") != 0 &&
      stat(options.output, &st) == 0 && S_ISREG(st.st_mode))
    ids.push_back(OutputId{true, st.st_dev, st.st_ino});
  return ids;
}

bool openoutput(const Options &options, Output *out, std::vector<OutputId> *ids) {
  if (options.output == nullptr || strcmp(options.output, "-") == 0) {
    if (isatty(1)) {
      message("zipstream: refusing to write an archive to a terminal; use -o or a pipe\n");
      return false;
    }
    out->fd = 1;
    growpipe(1);
    // Standard output redirected to a file (`zipstream . > out.zip`): the walk must leave
    // that file out as it does for -o, or the archive would take in itself while it grows.
    struct stat st;
    if (fstat(1, &st) == 0 && S_ISREG(st.st_mode))
      ids->push_back(OutputId{true, st.st_dev, st.st_ino});
    return true;
  }
  out->target = options.output;
  struct stat st;
  bool exists = stat(out->target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a FIFO: written as it is.
    out->fd = open(out->target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out->fd < 0) {
      warn(out->target, strerror(errno));
      return false;
    }
    growpipe(out->fd);
    return true;
  }
  *ids = existingoutput(options);

  std::string target = resolved(out->target);
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + "." + base + ".XXXXXX";
  if (temp.size() >= sizeof pendingtemp) {
    warn(out->target, strerror(ENAMETOOLONG));
    return false;
  }
  // The mode a new file would get, or the existing file's; mkostemp starts from 0600.
  mode_t mask = umask(0);
  umask(mask);
  mode_t mode = exists ? (st.st_mode & 07777) : (0644 & ~mask);

  sigset_t saved = holdcleanup();
  memcpy(pendingtemp, temp.c_str(), temp.size() + 1);
  out->fd = mkostemp(pendingtemp, O_CLOEXEC);
  if (out->fd < 0) {
    int saverr = errno;
    restoremask(saved);
    warn(out->target, strerror(saverr));
    return false;
  }
  out->temp = pendingtemp;
  out->sync = options.fsync;
  haspending = 1;
  struct sigaction action {};
  action.sa_handler = removetemp;
  sigemptyset(&action.sa_mask);
  sigset_t handled = cleanupset();
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction old;
    // Only over the default action: a signal the caller had ignored stays ignored (nohup, a
    // shell's background job), and one with a handler already (a sanitizer's for faults, a
    // profiler's SIGPROF) keeps it.
    if (sigismember(&handled, sig) == 1 && sigaction(sig, nullptr, &old) == 0 &&
        (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL)
      sigaction(sig, &action, nullptr);
  }
  restoremask(saved);

  struct stat tst;
  if (fchmod(out->fd, mode) != 0 || fstat(out->fd, &tst) != 0) {
    warn(out->target, strerror(errno));
    closeoutput(out, Ending::failed);
    return false;
  }
  ids->push_back(OutputId{true, tst.st_dev, tst.st_ino});
  out->target = target;
  return true;
}

void discardoutput() {
  sigset_t saved = holdcleanup();
  if (haspending) unlink(pendingtemp);
  haspending = 0;
  restoremask(saved);
}

bool closeoutput(Output *out, Ending ending) {
  bool complete = ending == Ending::complete;
  bool ok = true;
  // --fsync: without it, a crash soon after the rename can leave the new name on a file whose
  // data never reached the disk. It costs about the time to write the archive out (0.55 s for
  // 256 MiB here, more than the stored run itself), so it is asked for, not the default.
  if (complete && out->sync && !out->temp.empty() && fsync(out->fd) != 0) {
    warn(out->target, strerror(errno));
    complete = false;
    ok = false;
  }
  if (out->fd > 1 && close(out->fd) != 0) {
    if (complete) warn(out->target, strerror(errno));
    ok = false;
  }
  out->fd = -1;
  if (out->temp.empty()) return ok;
  // Signals wait until the name is settled, so the handler never removes a renamed file's
  // old name after someone else took it.
  sigset_t saved = holdcleanup();
  int renameerror = 0;
  if (ok && complete && rename(out->temp.c_str(), out->target.c_str()) != 0) {
    renameerror = errno;
    ok = false;
  }
  if (!ok || !complete) unlink(out->temp.c_str());
  haspending = 0;
  restoremask(saved);
  if (renameerror != 0) warn(out->target, strerror(renameerror));
  out->temp.clear();
  return ok;
}

}  // namespace zipstream
