// What the parts of zipstream share: the options, the constants that shape an archive (the
// whole-file budget, the block size), the inputs the walk produces in archive order, and the
// calls of the files that have no header of their own (walk, beneath, report, add, output,
// limits, io, range).
#ifndef ZIPSTREAM_ZIPSTREAM_H
#define ZIPSTREAM_ZIPSTREAM_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zipwriter.h"

namespace zipstream {

struct Options {
  // What the run does with the archive.
  enum class Mode {
    archive,  // writes it
    size,     // --size: prints its length, writing nothing
    sizetag,  // --size --tag: its length and its tag
    ranges,   // --range or --expect: writes the spans asked for (all of it without --range)
  };
  Mode mode = Mode::archive;
  int level = 6;              // 0 stores; 1 to 8: libdeflate's level of that number, 9 its 12
  int threads = 0;            // -j: worker threads; 0 for as many as the CPUs this process may use
  bool streamall = false;     // -s
  bool quiet = false;         // -q
  bool verbose = false;       // -v
  bool strict = false;        // --strict: the first skipped input ends the run
  bool totals = false;        // --totals: entries and bytes on standard error at the end
  bool noattributes = false;  // -X: no modes, no extra fields, DOS times in UTC
  bool links = false;         // -y: symbolic links stored as links
  // SOURCE_DATE_EPOCH, when set: no entry time is later, and standard input's entry takes it.
  std::optional<int64_t> sourcedate;
  bool pathsfromstdin = false;    // -@
  bool stripparents = false;      // --strip-parents: names start at each path's last component
  const char *beneath = nullptr;  // --beneath: every input lies beneath this directory
  bool nullseparated = false;     // --null: the -@ list is separated by NUL bytes, not lines
  bool fsync = false;             // --fsync: -o's file is on the disk before it replaces the old
  const char *output = nullptr;   // -o, or null for standard output
  std::string stdinname = "-";    // -n with - among the paths, or --stdin-name
  std::vector<std::string> storesuffixes;  // -n without -, or --store-suffixes: name endings
                                           // stored without trying to deflate (zip's -n)
  std::vector<std::string> excludes;       // -x patterns
  std::vector<std::string> paths;
  // --range: the spans of the archive to write, ascending and apart; `last` UINT64_MAX for
  // "to the end". Empty for the whole archive (--expect alone).
  struct Span {
    uint64_t first = 0;
    uint64_t last = 0;  // inclusive
  };
  std::vector<Span> ranges;
  std::string expect;      // --expect TAG: write only if the inputs still give TAG
  std::string cache;       // --cache DIR (or --crc-cache): the cache of compressed forms
  bool cacheonly = false;  // --cache-only: --size compresses nothing, "cold" when it must
  // The limits a server puts on one run; 0 for none. The caps are counted by the walk, over
  // the entries it hands over and the sizes it saw of their files; the pace and the time
  // where the output is written (and the time by the walk too, for runs that write nothing).
  uint64_t maxentries = 0;   // --max-entries: the most entries
  uint64_t maxbytes = 0;     // --max-bytes: the most bytes of files
  uint64_t minrate = 0;      // --min-rate: bytes a second the output must take while waited on
  unsigned ratewindow = 30;  // --rate-window: the seconds of waiting that rate is taken over
  unsigned deadline = 0;     // --deadline: the seconds the run may take
};

// The whole-file budget: files up to this size are read by a worker and compressed in one
// call (CRC and sizes in the local header, the form every reader takes, and no cut in the
// deflate stream); larger ones are streamed in blocks. The budget is as large as the memory
// bound allows: a whole job holds the file and its compressed form at once, about 8 MiB. It
// does not depend on the thread count, so that the archive does not either.
const int64_t wholelimit = 4 * 1048576;
// The blocks that longer inputs are cut into, each compressed on its own by libdeflate, with
// none of the data before it, and joined into one deflate stream. Measured on the 64 MiB
// corpus files against each compressed whole: at 1 MiB the output is at most 0.27 % larger at
// level 6 and 0.35 % at 9 (the text; the 32-bit samples within 0.04 %), half what 512 KiB
// blocks cost and a quarter of 256 KiB's, for about a tenth more time than 512 KiB at 15
// threads; 2 MiB saves another 0.1 % but leaves threads idle at the end of a file (2 to 30 %
// slower). Fixed for the same reason as the budget.
const size_t blocksize = 1048576;
// What a whole job's buffer holds beyond the walk's size of the file: room to see that the
// file grew (the buffer doubles from there), or the first read of a /proc file that says it
// is empty. Small, so that a job for a small file costs little of the memory bound.
const size_t wholeslack = 4096;
// What the jobs in flight may hold per worker: a whole job's file and its compressed form.
const size_t perworkermemory = 2 * (static_cast<size_t>(wholelimit) + 65536);
// A file larger than this is streamed with the ZIP64 extra field in its local header, so that
// streaming readers expect the 8-byte sizes of its data descriptor.
const int64_t zip64above = 4294967295LL;
// The longest entry name the library stores (with ZS_ENTRIES_LONGNAMES, entries.h).
const size_t maxname = 65535;

// The mode of an entry read from a stream (standard input, a FIFO, a device): a file.
const mode_t streammode = S_IFREG | 0644;

// One input in archive order, as the walk met it.
struct Input {
  enum Kind {
    file,       // a regular file (or a link to one): a whole or a streamed entry
    directory,  // an entry "name/", stored and empty, before its contents
    link,       // with -y, a symbolic link: an entry holding its target, mode S_IFLNK
    stream,     // standard input, or a FIFO or character device named on the command line
    skip,       // cannot be archived: `reason` says why
    ownoutput,  // the archive being written, met on the walk: left out with a warning
    stop,       // descriptors or memory ran out: the run cannot go on; `reason` says which
  };
  Kind kind;
  std::string path;    // as the walk reached it (with --beneath, below its directory); "-" for
                       // standard input
  std::string name;    // the entry name (directories with their trailing "/")
  std::string reason;  // for skip
  struct stat st {};   // from the walk (for standard input: zeroed but for the time)
  std::string target;  // for link: what it points to
};

// Where the walk hands each input, in archive order. Returns false to stop the walk.
using Sink = std::function<bool(const Input &)>;

// The output's identity, so that the walk can leave the archive out of itself.
struct OutputId {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// walk.cpp: walks `options.paths` (each directory in sorted order) and hands every input to
// `sink`. `outputs` are files the walk must not archive (the archive and its temporary file).
// Returns false when the sink stopped it.
bool walk(const Options &options, const std::vector<OutputId> &outputs, const Sink &sink);

// Errors that say the process ran out of something (descriptors, memory), not that the input
// is bad: skipping the input would drop it for a reason that has nothing to do with it, so
// the run stops instead.
bool resourceerror(int error);

// The entry name of a path or of -n: relative, normalised lexically ("a/./b", "a/x/../b" and
// "/a//b" are "a/b"; ".." parts that would climb above the start are dropped).
std::string entryname(const std::string &path);

// beneath.cpp: with --beneath, opens its directory once (false after saying why); without,
// does nothing.
bool openbeneath(const Options &options);
// Whether --beneath is in force.
bool contained();
// Opens an input by its path as the walk gave it: with --beneath, resolved beneath the
// directory and never outside it (EXDEV when the path or a link leads out; O_CLOEXEC
// always); without, open(2) as it is.
int openinput(const std::string &path, int flags);
// Why openinput failed with `error`, for a message.
std::string openfailure(int error);

// report.cpp: messages on standard error, with the progress line ended first. Paths and
// names are shown through `shown`.
void warn(const std::string &path, const std::string &reason);     // "zipstream: PATH: reason"
void skipped(const std::string &path, const std::string &reason);  // "... (skipped)"
void stopped(const std::string &path, const std::string &reason);  // "... (stopped)"
// zipstream's own output met on the walk: "zipstream: PATH: left out: reason", in words that
// are not a skip's, since the exit status stays as it is.
void leftout(const std::string &path, const std::string &reason);
// A name as it may be printed: control bytes, DEL and the backslash escaped (\n, \t, \r,
// \\, \xHH), so that a name cannot move the cursor or pass for another message; past
// `shownbytes`, cut, with how many bytes more ("[... 1048176 more bytes]"), so that a message
// stays one readable line.
const size_t shownbytes = 400;
std::string shown(const std::string &name);
void message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void progressstart(bool on);
void progressadd(int64_t bytes);
void progressend();

// add.cpp (with engine.cpp and compress.cpp): writes the archive of every input to `fd`.
// Returns the exit status: 0, or 1 after skips or a failure; `finished` tells whether the
// archive is complete and worth keeping (its central directory went out, and it holds an
// entry or nothing was skipped).
// `totals`, when given, receives the entries and bytes written and whether the central
// directory went out, on every path.
struct Totals {
  int64_t entries = 0;
  uint64_t bytes = 0;
  bool complete = false;
};
int writearchive(int fd, const Options &options, const std::vector<OutputId> &outputs,
                 bool *finished, Totals *totals = nullptr);

// output.cpp: the archive's destination. For a regular FILE (or a new one) the archive goes
// to a temporary file beside it, renamed into place once complete; anything else (standard
// output, a device, a FIFO) is written directly.
struct Output {
  int fd = -1;
  std::string target;  // as given to -o, or empty for standard output
  std::string temp;    // the temporary file, or empty when writing directly
  bool sync = false;   // --fsync: the temporary file reaches the disk before the rename
};
// Opens the destination; on failure prints why and returns false. `ids` receives the files
// the walk must leave out.
bool openoutput(const Options &options, Output *out, std::vector<OutputId> *ids);
// How a run ends for its destination: with a complete archive, which closeoutput renames into
// place, or without one, whose temporary file it removes.
enum class Ending { complete, failed };
// Closes the destination as `ending` says. Returns false after printing why when that fails.
bool closeoutput(Output *out, Ending ending);
// Removes the temporary file, if one is pending, for a run that ends without closeoutput.
void discardoutput();
// The identity of an existing regular file that -o names, for --size, which opens nothing.
std::vector<OutputId> existingoutput(const Options &options);

// limits.cpp: which of the limits ended the run, for the exit status.
const int capstatus = 3;   // --max-entries or --max-bytes stopped the walk
const int timestatus = 4;  // --deadline or --min-rate stopped the run
// Starts the clock of --deadline; at the start of the run.
void startlimits(const Options &options);
// Seconds left until --deadline, negative once past it; without one, a day and more.
double timeleft();
// How a run past its deadline of `seconds` says it: "ran past its deadline of S s (--deadline)".
std::string pastdeadline(unsigned seconds);
// Notes that a limit ended the run (capstatus or timestatus; the first noted holds), from any
// thread; limitstatus gives it, or 0.
void notelimit(int status);
int limitstatus();

// io.cpp: reads that wait with poll(2) while a non-blocking descriptor has nothing, as a
// supervisor's pipe may be. Returns what read(2) returns, EINTR and EAGAIN never.
ssize_t readwaiting(int fd, void *buffer, size_t size);
// Reads until `size` bytes are in or the file ends: from the descriptor's position with
// readwaiting when `offset` is negative, else from `offset` with pread(2), which leaves the
// position alone so that threads may share the descriptor. Returns the bytes read, fewer than
// `size` only at end of file, or -1 with errno (never EINTR).
ssize_t readfull(int fd, uint8_t *buffer, size_t size, int64_t offset = -1);
// The same for writes: the archive's output function, so that a non-blocking standard output
// (node.js and some supervisors hand those out) is waited on instead of failing with EAGAIN.
// The library's own rule stays: a descriptor it writes itself must be blocking. On the paced
// output (paceoutput) a wait ends at --deadline, or when the output took less than --min-rate
// over --rate-window seconds of waiting: the write then fails with ETIMEDOUT, as a write to a
// reader that went away fails with EPIPE, after a line saying which limit it was.
ssize_t writewaiting(int fd, const void *data, size_t size);
// With --min-rate or --deadline, makes the waits on output `fd` ones that can end: a pipe or
// FIFO is opened again non-blocking (a description of its own, so that the caller's keeps its
// flags), a socket is written with MSG_DONTWAIT; a file or device does not wait for a reader.
// unpaceoutput puts back what paceoutput had to change in a shared description.
void paceoutput(const Options &options, int fd);
void unpaceoutput();
// strerror_r's text for `error`.
std::string errortext(int error);
// Opens a file the walk met as a regular file, for reading (a whole job's on a worker, a
// streamed file's on the walk; where the archive's length is planned and the file's data is
// not needed, only to judge it as the run would). O_NONBLOCK: should it have been replaced by
// a FIFO since, opening must not wait for a writer; for a regular file it changes nothing.
// Returns the descriptor, or -1 with `reason` saying why and `error` the errno behind it (0 for
// a file that is no longer regular).
int openregular(const std::string &path, struct stat *st, std::string *reason, int *error);

// range.cpp: archives of a length known before the first byte is written: a plan, the run
// with every file archived at the size the walk measured, through an output that counts; for
// --range and --expect, then the run once more over the same walk, writing the bytes asked
// for.
// --size and --size --tag: prints the length of the archive the same options would write
// (and its tag), compressing only what the cache does not know. Returns the exit status.
int printsize(const Options &options, const std::vector<OutputId> &outputs);
// Parses the text of --range ("A-B", "A-", comma-separated, ascending); false if malformed.
bool parseranges(const std::string &text, std::vector<Options::Span> *spans);
// --range and --expect: writes the spans (or the whole archive) to `fd`. `finished` tells
// whether every byte asked for went out. Returns the exit status.
// `totals`, when given, receives the entries planned, the bytes written and whether every
// byte asked for went out.
int writeranges(int fd, const Options &options, const std::vector<OutputId> &outputs,
                bool *finished, Totals *totals = nullptr);

}  // namespace zipstream

#endif
