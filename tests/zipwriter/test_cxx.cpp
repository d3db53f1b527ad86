// The C++ face: its example compiled and run, and its errors thrown with errno.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support.h"
#include "zipwriter.hpp"

namespace {

TEST(CxxFace, ExampleReadsBack) {
  MemFile f;
  std::string text = "42 | 2011/03/11 05:46:24.12 | 38.297 | 142.373 | 29.0\n";
  std::vector<uint8_t> samples = randombytes(500000, 3);
  {
    zipwriter::writer zip(f.fd());
    zip.add("notes.txt", text.data(), text.size(), 1623764731);
    zipwriter::entrystream s = zip.begin("trace.bin", 1623764731, zipwriter::stored);
    s.write(samples.data(), 200000);
    s.write(samples.data() + 200000, samples.size() - 200000);
    s.write(nullptr, 0);
    s.end();
    zipwriter::entrystream t = zip.begin("ended.txt", 0);
    t.write(text.data(), text.size());
    t.end();
    zip.finish();
  }
  std::string dir = tempdir();
  f.save(dir + "/cxx.zip");
  RunResult r = run(
      "python3 -c 'import sys, zipfile, zlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, i.file_size, zlib.crc32(z.read(i)))' " +
      dir + "/cxx.zip");
  run("rm -rf " + dir);
  EXPECT_EQ(r.status, 0);
  uint32_t crc = static_cast<uint32_t>(crc32(0, samples.data(), static_cast<uInt>(samples.size())));
  uint32_t textcrc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
  EXPECT_EQ(r.out, "notes.txt " + std::to_string(text.size()) + " " + std::to_string(textcrc) +
                       "\ntrace.bin 500000 " + std::to_string(crc) + "\nended.txt " +
                       std::to_string(text.size()) + " " + std::to_string(textcrc) + "\n");
}

TEST(CxxFace, ErrorsThrowWithErrno) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  StderrCapture err;
  zipwriter::writer zip(full);
  try {
    zip.add("x", "abc", 3, 0);
    FAIL() << "no exception";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code().value(), ENOSPC);
    EXPECT_NE(std::string(e.what()).find("zs_writeentry"), std::string::npos) << e.what();
  }
  close(full);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  signal(SIGPIPE, SIG_IGN);
  zipwriter::writer piped(p[1]);
  try {
    piped.begin("y", 0);
    FAIL() << "no exception";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code().value(), EPIPE);
    EXPECT_NE(std::string(e.what()).find("zs_entrybegin"), std::string::npos) << e.what();
  }
  close(p[1]);
  MemFile f;
  zipwriter::writer fresh(f.fd());
  EXPECT_THROW(fresh.add(std::string(256, 'n'), "", 0, 0), std::invalid_argument);
  EXPECT_THROW(fresh.add(std::string("a\0b", 3), "", 0, 0), std::invalid_argument);
  EXPECT_THROW(fresh.begin(std::string(256, 'n'), 0), std::invalid_argument);
  EXPECT_NO_THROW(fresh.add(std::string(255, 'n'), "", 0, 0)) << "a refused name is no failure";
  // With long names: up to 65,535 bytes, whole; past that refused too.
  fresh.setentries(ZS_ENTRIES_LONGNAMES | ZS_ENTRIES_COMPACT);
  EXPECT_EQ(fresh.add(std::string(4000, 'n'), "", 0, 0)->namelength, 4000);
  EXPECT_EQ(fresh.begin(std::string(65535, 'n'), 0).end()->namelength, 65535);
  try {
    fresh.add(std::string(65536, 'n'), "", 0, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "zipwriter: entry name longer than 65535 bytes");
  }
  EXPECT_THROW(fresh.setentries(8), std::system_error);
  EXPECT_TRUE(f.bytes().size() > 255);
  std::string text = err.text();
  EXPECT_NE(text.find("Error writing ZIP local header: No space left on device\n"),
            std::string::npos);
  EXPECT_NE(text.find("Error writing ZIP local header: Broken pipe\n"), std::string::npos);
}

// What Python's zipfile reads from the archive: "name size" per entry, after testzip.
std::string pythonlists(const MemFile &f) {
  std::string dir = tempdir();
  f.save(dir + "/a.zip");
  RunResult r = run(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, i.file_size)' " +
      dir + "/a.zip 2>&1");
  run("rm -rf " + dir);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// Each call the writer refuses while a stream is open throws logic_error and writes nothing:
