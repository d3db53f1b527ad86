// Runs a built program as a process: argv, TZ and working directory in; standard output,
// standard error and exit status out. With TOOLS_VALGRIND set in the environment the program
// runs under valgrind memcheck, whose reports land in standard error and whose error status
// (125) replaces the program's, so that any error fails the comparison.
#ifndef TOOLS_TESTS_PROGRAM_H
#define TOOLS_TESTS_PROGRAM_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

struct Outcome {
  std::string out, err;
  int status = -1;
  bool operator==(const Outcome &o) const {
    return out == o.out && err == o.err && status == o.status;
  }
};

inline std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  return os << "{out \"" << o.out << "\", err \"" << o.err << "\", status " << o.status << "}";
}

inline std::string readall(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t n;
  off_t pos = 0;
  while ((n = pread(fd, chunk, sizeof chunk, pos)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
    pos += n;
  }
  return text;
}

inline bool undervalgrind() {
  const char *v = std::getenv("TOOLS_VALGRIND");
  return v != nullptr && *v != '\0';
}

// Where standard output goes: captured, or a sink that fails every write.
enum class Sink {
  captured,
  full,        // /dev/full: ENOSPC
  closedpipe,  // a pipe whose reading end is closed: SIGPIPE, or EPIPE where it is ignored
};

// `name` becomes argv[0], as a shell would pass it; `tz` sets TZ when not empty; standard
// input comes from the file `input`.
inline Outcome runprogram(const std::string &path, const std::string &name,
                          const std::vector<std::string> &args, const std::string &tz = "UTC",
                          const std::string &cwd = "", const std::string &input = "/dev/null",
                          Sink sink = Sink::captured) {
  int out = memfd_create("stdout", 0), err = memfd_create("stderr", 0);
  int pipefds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  if (sink == Sink::full) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  } else if (sink == Sink::closedpipe && pipe(pipefds) == 0) {
    close(pipefds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipefds[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> envstore;
  for (char **e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    if (entry.rfind("TZ=", 0) != 0 && entry.rfind("PATH=", 0) != 0) envstore.push_back(entry);
  }
  if (!tz.empty()) envstore.push_back("TZ=" + tz);
  std::vector<std::string> argstore = {name};
  std::string program = path;
  const char *pathvariable = std::getenv("PATH");
  std::string searchpath = pathvariable != nullptr ? pathvariable : "/usr/bin:/bin";
  if (undervalgrind()) {
    // valgrind finds the program by the name on the program's own PATH, so that argv[0]
    // stays `name`.
    argstore = {"valgrind",
                "-q",
                "--error-exitcode=125",
                "--leak-check=full",
                "--errors-for-leak-kinds=definite,indirect",
                name};
    searchpath = path.substr(0, path.rfind('/')) + ":" + searchpath;
    program = "valgrind";
  }
  envstore.push_back("PATH=" + searchpath);
  argstore.insert(argstore.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argstore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (auto &e : envstore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program starts with SIGPIPE at its default, as from a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  Outcome o;
  pid_t pid;
  if (posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0) {
    int status;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (pipefds[1] >= 0) close(pipefds[1]);
  o.out = readall(out);
  o.err = readall(err);
  close(out);
  close(err);
  return o;
}

#endif
