// What each input becomes, decided once for every mode: the verdict on an input (archived,
// skipped with a reason, the end of the run, refused) and the form of its entry (name, time,
// mode, whole or streamed, ZIP64 flags, method). add.cpp asks on the walk, write.cpp writes
// what it says; --size, --range and --expect are the same run with another output, so they
// can neither judge nor write an entry differently.
#ifndef ZIPSTREAM_ENTRIES_H
#define ZIPSTREAM_ENTRIES_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "zipstream.h"
#include "zipwriter.h"

namespace zipstream {

// An entry as the library is told it, but for its data.
struct Form {
  int64_t time = 0;       // the modification time written: the file's, capped by SOURCE_DATE_EPOCH
  bool hasmode = false;   // a Unix mode goes into the central header (not under -X, but for
  uint32_t mode = 0;      //   links, which are links by their mode alone)
  bool streamed = false;  // data descriptor after the data, in blocks; else whole, CRC and
                          // sizes in the local header
  int flags = 0;          // zs_entrybeginx flags of a streamed entry: ZS_ENTRY_ZIP64 past 4 GiB
  int times = 0;          // how the time is stored (zs_settimes): the extended timestamp and a
                          // DOS time in local time; and the NTFS field too, for a time that
                          // readers of the extended one get wrong (before 1970, or past
                          // 2038-01-19 03:14:07, where Java reads it as signed); none under -X
  int method = 0;         // 8: deflated (a whole entry stays so only where that makes it
                          // smaller: storedsmaller); 0: stored without trying (-0, a suffix of
                          // -n, and always directories and links)
};

// The form of an entry of `kind` (Input::file, directory, link or stream) named `name` whose
// file had the modification time `mtime`, the mode `mode` and the size `size` (-1 for a
// stream, whose size is unknown).
Form formof(const Options &options, Input::Kind kind, const std::string &name, int64_t mtime,
            mode_t mode, int64_t size);

// Whether a whole entry of `size` bytes that deflates to `deflated` bytes is written stored:
// deflate did not make it smaller (a tiny or an empty file, data already compressed). Its
// method and its length follow from the compressed size alone, which the cache keeps.
inline bool storedsmaller(uint64_t deflated, uint64_t size) { return deflated >= size; }

// The settings of the archive written, and of any archive the lengths are measured with: its
// entries (zs_setentries) packed once ended, which a million entries need, with names whole
// up to 65,535 bytes; each entry's times are set for it (Form::times). Returns false when the
// library refuses.
bool configure(const Options &options, zs_archive *archive);
// Sets `archive`'s times for the entry of `form`, before it is begun or measured; false when
// the library refuses.
bool settimes(zs_archive *archive, const Form &form);

// An input that cannot be archived, as every mode says it: "PATH: REASON (skipped)" and the
// run goes on (false), or with --strict "PATH: REASON (stopped by --strict)" and the run ends
// (true).
bool skipends(const Options &options, const std::string &path, const std::string &reason);
// What --size, --range and --expect say of standard input, a FIFO or a device, whose length
// cannot be known before it is read: the run is refused (status 2).
void unknownlength(const std::string &path);

// What decides an input's bytes in the archive but for its data, as a 64-bit hash: its kind,
// entry name, size, modification time to the nanosecond, mode and link target as the form
// writes them, and the time zone's offset where the DOS time is local; for an input that is
// not archived, its path. The tag of an archive is taken from these, and the second pass of
// --range checks each input against the first's with it.
uint64_t entrycheck(const Options &options, const Input &in);

}  // namespace zipstream

#endif