// the archive comes out the same as one written without them.
TEST(CxxFace, CallsWhileAStreamIsOpenAreRefused) {
  MemFile clean, refused;
  for (MemFile *f : {&clean, &refused}) {
    zipwriter::writer zip(f->fd());
    zipwriter::entrystream s = zip.begin("s.txt", 0);
    s.write("abc", 3);
    if (f == &refused) {
      EXPECT_THROW(zip.begin("t.txt", 0), std::logic_error);
      EXPECT_THROW(zip.add("u.txt", "x", 1, 0), std::logic_error);
      EXPECT_THROW(zip.finish(), std::logic_error);
    }
    s.write("def", 3);
    s.end();
    EXPECT_THROW(s.write("x", 1), std::logic_error) << "an ended stream";
    EXPECT_THROW(s.end(), std::logic_error);
    zipwriter::entrystream t = zip.begin("t.txt", 0, zipwriter::stored);
    zipwriter::entrystream moved(std::move(t));
    EXPECT_THROW(t.write("x", 1), std::logic_error) << "a moved-from stream";
    EXPECT_THROW(zip.add("u.txt", "x", 1, 0), std::logic_error) << "the moved stream is open";
    moved.write("gh", 2);
    moved.end();
    zip.finish();
  }
  EXPECT_EQ(refused.bytes(), clean.bytes());
  EXPECT_EQ(pythonlists(clean), "s.txt 6\nt.txt 2\n");
}

// A stream that outlives its writer, or whose writer is move-assigned over, is inert.
TEST(CxxFace, StreamCutOffFromItsWriterIsInert) {
  MemFile f, g;
  {
    std::optional<zipwriter::writer> zip;
    zip.emplace(f.fd());
    zipwriter::entrystream s = zip->begin("lost.txt", 0);
    s.write("abc", 3);
    zip.reset();  // the writer, its archive and the entry are gone
    EXPECT_THROW(s.write("x", 1), std::logic_error);
    EXPECT_THROW(s.end(), std::logic_error);
  }  // and the stream's destructor touches nothing (the sanitizer build would see it)
  zipwriter::writer a(f.fd());
  zipwriter::entrystream s = a.begin("old.txt", 0);
  a = zipwriter::writer(g.fd());
  EXPECT_THROW(s.write("x", 1), std::logic_error);
  a.add("new.txt", "new", 3, 0);
  a.finish();
  EXPECT_EQ(pythonlists(g), "new.txt 3\n");

  // A writer moved with its stream open takes the stream along.
  MemFile h;
  zipwriter::writer b(h.fd());
  zipwriter::entrystream t = b.begin("t.txt", 0);
  zipwriter::writer c(std::move(b));
  EXPECT_THROW(b.add("x", "x", 1, 0), std::logic_error) << "a moved-from writer";
  t.write("abcd", 4);
  EXPECT_THROW(c.finish(), std::logic_error);
  t.end();
  c.finish();
  EXPECT_EQ(pythonlists(h), "t.txt 4\n");
}

// After a failed call, or a stream abandoned by an exception, the archive is incomplete and
// every later call says so.
TEST(CxxFace, FailedOrAbandonedArchiveRefusesFurtherCalls) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  {
    StderrCapture err;
    zipwriter::writer zip(full);
    EXPECT_THROW(zip.add("x", "abc", 3, 0), std::system_error);
    EXPECT_THROW(zip.add("y", "abc", 3, 0), std::logic_error);
    EXPECT_THROW(zip.begin("z", 0), std::logic_error);
    EXPECT_THROW(zip.finish(), std::logic_error);
  }
  close(full);

  MemFile f;
  zipwriter::writer zip(f.fd());
  zip.add("first.txt", "1", 1, 0);
  try {
    zipwriter::entrystream s = zip.begin("abandoned.txt", 0);
    s.write("abc", 3);
    throw std::runtime_error("reading the source failed");
  } catch (const std::runtime_error &) {
  }
  try {
    zip.add("later.txt", "2", 1, 0);
    FAIL() << "no exception";
  } catch (const std::logic_error &e) {
    EXPECT_NE(std::string(e.what()).find("incomplete"), std::string::npos) << e.what();
  }
  EXPECT_THROW(zip.finish(), std::logic_error);

  // A failed write inside a stream marks the writer failed too.
  MemFile g;
  zipwriter::writer w(g.fd());
  zipwriter::entrystream s = w.begin("s", 0, zipwriter::stored);
  writehook = WriteHook();
  writehook.failat = 0;
  writehook.failerrno = EIO;
  {
    StderrCapture err;
    EXPECT_THROW(s.write("abc", 3), std::system_error);
  }
  writehook = WriteHook();
  EXPECT_THROW(s.write("abc", 3), std::logic_error);
  EXPECT_THROW(s.end(), std::logic_error);
  EXPECT_THROW(w.finish(), std::logic_error);
}

