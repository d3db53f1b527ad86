// The length call against the bytes really written: each archive of the table is measured by
// zs_archivelength and by zs_lengthadd / zs_lengthtotal, then written through a counting output
// function. Gigabytes cost nothing: raw entries hand the library a mapping it never reads (any
// read of it would crash the test), and the counting function does not read either.
#include <sys/mman.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

// Checks the ZIP length predictions against real output, and checks how bad plans are refused. A
// table of cases holds entry plans plus archive settings; the main test turns the plans into the
// library's own structs, asks for the length in one call and again entry by entry, then replays
// the same case through the writing calls and compares the three totals. The prediction and the
// writing use separate archive handles, so both must be given the same time and entry flags before
// their first entry. The remaining tests cover a change of settings between two measurements and
// the error messages.
const int64_t G4 = 0x100000000ll;  // 4 GiB

// Owns its name, unlike zs_entryplan, which holds a bare pointer. The default time fits an
// unsigned 32-bit count of seconds, so a case that turns on extended timestamps gets that field
// unless its plan overrides the time.
struct Plan {
  std::string name;
  int64_t compressed;
  int64_t uncompressed;
  int method = 0;
  bool streamed = false;
  int flags = 0;
  int64_t modtime = 1600000000;
};

Plan whole(std::string name, int64_t size) { return {std::move(name), size, size}; }
Plan streamed(std::string name, int64_t size, int flags = 0) {
  return {std::move(name), size, size, 0, true, flags};
}
Plan deflated(std::string name, int64_t compressed, int64_t uncompressed, bool stream = false) {
  return {std::move(name), compressed, uncompressed, 8, stream, 0};
}

// With own set, write() passes uncompressed bytes of real data and ignores compressed, so such
// plans need equal sizes and method 0. An expected of -1 means no hand-computed length; the other
// checks still run.
struct Case {
  const char *what;
  std::vector<Plan> entries;
  int timeflags = 0;
  bool own = false;       // written by zs_writeentry / zs_entrydata with real data (stored)
  int64_t expected = -1;  // a length known by hand, where there is one
  int entryflags = 0;     // zs_setentries
};

// Sizes cycle through 0, 1 and 2 bytes, so empty entries are among them. The counts used sit
// around 65,535, the largest value of the 16-bit entry count in the ordinary end record.
std::vector<Plan> many(int n) {
  std::vector<Plan> out;
  for (int i = 0; i < n; i++) out.push_back(whole("e" + std::to_string(i), i % 3));
  return out;
}

