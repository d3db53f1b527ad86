// zipstream --beneath: nothing outside the directory reaches the archive, whatever links the
// tree holds, and a directory or file swapped for a link between the walk's look at a name
// and its open (at that fixed point, through the preloaded hook) leads nowhere outside either.
// Each case runs with openat2 and with the component walk of kernels without it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

class Beneath : public FolderTest {
 protected:
  Beneath() : FolderTest("beneath") {}
  void SetUp() override {
    FolderTest::SetUp();
    // root/ is served; outside/ holds what must never be archived.
    put("root/top/f.txt", "inside f\n");
    put("root/top/sub/g.txt", "inside g\n");
    put("root/other/h.txt", "other h\n");
    put("root/other/d/i.txt", "other i\n");
    put("outside/secret", "SECRET file\n");
    put("outside/dir/s.txt", "SECRET dir\n");
    link("../other/h.txt", "root/top/in-file");           // a file inside: archived as the file
    link("../other", "root/top/in-dir");                  // a directory inside: walked
    link("in-dir", "root/top/chain");                     // a link to that link: walked too
    link(dir_ + "/root/other/h.txt", "root/top/abs-in");  // absolute: counts as leading out
    link("../../outside/secret", "root/top/out-file");
    link("../../outside/dir", "root/top/out-dir");
    link("/etc/passwd", "root/top/abs-out");
    link("nowhere", "root/top/dangling");
    link(".", "root/top/self");  // loops: a directory that holds it
    link("..", "root/top/up");
    // Spares that the races swap into root/top (their targets are relative to it); not walked.
    link("../../outside/dir", "root/spare-dir");
    link("../../outside/secret", "root/spare-file");
  }

  void link(const std::string &target, const std::string &name) {
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/" + name).c_str()), 0) << name;
  }

  // zipstream -q -o x.zip (or, for --size, without -o) with the hooks preloaded and `env`
  // set, under a timeout.
  Outcome run(std::vector<std::string> args, const Env &env = {}, bool size = false,
              const std::string &nofile = "") {
    std::vector<std::string> all = {"-q"};
    if (size)
      all.push_back("--size");
    else
      all.insert(all.end(), {"-o", "x.zip"});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> wrapper;
    if (!nofile.empty()) wrapper = {"prlimit", "--nofile=" + nofile, "--"};
    return bounded(dir_, all, hooked(env), 20, wrapper);
  }

  // Every entry of x.zip as "name: contents" lines, read by Python's zipfile after its CRC
  // test; and no byte of outside/ anywhere in the archive.
  std::string entries() {
    std::string list = dir_ + "/list.txt";
    EXPECT_EQ(sh("python3 -c 'import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "assert z.testzip() is None\n"
                 "for i in z.infolist(): print(i.filename + \": \" + z.read(i).decode().strip())'"
                 " '" +
                 dir_ + "/x.zip' > '" + list + "'"),
              0);
    EXPECT_EQ(contents(dir_ + "/x.zip").find("SECRET"), std::string::npos);
    return contents(list);
  }
};

// Both ways of resolving: openat2, and the component walk where openat2 says ENOSYS.
const Env kernels[] = {{}, {{"ZIPSTREAM_TEST_NO_OPENAT2", "1"}}};

