// Runs a built program as a process: argv, TZ and working directory in; standard output,
// standard error and exit status out.
#ifndef TOOLS_TESTS_PROGRAM_H
#define TOOLS_TESTS_PROGRAM_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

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

// `name` becomes argv[0], as a shell would pass it; `tz` sets TZ when not empty; standard
// input comes from the file `input`.
inline Outcome runprogram(const std::string &path, const std::string &name,
                          const std::vector<std::string> &args, const std::string &tz = "UTC",
                          const std::string &cwd = "", const std::string &input = "/dev/null") {
  int out = memfd_create("stdout", 0), err = memfd_create("stderr", 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> argstore = {name};
  argstore.insert(argstore.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argstore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envstore;
  for (char **e = environ; *e != nullptr; e++)
    if (std::string(*e).rfind("TZ=", 0) != 0) envstore.push_back(*e);
  if (!tz.empty()) envstore.push_back("TZ=" + tz);
  std::vector<char *> envp;
  for (auto &e : envstore) envp.push_back(e.data());
  envp.push_back(nullptr);
  Outcome o;
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  o.out = readall(out);
  o.err = readall(err);
  close(out);
  close(err);
  return o;
}

#endif