// The hand lengths add up fixed ZIP records: for "a" with 3 bytes, a local header of 30 + 1, the
// data 3, a central header of 46 + 1 and an end record of 22 give 103; streaming adds a 16-byte
// data descriptor, giving 119. The same 31-byte local header explains sizes such as 0xFFFFFFFF -
// 31, which put whatever follows the entry at exactly offset 0xFFFFFFFF.
const std::vector<Case> &cases() {
  static const std::string n255(255, 'n');
  static const std::vector<Case> all = {
      {"no entries", {}, 0, false, 22},
      {"one stored whole entry", {whole("a", 3)}, 0, true, 103},
      {"one stored streamed entry", {streamed("a", 3)}, 0, true, 31 + 3 + 16 + 47 + 22},
      {"255-byte names and a longer one, cut",
       {whole(n255, 10), streamed(n255 + "x", 10), whole(std::string(300, 'y'), 0)},
       0,
       true},
      {"UTF-8 names", {whole("données/été.txt", 5), streamed("地震/余震.csv", 7)}, 0, true},
      {"65,534 entries", many(65534)},
      {"65,535 entries: the ZIP64 end records by count", many(65535)},
      {"65,536 entries", many(65536)},
      {"whole entries around 4 GiB",
       {whole("a", G4 - 2), whole("b", G4 - 1), whole("c", G4), deflated("d", 1000, G4 - 1),
        deflated("e", 1000, G4 + 1)}},
      {"streamed without the ZIP64 flag around 4 GiB",
       {streamed("a", G4 - 2), streamed("b", G4 - 1), streamed("c", G4),
        deflated("d", 1000, G4 + 5, true)}},
      {"streamed with the ZIP64 flag",
       {streamed("a", 1000, ZS_ENTRY_ZIP64), streamed("b", G4, ZS_ENTRY_ZIP64),
        streamed("c", G4 - 1, ZS_ENTRY_ZIP64)}},
      {"entries after one of exactly 0xFFFFFFFF bytes",
       {streamed("a", G4 - 1), whole("b", 5), deflated("c", 1000, G4 - 1, true), whole("d", 0),
        whole("e", 0)}},
      {"a local header at 0xFFFFFFFF and one past it",
       {whole("a", 0xFFFFFFFFll - 31), whole("b", 0), whole("c", 0)}},
      {"central directory at 0xFFFFFFFE", {whole("a", 0xFFFFFFFEll - 31)}},
      {"central directory at 0xFFFFFFFF", {whole("a", 0xFFFFFFFFll - 31)}},
      {"deflated raw entries", {deflated("a", 12345, 99999), deflated("b", 7, 0, true)}},
      {"extended timestamps, one time out of their range",
       {whole("a", 3), streamed("b", 4), Plan{"c", 1, 1, 0, false, 0, 1ll << 40}},
       ZS_TIMES_EXTENDED,
       true},
      {"local DOS times", {whole("a", 3), streamed("b", 4)}, ZS_TIMES_LOCAL, true},
      {"NTFS times, with and without the extended timestamp, from 1601 on",
       {Plan{"1960", 1, 1, 0, false, 0, -301233599}, Plan{"2021", 1, 1, 0, true, 0, 1623764731},
        Plan{"2110", 1, 1, 0, false, 0, 4432276801ll},
        Plan{"1600", 1, 1, 0, false, 0, -11644473601ll}},
       ZS_TIMES_EXTENDED | ZS_TIMES_NTFS,
       true},
      {"long names, compact entries",
       {whole(std::string(300, 'a'), 3), streamed(std::string(4000, 'b'), 10),
        whole(std::string(65535, 'c'), 0), streamed("d", 1)},
       0,
       true,
       -1,
       ZS_ENTRIES_LONGNAMES | ZS_ENTRIES_COMPACT},
      {"long names, the 5 GiB raw entries",
       {whole(std::string(300, 'a'), G4 + 5), deflated(std::string(4000, 'b'), 10, G4, true)},
       ZS_TIMES_EXTENDED,
       false,
       -1,
       ZS_ENTRIES_LONGNAMES},
  };
  return all;
}

// The result borrows the name's characters, so the Plan must outlive it and must not be a
// temporary copy.
zs_entryplan cplan(const Plan &p) {
  return {p.name.c_str(), p.modtime,          p.compressed, p.uncompressed,
          p.method,       p.streamed ? 1 : 0, p.flags};
}

// Adds through context without a null check, so an archive opened with a null context can be used
// for measuring only.
int64_t count(void *context, const uint8_t *, size_t size) {
  *static_cast<uint64_t *>(context) += size;
  // Reports the whole buffer as taken.
  return static_cast<int64_t>(size);
}

