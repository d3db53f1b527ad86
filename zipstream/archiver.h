// The archiver: what each input the walk hands over becomes, split by the thread that runs
// it. add.cpp runs on the walk: it turns inputs into jobs for the engine, in archive order,
// and reads the blocks of standard input and FIFOs. work.cpp runs on the worker threads: it
// reads a whole file or a file's block and compresses a job's data, touching nothing but the
// job. write.cpp runs on the writer thread: it writes each job's entry, in archive order, and
// prints the messages.
#ifndef ZIPSTREAM_ARCHIVER_H
#define ZIPSTREAM_ARCHIVER_H

#include <memory>
#include <optional>
#include <string>

#include "engine.h"
#include "outbuffer.h"
#include "zipstream.h"
#include "zipwriter.hpp"

namespace zipstream {

// Ends the run: the message is printed, the archive stays without its central directory.
struct Stop {};

// Where a streamed entry's jobs go: to the engine, in archive order, or done and written on
// the writer thread at once.
enum class Dispatch { queued, here };

// A job of the same entry as `entry`: its names, time, mode and size as the walk saw it.
std::unique_ptr<Job> like(Job::Kind kind, const Job &entry);
// The job that ends the run after a read of `path` failed with `error`.
std::unique_ptr<Job> failure(const std::string &path, int error);
// Whether the file open on `fd`, read to its end for `job`, now has another size, modification
// or status change time than the walk saw: it was written (or its data replaced) meanwhile.
bool changedsince(int fd, const Job &job);

class Archiver {
 public:
  // On the walk.
  Archiver(int fd, const Options &options, size_t descriptors, Totals *totals);
  ~Archiver();
  void add(const Input &in);
  void finish();

  // Written by the writer thread; read by the walk once the engine has finished.
  int skips = 0;
  int entries = 0;

 private:
  // The walk (add.cpp).
  void note(Job::Kind kind, const Input &in);
  void skipjob(const Input &in, int error);
  void skipjob(const Input &in, const std::string &reason, Job::Kind kind);
  void addstream(const Input &in);
  void addfile(const Input &in);
  // The walk, or the writer thread with Dispatch::here.
  void stream(int fd, std::unique_ptr<Job> begin, Buffer first, Dispatch where);
  int blocks(int fd, Buffer first, int64_t offset, const std::string &path, Dispatch where);
  void emit(std::unique_ptr<Job> job, Work needs, Dispatch where);

  // The workers (work.cpp).
  void work(Job &job, Compressor &compressor);
  bool readwhole(Job *job);
  bool readblock(Job *job);

  // The writer thread (write.cpp).
  void write(Job &job);
  void writewhole(Job &job);
  void writeblock(Job &job);
  const Buffer &stored(const Job &job) const { return deflates_ ? job.out : job.data; }
  int64_t when(int64_t mtime) const { return entrytime(options_, mtime); }
  zs_entry *withmode(zs_entry *entry, mode_t mode);
  void skip(const std::string &path, const std::string &reason);
  void listed(const zs_entry *entry);
  void changecheck(const Job &job, int64_t read);

  std::string where_;  // the archive being written, as messages name it
  OutputBuffer out_;   // before the writer, which writes into it
  zipwriter::writer zip_;
  const Options &options_;
  Totals *totals_;
  // Store or deflate: decided once, from the level. Stored data is written as read.
  const zipwriter::method how_;
  const bool deflates_;
  std::optional<zipwriter::entrystream> entry_;  // the streamed entry being written
  int64_t streamed_ = 0;  // the uncompressed bytes written of it so far
  bool ended_ = false;    // its last block is written: the blocks of it still to come, read
                          // past the end of a file that shrank, are dropped
  Compressor inline_;  // for blocks compressed on the writer thread
  Engine engine_;      // last: its threads stop before anything they use goes
};

}  // namespace zipstream

#endif
