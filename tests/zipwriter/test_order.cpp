// Calling order: a call that would corrupt the archive is refused with one line naming it,
// writes nothing, and leaves the archive to be completed as if it had not been made. In C++
// the same misuse, and anything after finish, throws std::logic_error.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support.h"
#include "zipwriter.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

// Each archive holds a whole entry "whole", a streamed deflated entry "done" ended once, and
// "open", a streamed deflated entry begun and fed "first part, ". The refused call is made
// while "open" is open, or, for `afterend`, once it has been ended. Then "open" is fed
// "second part" and ended (when it was not already) and the archive is finished.
struct State {
  zs_archive *a;
  zs_entry *whole, *done, *open;
  zs_archive *other;  // a second archive, for an entry that is not this archive's
  zs_entry *foreign;
};

struct Case {
  const char *name;
  bool afterend;                                 // the refused call comes after "open" was ended
  std::function<bool(State &, int64_t *)> call;  // true when it returned its failure value
  std::string message;
};

const std::vector<Case> &cases() {
  static const uint8_t raw[] = {3, 0};  // an empty raw deflate stream
  static const std::vector<Case> all = {
      {"whole entry while a stream is open", false,
       [](State &s, int64_t *ws) {
         return zs_writeentry(s.a, u8("x"), 1, "w2", 0, 0, ws) == nullptr;
       },
       "zs_writeentry(w2): Streamed entry open is still open"},
      {"raw whole entry while a stream is open", false,
       [](State &s, int64_t *ws) {
         return zs_writeentryraw(s.a, raw, 2, 0, 0, "r2", 0, 8, ws) == nullptr;
       },
       "zs_writeentryraw(r2): Streamed entry open is still open"},
      {"second stream while one is open", false,
       [](State &s, int64_t *ws) { return zs_entrybegin(s.a, "b2", 0, 8, ws) == nullptr; },
       "zs_entrybegin(b2): Streamed entry open is still open"},
      {"second raw stream while one is open", false,
       [](State &s, int64_t *ws) {
         return zs_entrybeginx(s.a, "b3", 0, 8, ZS_ENTRY_RAW, ws) == nullptr;
       },
       "zs_entrybeginx(b3): Streamed entry open is still open"},
      {"finish while a stream is open", false,
       [](State &s, int64_t *ws) { return zs_finish(s.a, ws) == -1; },
       "zs_finish: Streamed entry open is still open"},
      {"data for an ended entry while another is open", false,
       [](State &s, int64_t *ws) {
         return zs_entrydata(s.a, s.done, u8("more"), 4, 1, ws) == nullptr;
       },
       "zs_entrydata(done): Entry is not an open streamed entry"},
      {"end of an ended entry while another is open", false,
       [](State &s, int64_t *ws) { return zs_entryend(s.a, s.done, ws) == nullptr; },
       "zs_entryend(done): Entry is not an open streamed entry"},
      {"raw data for a whole entry", false,
       [](State &s, int64_t *ws) {
         return zs_entrydataraw(s.a, s.whole, raw, 2, 0, 0, ws) == nullptr;
       },
       "zs_entrydataraw(whole): Entry is not an open streamed entry"},
      {"end of another archive's entry", false,
       [](State &s, int64_t *ws) { return zs_entryend(s.a, s.foreign, ws) == nullptr; },
       "zs_entryend: Entry is not in this archive"},
      {"finished deflated entry ended twice", true,
       [](State &s, int64_t *ws) { return zs_entryend(s.a, s.done, ws) == nullptr; },
       "zs_entryend(done): Entry is not an open streamed entry"},
      {"the last entry ended twice", true,
       [](State &s, int64_t *ws) { return zs_entryend(s.a, s.open, ws) == nullptr; },
       "zs_entryend(open): Entry is not an open streamed entry"},
      {"data after the end", true,
       [](State &s, int64_t *ws) {
         return zs_entrydata(s.a, s.open, u8("late"), 4, 0, ws) == nullptr;
       },
       "zs_entrydata(open): Entry is not an open streamed entry"},
      {"end of a whole entry", true,
       [](State &s, int64_t *ws) { return zs_entryend(s.a, s.whole, ws) == nullptr; },
       "zs_entryend(whole): Entry is not an open streamed entry"},
  };
  return all;
}

// What Python's zipfile reads from the archive, one "name=content" line per entry, after
// unzip -t has tested it.
std::string readback(const MemFile &f) {
  std::string dir = tempdir();
  f.save(dir + "/a.zip");
  RunResult r = run("unzip -tqq " + quote(dir + "/a.zip") +
                    " && python3 -c 'import sys, zipfile\n"
                    "z = zipfile.ZipFile(sys.argv[1])\n"
                    "for i in z.infolist(): print(i.filename + \"=\" + z.read(i).decode())' " +
                    quote(dir + "/a.zip") + " 2>&1");
  run("rm -rf " + quote(dir));
  return r.status == 0 ? r.out : "failed: " + r.out;
}