// A mapping the size of the largest entry, never read: data for raw entries.
const uint8_t *unreadable() {
  // Being static, the mapping is made once and shared by all cases. PROT_NONE makes any access
  // fault, and MAP_NORESERVE asks for no swap to back it. The extra 1 MiB leaves room for the
  // largest single raw entry, G4 + 5 bytes.
  static void *region = mmap(nullptr, static_cast<size_t>(G4 + 1048576), PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return region == MAP_FAILED ? nullptr : static_cast<const uint8_t *>(region);
}

// Writes the archive of `c` through a counting output; returns the bytes the output took.
int64_t write(const Case &c) {
  uint64_t taken = 0;
  zs_archive *a = zs_initoutput(count, &taken, nullptr);
  EXPECT_EQ(zs_settimes(a, c.timeflags), 0);
  EXPECT_EQ(zs_setentries(a, c.entryflags), 0);
  const uint8_t *region = unreadable();
  std::vector<uint8_t> data;
  bool ok = true;
  for (const Plan &p : c.entries) {
    const char *name = p.name.c_str();
    if (c.own) data.assign(static_cast<size_t>(p.uncompressed), 'd');
    if (!p.streamed) {
      // The raw call is given a CRC of 0 because the data cannot be read; the field takes four
      // bytes whatever its value, so the length is unaffected.
      ok = c.own ? zs_writeentry(a, data.data(), p.uncompressed, name, p.modtime, 0, nullptr) !=
                       nullptr
                 : zs_writeentryraw(a, region, p.compressed, p.uncompressed, 0, name, p.modtime,
                                    p.method, nullptr) != nullptr;
    } else {
      zs_entry *e = zs_entrybeginx(a, name, p.modtime, p.method,
                                   p.flags | (c.own ? 0 : ZS_ENTRY_RAW), nullptr);
      ok = e != nullptr;
      if (ok && c.own) {
        ok = zs_entrydata(a, e, data.data(), p.uncompressed, 1, nullptr) == e;
      } else if (ok && p.method == 8) {
        // Goes in one call, since the compressed and uncompressed sizes differ and cannot be split
        // piece by piece.
        ok = zs_entrydataraw(a, e, region, p.compressed, p.uncompressed, 0, nullptr) == e;
      } else {
        // Stored pieces of at most 1 GiB, as a caller feeding a large entry would.
        for (int64_t done = 0; ok && done < p.compressed;) {
          // An entry of G4 - 1 bytes becomes three pieces of 1 GiB and one a byte shorter. Every
          // piece starts at the same region pointer, as only the sizes matter.
          int64_t piece = std::min<int64_t>(p.compressed - done, 1ll << 30);
          ok = zs_entrydataraw(a, e, region, piece, piece, 0, nullptr) == e;
          done += piece;
        }
      }
      ok = ok && zs_entryend(a, e, nullptr) == e;
    }
    // Leaves the loop with ok false, so zs_finish is skipped but the archive is still freed below.
    if (!ok) break;
  }
  ok = ok && zs_finish(a, nullptr) == 0;
  EXPECT_TRUE(ok);
  // Must come before zs_free, which ends the life of the archive.
  EXPECT_EQ(a->writtenbytes, taken);
  zs_free(a);
  return ok ? static_cast<int64_t>(taken) : -1;
}

TEST(Length, EqualsTheBytesWritten) {
  // Has to precede the first call of unreadable(): with a 32-bit size_t the mapping size would
  // wrap to 1 MiB.
  if (sizeof(void *) < 8) GTEST_SKIP() << "the 4 GiB mapping needs a 64-bit host";
  ASSERT_NE(unreadable(), nullptr);
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.what);
    std::vector<zs_entryplan> plans;
    // Iterates by reference so that the name pointers stay valid; the strings live in the static
    // table.
    for (const Plan &p : c.entries) plans.push_back(cplan(p));
    zs_archive *a = zs_initoutput(count, nullptr, nullptr);  // never written to
    ASSERT_EQ(zs_settimes(a, c.timeflags), 0);
    ASSERT_EQ(zs_setentries(a, c.entryflags), 0);
    int64_t predicted = zs_archivelength(a, plans.data(), static_cast<int64_t>(plans.size()));
    zs_length running{};
    // Entries are added in archive order, because the offset at which an entry starts decides
    // whether its central header needs ZIP64 fields.
    for (const zs_entryplan &p : plans) ASSERT_EQ(zs_lengthadd(a, &running, &p), 0);
    int64_t stepwise = zs_lengthtotal(a, &running);
    EXPECT_EQ(a->writtenbytes, 0u);
    zs_free(a);

    int64_t real = write(c);
    // Needed beside the equalities: if the prediction and the writing both failed, -1 would equal
    // -1.
    EXPECT_GT(real, 0);
    EXPECT_EQ(predicted, real);
    EXPECT_EQ(stepwise, real);
    EXPECT_EQ(running.entries, c.entries.size());
    if (c.expected >= 0) {
      EXPECT_EQ(real, c.expected);
    }
  }
}

