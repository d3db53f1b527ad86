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
} allochook;

// In a static link the wraps reach the C++ library's and zlib's own allocations too: the
// hooks' bookkeeping and zlib's stream set-up run with `inhook` set and are not counted.
bool failnow(const char *kind) {
  if (!allochook.armed || inhook) return false;
  inhook = true;
  allochook.kinds.push_back(kind);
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
  if (failnow("malloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}
void *__wrap_calloc(size_t n, size_t size) {
  if (failnow("calloc")) {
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
            "zs_deflatedata: Error in deflate() for entry: s\nzs_entryend(s): Error deflating "
            "data\n");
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

// Runs `scenario` (a writer, a hook before each library call, one after) once on a clean
// writer to learn the allocations it makes, which must be `expected`, then once for each of
// them with that one failing: the call that needed it fails with the line `message` gives
// for that allocation (its index and the call), having written nothing and left no entry
// behind, and the writer goes on to one more entry and a valid end.
template <typename Scenario, typename Message>
void failineachallocation(Scenario scenario, const std::vector<std::string> &expected,
                          Message message) {
  // The C library loads its time zone data on the first gmtime_r; a static link would count
  // those allocations in the first entry's registration.
  time_t epoch = 0;
  struct tm fields;
  ASSERT_NE(gmtime_r(&epoch, &fields), nullptr);
  MemFile clean;
  zs_archive *a = zs_init(clean.fd(), nullptr);
  allochook = AllocHook();
  ScenarioResult r = scenario(
      a, [] { allochook.armed = true; }, [] { allochook.armed = false; });
  ASSERT_EQ(r.failed, "");
  zs_free(a);
  ASSERT_EQ(allochook.kinds, expected);
  for (size_t k = 0; k < expected.size(); k++) {
    SCOPED_TRACE(testing::Message() << "allocation " << k << " (" << expected[k] << ")");
    MemFile f;
    zs_archive *b = zs_init(f.fd(), nullptr);
    allochook = AllocHook();
    allochook.failat = static_cast<int>(k);
    uint64_t written = 0;
    int32_t entries = 0;
    StderrCapture err;
    ScenarioResult s = scenario(
        b,
        [&] {
          written = b->writtenbytes;
          entries = b->entrycount;
          allochook.armed = true;
        },
        [] { allochook.armed = false; });
    EXPECT_NE(s.failed, "");
    EXPECT_EQ(s.writestatus, 0);
    EXPECT_EQ(err.text(), message(k, s.failed));
    EXPECT_EQ(b->writtenbytes, written) << "the failed call wrote nothing";
    EXPECT_EQ(b->entrycount, entries) << "and left no entry behind";
    // The writer is still usable: one more entry, a valid end.
    ASSERT_NE(zs_writeentry(b, reinterpret_cast<const uint8_t *>("ok"), 2, "after", 0, 8, nullptr),
              nullptr);
    EXPECT_EQ(zs_finish(b, nullptr), 0);
    zs_free(b);  // the sanitizer build fails the run on any leak
  }
}

TEST(AllocFaults, EveryAllocationFailsInTurn) {
  const std::vector<std::string> kinds = {"calloc", "calloc", "deflateInit2", "malloc",
                                          "calloc", "calloc", "deflateInit2"};
  failineachallocation(
      [](zs_archive *a, auto before, auto after) { return runscenario(a, before, after); }, kinds,
      [&](size_t k, const std::string &call) { return messagefor(kinds[k], call); });
}

// The same with compact entries and long names: the store and its chunks, the entries packed
// and released, a long name's copy. A failed allocation of any of them fails the call that
// needed it, with nothing written or left behind, and the writer goes on.
TEST(AllocFaults, EveryAllocationFailsInTurnWithCompactEntries) {
  const std::string longname(300, 'n');
  auto scenario = [&](zs_archive *a, auto before, auto after) {
    EXPECT_EQ(zs_setentries(a, ZS_ENTRIES_COMPACT | ZS_ENTRIES_LONGNAMES), 0);
    before();
    zs_entry *e = zs_writeentry(a, reinterpret_cast<const uint8_t *>("long"), 4, longname.c_str(),
                                0, 0, nullptr);
    after();
    if (e == nullptr) return ScenarioResult{"zs_writeentry", 0};
    return runscenario(a, before, after);
  };
  // The entry and its name's copy; the store, its first chunk and the next entry; then as
  // without compact entries, with the deflation buffer (the third malloc) the one allocation
  // that has a line of its own.
  const std::vector<std::string> kinds = {"calloc", "malloc", "calloc",       "malloc",
                                          "calloc", "calloc", "deflateInit2", "malloc",
                                          "calloc", "calloc", "deflateInit2"};
  failineachallocation(scenario, kinds, [&](size_t k, const std::string &call) {
    return messagefor(k == 7 || kinds[k] == "deflateInit2" ? kinds[k] : "calloc", call);
  });
}

}  // namespace
