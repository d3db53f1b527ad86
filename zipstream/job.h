// The archiver's payload: one step of the archive, in archive order. The walk creates it (add.cpp),
// a worker does its work when it has any (work.cpp), and the writer thread then writes it
// (write.cpp). What the engine keeps of it while it is in flight (its memory, its descriptor,
// its readiness) is the engine's own ticket (engine.h). Each field has one meaning.
#ifndef ZIPSTREAM_JOB_H
#define ZIPSTREAM_JOB_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cache.h"
#include "pool.h"

namespace zipstream {

// A regular file's descriptor, held by the jobs that read it: closed when the last goes.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile();
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  const int fd;
};

struct Job {
  enum Kind {
    skip,       // `path` cannot be archived: `reason`
    ownoutput,  // the archive itself, met on the walk: `reason`
    refused,    // standard input, a FIFO or a device, where the archive's length must be
                //   known before it is read: the run ends with status 2
    directory,  // an empty stored entry
    link,       // a stored entry holding a link's target, `target`
    whole,      // a worker reads the file and compresses it whole
    begin,      // a streamed entry begins
    block,      // a block of a streamed entry: `data` as the walk read it, or the block at
                //   `offset` of `file`, which a worker reads; the entry's last with `last`
    end,        // the streamed entry ends
    failed,     // reading the streamed entry failed, or (with --range and --expect) a file
                //   is not what the plan found (`reason`): the run ends
    stop,       // descriptors or memory ran out (`reason`, about `path` unless it is empty):
                // the run ends
  };
  explicit Job(Kind k) : kind(k) {}
  Job(const Job &) = delete;
  Job &operator=(const Job &) = delete;

  Kind kind;
  // The entry. A block carries only `path` and the file's place and size.
  std::string path;       // as messages name it; "-" for standard input
  std::string name;       // the entry name
  std::string target;     // a link's target
  int64_t modtime = 0;    // the time and mode the entry is written with: the walk's, or where
  mode_t mode = 0;        //   the run reads a file to its end, the file's as opened
  int64_t walksize = -1;  // a regular file's size as the walk met it; -1 for standard input,
                          // a FIFO or a device
  FileKey key;            // a regular file as the walk met it: what its status once read is
                          // checked against, and what the cache knows it by
  bool deflate = false;   // its data is deflated (the entry's form tries deflate; a whole one
                          // that deflate does not make smaller is stored)

  // The data. A block of a file the workers read: the file (held open until the entry's end
  // is written) and where the block starts; `planned`, the last block of the walk's size,
  // which reads one byte more to see whether the file grew since.
  std::shared_ptr<const OpenFile> file;
  int64_t offset = 0;
  bool planned = false;
  bool last = false;         // the entry's last block
  bool readdata = true;      // a whole job's or a block's data is read (and compressed); else its
                             // file is only opened, to judge it, or not even that (a block)
  bool known = false;        // its CRC and compressed size are known before it is read (from
  uint32_t knowncrc = 0;     //   the plan or the cache): what it is written with, or
  uint64_t knownpacked = 0;  //   checked against when it is read

  // What the work found.
  Buffer data;             // a block's input, or a whole file as read (what a stored entry holds)
  Buffer out;              // the data deflated
  int64_t readsize = 0;    // the bytes read of the file (a block's, a whole file's)
  uint32_t crc = 0;        // of those bytes
  std::string reason;      // why the input is skipped or the run ends (see the kinds); a whole
                           // file that could not be read: why
  bool streamson = false;  // the file goes on past what was read (a whole file past the
                           // budget, a last planned block that found more): the writer streams
                           // the rest from `file`, before any later job
  bool changed = false;    // a whole file, or a streamed file's end: its status once read
                           // differs from the walk's
  int64_t grew = 0;        // where the length is fixed: the file's size when found larger
                           // than the walk's (it is cut there)

  // For --size, --range and --expect (Pass::plan and Pass::spans).
  uint64_t check = 0;  // the input as the walk met it (entrycheck), for the plan and the tag
  size_t record = 0;   // Pass::spans: the plan's record of the input
};

}  // namespace zipstream

#endif
