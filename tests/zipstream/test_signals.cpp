// Signals while zipstream writes -o FILE through its temporary file. Every signal that can be
// caught and whose default action ends the process removes the temporary file and ends it by
// that same signal (status 128 + N), leaving an existing FILE as it was: sent at a fixed point
// (zipstream waiting on a FIFO), at moments spread over a busy run, by a real CPU limit, and
// raised by a real fault. The signals whose default ends nothing, and those ignored by
// zipstream or by its caller, let the run complete.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

extern char **environ;

namespace {

// The signals that end zipstream, each after removing its temporary file.
std::vector<int> endingsignals() {
  std::vector<int> all = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                          SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGSEGV,
                          SIGBUS,  SIGFPE,    SIGILL,  SIGTRAP, SIGSYS,  SIGABRT};
#ifdef SIGPWR
  all.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  all.push_back(SIGSTKFLT);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) all.push_back(sig);
  return all;
}

const timespec millisecond = {0, 1000000};

class Signals : public FolderTest {
 protected:
  Signals() : FolderTest("signals") {}
  void SetUp() override {
    FolderTest::SetUp();
    put("tree/a.txt", "Kobe, 1995-01-17 05:46:52 JST\n");
    put("tree/b.bin", binary(200000, 4));
    ASSERT_EQ(mkfifo((dir_ + "/f").c_str(), 0600), 0);
    ASSERT_EQ(bounded(dir_, {"-q", "-o", "keep.zip", "tree"}), (Outcome{"", "", 0}));
    kept_ = contents(dir_ + "/keep.zip");
  }

  // zipstream ARGS in the folder, with every signal at its default and none blocked but
  // `ignored` ignored (as nohup does), no core files, standard error into err.txt.
  pid_t start(const std::vector<std::string> &args, int ignored = 0, const Env &env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    if (ignored != 0) sigdelset(&all, ignored);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> store = {"zipstream"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Ignored here, it is ignored in the child; the limit on core files is inherited too.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    if (ignored != 0) sigaction(ignored, &ignore, &before);
    rlimit nocore = {0, 0}, core;
    getrlimit(RLIMIT_CORE, &core);
    setrlimit(RLIMIT_CORE, &nocore);
    for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, ZIPSTREAM, &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    for (const auto &[k, v] : env) unsetenv(k.c_str());
    setrlimit(RLIMIT_CORE, &core);
    if (ignored != 0) sigaction(ignored, &before, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
  }

  // The wait status of `pid`, killed after 60 seconds (-1 then).
  int finish(pid_t pid) {
    int status = 0;
    for (int waited = 0; waited < 60000; waited++) {
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      nanosleep(&millisecond, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }

  // Opens the FIFO for writing once zipstream has opened it to read (the fixed point: the
  // temporary file is there and zipstream waits on its input); -1 if zipstream ended first.
  int meet(pid_t pid) {
    for (int waited = 0; waited < 60000; waited++) {
      int fd = open((dir_ + "/f").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) return fd;
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) return -1;
      nanosleep(&millisecond, nullptr);
    }
    return -1;
  }

  // The names in the folder that match `prefix`, a line each.
  std::string named(const std::string &prefix) {
    std::string list = dir_ + "/ls.txt";
    sh("ls -a '" + dir_ + "' | grep '^" + prefix + "' > '" + list + "'");
    return contents(list);
  }

  // Sanitizers handle the fault signals themselves; here they are left at their defaults,
  // as in a plain build, so that zipstream's handler is the one that runs. With `hook`, the
  // hooks of hook.c are preloaded.
  static Env plain(bool hook = false) {
    const char *asan = getenv("ASAN_OPTIONS");
    const char *tsan = getenv("TSAN_OPTIONS");
    const std::string faults = ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
    Env env = {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + faults +
                                    (hook ? ":verify_asan_link_order=0" : "")},
               {"TSAN_OPTIONS", std::string(tsan != nullptr ? tsan : "") + faults}};
    if (hook) env.emplace_back("LD_PRELOAD", ZIPSTREAM_HOOK);
    return env;
  }

  std::string kept_;
};

// At the fixed point, each signal in turn: those that end zipstream end it by themselves with
// the temporary file gone and keep.zip as it was; the others leave it to finish the archive,
// which then replaces keep.zip, once the FIFO is closed.
TEST_F(Signals, EachEndsTheRunOrLetsItFinish) {
  struct Case {
    int sig;
    bool ends;
    int ignored;  // by the caller
  };
  std::vector<Case> cases;
  for (int sig : endingsignals()) cases.push_back({sig, true, 0});
  for (int sig : {SIGPIPE, SIGXFSZ, SIGCHLD, SIGWINCH, SIGURG, SIGCONT})
    cases.push_back({sig, false, 0});
  for (int sig : {SIGHUP, SIGTERM, SIGRTMIN}) cases.push_back({sig, false, sig});
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.sig << " (" << strsignal(c.sig) << ")"
                                    << (c.ignored != 0 ? ", ignored by the caller" : ""));
    pid_t pid = start({"-q", "-o", "keep.zip", "tree", "f"}, c.ignored, plain());
    ASSERT_GT(pid, 0);
    int fifo = meet(pid);
    ASSERT_GE(fifo, 0) << contents(dir_ + "/err.txt");
    EXPECT_NE(named("\\.keep\\.zip\\."), "") << "no temporary file";
    ASSERT_EQ(kill(pid, c.sig), 0);
    close(fifo);
    int status = finish(pid);
    EXPECT_EQ(named("\\.keep\\.zip\\."), "") << "a temporary file is left";
    if (c.ends) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "wait status " << status;
      EXPECT_TRUE(contents(dir_ + "/keep.zip") == kept_) << "keep.zip changed";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
      EXPECT_EQ(contents(dir_ + "/err.txt"), "");
      std::string now = contents(dir_ + "/keep.zip");
      EXPECT_TRUE(now != kept_ && now.find("PK\x05\x06") != std::string::npos)
          << "not replaced by the complete archive";
      ASSERT_EQ(bounded(dir_, {"-q", "-o", "keep.zip", "tree"}), (Outcome{"", "", 0}));
    }
  }
}