TEST_F(Beneath, LinksAreFollowedOnlyWhereTheyStayBeneath) {
  // top/chain and top/in-dir lead to the same directory: archived once, under the first.
  const std::string want =
      "top/: \n"
      "top/chain/: \n"
      "top/chain/d/: \n"
      "top/chain/d/i.txt: other i\n"
      "top/chain/h.txt: other h\n"
      "top/f.txt: inside f\n"
      "top/in-file: other h\n"
      "top/sub/: \n"
      "top/sub/g.txt: inside g\n";
  const std::string warnings =
      "zipstream: top/abs-in: link leads outside the --beneath directory (skipped)\n"
      "zipstream: top/abs-out: link leads outside the --beneath directory (skipped)\n"
      "zipstream: top/dangling: dangling link (skipped)\n"
      "zipstream: top/in-dir: directory already archived as top/chain/ (skipped)\n"
      "zipstream: top/out-dir: link leads outside the --beneath directory (skipped)\n"
      "zipstream: top/out-file: link leads outside the --beneath directory (skipped)\n"
      "zipstream: top/self: link to a directory that holds it (skipped)\n"
      "zipstream: top/up: link to a directory that holds it (skipped)\n";
  for (const auto &env : kernels) {
    SCOPED_TRACE(env.empty() ? "openat2" : "component walk");
    for (const char *threads : {"-j1", "-j4"}) {
      Outcome got = run({threads, "-0", "--beneath", "root", "top"}, env);
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.err, warnings);
      EXPECT_EQ(entries(), want);
    }
    // --size walks the same way and opens by the same rule: the length of that archive.
    Outcome size = run({"-0", "--beneath", "root", "top"}, env, true);
    EXPECT_EQ(size.out, std::to_string(contents(dir_ + "/x.zip").size()) + "\n");
    EXPECT_EQ(size.err, warnings);

    // Paths named on the command line are taken below the directory; those that lead out of
    // it are skipped. --strip-parents names entries from the last component on.
    Outcome got = run({"--beneath", "root", "--strip-parents", "other/d", "../outside", "/etc",
                       "top/out-dir", "top/in-dir/h.txt", "top/../top/sub"},
                      env);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err,
              "zipstream: ../outside: lies outside the --beneath directory (skipped)\n"
              "zipstream: /etc: lies outside the --beneath directory (skipped)\n"
              "zipstream: top/out-dir: lies outside the --beneath directory (skipped)\n");
    EXPECT_EQ(entries(), "d/: \nd/i.txt: other i\nh.txt: other h\nsub/: \nsub/g.txt: inside g\n");
  }
  // A FIFO or device named below the directory is skipped unopened, as on a walk: a run must
  // not wait for a writer that never comes, or stream a device without end.
  ASSERT_EQ(mkfifo((dir_ + "/root/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir_ + "/root/zero").c_str()), 0);
  ASSERT_EQ(sh("mknod '" + dir_ + "/root/null' c 1 3"), 0);
  Outcome special = run({"--beneath", "root", "fifo", "null", "zero", "top/f.txt"});
  EXPECT_EQ(special.status, 1);
  EXPECT_EQ(special.err,
            "zipstream: fifo: a FIFO (skipped)\n"
            "zipstream: null: a character device (skipped)\n"
            "zipstream: zero: lies outside the --beneath directory (skipped)\n");
  EXPECT_EQ(entries(), "top/f.txt: inside f\n");
  Outcome stdinput = run({"--beneath", "root", "-"});
  EXPECT_EQ(stdinput.status, 2);
  EXPECT_NE(stdinput.err.find("--beneath archives what lies beneath its directory"),
            std::string::npos);
}

// A directory, then a file, exchanged for a link that leads out, right after the walk looked
// at its name: the directory is not entered through the link and the file is not read
// through it. A plain lstat-then-open walk, or opening the file by its path, would archive
// the secret.
TEST_F(Beneath, SwappedForALinkBetweenLookAndOpen) {
  struct {
    const char *swap, *spare, *warning;
    std::string want;
  } cases[] = {
      {"root/top/sub", "root/spare-dir",
       "zipstream: top/sub: changed while the walk met it (skipped)\n",
       "top/: \ntop/f.txt: inside f\n"},
      {"root/top/f.txt", "root/spare-file",
       "zipstream: top/f.txt: leads outside the --beneath directory (skipped)\n",
       "top/: \ntop/sub/: \ntop/sub/g.txt: inside g\n"},
  };
  // Only the two names that the cases swap: the links of the fixture are tested above.
  sh("cd '" + dir_ +
     "/root/top' && rm in-file in-dir chain abs-in out-file out-dir abs-out "
     "dangling self up");
  for (const auto &c : cases) {
    for (auto env : kernels) {
      for (const char *threads : {"-j1", "-j4"}) {
        SCOPED_TRACE(std::string(c.swap) + (env.empty() ? ", openat2 " : ", component walk ") +
                     threads);
        env.emplace_back("ZIPSTREAM_TEST_EXCHANGE",
                         dir_ + "/" + c.swap + ":" + dir_ + "/" + c.spare);
        Outcome got = run({threads, "--beneath", "root", "top"}, env);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, c.warning);
        EXPECT_EQ(entries(), c.want);
        // Exchanged back for the next run.
        struct stat st;
        ASSERT_EQ(lstat((dir_ + "/" + c.swap).c_str(), &st), 0);
        ASSERT_TRUE(S_ISLNK(st.st_mode)) << "the hook did not exchange";
        ASSERT_EQ(sh("python3 -c 'import ctypes, sys; l = ctypes.CDLL(None, use_errno=True); "
                     "sys.exit(l.renameat2(-100, sys.argv[1].encode(), -100, "
                     "sys.argv[2].encode(), 2))' '" +
                     dir_ + "/" + c.swap + "' '" + dir_ + "/" + c.spare + "'"),
                  0);
      }
    }
  }
}

// A tree 100 directories deep walked with 48 descriptors allowed: the walk holds only the top
// levels open and takes deeper parents again by the same rule after each subtree, so the
// archive is the same bytes as without the limit, with --beneath and without, and by either
// way of resolving. A walk that held every level open would run out of descriptors.
TEST_F(Beneath, DeepTreeWithFewDescriptors) {
  std::string path = "root/deep";
  for (int level = 0; level < 100; level++) {
    path += "/d";
    put(path + "/f", "level " + std::to_string(level) + "\n");
  }
  for (auto env : kernels) {
    for (const char *threads : {"-j1", "-j4"}) {
      SCOPED_TRACE(std::string(env.empty() ? "openat2 " : "component walk ") + threads);
      Outcome free = run({threads, "--beneath", "root", "deep"}, env);
      ASSERT_EQ(free.status, 0) << free.err;
      std::string want = contents(dir_ + "/x.zip");
      std::string list = entries();
      EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 201);
      Outcome limited = run({threads, "--beneath", "root", "deep"}, env, false, "48");
      EXPECT_EQ(limited.status, 0) << limited.err;
      EXPECT_TRUE(contents(dir_ + "/x.zip") == want);
      ASSERT_EQ(run({threads, "root/deep"}, env).status, 0);
      want = contents(dir_ + "/x.zip");
      Outcome plain = run({threads, "root/deep"}, env, false, "48");
      EXPECT_EQ(plain.status, 0) << plain.err;
      EXPECT_TRUE(contents(dir_ + "/x.zip") == want);
    }
  }
}

}  // namespace
