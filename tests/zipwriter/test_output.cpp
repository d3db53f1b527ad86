// Output through a function and messages through a hook: a function output writes the bytes a
// descriptor gets, resumes its partial counts and interruptions, and fails as a descriptor
// fails; the hook gets the lines standard error would get; a socket whose peer went away gives
// EPIPE, not SIGPIPE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scenario.h"
#include "zipwriter.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// An output function into memory, with the faults a descriptor can show.
struct Memory {
  Bytes bytes;
  std::vector<size_t> sizes;  // what each call was offered
  int failat = -1;            // this call returns -1 with failerrno
  int failerrno = 0;
  int zeroat = -1;  // this call returns 0
  int overat = -1;  // this call claims one byte more than it was offered
  enum Partial { whole, onebyte, half, allbutone } partial = whole;  // on every call
  bool eintr = false;  // every other call fails with EINTR, taking nothing

  static int64_t write(void *context, const uint8_t *data, size_t size) {
    Memory *m = static_cast<Memory *>(context);
    int call = static_cast<int>(m->sizes.size());
    m->sizes.push_back(size);
    if (call == m->failat) {
      errno = m->failerrno;
      return -1;
    }
    if (call == m->zeroat) return 0;
    if (call == m->overat) return static_cast<int64_t>(size) + 1;
    if (m->eintr && call % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    size_t take = size;
    switch (m->partial) {
      case whole: break;
      case onebyte: take = 1; break;
      case half: take = size > 1 ? size / 2 : 1; break;
      case allbutone: take = size > 1 ? size - 1 : 1; break;
    }
    m->bytes.insert(m->bytes.end(), data, data + take);
    return static_cast<int64_t>(take);
  }
};

uint32_t crcof(const Bytes &b) {
  return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

Bytes rawdeflate(const Bytes &in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The archives compared: each writes through the calls named and says whether all succeeded.
struct Case {
  const char *name;
  std::function<bool(zs_archive *)> write;
};

const std::vector<Case> &cases() {
  static const Bytes text = textbytes(300000, 7);
  static const Bytes packed = rawdeflate(text);
  static const std::vector<Case> all = {
      {"spine: one stored whole entry",
       [](zs_archive *a) {
         const uint8_t abc[] = {'a', 'b', 'c'};
         return zs_writeentry(a, abc, 3, "a", 0, 0, nullptr) != nullptr &&
                zs_finish(a, nullptr) == 0;
       }},
      {"whole and streamed, stored and deflated, ZIP64 end records",
       [](zs_archive *a) {
         return runscenario(
                    a, [] {}, [] {})
             .failed.empty();
       }},
      {"raw whole and raw streamed",
       [](zs_archive *a) {
         if (zs_writeentryraw(a, packed.data(), static_cast<int64_t>(packed.size()),
                              static_cast<int64_t>(text.size()), crcof(text), "raw.txt", 0, 8,
                              nullptr) == nullptr)
           return false;
         zs_entry *e = zs_entrybeginx(a, "pieces.txt", 0, 8, ZS_ENTRY_RAW, nullptr);
         return e != nullptr &&
                zs_entrydataraw(a, e, packed.data(), static_cast<int64_t>(packed.size()),
                                static_cast<int64_t>(text.size()), crcof(text), nullptr) == e &&
                zs_entryend(a, e, nullptr) == e && zs_finish(a, nullptr) == 0;
       }},
      {"ZIP64: sizes past 4 GiB, a flagged stream, an offset past 4 GiB",
       [](zs_archive *a) {
         // The declared size is what the records carry; the bytes are never inflated here.
         if (zs_writeentryraw(a, packed.data(), static_cast<int64_t>(packed.size()), 0x140000000ll,
                              0x12345678u, "big.bin", 0, 8, nullptr) == nullptr)
           return false;
         zs_entry *e = zs_entrybeginx(a, "flagged.txt", 0, 0, ZS_ENTRY_ZIP64, nullptr);
         if (e == nullptr ||
             zs_entrydata(a, e, text.data(), static_cast<int64_t>(text.size()), 1, nullptr) != e ||
             zs_entryend(a, e, nullptr) != e)
           return false;
         a->writtenbytes += 0x100000000ull;  // as if more had gone before
         return zs_writeentry(a, text.data(), 1000, "far.txt", 0, 8, nullptr) != nullptr &&
                zs_finish(a, nullptr) == 0;
       }},
  };
  return all;
}

struct Written {
  Bytes bytes;
  uint64_t writtenbytes = 0;
  bool ok = false;
  std::string messages;
};

Written throughdescriptor(const Case &c) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  Written w;
  StderrCapture err;
  w.ok = c.write(a);
  w.messages = err.text();
  w.writtenbytes = a->writtenbytes;
  w.bytes = f.bytes();
  zs_free(a);
  return w;
}

Written throughfunction(const Case &c, Memory &m) {
  zs_archive *a = zs_initoutput(Memory::write, &m, nullptr);
  EXPECT_EQ(a->fd, -1);
  Written w;
  StderrCapture err;
  w.ok = c.write(a);
  w.messages = err.text();
  w.writtenbytes = a->writtenbytes;
  w.bytes = m.bytes;
  zs_free(a);
  return w;
}

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override { resetwritehook(); }
};

TEST_F(OutputTest, FunctionOutputEqualsDescriptorOutput) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    Written d = throughdescriptor(c);
    resetwritehook();
    Memory m;
    Written f = throughfunction(c, m);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(writehook.calls, 0) << "a function output makes no write(2) call";
    EXPECT_TRUE(f.bytes == d.bytes) << f.bytes.size() << " bytes against " << d.bytes.size();
    EXPECT_EQ(f.writtenbytes, d.writtenbytes);
    EXPECT_EQ(f.messages, "");
  }
  // The spine's bytes, for a fixed point: 31 + 3 + 47 + 22.
  Memory m;
  Written spine = throughfunction(cases()[0], m);
  EXPECT_EQ(spine.bytes.size(), 103u);
}