// A bounded loop over the ending signals, each sent at another moment of a busy run (the blocks
// of /dev/zero read, summed and written by the threads, the temporary file from 64 KiB to
// 2 MiB long), so that it lands on whichever thread runs then: every run ends by its signal
// with the temporary file gone.
TEST_F(Signals, AtMomentsOfABusyRun) {
  const std::vector<int> sigs = endingsignals();
  int ended = 0, runs = 0;
  std::string other;
  for (; runs < 40; runs++) {
    int sig = sigs[static_cast<size_t>(runs * 7) % sigs.size()];
    off_t moment = (runs % 32 + 1) * 65536;
    pid_t pid = start({"-q", "-0", "-j", "4", "-o", "x.zip", "/dev/zero"}, 0, plain());
    ASSERT_GT(pid, 0);
    std::string temp;
    for (int waited = 0; waited < 60000; waited++) {
      temp = named("\\.x\\.zip\\.");
      struct stat st;
      if (!temp.empty() && stat((dir_ + "/" + temp.substr(0, temp.size() - 1)).c_str(), &st) == 0 &&
          st.st_size >= moment)
        break;
      nanosleep(&millisecond, nullptr);
    }
    kill(pid, sig);
    int status = finish(pid);
    bool gone = named("\\.x\\.zip\\.").empty();
    if (WIFSIGNALED(status) && WTERMSIG(status) == sig && gone && !temp.empty())
      ended++;
    else
      other += "signal " + std::to_string(sig) + " at " + std::to_string(moment) +
               " bytes: wait status " + std::to_string(status) +
               (gone ? "" : ", temporary file left") + "\n";
    sh("rm -f '" + dir_ + "'/.x.zip.*");
  }
  EXPECT_EQ(other, "") << ended << " of " << runs << " ended as they should";
}

// A real CPU limit (ulimit -S -t 1, as batch schedulers set): SIGXCPU after one second of CPU
// time ends the run, and its temporary file goes.
TEST_F(Signals, CpuLimit) {
  std::vector<std::string> args = {"prlimit", "--cpu=1:30", ZIPSTREAM, "-q",    "-9",
                                   "-j",      "2",          "-o",      "x.zip", "/dev/zero"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  rlimit nocore = {0, 0}, core;
  getrlimit(RLIMIT_CORE, &core);
  setrlimit(RLIMIT_CORE, &nocore);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "prlimit", &actions, nullptr, argv.data(), environ), 0);
  setrlimit(RLIMIT_CORE, &core);
  posix_spawn_file_actions_destroy(&actions);
  int status = finish(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) << "wait status " << status;
  EXPECT_EQ(named("\\.x\\.zip\\."), "") << "a temporary file is left";
  EXPECT_EQ(access((dir_ + "/x.zip").c_str(), F_OK), -1);
}

// A real fault on a worker (the hook writes through a null pointer as it reads a file):
// SIGSEGV from the kernel, not sent, ends the run by itself with the temporary file gone.
TEST_F(Signals, Fault) {
  Env env = plain(true);
  env.emplace_back("ZIPSTREAM_TEST_FAULT", dir_ + "/tree/b.bin");
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    pid_t pid = start({"-q", "-j", threads, "-o", "keep.zip", "tree"}, 0, env);
    ASSERT_GT(pid, 0);
    int status = finish(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "wait status " << status;
    EXPECT_EQ(named("\\.keep\\.zip\\."), "") << "a temporary file is left";
    EXPECT_TRUE(contents(dir_ + "/keep.zip") == kept_);
  }
}

}  // namespace
