// zipstream's runs. Each starts in the data root by descriptor (fchdir to the directory the
// CGI opened, so that the root is not looked up by name again) and gets --beneath ., so that
// every directory asked for and everything met beneath it is opened by the kernel's beneath
// rule: a link, or a directory exchanged for a link while the request runs, cannot lead the
// archive outside the root. --strip-parents names each directory's entries from its own name.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cgi.h"

namespace archivecgi {

namespace {

// Runs zipstream with `args` then the directories, standard output to `out` and standard error
// to `err` (either -1 to keep the CGI's own). Returns the child's pid, or -1.
pid_t start(const Settings &settings, int root, const std::vector<std::string> &args,
            const Request &request, int out, int err) {
  std::vector<const char *> argv = {"zipstream"};
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back("--");
  for (const auto &d : request.dirs) argv.push_back(d.c_str());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (fchdir(root) != 0) _exit(127);
  if (out >= 0 && dup2(out, 1) < 0) _exit(127);
  if (err >= 0 && dup2(err, 2) < 0) _exit(127);
  execv(settings.zipstream, const_cast<char *const *>(argv.data()));
  fprintf(stderr, "archive.cgi: cannot run %s: %s\n", settings.zipstream, strerror(errno));
  _exit(127);
}

int wait(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads `fd` to its end; at most `keep` bytes are kept.
std::string readall(int fd, size_t keep) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < keep) text.append(buf, static_cast<size_t>(n));
  }
  return text;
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

}  // namespace

std::vector<std::string> zipstreamoptions(const Settings &settings, const Request &request) {
  std::vector<std::string> options = {"-q", "-j", std::to_string(settings.workers)};
  if (request.store) options.push_back("-0");
  options.insert(options.end(), {"--beneath", ".", "--strip-parents"});
  // Every run keeps and finds the files' compressed forms there: the plain run too.
  if (settings.cache != nullptr) options.insert(options.end(), {"--cache", settings.cache});
  return options;
}

std::string archivesize(const Settings &settings, int root, const Request &request,
                        const std::vector<std::string> &extra) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  std::vector<std::string> args = {"--size"};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const auto &o : zipstreamoptions(settings, request)) args.push_back(o);
  pid_t pid = start(settings, root, args, request, fds[1], -1);
  close(fds[1]);
  std::string out = pid < 0 ? "" : readall(fds[0], 64);
  close(fds[0]);
  // Status 1 with a size: inputs were skipped, and the run skips them alike.
  int status = pid < 0 ? -1 : wait(pid);
  if (status != 0 && status != 1) return "";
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
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> args = zipstreamoptions(settings, request);
  args.push_back("--totals");
  args.insert(args.end(), extra.begin(), extra.end());
  pid_t pid = start(settings, root, args, request, out, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  // zipstream's messages go on to the log as they come, a line behind: the last line is its
  // totals, and only the last, which no file name can forge.
  std::string pending, line;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      if (!line.empty()) fputs(line.c_str(), stderr);
      line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
    }
    // A line that never ends is passed on in pieces rather than held.
    if (pending.size() > 65536) {
      fputs(line.c_str(), stderr);
      fputs(pending.c_str(), stderr);
      line.clear();
      pending.clear();
    }
  }
  close(fds[0]);
  if (!line.empty() && !parsetotals(line.substr(0, line.size() - 1), totals))
    fputs(line.c_str(), stderr);
  if (!pending.empty()) fputs(pending.c_str(), stderr);
  fflush(stderr);
  return wait(pid);
}

}  // namespace archivecgi
