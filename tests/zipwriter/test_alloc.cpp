// Allocation fault injection: each allocation the library makes (the writer, each entry, the
// deflation buffer, and zlib's stream set-up) fails in turn. This binary links with malloc,
// calloc and deflateInit2_ wrapped; only the library's calls are affected.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "scenario.h"

namespace {

struct AllocHook {
  bool armed = false;
  int events = 0;   // allocations seen while armed
  int failat = -1;  // the event that fails
  std::vector<std::string> kinds;
  std::vector<size_t> sizes;  // of each allocation seen, 0 for deflateInit2
} allochook;

// In a static link the wraps reach the C++ library's and zlib's own allocations too: the
// hooks' bookkeeping and zlib's stream set-up run with `inhook` set and are not counted.
bool failnow(const char *kind, size_t size = 0) {
  if (!allochook.armed || inhook) return false;
  inhook = true;
  allochook.kinds.push_back(kind);
  allochook.sizes.push_back(size);
  inhook = false;
  return allochook.events++ == allochook.failat;
}

}  // namespace

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
int __real_deflateInit2_(z_streamp, int, int, int, int, int, const char *, int);
int __real_deflate(z_streamp, int);

void *__wrap_malloc(size_t size) {
  if (failnow("malloc", size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}
void *__wrap_calloc(size_t n, size_t size) {
  if (failnow("calloc", n * size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_calloc(n, size);
}
// zlib allocates its own state inside deflateInit2_; failing the call stands for that.
int __wrap_deflateInit2_(z_streamp strm, int level, int method, int bits, int mem, int strategy,
                         const char *version, int size) {
  if (failnow("deflateInit2")) return Z_MEM_ERROR;
  bool outer = inhook;
  inhook = true;
  int result = __real_deflateInit2_(strm, level, method, bits, mem, strategy, version, size);
  inhook = outer;
  return result;
}
// A deflate that reports a broken stream on demand, for the driver's failure path.
static bool deflatebroken = false;
int __wrap_deflate(z_streamp strm, int flush) {
  if (deflatebroken) return Z_STREAM_ERROR;
  return __real_deflate(strm, flush);
}
}

namespace {

std::string messagefor(const std::string &kind, const std::string &call) {
  if (kind == "calloc") return call + ": Cannot allocate memory\n";
  if (kind == "malloc") return "zs_writeentry: Error allocating deflation buffer\n";
  return call == "zs_writeentry" ? "zs_writeentry: Error with deflateInit2()\n"
                                 : "zs_beginentry: Error with deflateInit2()\n";
}

TEST(AllocFaults, DeflateFailureInWholeAndStreamedEntries) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  deflatebroken = true;
  StderrCapture err;
  int64_t ws = 9;
  EXPECT_EQ(zs_writeentry(a, reinterpret_cast<const uint8_t *>("abc"), 3, "w", 0, 8, &ws), nullptr);
  EXPECT_EQ(ws, 0);
  zs_entry *e = zs_entrybegin(a, "s", 0, 8, nullptr);
  EXPECT_EQ(zs_entrydata(a, e, reinterpret_cast<const uint8_t *>("abc"), 3, 1, &ws), nullptr);
  EXPECT_EQ(zs_entryend(a, e, &ws), nullptr);
  deflatebroken = false;
  EXPECT_EQ(err.text(),
            "zs_deflatedata: Error in deflate() for entry: w\nzs_writeentry: Error deflating data\n"
            "zs_deflatedata: Error in deflate() for entry: s\nzs_entrydata: Error deflating data\n"
            "zs_deflatedata: Error in deflate() for entry: s\nzs_entryend(s): Error deflating data\n");
  EXPECT_EQ(ws, 0);
  EXPECT_EQ(a->entrycount, 0) << "the failed whole entry is gone, and so is the failed end's";
  EXPECT_EQ(f.bytes().size(), 31u) << "only the streamed entry's local header was written";
  zs_free(a);
}

TEST(AllocFaults, WriterAllocation) {
  allochook = AllocHook();
  allochook.armed = true;
  allochook.failat = 0;
  StderrCapture err;
  EXPECT_EQ(zs_init(1, nullptr), nullptr);
  allochook.armed = false;
  EXPECT_EQ(err.text(), "zs_init: Cannot allocate memory\n");
}

TEST(AllocFaults, EveryAllocationFailsInTurn) {
  // The C library loads its time zone data on the first gmtime_r; a static link would count
  // those allocations in the first entry's registration.
  time_t epoch = 0;
  struct tm fields;
  ASSERT_NE(gmtime_r(&epoch, &fields), nullptr);
  MemFile clean;
  zs_archive *a = zs_init(clean.fd(), nullptr);
  allochook = AllocHook();
  ScenarioResult r = runscenario(a, [] { allochook.armed = true; }, [] { allochook.armed = false; });
  ASSERT_EQ(r.failed, "");
  zs_free(a);
  std::vector<std::string> kinds = allochook.kinds;
  ASSERT_EQ(kinds, (std::vector<std::string>{"calloc", "calloc", "deflateInit2", "malloc",
                                             "calloc", "calloc", "deflateInit2"}));
  for (size_t k = 0; k < kinds.size(); k++) {
    SCOPED_TRACE(testing::Message() << "allocation " << k << " (" << kinds[k] << ")");
    MemFile f;
    zs_archive *b = zs_init(f.fd(), nullptr);
    allochook = AllocHook();
    allochook.failat = static_cast<int>(k);
    uint64_t written = 0;
    int32_t entries = 0;
    StderrCapture err;
    ScenarioResult s = runscenario(
        b, [&] { written = b->writtenbytes; entries = b->entrycount; allochook.armed = true; },
        [] { allochook.armed = false; });
    EXPECT_NE(s.failed, "");
    EXPECT_EQ(s.writestatus, 0);
    EXPECT_EQ(err.text(), messagefor(kinds[k], s.failed));
    EXPECT_EQ(b->writtenbytes, written) << "the failed call wrote nothing";
    EXPECT_EQ(b->entrycount, entries) << "and left no entry behind";
    // The writer is still usable: one more entry, a valid end.
    ASSERT_NE(zs_writeentry(b, reinterpret_cast<const uint8_t *>("ok"), 2, "after", 0, 8, nullptr), nullptr);
    EXPECT_EQ(zs_finish(b, nullptr), 0);
    zs_free(b);  // the sanitizer build fails the run on any leak
  }
}

// The same with compact entries and long names: the store and its chunks, the entries packed
// and released, a long name's copy. A failed allocation of any of them fails the call that
// needed it, with nothing written or left behind, and the writer goes on.
TEST(AllocFaults, EveryAllocationFailsInTurnWithCompactEntries) {
  time_t epoch = 0;
  struct tm fields;
  ASSERT_NE(gmtime_r(&epoch, &fields), nullptr);
  const std::string longname(300, 'n');
  auto scenario = [&](zs_archive *a, auto before, auto after) {
    EXPECT_EQ(zs_setentries(a, ZS_ENTRIES_COMPACT | ZS_ENTRIES_LONGNAMES), 0);
    before();
    zs_entry *e = zs_writeentry(a, reinterpret_cast<const uint8_t *>("long"), 4,
                                longname.c_str(), 0, 0, nullptr);
    after();
    if (e == nullptr) return ScenarioResult{"zs_writeentry", 0};
    return runscenario(a, before, after);
  };
  MemFile clean;
  zs_archive *a = zs_init(clean.fd(), nullptr);
  allochook = AllocHook();
  ScenarioResult r = scenario(a, [] { allochook.armed = true; }, [] { allochook.armed = false; });
  ASSERT_EQ(r.failed, "");
  zs_free(a);
  std::vector<std::string> kinds = allochook.kinds;
  std::vector<size_t> sizes = allochook.sizes;
  ASSERT_EQ(kinds, (std::vector<std::string>{"calloc", "malloc", "calloc", "malloc", "calloc",
                                             "calloc", "deflateInit2", "malloc", "calloc",
                                             "calloc", "deflateInit2"}))
      << "the entry and its name; the store, its chunk and the next entry; ...";
  for (size_t k = 0; k < kinds.size(); k++) {
    SCOPED_TRACE(testing::Message() << "allocation " << k << " (" << kinds[k] << ")");
    MemFile f;
    zs_archive *b = zs_init(f.fd(), nullptr);
    allochook = AllocHook();
    allochook.failat = static_cast<int>(k);
    uint64_t written = 0;
    int32_t entries = 0;
    StderrCapture err;
    ScenarioResult s = scenario(
        b, [&] { written = b->writtenbytes; entries = b->entrycount; allochook.armed = true; },
        [] { allochook.armed = false; });
    EXPECT_NE(s.failed, "");
    // The deflation buffer has its own message; every other allocation is the entry's.
    bool buffer = kinds[k] == "malloc" && sizes[k] != 301 && sizes[k] != 65536;
    EXPECT_EQ(err.text(), buffer ? messagefor("malloc", s.failed)
                                 : messagefor(kinds[k] == "deflateInit2" ? kinds[k] : "calloc",
                                              s.failed));
    EXPECT_EQ(b->writtenbytes, written) << "the failed call wrote nothing";
    EXPECT_EQ(b->entrycount, entries) << "and left no entry behind";
    ASSERT_NE(zs_writeentry(b, reinterpret_cast<const uint8_t *>("ok"), 2, "after", 0, 8, nullptr), nullptr);
    EXPECT_EQ(zs_finish(b, nullptr), 0);
    zs_free(b);
  }
}

}  // namespace
