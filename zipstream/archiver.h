// The archiver: what each input the walk hands over becomes, split by the thread that runs
// it. add.cpp runs on the walk: it turns inputs into jobs for the engine, in archive order,
// and reads the blocks of standard input and FIFOs. work.cpp runs on the worker threads: it
// reads a whole file or a file's block and compresses a job's data, touching nothing but the
// job. write.cpp runs on the writer thread: it writes each job's entry, in archive order, and
// prints the messages.
//
// Every mode is this one path: the ordinary run, --size and both passes of --range and
// --expect make the same library calls for the same inputs (entries.h decides what each
// becomes); a pass changes only where the library's bytes go and which files the workers must
// read (Pass).
#ifndef ZIPSTREAM_ARCHIVER_H
#define ZIPSTREAM_ARCHIVER_H

#include <memory>
#include <optional>
#include <string>

#include "cache.h"
#include "engine.h"
#include "entries.h"
#include "job.h"
#include "outbuffer.h"
#include "plan.h"
#include "zipstream.h"
#include "zipwriter.hpp"

namespace zipstream {

// Ends the run: the message is printed, the archive stays without its central directory.
struct Stop {
  int status = 1;
};

// Where a streamed entry's jobs go: to the engine, in archive order, or done and written on
// the writer thread at once.
enum class Dispatch { queued, here };

// Which of the engine's descriptors a job needs: none; one its worker opens a file with; or
// the one the walk took for a large file, which the job gives back once written.
enum class Descriptor { none, opens, holds };

// What a run of the engine is for.
enum class Pass {
  // The archive itself, into the destination: every file is read to its end, whatever its
  // size did since the walk met it.
  archive,
  // --size, and the first pass of --range and --expect: the archive as it would be with every
  // file at the size the walk met it, counted and not written. Files are opened (to judge them
  // as the run does) but read only where the entry's compressed size is not known: a deflated
  // one the cache does not hold. The plan notes where each input lands and what it holds.
  plan,
  // The second pass of --range and --expect: the planned archive again, each input checked
  // against the plan, the bytes of the spans written; only the data the spans hold (or whose
  // CRC they hold, for a stored file the plan did not read) is read and compressed.
  spans,
};

// One run of the engine over the walk: the archive into `fd` (Pass::archive), its plan
// (Pass::plan, `fd` unused) or the spans of the planned archive into `fd` (Pass::spans). Returns
// the exit status; `finished` tells whether the archive (or the spans) went out whole, and
// `totals`, when given, receives the entries and bytes written and whether the central
// directory went out, on every path.
int runpass(int fd, const Options &options, const std::vector<OutputId> &outputs, Pass pass,
            Plan *plan, const Spans *spans, Cache *cache, bool *finished, Totals *totals);

// A job of the same entry as `entry`: its names, time, mode and size as the walk saw it.
std::unique_ptr<Job> like(Job::Kind kind, const Job &entry);
// The job that ends the run after a read of `path` failed with `error`.
std::unique_ptr<Job> failure(const std::string &path, int error);
// Whether the file open on `fd`, read to its end for `job`, now has another size, modification
// or status change time than the walk saw: it was written (or its data replaced) meanwhile.
bool changedsince(int fd, const Job &job);

class Archiver {
 public:
  // On the walk. `plan` (for Pass::plan and Pass::spans) is filled, or followed; `spans` (for
  // Pass::spans) says what to write; `cache`, when given, gives and keeps compressed forms.
  Archiver(int fd, const Options &options, Pass pass, Plan *plan, const Spans *spans, Cache *cache,
           size_t descriptors, Totals *totals);
  ~Archiver();
  // Returns false when the walk can stop: the spans asked for are behind it.
  bool add(const Input &in);
  void finish();

  // Written by the writer thread; read by the walk once the engine has finished.
  int skips = 0;
  int entries = 0;