TEST(CallingOrder, RefusalsWriteNothingAndLeaveTheArchiveWhole) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    MemFile f, g;
    State s{};
    s.a = zs_init(f.fd(), nullptr);
    s.other = zs_init(g.fd(), nullptr);
    s.foreign = zs_entrybegin(s.other, "foreign", 0, 0, nullptr);
    s.whole = zs_writeentry(s.a, u8("whole data"), 10, "whole", 0, 8, nullptr);
    s.done = zs_entrybegin(s.a, "done", 0, 8, nullptr);
    ASSERT_NE(zs_entrydata(s.a, s.done, u8("done data"), 9, 1, nullptr), nullptr);
    ASSERT_NE(zs_entryend(s.a, s.done, nullptr), nullptr);
    s.open = zs_entrybegin(s.a, "open", 0, 8, nullptr);
    ASSERT_NE(zs_entrydata(s.a, s.open, u8("first part, "), 12, 0, nullptr), nullptr);
    if (c.afterend) {
      ASSERT_NE(zs_entrydata(s.a, s.open, u8("second part"), 11, 1, nullptr), nullptr);
      ASSERT_NE(zs_entryend(s.a, s.open, nullptr), nullptr);
    }

    Bytes before = f.bytes();
    uint64_t count = s.a->writtenbytes;
    int32_t entries = s.a->entrycount;
    int64_t ws = 77;
    std::string text;
    {
      StderrCapture err;
      EXPECT_TRUE(c.call(s, &ws)) << "the call was not refused";
      text = err.text();
    }
    EXPECT_EQ(text, c.message + "\n");
    EXPECT_EQ(ws, 0);
    EXPECT_TRUE(f.bytes() == before) << "a refused call wrote";
    EXPECT_EQ(s.a->writtenbytes, count);
    EXPECT_EQ(s.a->entrycount, entries);

    if (!c.afterend) {
      EXPECT_EQ(zs_entrydata(s.a, s.open, u8("second part"), 11, 1, nullptr), s.open);
      EXPECT_EQ(zs_entryend(s.a, s.open, nullptr), s.open);
    }
    EXPECT_EQ(zs_finish(s.a, nullptr), 0);
    EXPECT_EQ(readback(f), "whole=whole data\ndone=done data\nopen=first part, second part\n");
    zs_free(s.a);
    zs_free(s.other);
  }
}

// After zs_finish the C calls go on as they always did: an entry after the central directory,
// then a second central directory listing every entry, which readers take.
TEST(CallingOrder, CallsAfterFinishAreAllowedInC) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  ASSERT_NE(zs_writeentry(a, u8("one"), 3, "one", 0, 0, nullptr), nullptr);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  ASSERT_NE(zs_writeentry(a, u8("two"), 3, "two", 0, 8, nullptr), nullptr);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  EXPECT_EQ(readback(f), "one=one\ntwo=two\n");
  zs_free(a);
}

// The C++ face: the same misuse and every writing call after finish throw std::logic_error
// and write nothing.
TEST(CallingOrder, CxxRefusalsThrowLogicError) {
  MemFile f;
  zipwriter::writer zip(f.fd());
  zip.add("whole", "whole data", 10, 0);
  // A streamed entry begun through the C calls on get() is seen too.
  zs_entry *e = zs_entrybegin(zip.get(), "c", 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_THROW(zip.add("x", "x", 1, 0), std::logic_error);
  EXPECT_THROW(zip.finish(), std::logic_error);
  ASSERT_NE(zs_entryend(zip.get(), e, nullptr), nullptr);
  zip.finish();
  const Bytes finished = f.bytes();
  const uint8_t raw[] = {3, 0};
  // The call, and the one that the message names (beginraw is begin with a flag).
  std::vector<std::pair<const char *, std::function<void()>>> after = {
      {"add", [&] { zip.add("x", "x", 1, 0); }},
      {"addraw", [&] { zip.addraw("x", raw, 2, 0, 0, 0); }},
      {"begin", [&] { zip.begin("x", 0); }},
      {"begin", [&] { zip.beginraw("x", 0); }},
      {"finish", [&] { zip.finish(); }},
  };
  for (auto &call : after) {
    SCOPED_TRACE(call.first);
    try {
      call.second();
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error &err) {
      EXPECT_EQ(std::string(err.what()),
                std::string("zipwriter::writer::") + call.first + ": the archive is finished");
    }
  }
  EXPECT_TRUE(f.bytes() == finished);
  EXPECT_EQ(readback(f), "whole=whole data\nc=\n");
}

}  // namespace