// The length follows the archive's settings: the same entries with and without the extended
// timestamp differ by its 9 bytes in each header of the entries whose time it can hold.
TEST(Length, FollowsTheArchiveSettings) {
  zs_archive *a = zs_initoutput(count, nullptr, nullptr);
  // The second time, 2 to the 40th, exceeds 32 bits, so only "a" gains the field: 9 bytes in its
  // local header and 9 in its central one, 18 in all.
  zs_entryplan plans[] = {{"a", 1600000000, 3, 3, 0, 0, 0}, {"b", 1ll << 40, 3, 3, 0, 1, 0}};
  int64_t plain = zs_archivelength(a, plans, 2);
  ASSERT_EQ(zs_settimes(a, ZS_TIMES_EXTENDED), 0);
  EXPECT_EQ(zs_archivelength(a, plans, 2), plain + 2 * 9);
  zs_free(a);
}

TEST(Length, Refusals) {
  zs_archive *a = zs_initoutput(count, nullptr, nullptr);
  // Messages are spelled for zs_archivelength; the loop derives the zs_lengthadd wording from
  // them.
  struct Bad {
    zs_entryplan plan;
    const char *message;
  } bad[] = {
      {{"neg", 0, -1, -1, 0, 0, 0}, "zs_archivelength(neg): Negative size -1"},
      {{"m", 0, 1, 1, 3, 0, 0}, "zs_archivelength(m): Unrecognized compression method: 3"},
      {{"s", 0, 1, 2, 0, 0, 0},
       "zs_archivelength(s): Stored data of 1 bytes with an uncompressed size of 2"},
      {{"f", 0, 1, 1, 0, 1, 0x10}, "zs_archivelength(f): Unknown flags 0x10 for a streamed entry"},
      {{"w", 0, 1, 1, 0, 0, ZS_ENTRY_ZIP64},
       "zs_archivelength(w): Unknown flags 0x2 for a whole entry"},
      {{"big", 0, INT64_MAX, INT64_MAX, 0, 0, 0},
       "zs_archivelength(big): The archive would pass 9223372036854775807 bytes"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.message);
    StderrCapture err;
    // A valid entry comes first, so the refusal of the second must turn the whole result into -1
    // rather than return a partial length.
    zs_entryplan both[] = {{"ok", 0, 5, 5, 0, 0, 0}, b.plan};
    EXPECT_EQ(zs_archivelength(a, both, 2), -1);
    zs_length running{};
    EXPECT_EQ(zs_lengthadd(a, &running, &both[0]), 0);
    // Taken after the valid entry was added, so the comparison is with a total that is not zero.
    zs_length before = running;
    EXPECT_EQ(zs_lengthadd(a, &running, &b.plan), -1);
    EXPECT_EQ(std::memcmp(&running, &before, sizeof running), 0) << "a refusal changes nothing";
    std::string lengthadd = b.message;
    lengthadd.replace(0, std::strlen("zs_archivelength"), "zs_lengthadd");
    // One capture spans both refused calls, so the text holds their two lines in call order, and
    // the accepted "ok" entry must print nothing.
    EXPECT_EQ(err.text(), std::string(b.message) + "\n" + lengthadd + "\n");
  }
  StderrCapture err;
  EXPECT_EQ(zs_archivelength(nullptr, nullptr, 0), -1);
  EXPECT_EQ(zs_archivelength(a, nullptr, 1), -1);
  // A null array is accepted when the count is 0 and measures as an empty archive, just the
  // 22-byte end record.
  EXPECT_EQ(zs_archivelength(a, nullptr, 0), 22);
  zs_entryplan noname = {nullptr, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(zs_archivelength(a, &noname, 1), -1);
  EXPECT_EQ(err.text(), "") << "NULL arguments fail silently";
  zs_free(a);
}

}  // namespace
