// Archives of a length known before the first byte: --size, --size --tag, --range and
// --expect. Each is the ordinary run's engine (archiver.h) over the walk: the plan (Pass::plan)
// makes every library call of the archive with every file at the size the walk met it, through
// an output that only counts, and notes where each input lands and what each entry's data
// holds (CRC and compressed size, from the cache where it knows them, else compressed at the
// engine's full speed); --size stops there. For --range and --expect a second pass over the
// same walk (Pass::spans) makes the same calls again with the data the spans hold and zeros of
// the planned lengths elsewhere, through an output that keeps only the spans' bytes. So a span
// is the bytes of the whole run by construction, stored or deflated, and this file keeps only
// what is its own: the spans, the tag, and the order of the passes.
//
// A file that changes after the plan never gives an archive that looks complete and is not:
// one that grew is cut at the planned size; one that shrank, fails to read, or gives other
// bytes (another CRC or compressed size), and a tree whose inputs differ on the second walk,
// end the output at once. A server that sent the planned length therefore sends exactly that
// archive or a body cut short, which every client reports.
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "archiver.h"

namespace zipstream {

bool Spans::overlaps(uint64_t from, uint64_t to) const {
  // The first span that ends at `from` or later.
  auto s = std::lower_bound(list.begin(), list.end(), from,
                            [](const Options::Span &span, uint64_t v) { return span.last < v; });
  return s != list.end() && s->first < to && from < to;
}

namespace {

// FNV-1a (64 bits) and CRC-32 of the same bytes: the tag's 24 hexadecimal digits.
struct Tagsum {
  uint64_t fnv = 14695981039346656037ULL;
  uint32_t crc = 0;
  void add(const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; i++) fnv = (fnv ^ p[i]) * 1099511628211ULL;
    crc = libdeflate_crc32(crc, p, size);
  }
  void add(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
    add(b, sizeof b);
  }
  void add(const char *text) { add(text, strlen(text)); }
  std::string text() const {
    char t[32];
    snprintf(t, sizeof t, "%016" PRIx64 "%08" PRIx32, fnv, crc);
    return t;
  }
};

// The tag of a planned archive: its inputs as the walk met them (entrycheck: names, sizes,
// times to the nanosecond, modes, link targets), the options that change its bytes, the
// versions of what writes them, and its length. No device, inode or change time: a copy of
// the tree made with cp -a or rsync -a on another server gives the same tag.
std::string tagof(const Options &options, const Plan &plan) {
  Tagsum t;
  t.add("zipstream " ZS_VERSION);
  if (options.level > 0) t.add("libdeflate " LIBDEFLATE_VERSION_STRING);
  for (uint64_t v : {static_cast<uint64_t>(options.level), static_cast<uint64_t>(options.streamall),
                     static_cast<uint64_t>(options.noattributes),
                     static_cast<uint64_t>(options.links), static_cast<uint64_t>(wholelimit),
                     static_cast<uint64_t>(blocksize), plan.checks, plan.entries, plan.total})
    t.add(v);
  return t.text();
}

// The plan: the first pass, its messages, and the cache filled with what it compressed.
// Returns -1 when it completed, else the exit status.
int makeplan(const Options &options, const std::vector<OutputId> &outputs, Cache *cache,
             Plan *plan) {
  Totals totals;
  bool finished = false;
  int status = runpass(-1, options, outputs, Pass::plan, plan, nullptr, cache, &finished, &totals);
  if (!totals.complete) return status;
  plan->tag = tagof(options, *plan);
  return -1;
}

// What --size prints of a completed plan. Returns the exit status.
int printplanned(const Options &options, const Plan &plan) {
  int printed;
  if (plan.cold)
    printed = printf("cold\n");
  else if (options.mode == Options::Mode::sizetag)
    printed = printf("%llu %s\n", static_cast<unsigned long long>(plan.total), plan.tag.c_str());
  else
    printed = printf("%llu\n", static_cast<unsigned long long>(plan.total));
  if (printed < 0 || fflush(stdout) != 0) {
    message("zipstream: standard output: %s\n", strerror(errno));
    return 1;
  }
  return plan.skips > 0 && !plan.cold ? 1 : 0;
}

}  // namespace

bool parseranges(const std::string &text, std::vector<Options::Span> *spans) {
  spans->clear();
  size_t i = 0;
  auto number = [&](uint64_t *v) {
    size_t from = i;
    *v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (*v > (UINT64_MAX - 9) / 10) return false;
      *v = *v * 10 + static_cast<uint64_t>(text[i++] - '0');
    }
    return i > from;
  };
  for (;;) {
    Options::Span s;
    if (!number(&s.first) || i >= text.size() || text[i++] != '-') return false;
    if (i == text.size() || text[i] == ',')
      s.last = UINT64_MAX;
    else if (!number(&s.last) || s.last < s.first)
      return false;
    if (!spans->empty() && s.first <= spans->back().last) return false;
    spans->push_back(s);
    if (i == text.size()) return true;
    if (text[i++] != ',') return false;
  }
}

int writeranges(int fd, const Options &options, const std::vector<OutputId> &outputs,
                bool *finished, Totals *totals) {
  *finished = false;
  Cache cache(options.cache, formsetting(options));
  Plan plan;
  int status = makeplan(options, outputs, &cache, &plan);
  if (status >= 0) {
    cache.save();
    return status;
  }
  if (!options.expect.empty() && options.expect != plan.tag) {
    message("zipstream: the inputs changed since tag %s was taken (now %s): nothing written\n",
            options.expect.c_str(), plan.tag.c_str());
    cache.save();
    return 1;
  }
  Spans spans;
  spans.list = options.ranges;
  if (spans.list.empty()) spans.list.push_back(Options::Span{0, UINT64_MAX});
  for (auto &s : spans.list) {
    if (s.first >= plan.total) {
      message("zipstream: --range: %llu is past the end of the archive (%llu bytes)\n",
              static_cast<unsigned long long>(s.first),
              static_cast<unsigned long long>(plan.total));
      cache.save();
      return 1;
    }
    s.last = std::min(s.last, plan.total - 1);
  }
  status = runpass(fd, options, outputs, Pass::spans, &plan, &spans, &cache, finished, totals);
  cache.save();
  if (status != 0) return status;
  return plan.skips > 0 ? 1 : 0;
}

int printsize(const Options &options, const std::vector<OutputId> &outputs) {
  Cache cache(options.cache, formsetting(options));
  Plan plan;
  plan.keep = false;  // the length alone: no input's place is needed
  int status = makeplan(options, outputs, &cache, &plan);
  // The length first, then the cache: whoever reads the output has it before the save.
  if (status < 0) status = printplanned(options, plan);
  cache.save();
  return status;
}

}  // namespace zipstream
