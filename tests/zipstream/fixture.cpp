// What the zipstream tests share (fixture.h).
#include "fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

int sh(const std::string &command) {
  int status = std::system(command.c_str());
  // A child killed by a signal gives -1, and so does the -1 that std::system returns when it
  // cannot start one, as neither counts as exited.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string contents(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string binary(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Keeps the low byte of each 32-bit output; the standard fixes this generator's sequence, so a
  // seed gives the same bytes everywhere.
  for (auto &c : s) c = static_cast<char>(gen());
  return s;
}

Env hooked(Env env, const std::string &hook) {
  const char *asan = getenv("ASAN_OPTIONS");
  env.emplace_back("LD_PRELOAD", hook.empty() ? ZIPSTREAM_HOOK : hook);
  env.emplace_back("ASAN_OPTIONS",
                   std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
  return env;
}

std::vector<std::string> staged(const std::string &dir, const std::vector<std::string> &files) {
  std::string command = "mkdir -p -m 0755 '" + dir + "' && bash '" STAGE_SCRIPT "' '" + dir + "'";
  for (const auto &file : files) command += " '" + file + "'";
  if (sh(command) != 0) return {};
  std::vector<std::string> copies;
  // The slash stays in the copied part: /build/zipstream becomes DIR/zipstream. A path without a
  // slash makes substr throw.
  for (const auto &file : files) copies.push_back(dir + file.substr(file.rfind('/')));
  return copies;
}

Outcome bounded(const std::string &cwd, const std::vector<std::string> &args, const Env &env,
                int seconds, const std::vector<std::string> &wrapper) {
  std::vector<std::string> all = {std::to_string(seconds)};
  all.insert(all.end(), wrapper.begin(), wrapper.end());
  all.push_back(ZIPSTREAM);
  all.insert(all.end(), args.begin(), args.end());
  // Set in the test process itself, so that the child inherits them; of two entries with the same
  // name the later one wins.
  for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  Outcome got = runprogram("/usr/bin/timeout", "timeout", all, "UTC", cwd);
  for (const auto &[k, v] : env) unsetenv(k.c_str());
  return got;
}

HeldLock::HeldLock(const std::string &path) {
  // The child writes one byte to `ready` once it has the lock, then blocks on `release` until the
  // write end is closed. O_CLOEXEC keeps programs started meanwhile from holding that end open.
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // With its own copy of the write end open, the child would never see end of file.
    close(release[1]);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "h", 1) != 1) _exit(1);
    char c;
    while (read(release[0], &c, 1) < 0) {
    }
    _exit(0);
  }
  // Leaves the child as sole writer, so if it exits without the lock the read below returns 0
  // instead of blocking.
  close(ready[1]);
  close(release[0]);
  char c;
  if (pid > 0 && read(ready[0], &c, 1) == 1) {
    pid_ = pid;
  } else if (pid > 0) {
    waitpid(pid, nullptr, 0);
  }
  close(ready[0]);
  release_ = release[1];
}

HeldLock::~HeldLock() {
  // Must come before waitpid, which would otherwise wait for a child still waiting for this close.
  if (release_ >= 0) close(release_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

void FolderTest::SetUp() {
  std::string pattern = "/tmp/zipstream-" + name_ + "-XXXXXX";
  // Thrown, not asserted: the fixture's own SetUp must not go on to fill a folder it lacks.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + pattern);
  // mkdtemp has filled in the X's in place.
  dir_ = pattern;
}

void FolderTest::TearDown() {
  if (!dir_.empty()) sh("rm -rf '" + dir_ + "'");
}

void FolderTest::put(const std::string &name, const std::string &data) {
  std::string path = dir_ + "/" + name;
  sh("mkdir -p \"$(dirname '" + path + "')\"");
  // The temporary stream is flushed and closed at the end of this statement.
  std::ofstream(path, std::ios::binary) << data;
}
