// zipstream: writes one ZIP archive of files, directory trees or standard input to standard
// output (or a file), front to back, never seeking, so that it can feed a pipe or a socket.
// This file: the options and the exit status.
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "zipstream.h"
#include "zipwriter.h"

namespace {

const char usage[] =
    "Usage: zipstream [-0qrsvXy@] [-1..-9] [-j N] [-o FILE] [-n NAME] [-x PATTERN]... [--strict] "
    "[--size] [--totals] [--beneath DIR] [--strip-parents] PATH...\n"
    "Writes a ZIP archive of the files and directory trees given to standard output.\n"
    "  -0          store entries instead of deflating them\n"
    "  -1 .. -9    deflate, from fastest to smallest (default 6)\n"
    "  -j N        compress with N threads (default: one per CPU this process may use);\n"
    "              the archive is the same whatever N\n"
    "  -s          stream every file (CRC and sizes in a data descriptor after its data)\n"
    "  -q          no progress on standard error\n"
    "  -v          list each entry on standard error as it is added\n"
    "  -r          accepted and ignored: directories are always walked\n"
    "  -X          store no modes and no extra fields, DOS times in UTC: the plain bytes\n"
    "              (entries keep each file's mode and exact time by default)\n"
    "  -y          store symbolic links as links (by default a link to a file is archived\n"
    "              as the file, and other links are skipped with a warning)\n"
    "  -o FILE     write the archive to FILE (- for standard output); an existing FILE is\n"
    "              replaced only once the new archive is complete\n"
    "  -n NAME     entry name for standard input, given as the path - (default -); without\n"
    "              the path -, zip's -n SUFFIXES: as --store-suffixes\n"
    "  --stdin-name NAME  entry name for standard input, given as the path -\n"
    "  --store-suffixes LIST  store files whose names end with one of LIST (colon-separated,\n"
    "              case ignored: .gz:.jpg) without trying to deflate them\n"
    "  -x PATTERN  leave out entries whose name matches PATTERN (fnmatch(3), * matches /);\n"
    "              a directory left out takes its contents with it; repeatable\n"
    "  -@          read the paths to archive from standard input, one per line\n"
    "  --null      with -@: the paths are separated by NUL bytes (find -print0)\n"
    "  --fsync     with -o FILE: flush the new archive to the disk before it replaces FILE\n"
    "  --strict    stop at the first input that cannot be archived, leaving the archive\n"
    "              without its central directory (by default it is skipped with a warning)\n"
    "  --size      print the size in bytes of the archive the same command would write, and\n"
    "              write nothing (not for standard input or FIFOs); a deflated archive is\n"
    "              compressed once to know it, but for what the cache (--cache) holds\n"
    "  --totals    at the end, print the entries and bytes written on standard error:\n"
    "              \"zipstream: N entries, B bytes, complete\" (or \"incomplete\", when the\n"
    "              archive has no central directory)\n"
    "  --beneath DIR  take every PATH relative to DIR and archive nothing that does not\n"
    "              lie beneath it: links are followed, to files and directories alike, only\n"
    "              where they stay beneath DIR (others are skipped with a warning), and no\n"
    "              rename during the run can lead outside\n"
    "  --strip-parents  name each PATH's entries from its last component on (a/b/c gives\n"
    "              c/...), as if archived from inside its parent directory\n"
    "  --tag       with --size, print after the size a tag that changes whenever the\n"
    "              archive's bytes may: names, sizes, times, modes, options, its length\n"
    "  --range A-B,...  write only bytes A to B (counted from 0, B included; A- to the end)\n"
    "              of the archive the same command would write, reading (and compressing)\n"
    "              only what they need; ascending\n"
    "  --expect TAG  write (the archive, or --range) only if the inputs still give TAG\n"
    "              With --range or --expect every file is archived at the size measured\n"
    "              before writing; one that shrinks, fails to read or reads otherwise\n"
    "              ends the output early\n"
    "  --cache DIR  keep each file's CRC-32 and compressed size in DIR between runs (for\n"
    "              the same level), so that --size, --range and --expect need not read it\n"
    "              again; --crc-cache DIR is the same\n"
    "  --cache-only  with --size: compress nothing; print \"cold\" instead of the size when\n"
    "              the cache does not hold every file's compressed size\n"
    "  --max-entries N  stop before an entry past the first N (exit status 3)\n"
    "  --max-bytes N  stop before a file that takes the files' sizes, as the walk sees\n"
    "              them, past N bytes (exit status 3)\n"
    "              At a cap the archive ends without its central directory; --size prints\n"
    "              nothing\n"
    "  --min-rate B  stop when the output takes fewer than B bytes a second over\n"
    "              --rate-window S seconds (default 30) of waiting on it (exit status 4)\n"
    "  --deadline S  stop once the run has taken S seconds (exit status 4)\n"
    "  -h, --help  this help\n"
    "  --version   the version\n"
    "SOURCE_DATE_EPOCH, when set, is the latest entry time, and standard input's.\n"
    "Exit status: 0 archive complete; 1 archive complete but inputs were skipped, or a\n"
    "failure that left it without its central directory; 2 usage error; 3 stopped at\n"
    "--max-entries or --max-bytes; 4 stopped by --deadline or --min-rate.\n";

// Each worker may hold about 10 MiB: more threads than this is a typing error.
const long maxthreads = 1024;

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null before anything else is
// opened, so that no file of ours (the archive's temporary file, a directory) takes their
// number and receives what is meant for them: warnings written into the archive, the archive
// read back as standard input. Each is opened the wrong way round, so that using it fails as
// a closed descriptor would (EBADF): an archive for a closed standard output is not sent to
// /dev/null as if it had been delivered, and a closed standard input is not an empty one.
// Standard error is opened for writing: warnings that cannot be seen are dropped. Returns
// false when one cannot be opened.
bool openstandarddescriptors() {
  const int flags[] = {O_WRONLY, O_RDONLY, O_WRONLY};
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", flags[fd]);
    if (got != fd) {
      if (got >= 0) close(got);
      return false;
    }
  }
  return true;
}

