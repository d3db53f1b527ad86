// The limits a server puts on a zipstream run: each directory walked once however many links
// lead to it; the caps (--max-entries, --max-bytes), at which every mode stops at the same
// entry; and the pace and time (--min-rate, --deadline), which end a run whose output is not
// read, through a pipe or a socket, and a --size walk that writes nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

class Limits : public FolderTest {
 protected:
  Limits() : FolderTest("limits") {}

  Outcome run(const std::vector<std::string> &args) { return bounded(dir_, args); }

  // zipstream (`program`) started in the folder with `in` and `out` as standard input and
  // output (and as user `uid` when not -1), standard error to a file; `finish` waits for it.
  pid_t start(const std::vector<std::string> &args, int in, int out, uid_t uid = -1,
              const std::string &program = ZIPSTREAM) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string err = dir_ + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (e < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(e, 2) < 0 ||
          chdir(dir_.c_str()) != 0)
        _exit(126);
      if (uid != static_cast<uid_t>(-1) && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }

  // Its exit status, waited for 20 seconds at most (then it is killed: -1).
  int finish(pid_t pid) {
    for (int i = 0; i < 2000; i++) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  std::string err() { return contents(dir_ + "/stderr"); }
};

bool complete(const std::string &archive) {
  return archive.size() >= 22 && archive.compare(archive.size() - 22, 4, "PK\x05\x06") == 0;
}

// A tree whose links fan out: L_k/x and L_k/y both lead to L_(k-1), eight levels over L0,
// 256 paths to its file. Each directory is archived once, under the first path that reaches
// it (x before y, in sorted order); each later path is one line naming that first one. The
// stored run, --size, --size --tag with --expect, and --range walk the same way.
TEST_F(Limits, EachDirectoryOnceInEveryMode) {
  put("root/L0/data.txt", "the bottom\n");
  std::string names = "L8/\n", warnings;
  for (int k = 1; k <= 8; k++) {
    std::string level = dir_ + "/root/L" + std::to_string(k);
    ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
    for (const char *link : {"/x", "/y"})
      ASSERT_EQ(symlink(("../L" + std::to_string(k - 1)).c_str(), (level + link).c_str()), 0);
  }
  std::vector<std::string> xs = {"L8"};
  for (int k = 1; k <= 8; k++) xs.push_back(xs.back() + "/x");
  for (int k = 1; k <= 8; k++) names += xs[k] + "/\n";
  names += xs[8] + "/data.txt\n";
  for (int k = 7; k >= 0; k--)
    warnings += "zipstream: " + xs[k] + "/y: directory already archived as " + xs[k + 1] +
                "/ (skipped)\n";
  std::string stored;
  for (const std::vector<std::string> &mode :
       {std::vector<std::string>{"-j1"}, {"-j4"}, {"-0", "-j1"}, {"-0", "-j4"}}) {
    SCOPED_TRACE(mode.back() + (mode.size() > 1 ? " -0" : ""));
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-q", "--beneath", "root", "-o", "x.zip", "L8"});
    Outcome got = run(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, warnings);
    ASSERT_EQ(sh("cd '" + dir_ + "' && unzip -Z1 x.zip > names.txt && unzip -tq x.zip >/dev/null"),
              0);
    EXPECT_EQ(contents(dir_ + "/names.txt"), names);
    if (mode.size() > 1) stored = contents(dir_ + "/x.zip");
  }
  Outcome size = run({"-0", "--size", "--beneath", "root", "L8"});
  EXPECT_EQ(size.out, std::to_string(stored.size()) + "\n");
  EXPECT_EQ(size.err, warnings);
  Outcome tag = run({"-0", "--size", "--tag", "--beneath", "root", "L8"});
  ASSERT_EQ(tag.status, 1);
  std::string tagonly = tag.out.substr(tag.out.find(' ') + 1);
  tagonly.pop_back();
  Outcome whole = run({"-0", "--expect", tagonly, "--beneath", "root", "L8"});
  EXPECT_EQ(whole.err, warnings);
  EXPECT_TRUE(whole.out == stored) << "--expect wrote another archive";
  Outcome part = run({"-0", "--range", "100-", "--beneath", "root", "L8"});
  EXPECT_TRUE(part.out == stored.substr(100)) << "--range wrote other bytes";
}

// The caps, just at and just under what the tree holds (six entries; files of 1000, 2000,
// 3000 and 4000 bytes): at, every mode writes the whole archive; under, every mode stops at
// the same entry with the same line and status 3: the runs before that entry's header, with
// no central directory, --size and --range with nothing.
TEST_F(Limits, CapsStopEveryModeAtTheSameEntry) {
  put("t/a.bin", std::string(1000, 'a'));
  put("t/b/c.bin", std::string(2000, 'c'));
  put("t/b/d.bin", std::string(3000, 'd'));
  put("t/e.bin", std::string(4000, 'e'));
  struct {
    std::vector<std::string> cap;
    std::string stop;  // the message, or empty when the tree is within the cap
    const char *last;  // the last name the runs write
  } cases[] = {
      {{"--max-entries", "6"}, "", "t/e.bin"},
      {{"--max-entries", "5"},
       "zipstream: t/e.bin: more than 5 entries (--max-entries) (stopped)\n",
       "t/b/d.bin"},
      {{"--max-entries", "1"},
       "zipstream: t/a.bin: more than 1 entries (--max-entries) (stopped)\n",
       "t/"},
      {{"--max-bytes", "10000"}, "", "t/e.bin"},
      {{"--max-bytes", "9999"},
       "zipstream: t/e.bin: more than 9999 bytes of files (--max-bytes) (stopped)\n",
       "t/b/d.bin"},
      {{"--max-bytes", "2999"},
       "zipstream: t/b/c.bin: more than 2999 bytes of files (--max-bytes) (stopped)\n",
       "t/b/"},
  };
  for (const auto &c : cases) {
    for (const std::vector<std::string> &mode : {std::vector<std::string>{"-j1"},
                                                 {"-j4", "-s"},
                                                 {"-0"},
                                                 {"-0", "--size"},
                                                 {"-0", "--range", "0-"}}) {
      SCOPED_TRACE(c.cap[0] + " " + c.cap[1] + " " + mode.back());
      std::vector<std::string> args = mode;
      args.insert(args.end(), c.cap.begin(), c.cap.end());
      args.push_back("t");
      Outcome got = run(args);
      EXPECT_EQ(got.err, c.stop);
      EXPECT_EQ(got.status, c.stop.empty() ? 0 : 3);
      if (mode.back() == "--size") {
        EXPECT_EQ(got.out.empty(), !c.stop.empty()) << got.out;
      } else if (mode.back() == "0-" && !c.stop.empty()) {
        EXPECT_EQ(got.out, "");
      } else {
        EXPECT_EQ(complete(got.out), c.stop.empty());
        EXPECT_NE(got.out.find(c.last), std::string::npos);
        if (!c.stop.empty()) {
          std::string stopped = c.stop.substr(11, c.stop.find(':', 11) - 11);
          EXPECT_EQ(got.out.find(stopped), std::string::npos) << stopped << " was written";
        }
      }
    }
  }
  for (const char *bad : {"0", "-1", "x", "", "9223372036854775808"}) {
    Outcome got = run({"--max-entries", bad, "t"});
    EXPECT_EQ(got.status, 2) << bad;
    EXPECT_EQ(got.err.rfind(std::string("zipstream: --max-entries ") + bad +
                                ": a whole number from 1 to 9223372036854775807\n",
                            0),
              0u)
        << got.err;
  }
}

// An output nobody reads, a pipe or a socket: --deadline and --min-rate end the run with
// status 4 and a line saying which, the run as root and, so that the pipe cannot be opened
// again, as nobody with root's pipe. The caller's end of the pipe is blocking afterwards as
// before. An output that is read goes on at any pace it keeps.
TEST_F(Limits, AnOutputNotReadEndsTheRun) {
  put("noise.bin", binary(8 << 20, 3));
  struct {
    const char *what;
    std::vector<std::string> limit;
    std::string line;
  } limits[] = {
      {"deadline",
       {"--deadline", "1"},
       "zipstream: output: ran past its deadline of 1 s "
       "(--deadline) (stopped)\n"},
      {"rate",
       {"--min-rate", "1000", "--rate-window", "1"},
       "zipstream: output: took 0 bytes in 1 s of waiting, under 1000 a second (--min-rate) "
       "(stopped)\n"},
  };
  for (const auto &l : limits) {
    for (const char *kind : {"pipe", "socket", "nobody's pipe"}) {
      SCOPED_TRACE(std::string(l.what) + " on a " + kind);
      bool socket = std::string(kind) == "socket";
      bool nobody = std::string(kind) == "nobody's pipe";
      if (nobody && getuid() != 0) continue;
      int fds[2];
      ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                       : pipe2(fds, O_CLOEXEC),
                0);
      int reader = fds[0], writer = fds[1];
      std::vector<std::string> args = {"-0", "-q"};
      args.insert(args.end(), l.limit.begin(), l.limit.end());
      args.push_back("noise.bin");
      std::string program = ZIPSTREAM;
      if (nobody) {
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir_ + "/noise.bin").c_str(), 0644), 0);
        // A copy nobody may run, wherever the build lies.
        std::vector<std::string> copy = staged(dir_ + "/bin", {ZIPSTREAM});
        ASSERT_EQ(copy.size(), 1u);
        program = copy[0];
      }
      int devnull = open("/dev/null", O_RDONLY);
      pid_t pid = start(args, devnull, writer, nobody ? 65534 : -1, program);
      close(devnull);
      int status = finish(pid);
      EXPECT_EQ(status, 4);
      EXPECT_EQ(err(), l.line) << "the limit's line alone";
      EXPECT_EQ(fcntl(writer, F_GETFL) & O_NONBLOCK, 0);
      close(reader);
      close(writer);
    }
  }
  Outcome read = run(
      {"-0", "-q", "--min-rate", "1000000", "--rate-window", "1", "--deadline", "60", "noise.bin"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_TRUE(complete(read.out));
}

// --size writes nothing until the walk ends: the walk itself looks at --deadline. The run is
// held, before it walks, reading its -@ list from a pipe, until the deadline has passed.
TEST_F(Limits, SizeWalkEndsAtTheDeadline) {
  put("t/a.txt", "a\n");
  int list[2], out[2];
  ASSERT_EQ(pipe2(list, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = start({"-0", "--size", "--deadline", "1", "-@"}, list[0], out[1]);
  close(list[0]);
  close(out[1]);
  // Reading its list (read(2) on descriptor 0): it has started, and its clock with it.
  std::string syscall;
  for (int i = 0; i < 2000 && syscall.rfind("0 0x0 ", 0) != 0; i++) {
    usleep(10000);
    syscall = contents("/proc/" + std::to_string(pid) + "/syscall");
  }
  ASSERT_EQ(syscall.rfind("0 0x0 ", 0), 0u) << syscall;
  timespec wait = {1, 200000000};
  nanosleep(&wait, nullptr);
  ASSERT_EQ(write(list[1], "t\n", 2), 2);
  close(list[1]);
  EXPECT_EQ(finish(pid), 4);
  char buf[64];
  EXPECT_EQ(read(out[0], buf, sizeof buf), 0);
  close(out[0]);
  EXPECT_EQ(err(), "zipstream: t: ran past its deadline of 1 s (--deadline) (stopped)\n");
}

// A run that compresses a large file and writes little or nothing meanwhile (its plan, for
// --size and --range; the run itself, into a device that takes its few bytes of deflated
// zeros at once) ends at the deadline too, not when the file is done: the walk has queued all
// its blocks by then. 4 GiB of zeros (sparse) at -9 on one thread take a minute; each mode
// must end by its deadline of 1 s (finish() gives up after 20), saying it once.
TEST_F(Limits, CompressingEndsAtTheDeadline) {
  const std::string big = dir_ + "/t/zeros";
  put("t/zeros", "");
  ASSERT_EQ(truncate(big.c_str(), off_t{4} << 30), 0);
  const std::string line =
      "zipstream: t/zeros: ran past its deadline of 1 s (--deadline) (stopped)\n";
  for (std::vector<std::string> mode :
       {std::vector<std::string>{"--size"}, std::vector<std::string>{"--range", "0-9"},
        std::vector<std::string>{}}) {
    SCOPED_TRACE(mode.empty() ? "the run" : mode[0]);
    std::vector<std::string> args = {"-9", "-q", "-j", "1", "--deadline", "1"};
    args.insert(args.end(), mode.begin(), mode.end());
    args.push_back("t");
    int devnull = open("/dev/null", O_RDWR);
    ASSERT_GE(devnull, 0);
    pid_t pid = start(args, devnull, devnull);
    close(devnull);
    EXPECT_EQ(finish(pid), 4);
    EXPECT_EQ(err(), line);
  }
}

}  // namespace