// end() is the only commit. A stream destroyed without it leaves its entry out and the writer
// failed, however it came about: an exception thrown and caught inside the stream's scope
// (which std::uncaught_exceptions() cannot see), one still unwinding, or an early exit; only
// the bytes of the entry went out, no central directory. A stream ended inside a destructor
// that runs while an exception unwinds is committed as any other.
struct WritesInItsDestructor {
  zipwriter::writer *zip;
  bool end;
  ~WritesInItsDestructor() {
    zipwriter::entrystream s = zip->begin("from-destructor.txt", 0);
    s.write("cleanup", 7);
    if (end) s.end();
  }
};

TEST(CxxFace, OnlyEndCommitsAStream) {
  enum How { caught, unwinding, leftscope };
  for (How how : {caught, unwinding, leftscope}) {
    SCOPED_TRACE(how);
    MemFile f;
    zipwriter::writer zip(f.fd());
    zip.add("first.txt", "1", 1, 0);
    try {
      zipwriter::entrystream s = zip.begin("cut.txt", 0, zipwriter::stored);
      s.write("the first half of ", 18);
      if (how == caught) {
        try {
          throw std::runtime_error("reading the source failed");
        } catch (const std::runtime_error &) {
        }
      } else if (how == unwinding) {
        throw std::runtime_error("reading the source failed");
      }
    } catch (const std::runtime_error &) {
    }
    size_t before = f.bytes().size();
    try {
      zip.finish();
      FAIL() << "finish went through";
    } catch (const std::logic_error &e) {
      EXPECT_STREQ(e.what(),
                   "zipwriter::writer::finish: the archive is incomplete after a "
                   "stream was destroyed without end()");
    }
    EXPECT_THROW(zip.add("later.txt", "2", 1, 0), std::logic_error);
    std::vector<uint8_t> bytes = f.bytes();
    EXPECT_EQ(bytes.size(), before) << "nothing written after the stream";
    std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.substr(text.size() - 18), "the first half of ");
    EXPECT_EQ(text.find("PK\x01\x02"), std::string::npos) << "a central directory went out";
  }

  for (bool end : {true, false}) {
    SCOPED_TRACE(end);
    MemFile f;
    zipwriter::writer zip(f.fd());
    try {
      WritesInItsDestructor guard{&zip, end};
      throw std::runtime_error("unwinding");
    } catch (const std::runtime_error &) {
    }
    if (end) {
      zip.finish();
      EXPECT_EQ(pythonlists(f), "from-destructor.txt 7\n");
    } else {
      EXPECT_THROW(zip.finish(), std::logic_error);
    }
  }
}

// Modes and time options through the C++ face: given to a streamed entry while it is open, to
// a whole one later; a refused value throws EINVAL and leaves the writer usable.
TEST(CxxFace, ModesAndTimes) {
  MemFile f;
  zipwriter::writer zip(f.fd());
  zip.settimes(ZS_TIMES_EXTENDED);
  zipwriter::entrystream s = zip.begin("run.sh", 1623764731, zipwriter::stored);
  zip.setmode(s.entry(), 0100755);
  s.write("x", 1);
  s.end();
  zs_entry *e = zip.add("d/", nullptr, 0, 1623764731, zipwriter::stored);
  auto code = [](auto call) {
    try {
      call();
    } catch (const std::system_error &error) {
      return error.code().value();
    }
    return 0;
  };
  StderrCapture err;
  EXPECT_EQ(code([&] { zip.settimes(8); }), EINVAL);
  EXPECT_EQ(code([&] { zip.setmode(e, 0x10000); }), EINVAL);
  err.text();
  zip.setmode(e, 0700);
  zip.finish();
  std::vector<uint8_t> b = f.bytes();
  size_t cd = static_cast<size_t>(zip.get()->centraldiroffset);
  EXPECT_EQ(le32(b, cd + 38), 0100755u << 16);
  EXPECT_EQ(le16(b, cd + 30), 9) << "extended timestamp";
  cd += 46 + 6 + 9;
  EXPECT_EQ(le32(b, cd + 38), 040700u << 16 | 0x10);
}

}  // namespace

