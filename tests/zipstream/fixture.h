// What the zipstream tests share: a folder of their own for each test, files put into it,
// shell commands, whole files read back, and zipstream run under a timeout with the hooks of
// hook.c preloaded.
#ifndef ZIPSTREAM_TESTS_FIXTURE_H
#define ZIPSTREAM_TESTS_FIXTURE_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../tools/program.h"

// Environment variables set for one run only.
using Env = std::vector<std::pair<std::string, std::string>>;

// Runs a shell command; its exit status, or -1 when it did not exit.
int sh(const std::string &command);

// The bytes of a file, read through the stream buffer in one go: a character iterator costs
// seconds per megabyte in the sanitizer builds. Empty when the file cannot be read.
std::string contents(const std::string &path);

// `n` bytes of seeded noise, which deflate cannot shrink.
std::string binary(size_t n, unsigned seed);

// `env` with the hooks of hook.c preloaded (the build's, or the copy `hook`); a sanitized
// zipstream must accept a library before its own.
Env hooked(Env env, const std::string &hook = "");

// Copies of `files` (programs, libraries) in `dir`, made for a run as another user, who may
// not enter the checkout that holds the build (tests/stage.sh); their paths, in order. Empty
// when a copy cannot be reached or cannot load what it needs: stage.sh says why in one line.
std::vector<std::string> staged(const std::string &dir, const std::vector<std::string> &files);

// zipstream run in `cwd` under `timeout seconds`, so that a hang fails the test instead of
// stopping it, with `env` set for that run only; `wrapper` (prlimit, say) runs zipstream.
Outcome bounded(const std::string &cwd, const std::vector<std::string> &args, const Env &env = {},
                int seconds = 20, const std::vector<std::string> &wrapper = {});

// A second process holding an exclusive flock(2) on `path` (made if missing) from when the
// constructor returns until the object goes.
class HeldLock {
 public:
  explicit HeldLock(const std::string &path);
  ~HeldLock();
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;
  bool held() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // closed, it lets the holder go
};

// A fixture that makes a fresh folder /tmp/zipstream-NAME-XXXXXX for each test and removes it
// afterwards.
class FolderTest : public ::testing::Test {
 protected:
  explicit FolderTest(std::string name) : name_(std::move(name)) {}
  void SetUp() override;
  void TearDown() override;
  // Writes `data` to `name` below the folder, making the directories on the way.
  void put(const std::string &name, const std::string &data);

  std::string dir_;

 private:
  std::string name_;
};

#endif