 private:
  // The walk (add.cpp).
  void note(Job::Kind kind, const Input &in);
  void skipjob(const Input &in, const std::string &reason, int error);
  void addstream(const Input &in);
  void addfile(const Input &in);
  bool addfixed(const Input &in, const Plan::Record *planned);
  std::shared_ptr<const OpenFile> openlarge(const Input &in, struct stat *st);
  void stream(int fd, std::unique_ptr<Job> begin, Buffer first, Dispatch where);
  int blocks(int fd, Buffer first, int64_t offset, const std::string &path, bool deflate,
             Dispatch where);
  void emit(std::unique_ptr<Job> job, Work needs, Dispatch where);
  void queue(std::unique_ptr<Job> job, Work work, size_t charge = 0,
             Descriptor descriptor = Descriptor::none);
  bool fixed() const { return pass_ != Pass::archive; }

  // The workers (work.cpp).
  Kept work(Job &job, Compressor &compressor);
  static void abandon(Job &job, const char *why);
  bool readwhole(Job *job);
  bool readblock(Job *job);

  // The writer thread (write.cpp).
  int64_t output(const uint8_t *data, size_t size);
  void write(Job &job);
  void writeentry(Job &job);
  void writewhole(Job &job);
  void begin(Job &job);
  void writeblock(Job &job);
  void end(Job &job);
  const Buffer &compressed(const Job &job) const { return job.deflate ? job.out : job.data; }
  struct Piece {
    const uint8_t *data;
    uint64_t packed, size;  // its bytes in the archive, and of the file
    uint32_t crc;
  };
  Piece piece(const Job &job, uint64_t size, Shape shape);
  zs_entry *withmode(zs_entry *entry, const Form &form);
  void skip(const Job &job);
  [[noreturn]] void ends(const std::string &path, const std::string &reason);
  Plan::Record *head(const Job &job, Plan::Kind kind);
  void measure(const std::string &name, const Form &form, uint64_t packed, uint64_t size);
  void checkplanned(const Job &job, uint32_t crc, uint64_t packed, Shape shape);
  void usetimes(const Form &form);
  void grew(const Job &job);
  void listed(const zs_entry *entry);
  void changecheck(const Job &job, int64_t read);

  const Options &options_;
  const Pass pass_;
  Plan *plan_;
  const Spans *spans_;
  Cache *cache_;
  Totals *totals_;
  std::string where_;  // the archive being written, as messages name it
  OutputBuffer out_;   // before the writer, which writes into it
  zipwriter::writer zip_;
  // The walk's place in the plan (Pass::spans): the record of the next input; and the check
  // of the input being added (Pass::plan, Pass::spans).
  size_t next_ = 0;
  uint64_t check_ = 0;
  // The output's place (Pass::spans): the byte the library writes next, and the first span
  // that may still hold it.
  uint64_t at_ = 0;
  size_t span_ = 0;
  // Data that no span holds goes to the library as zeros of its length, which no span keeps.
  const uint8_t *zeros_ = nullptr;
  size_t zerosize_ = 0;
  // The lengths of the central directory's headers (Pass::plan), measured with the run's
  // settings by the library's length calls: where the end records begin.
  zs_archive *lengths_ = nullptr;
  zs_length length_ = {0, 0, 0, 0};
  bool lengthfailed_ = false;
  Plan::Record scratch_;  // the record of the input being written, where none is kept
  // The streamed entry being written.
  std::optional<zipwriter::entrystream> entry_;
  int64_t streamed_ = 0;  // the uncompressed bytes written of it so far
  bool ended_ = false;    // its last block is written: the blocks of it still to come, read
                          // past the end of a file that shrank, are dropped
  Plan::Record *record_ = nullptr;  // its record (Pass::plan, Pass::spans)
  FileKey streamkey_;               // its file as the walk met it: what the cache knows it by
  FileForm form_;                   // its CRC and blocks as written, for the plan and the cache
  bool computed_ = true;            // every block so far was read and its CRC computed
  int64_t grown_ = 0;               // the file's size, when a block found it larger than planned
  bool crcknown_ = false;           // its CRC is known beforehand (the plan or the cache): crc_
  uint32_t crc_ = 0;
  Compressor inline_;  // for blocks compressed on the writer thread
  Engine engine_;      // last: its threads stop before anything they use goes
};

}  // namespace zipstream

#endif