namespace {

// What a hook's exception says: which line it was thrown on.
struct HookThrew : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every call that can fail takes the exception a throwing message hook left: it comes out of
// the call whose line the hook was given, and a later failure throws its own. A hook that does
// not throw leaves the calls' system_error (EINVAL) naming the C call.
TEST(CxxFace, HookExceptionComesOutOfTheCallThatRaisedIt) {
  zs_entryplan bad = {"p", 0, -1, -1, 0, 0, 0};
  zs_length length{};
  std::string toolong(65536, 'c');
  using Call = std::function<void(zipwriter::writer &, zs_entry *)>;
  struct Case {
    const char *call;
    Call refused;
    std::string line;
  } cases[] = {
      {"zs_settimes", [](auto &w, auto) { w.settimes(0x63); }, "zs_settimes: Unknown flags 0x63"},
      {"zs_entrymode", [](auto &w, auto e) { w.setmode(e, 0x10000); },
       "zs_entrymode(e): Mode 0200000 is more than a file type and permission bits"},
      {"zs_setlevel", [](auto &w, auto) { w.setlevel(0); },
       "zs_setlevel: Level 0 is not 1 to 9, or -1 for zlib's default"},
      {"zs_setcomment", [&](auto &w, auto) { w.setcomment(toolong); },
       "zs_setcomment: A comment of 65536 bytes is longer than 65535"},
      {"zs_setstartoffset", [](auto &w, auto) { w.setstartoffset(5); },
       "zs_setstartoffset: The archive has begun"},
      {"zs_archivelength", [&](auto &w, auto) { w.archivelength(&bad, 1); },
       "zs_archivelength(p): Negative size -1"},
      {"zs_lengthadd", [&](auto &w, auto) { w.lengthadd(length, bad); },
       "zs_lengthadd(p): Negative size -1"},
  };
  for (const Case &c : cases) {
    for (bool throwing : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.call << (throwing ? ", throwing hook" : ", quiet hook"));
      bool full = false;
      std::vector<std::string> lines;
      zipwriter::writer zip([&](const uint8_t *, size_t n) {
        if (!full) return static_cast<int64_t>(n);
        errno = ENOSPC;
        return int64_t(-1);
      });
      zip.setmessages([&](std::string_view line) {
        lines.emplace_back(line);
        if (throwing) throw HookThrew("hook threw on: " + std::string(line));
      });
      zs_entry *e = zip.add("e", "", 0, 0, zipwriter::stored);
      try {
        c.refused(zip, e);
        ADD_FAILURE() << "no exception";
      } catch (const HookThrew &error) {
        EXPECT_TRUE(throwing);
        EXPECT_EQ(std::string(error.what()), "hook threw on: " + c.line);
      } catch (const std::system_error &error) {
        EXPECT_FALSE(throwing);
        EXPECT_EQ(error.code().value(), EINVAL);
        EXPECT_NE(std::string(error.what()).find(c.call), std::string::npos) << error.what();
      }
      // The next failure throws its own exception, not one left over.
      full = true;
      try {
        zip.add("next", "abc", 3, 0, zipwriter::stored);
        ADD_FAILURE() << "no exception";
      } catch (const HookThrew &error) {
        EXPECT_TRUE(throwing);
        EXPECT_EQ(std::string(error.what()),
                  "hook threw on: Error writing ZIP local header: No space left on device");
      } catch (const std::system_error &error) {
        EXPECT_FALSE(throwing);
        EXPECT_EQ(error.code().value(), ENOSPC);
      }
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

}  // namespace
