// Throughput of the library against the reference it cannot beat, on the same in-memory data:
// the same zlib deflate calls with the same settings and chunking done directly, plus crc32,
// and for stored data crc32 and plain write(2) of the same bytes. Sinks: /dev/null and a pipe
// drained by a thread. At the end, the library's throughput as a ratio to the reference.
//
// ZS_BENCH_MIB sets the bytes per data kind (default 16).
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "corpus.h"
#include "zipwriter.h"

namespace {

const size_t chunk = 1048576;   // the library's write(2) and deflate window
const size_t piece = 209715;    // a streamed entry's deflate piece
const size_t scratch = 262144;  // the writer's scratch buffer

// A pipe whose reader thread throws everything away, or /dev/null.
class Sink {
 public:
  explicit Sink(bool pipe) {
    if (!pipe) {
      fd_ = open("/dev/null", O_WRONLY);
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) abort();
    fcntl(fds[1], F_SETPIPE_SZ, 1048576);
    fd_ = fds[1];
    reader_ = fds[0];
    thread_ = std::thread([r = reader_] {
      std::vector<char> buffer(1048576);
      while (read(r, buffer.data(), buffer.size()) > 0) {
      }
    });
  }
  ~Sink() {
    close(fd_);
    if (thread_.joinable()) thread_.join();
    if (reader_ >= 0) close(reader_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1, reader_ = -1;
  std::thread thread_;
};

void writeall(int fd, const uint8_t *p, size_t n) {
  for (size_t done = 0; done < n;) {
    size_t c = std::min(chunk, n - done);
    if (write(fd, p + done, c) != static_cast<ssize_t>(c)) abort();
    done += c;
  }
}

void deflateinit(z_stream *s) {
  *s = z_stream{};
  if (deflateInit2(s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    abort();
}

// Deflates `in` into `out` in 1 MiB input chunks and output windows, as the driver does.
size_t deflatechunks(z_stream *s, const uint8_t *in, size_t n, uint8_t *out, size_t cap,
                     bool final) {
  size_t produced = 0;
  for (size_t done = 0; done < n || (final && n == 0 && done == 0);) {
    size_t c = std::min(chunk, n - done);
    s->next_in = const_cast<Bytef *>(in + done);
    s->avail_in = static_cast<uInt>(c);
    int flush = final && done + c >= n ? Z_FINISH : Z_NO_FLUSH;
    do {
      size_t window = std::min(chunk, cap - produced);
      s->next_out = out + produced;
      s->avail_out = static_cast<uInt>(window);
      deflate(s, flush);
      produced += window - s->avail_out;
    } while (s->avail_out == 0);
    done += c;
    if (n == 0) break;
  }
  return produced;
}

// --- the reference ---

[[gnu::noinline]] void refwholedeflate(const std::vector<uint8_t> &data, int fd) {
  z_stream s;
  deflateinit(&s);
  uLong crc = crc32(0, data.data(), static_cast<uInt>(data.size()));
  benchmark::DoNotOptimize(crc);
  // Taken from malloc, not zero-filled, as the library takes its deflation buffer.
  size_t bound = deflateBound(&s, data.size());
  uint8_t *out = static_cast<uint8_t *>(malloc(bound));
  size_t n = deflatechunks(&s, data.data(), data.size(), out, bound, true);
  deflateEnd(&s);
  writeall(fd, out, n);
  free(out);
}

[[gnu::noinline]] void refstreamdeflate(const std::vector<uint8_t> &data, int fd) {
  static uint8_t out[scratch];
  z_stream s;
  deflateinit(&s);
  for (size_t call = 0; call < data.size(); call += chunk) {
    size_t callsize = std::min(chunk, data.size() - call);
    uLong crc = crc32(0, data.data() + call, static_cast<uInt>(callsize));
    benchmark::DoNotOptimize(crc);
    for (size_t p = 0; p < callsize; p += piece) {
      size_t n = std::min(piece, callsize - p);
      bool last = call + p + n == data.size();
      size_t produced = deflatechunks(&s, data.data() + call + p, n, out, scratch, last);
      if (produced > 0) writeall(fd, out, produced);
    }
  }
  deflateEnd(&s);
}

[[gnu::noinline]] void refstored(const std::vector<uint8_t> &data, int fd) {
  uLong crc = crc32(0, data.data(), static_cast<uInt>(data.size()));
  benchmark::DoNotOptimize(crc);
  writeall(fd, data.data(), data.size());
}

// The same, a 1 MiB call at a time, as the streamed entries are fed.
[[gnu::noinline]] void refstreamstored(const std::vector<uint8_t> &data, int fd) {
  uLong crc = 0;
  for (size_t call = 0; call < data.size(); call += chunk) {
    size_t n = std::min(chunk, data.size() - call);
    crc = crc32(crc, data.data() + call, static_cast<uInt>(n));
    writeall(fd, data.data() + call, n);
  }
  benchmark::DoNotOptimize(crc);
}

// --- the library ---

[[gnu::noinline]] void libwhole(const std::vector<uint8_t> &data, int fd, int method,
                                zs_archive *zip) {
  zs_init(fd, zip);
  if (zs_writeentry(zip, data.data(), static_cast<int64_t>(data.size()), "bench.dat", 0, method,
                    nullptr) == nullptr)
    abort();
}

[[gnu::noinline]] void libstream(const std::vector<uint8_t> &data, int fd, int method,
                                 zs_archive *zip) {
  zs_init(fd, zip);
  zs_entry *e = zs_entrybegin(zip, "bench.dat", 0, method, nullptr);
  for (size_t call = 0; call < data.size(); call += chunk) {
    size_t n = std::min(chunk, data.size() - call);
    if (zs_entrydata(zip, e, data.data() + call, static_cast<int64_t>(n), call + n == data.size(),
                     nullptr) == nullptr)
      abort();
  }
  if (zs_entryend(zip, e, nullptr) == nullptr) abort();
}

using LibCall = void (*)(const std::vector<uint8_t> &, int, zs_archive *);
using RefCall = void (*)(const std::vector<uint8_t> &, int);

// The timed calls go through these, so that an instruction count can take them alone
// (bench/instructions.sh), without the warm-up call that binds symbols and faults pages in.
[[gnu::noinline]] void timedlib(LibCall f, const std::vector<uint8_t> &d, int fd, zs_archive *z) {
  f(d, fd, z);
}
[[gnu::noinline]] void timedref(RefCall f, const std::vector<uint8_t> &d, int fd) { f(d, fd); }

// Collects each benchmark's time per iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    // With repetitions the fastest stands for the benchmark (on a shared machine the slower
    // runs measure the neighbours); without, its one run. Aggregates follow the runs they
    // summarise, so the minimum overwrites them.
    for (const auto &run : runs)
      if (run.run_type == Run::RT_Iteration ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min"))
        seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char **argv) {
  size_t mib = 16;
  if (const char *v = getenv("ZS_BENCH_MIB")) mib = std::strtoul(v, nullptr, 10);
  std::map<std::string, std::vector<uint8_t>> data;
  uint64_t seed = 1;
  for (const char *kind : corpus::kinds) data[kind] = corpus::make(kind, mib << 20, seed++);
  zs_archive *zip = zs_init(-1, nullptr);

  struct Mode {
    const char *name;
    LibCall lib;
    RefCall ref;
  };
  const Mode modes[] = {
      {"whole-deflate",
       [](const std::vector<uint8_t> &d, int fd, zs_archive *z) { libwhole(d, fd, 8, z); },
       refwholedeflate},
      {"stream-deflate",
       [](const std::vector<uint8_t> &d, int fd, zs_archive *z) { libstream(d, fd, 8, z); },
       refstreamdeflate},
      {"whole-stored",
       [](const std::vector<uint8_t> &d, int fd, zs_archive *z) { libwhole(d, fd, 0, z); },
       refstored},
      {"stream-stored",
       [](const std::vector<uint8_t> &d, int fd, zs_archive *z) { libstream(d, fd, 0, z); },
       refstreamstored},
  };
  std::vector<std::string> rows;
  for (const char *sink : {"null", "pipe"}) {
    for (const Mode &mode : modes) {
      for (const char *kind : corpus::kinds) {
        const std::vector<uint8_t> *d = &data[kind];
        std::string row = std::string(mode.name) + "/" + kind + "/" + sink;
        rows.push_back(row);
        bool pipe = std::string(sink) == "pipe";
        for (const char *side : {"lib", "ref"}) {
          bool lib = std::string(side) == "lib";
          benchmark::RegisterBenchmark((std::string(side) + "/" + row).c_str(),
                                       [=](benchmark::State &state) {
                                         Sink out(pipe);
                                         if (lib)
                                           mode.lib(*d, out.fd(), zip);
                                         else
                                           mode.ref(*d, out.fd());
                                         for (auto _ : state) {
                                           if (lib)
                                             timedlib(mode.lib, *d, out.fd(), zip);
                                           else
                                             timedref(mode.ref, *d, out.fd());
                                         }
                                         state.SetBytesProcessed(state.iterations() *
                                                                 static_cast<int64_t>(d->size()));
                                       })
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime()
              ->ComputeStatistics("min", [](const std::vector<double> &v) {
                return *std::min_element(v.begin(), v.end());
              });
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nLibrary throughput as a ratio to the reference (1.00 = as fast; higher is faster):\n");
  printf("%-34s %8s\n", "mode/kind/sink", "ratio");
  for (const auto &row : rows) {
    auto lib = reporter.seconds.find("lib/" + row), ref = reporter.seconds.find("ref/" + row);
    if (lib == reporter.seconds.end() || ref == reporter.seconds.end()) continue;
    printf("%-34s %8.3f\n", row.c_str(), ref->second / lib->second);
  }
  zs_free(zip);
  return 0;
}