TEST_F(OutputTest, PartialCountsAndInterruptionsAreResumed) {
  const Case &c = cases()[1];
  const Written clean = throughdescriptor(c);
  struct Mode {
    const char *name;
    Memory::Partial partial;
    bool eintr;
  } modes[] = {{"one byte per call", Memory::onebyte, false},
               {"half of each call", Memory::half, false},
               {"all but one byte of each call", Memory::allbutone, false},
               {"every other call interrupted", Memory::whole, true},
               {"interrupted and halved", Memory::half, true}};
  for (const Mode &mode : modes) {
    SCOPED_TRACE(mode.name);
    Memory m;
    m.partial = mode.partial;
    m.eintr = mode.eintr;
    Written f = throughfunction(c, m);
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.messages, "");
    EXPECT_TRUE(f.bytes == clean.bytes) << "the archive differs from the clean one";
    EXPECT_EQ(f.writtenbytes, clean.writtenbytes);
    EXPECT_GT(m.sizes.size(), 40u) << "the calls were cut up";
  }
}

// The scenario with the k-th call of the output failing, through a function and through a
// descriptor whose k-th write(2) fails: the same call fails, with the same writestatus, the
// same message (the data message shows the descriptor, -1 for a function) and the same bytes.
TEST_F(OutputTest, FunctionFailuresMatchDescriptorFailures) {
  resetwritehook();
  Written clean = throughdescriptor(cases()[1]);
  const int total = writehook.calls;
  ASSERT_GT(total, 20);
  signal(SIGPIPE, SIG_IGN);
  for (int k = 0; k < total; k++) {
    SCOPED_TRACE(testing::Message() << "call " << k << " of " << total);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    resetwritehook();
    writehook.failat = k;
    writehook.failerrno = ENOSPC;
    ScenarioResult rd;
    std::string textd;
    {
      StderrCapture err;
      rd = runscenario(
          a, [] {}, [] {});
      textd = err.text();
    }
    Bytes bytesd = f.bytes();
    uint64_t countd = a->writtenbytes;
    zs_free(a);

    Memory m;
    m.failat = k;
    m.failerrno = ENOSPC;
    a = zs_initoutput(Memory::write, &m, nullptr);
    ScenarioResult rf;
    std::string textf;
    {
      StderrCapture err;
      rf = runscenario(
          a, [] {}, [] {});
      textf = err.text();
    }
    EXPECT_NE(rf.failed, "");
    EXPECT_EQ(rf.failed, rd.failed);
    EXPECT_EQ(rf.writestatus, -1);
    EXPECT_EQ(static_cast<int>(m.sizes.size()), k + 1) << "nothing is written after the failure";
    std::string fd = "(" + std::to_string(f.fd()) + "): ";
    size_t at = textd.find(fd);
    if (at != std::string::npos) textd.replace(at, fd.size(), "(-1): ");
    EXPECT_EQ(textf, textd);
    EXPECT_NE(textf.find(strerror(ENOSPC)), std::string::npos);
    EXPECT_TRUE(m.bytes == bytesd);
    EXPECT_EQ(a->writtenbytes, countd);
    zs_free(a);
    if (::testing::Test::HasFailure()) return;
  }
  // A function that takes nothing, or claims more than it was offered, fails with EIO.
  for (bool over : {false, true}) {
    SCOPED_TRACE(over ? "more than offered" : "nothing taken");
    Memory m;
    (over ? m.overat : m.zeroat) = 0;
    zs_archive *a = zs_initoutput(Memory::write, &m, nullptr);
    StderrCapture err;
    int64_t ws = 0;
    EXPECT_EQ(zs_writeentry(a, nullptr, 0, "x", 0, 0, &ws), nullptr);
    EXPECT_EQ(ws, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(err.text(), std::string("Error writing ZIP local header: ") + strerror(EIO) + "\n");
    EXPECT_EQ(a->writtenbytes, 0u);
    EXPECT_EQ(a->entrycount, 0);
    zs_free(a);
  }
  (void)clean;
}

TEST_F(OutputTest, NullOutputFunctionIsRefused) {
  zs_archive *a = zs_init(5, nullptr);
  StderrCapture err;
  EXPECT_EQ(zs_initoutput(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(zs_initoutput(nullptr, nullptr, a), nullptr);
  EXPECT_EQ(a->fd, 5) << "the archive given stays as it was";
  EXPECT_EQ(err.text(), "zs_initoutput: No output function\nzs_initoutput: No output function\n");
  zs_free(a);
}

// Calls that fail in different ways, each with its message: refusals, a two-line deflate
// failure, a failed write, names with control bytes.
void provoke(zs_archive *a) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  zs_writeentry(a, nullptr, 5, "nodata", 0, 0, nullptr);
  zs_writeentry(a, abc, 3, "m", 0, 3, nullptr);
  zs_entrybeginx(a, "flags", 0, 0, 0x40, nullptr);
  zs_writeentryraw(a, abc, 3, 4, 0, "stored", 0, 0, nullptr);
  zs_writeentry(a, nullptr, 1, "evil\nError writing ZIP local header: forged\r\x1b[2J\x7f", 0, 0,
                nullptr);
  zs_entry *e = zs_entrybegin(a, "tab\tname", 0, 8, nullptr);
  zs_entrydata(a, e, abc, 3, 1, nullptr);
  zs_entrydata(a, e, abc, 3, 1, nullptr);  // after the end of the stream: two lines
  zs_entryend(a, e, nullptr);
}

const char *const provoked =
    "zs_writeentry(nodata): No data for 5 bytes\n"
    "Unrecognized compression method: 3\n"
    "zs_entrybeginx(flags): Unknown flags 0x40\n"
    "zs_writeentryraw(stored): Stored data of 3 bytes with an uncompressed size of 4\n"
    "zs_writeentry(evil\\x0aError writing ZIP local header: forged\\x0d\\x1b[2J\\x7f): No data "
    "for 1 bytes\n"
    "zs_deflatedata: Error with deflate(): -5\n"
    "zs_entrydata: Error deflating data\n";

TEST_F(OutputTest, HookGetsTheLinesStandardErrorGets) {
  Memory m1, m2;
  zs_archive *a = zs_initoutput(Memory::write, &m1, nullptr);
  std::string stderrtext;
  {
    StderrCapture err;
    provoke(a);
    stderrtext = err.text();
  }
  EXPECT_EQ(stderrtext, provoked);
  zs_free(a);

  std::vector<std::string> lines;
  auto collect = [](void *context, const char *line) {
    static_cast<std::vector<std::string> *>(context)->push_back(line);
    errno = ERANGE;  // a hook that changes errno must not change what the caller sees
  };
  a = zs_initoutput(Memory::write, &m2, nullptr);
  zs_setmessages(a, collect, &lines);
  {
    StderrCapture err;
    provoke(a);
    EXPECT_EQ(err.text(), "") << "with a hook, nothing goes to standard error";
  }
  std::string joined;
  for (const std::string &l : lines) joined += l + "\n";
  EXPECT_EQ(joined, stderrtext);
  for (const std::string &l : lines) EXPECT_EQ(l.find_first_of("\n\r\x1b"), std::string::npos);

  // errno after a failed write is the write's, whatever the hook did.
  lines.clear();
  m2.failat = static_cast<int>(m2.sizes.size());
  m2.failerrno = ENOSPC;
  int64_t ws = 0;
  EXPECT_EQ(zs_writeentry(a, nullptr, 0, "w", 0, 0, &ws), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ws, -1);
  EXPECT_EQ(lines, std::vector<std::string>{std::string("Error writing ZIP local header: ") +
                                            strerror(ENOSPC)});

  // A reset brings the default back.
  a = zs_initoutput(Memory::write, &m2, a);
  {
    StderrCapture err;
    zs_writeentry(a, nullptr, 5, "nodata", 0, 0, nullptr);
    EXPECT_EQ(err.text(), "zs_writeentry(nodata): No data for 5 bytes\n");
  }
  zs_free(a);
}

TEST_F(OutputTest, SilencedArchivePrintsNothing) {
  Memory loud, quiet;
  zs_archive *a = zs_initoutput(Memory::write, &loud, nullptr);
  zs_setmessages(a, nullptr, nullptr);
  zs_setmessages(nullptr, nullptr, nullptr);  // does nothing
  StderrCapture err;
  provoke(a);
  EXPECT_EQ(err.text(), "");
  zs_free(a);
  // Silence changes nothing else: the same bytes as an archive that printed.
  a = zs_initoutput(Memory::write, &quiet, nullptr);
  {
    StderrCapture other;
    provoke(a);
  }
  zs_free(a);
  EXPECT_TRUE(loud.bytes == quiet.bytes);
  EXPECT_FALSE(loud.bytes.empty());
}

TEST_F(OutputTest, LongNamesInMessagesAreWhole) {
  std::string name(3000, 'n');
  name[2000] = '\n';
  std::vector<std::string> lines;
  Memory m;
  zs_archive *a = zs_initoutput(Memory::write, &m, nullptr);
  zs_setmessages(
      a, [](void *c, const char *l) { static_cast<std::vector<std::string> *>(c)->push_back(l); },
      &lines);
  zs_writeentry(a, nullptr, 2, name.c_str(), 0, 0, nullptr);
  zs_free(a);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "zs_writeentry(" + name.substr(0, 2000) + "\\x0a" + name.substr(2001) +
                          "): No data for 2 bytes");
}

// A peer that goes away while the archive is written, with SIGPIPE at its default disposition:
// the writing process survives and the call fails with EPIPE (ECONNRESET is TCP's other way to
// say it). Runs in a child, which SIGPIPE would end.
TEST_F(OutputTest, DepartedSocketPeerGivesEpipeNotSigpipe) {
  enum Kind { unixstream, tcp };
  for (Kind kind : {unixstream, tcp}) {
    SCOPED_TRACE(kind == unixstream ? "AF_UNIX stream socket" : "TCP over loopback");
    int writerfd = -1, readerfd = -1;
    if (kind == unixstream) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      writerfd = sv[0];
      readerfd = sv[1];
    } else {
      int listener = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(listener, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
      ASSERT_EQ(listen(listener, 1), 0);
      ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
      writerfd = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_EQ(connect(writerfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
      readerfd = accept(listener, nullptr, nullptr);
      ASSERT_GE(readerfd, 0);
      close(listener);
    }
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(readerfd);
      signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      static const Bytes noise = randombytes(1 << 20, 9);
      zs_archive *a = zs_init(writerfd, nullptr);
      zs_setmessages(a, nullptr, nullptr);
      int64_t ws = 0;
      int code = 3;  // never failed
      for (int i = 0; i < 4096; i++) {
        errno = 0;
        if (zs_writeentry(a, noise.data(), static_cast<int64_t>(noise.size()), "n", 0, 0, &ws) ==
            nullptr) {
          code = ws == -1 && (errno == EPIPE || errno == ECONNRESET) ? 0 : 4;
          break;
        }
      }
      zs_free(a);
      _exit(code);
    }
    close(writerfd);
    // Take in the first part of the archive, then go away.
    Bytes first(100000);
    size_t got = 0;
    while (got < first.size()) {
      ssize_t n = read(readerfd, first.data() + got, first.size() - got);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    close(readerfd);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no call failed; 4: failed without EPIPE";
    EXPECT_EQ(le32(first, 0), 0x04034B50u) << "the archive began as usual";
  }
}

TEST_F(OutputTest, SocketOutputEqualsDescriptorOutput) {
  const Case &c = cases()[1];
  Written want = throughdescriptor(c);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Bytes got;
  std::thread reader([&] {
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = read(sv[1], chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
  });
  zs_archive *a = zs_init(sv[0], nullptr);
  EXPECT_EQ(a->socket, 1);
  resetwritehook();
  EXPECT_TRUE(c.write(a));
  EXPECT_EQ(writehook.calls, 0) << "a socket is written with send(2)";
  zs_free(a);
  close(sv[0]);
  reader.join();
  close(sv[1]);
  EXPECT_TRUE(got == want.bytes);
}

// The C++ face: a callable output gives the bytes of a descriptor; messages go to a callable or
// nowhere; an exception thrown by either comes out of the call that met it.
TEST_F(OutputTest, CxxCallableOutputAndMessages) {
  auto build = [](zipwriter::writer &zip) {
    std::string text(70000, 'x');
    zip.add("a.txt", text.data(), text.size(), 0);
    zipwriter::entrystream s = zip.begin("b.bin", 0, zipwriter::stored);
    s.write(text.data(), 1000);
    s.end();
    zip.finish();
  };
  MemFile f;
  {
    zipwriter::writer zip(f.fd());
    build(zip);
  }
  Bytes out;
  {
    zipwriter::writer zip([&out](const uint8_t *p, size_t n) {
      out.insert(out.end(), p, p + n);
      return static_cast<int64_t>(n);
    });
    zipwriter::writer moved(std::move(zip));  // the callable stays reachable after a move
    build(moved);
  }
  EXPECT_TRUE(out == f.bytes());

  std::vector<std::string> lines;
  zipwriter::writer zip(
      [](const uint8_t *, size_t) -> int64_t { throw std::runtime_error("output closed"); });
  zip.setmessages([&lines](std::string_view line) { lines.emplace_back(line); });
  {
    StderrCapture err;
    EXPECT_THROW(zip.add("a", "abc", 3, 0, zipwriter::stored), std::runtime_error);
    EXPECT_EQ(err.text(), "");
  }
  EXPECT_EQ(lines, std::vector<std::string>{std::string("Error writing ZIP local header: ") +
                                            strerror(EIO)});
  EXPECT_THROW(zip.finish(), std::logic_error) << "the archive is incomplete";

  // Silenced, and a hook that throws.
  zipwriter::writer quiet([](const uint8_t *, size_t n) { return static_cast<int64_t>(n); });
  quiet.setmessages(nullptr);
  {
    StderrCapture err;
    EXPECT_THROW(quiet.add("a", nullptr, 3, 0), std::system_error);
    EXPECT_EQ(err.text(), "");
  }
  quiet.setmessages([](std::string_view) { throw std::domain_error("hook"); });
  EXPECT_THROW(quiet.add("a", nullptr, 3, 0), std::domain_error);
  quiet.add("b", "abc", 3, 0);  // a refusal that wrote nothing leaves the writer usable
}

}  // namespace