// The -@ list: standard input read to its end, cut at each newline (or NUL byte with --null).
// A line's trailing CR (a list written on Windows) is dropped; empty lines are ignored; "-"
// is a file of that name, not standard input again. A line holding a NUL byte stays as it is,
// for the walk to skip with a warning. Returns false after a read error, with errno set.
bool readpathlist(bool nullseparated, std::vector<std::string> *paths) {
  std::string all;
  char chunk[65536];
  for (;;) {
    ssize_t n = zipstream::readwaiting(0, chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  const char separator = nullseparated ? '\0' : '\n';
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find(separator, at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    at = end + 1;
    if (!nullseparated && !line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths->push_back(line == "-" ? "./-" : line);
  }
  return true;
}

int usageerror(const std::string &what) {
  fprintf(stderr, "zipstream: %s\n%s", what.c_str(), usage);
  return 2;
}

// The value of a limit: a whole number from 1 to `most`.
bool limitvalue(const char *text, uint64_t most, uint64_t *value) {
  if (*text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1 || n > most) return false;
  *value = n;
  return true;
}

int run(int argc, char **argv) {
  using namespace zipstream;
  Options options;
  enum {
    optsize = 256,
    optstrict,
    optversion,
    optbeneath,
    optstripparents,
    opttotals,
    opttag,
    optrange,
    optexpect,
    optcache,
    optcacheonly,
    optnull,
    optfsync,
    optmaxentries,
    optmaxbytes,
    optminrate,
    optratewindow,
    optdeadline,
    optstdinname,
    optstoresuffixes
  };
  struct Limit {
    int option;
    const char *name;
    uint64_t most;
  };
  const Limit limits[] = {{optmaxentries, "--max-entries", INT64_MAX},
                          {optmaxbytes, "--max-bytes", INT64_MAX},
                          {optminrate, "--min-rate", 1ull << 40},
                          {optratewindow, "--rate-window", 86400},
                          {optdeadline, "--deadline", INT32_MAX}};
  const option longoptions[] = {{"help", no_argument, nullptr, 'h'},
                                {"beneath", required_argument, nullptr, optbeneath},
                                {"strip-parents", no_argument, nullptr, optstripparents},
                                {"totals", no_argument, nullptr, opttotals},
                                {"fsync", no_argument, nullptr, optfsync},
                                {"null", no_argument, nullptr, optnull},
                                {"size", no_argument, nullptr, optsize},
                                {"strict", no_argument, nullptr, optstrict},
                                {"version", no_argument, nullptr, optversion},
                                {"tag", no_argument, nullptr, opttag},
                                {"range", required_argument, nullptr, optrange},
                                {"expect", required_argument, nullptr, optexpect},
                                {"cache", required_argument, nullptr, optcache},
                                {"crc-cache", required_argument, nullptr, optcache},
                                {"cache-only", no_argument, nullptr, optcacheonly},
                                {"max-entries", required_argument, nullptr, optmaxentries},
                                {"max-bytes", required_argument, nullptr, optmaxbytes},
                                {"min-rate", required_argument, nullptr, optminrate},
                                {"rate-window", required_argument, nullptr, optratewindow},
                                {"deadline", required_argument, nullptr, optdeadline},
                                {"stdin-name", required_argument, nullptr, optstdinname},
                                {"store-suffixes", required_argument, nullptr, optstoresuffixes},
                                {nullptr, 0, nullptr, 0}};
  opterr = 0;
  bool size = false, tag = false, range = false;
  // -n: standard input's name where - is among the paths, else zip's suffixes (below).
  const char *nvalue = nullptr;
  bool stdinnamed = false;
  std::string suffixes;
  int c;
  while ((c = getopt_long(argc, argv, ":0123456789sqvrXyj:o:n:x:@h", longoptions, nullptr)) != -1) {
    switch (c) {
      case 'h': fputs(usage, stdout); return 0;
      case optversion: printf("zipstream %s\n", ZS_VERSION); return 0;
      case optsize: size = true; break;
      case optstrict: options.strict = true; break;
      case optbeneath: options.beneath = optarg; break;
      case optstripparents: options.stripparents = true; break;
      case opttotals: options.totals = true; break;
      case opttag: tag = true; break;
      case optrange:
        if (!parseranges(optarg, &options.ranges))
          return usageerror(std::string("--range ") + optarg +
                            ": spans A-B or A- (bytes from 0, B included), ascending, apart");
        range = true;
        break;
      case optexpect: options.expect = optarg; break;
      case optcache: options.cache = optarg; break;
      case optcacheonly: options.cacheonly = true; break;
      case optnull: options.nullseparated = true; break;
      case optfsync: options.fsync = true; break;
      case optmaxentries:
      case optmaxbytes:
      case optminrate:
      case optratewindow:
      case optdeadline: {
        const Limit &limit = *std::find_if(std::begin(limits), std::end(limits),
                                           [&](const Limit &l) { return l.option == c; });
        uint64_t value = 0;
        if (!limitvalue(optarg, limit.most, &value))
          return usageerror(std::string(limit.name) + " " + optarg + ": a whole number from 1 to " +
                            std::to_string(limit.most));
        if (c == optmaxentries) options.maxentries = value;
        if (c == optmaxbytes) options.maxbytes = value;
        if (c == optminrate) options.minrate = value;
        if (c == optratewindow) options.ratewindow = static_cast<unsigned>(value);
        if (c == optdeadline) options.deadline = static_cast<unsigned>(value);
        break;
      }
      case 's': options.streamall = true; break;
      case 'q': options.quiet = true; break;
      case 'v': options.verbose = true; break;
      case 'r': break;
      case 'X': options.noattributes = true; break;
      case 'y': options.links = true; break;
      case '@': options.pathsfromstdin = true; break;
      case 'o': options.output = optarg; break;
      case 'j': {
        char *end = nullptr;
        errno = 0;
        long n = strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || n < 1 || n > maxthreads)
          return usageerror(std::string("-j ") + optarg + ": a number of threads from 1 to " +
                            std::to_string(maxthreads));
        options.threads = static_cast<int>(n);
        break;
      }
      case 'n': nvalue = optarg; break;
      case optstdinname:
        options.stdinname = optarg;
        stdinnamed = true;
        break;
      case optstoresuffixes: suffixes += std::string(suffixes.empty() ? "" : ":") + optarg; break;
      case 'x': options.excludes.push_back(optarg); break;
      case ':': return usageerror(std::string("option needs a value: ") + argv[optind - 1]);
      case '?':
        return usageerror(optopt != 0 ? std::string("unknown option: -") + char(optopt)
                                      : std::string("unknown option: ") + argv[optind - 1]);
      default:
        if (c >= '0' && c <= '9') options.level = c - '0';
        break;
    }
  }
  for (int i = optind; i < argc; i++) options.paths.push_back(argv[i]);
  // The reproducible-builds convention: a decimal count of seconds since 1970, UTC. A value
  // that is not one is an error, not something to ignore: the archive would differ unseen.
  const char *epoch = getenv("SOURCE_DATE_EPOCH");
  if (epoch != nullptr && *epoch != '\0') {
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(epoch, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || epoch[0] < '0' || epoch[0] > '9') {
      // One line: the setting is the environment's, not the command line's.
      message(
          "zipstream: SOURCE_DATE_EPOCH=%s: not a whole number of seconds since "
          "1970-01-01 00:00:00 UTC\n",
          shown(epoch).c_str());
      return 2;
    }
    options.sourcedate = value;
  }
  bool readsstdin = false;
  for (const auto &path : options.paths) readsstdin = readsstdin || path == "-";
  if (options.beneath != nullptr && readsstdin)
    return usageerror("--beneath archives what lies beneath its directory: not standard input");
  if (options.pathsfromstdin && readsstdin)
    return usageerror("-@ and the path - both read standard input");
  // zipstream's -n names standard input; zip's lists suffixes to store: without the path -
  // there is no standard input to name, so the value is zip's.
  if (nvalue != nullptr && readsstdin && stdinnamed)
    return usageerror("-n and --stdin-name both name standard input");
  if (nvalue != nullptr && readsstdin) options.stdinname = nvalue;
  // The option that gave standard input's name, as the user spelled it, for the lines below.
  const std::string nameoption = stdinnamed ? "--stdin-name " : "-n ";
  if (nvalue != nullptr && !readsstdin)
    suffixes += std::string(suffixes.empty() ? "" : ":") + nvalue;
  for (size_t at = 0; at <= suffixes.size();) {
    size_t colon = std::min(suffixes.find(':', at), suffixes.size());
    if (colon > at) options.storesuffixes.push_back(suffixes.substr(at, colon - at));
    at = colon + 1;
  }
  if (options.paths.empty() && !options.pathsfromstdin) return usageerror("no paths given");
  if (tag && !size) return usageerror("--tag goes with --size");
  bool ranges = range || !options.expect.empty();
  if (ranges && size) return usageerror("--size writes no archive: no --range or --expect");
  if (options.cacheonly && !size) return usageerror("--cache-only goes with --size");
  if (size) options.mode = tag ? Options::Mode::sizetag : Options::Mode::size;
  if (ranges) options.mode = Options::Mode::ranges;
  // A name for data never ends in "/": readers would make a directory of it.
  if (!options.stdinname.empty() && options.stdinname.back() == '/')
    return usageerror(nameoption + options.stdinname + ": an entry name for data cannot end in /");
  if (readsstdin && entryname(options.stdinname).empty())
    return usageerror(nameoption + (options.stdinname.empty() ? "''" : options.stdinname) +
                      ": empty entry name");
  if (options.nullseparated && !options.pathsfromstdin) return usageerror("--null needs -@");
  // --deadline counts from here, the -@ list's reading included.
  startlimits(options);
  if (options.pathsfromstdin && !readpathlist(options.nullseparated, &options.paths)) {
    message("zipstream: -@: standard input: %s\n", strerror(errno));
    return 1;
  }

  // A reader that goes away must end the run with a status, not with SIGPIPE; a file that
  // reaches RLIMIT_FSIZE, with EFBIG on the failure path, not with SIGXFSZ.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  if (!openbeneath(options)) return 1;
  if (size) {
    int status = printsize(options, existingoutput(options));
    return limitstatus() != 0 ? limitstatus() : status;
  }

  // Each entry's buffers are freed once it is written. By default glibc hands the top of the
  // heap back to the kernel at every such free and takes it again, zero-filled, for the next
  // entry; keeping it costs nothing and saves two brk calls and the page faults per entry.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // Every thread keeps its own malloc arena, glibc's default: the engine's big buffers come
  // from its pool (pool.h), which unmaps what it frees, so an arena holds only small files'
  // buffers and records; one arena for all threads made trees of small files 1.5 to 2.2 times
  // slower on 15 threads (docs/benchmarks.md).
  Output out;
  std::vector<OutputId> ids;
  if (!openoutput(options, &out, &ids)) return 1;
  paceoutput(options, out.fd);
  bool finished = false;
  Totals totals;
  int status = ranges ? writeranges(out.fd, options, ids, &finished, &totals)
                      : writearchive(out.fd, options, ids, &finished, &totals);
  unpaceoutput();
  if (!closeoutput(&out, finished ? Ending::complete : Ending::failed)) status = 1;
  if (limitstatus() != 0) status = limitstatus();
  if (options.totals)
    message("zipstream: %lld entries, %llu bytes, %s\n", static_cast<long long>(totals.entries),
            static_cast<unsigned long long>(totals.bytes),
            totals.complete ? "complete" : "incomplete");
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (!openstandarddescriptors()) return 1;
  // The C++ runtime sets aside room for its exceptions as the program starts; under a limit so
  // tight (ulimit -v) that the heap cannot give a few hundred kilobytes now, that failed too,
  // and no later failure could be reported but by std::terminate: the run stops here.
  void *room = malloc(256 * 1024);
  if (room == nullptr) {
    fputs("zipstream: out of memory (stopped)\n", stderr);
    return 1;
  }
  free(room);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    // While the options are read, or -o settled: nothing is written yet, or only the
    // temporary file, which goes.
    zipstream::discardoutput();
    zipstream::message("zipstream: out of memory (stopped)\n");
    return 1;
  }
}
