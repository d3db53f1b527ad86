// Writer state: creating, resetting and releasing a writer, entry registration, the counted
// output (a descriptor or the caller's function) through which every byte of an archive goes,
// and the DOS time encoding.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

void releaseentry(zs_entry *entry) {
  // A streamed deflated entry that was never ended still holds zlib's state.
  if (entry->zstream.state != Z_NULL) deflateEnd(&entry->zstream);
  zs_releasename(entry);
  free(entry);
}

// Everything the writer holds beyond its own block: the entries, packed or not, and the
// comment.
void releasecontents(zs_archive *archive) {
  zs_entry *entry = archive->firstentry;
  while (entry != nullptr) {
    zs_entry *next = entry->next;
    releaseentry(entry);
    entry = next;
  }
  zs_releasepacked(archive);
  free(archive->comment);
}

// Compact entries: every entry in the list is ended (a new one is registered only while no
// streamed entry is open), so each is packed and released, oldest first. Stops at a failed
// allocation, leaving the rest in the list: the packed ones stay before them.
bool packentries(zs_archive *archive) {
  while (archive->firstentry != nullptr) {
    zs_entry *entry = archive->firstentry;
    if (!zs_packentry(archive, entry)) return false;
    archive->firstentry = entry->next;
    if (archive->lastentry == entry) archive->lastentry = nullptr;
    releaseentry(entry);
  }
  return true;
}

// zs_init and zs_initoutput: a new or reset writer with the default message hook.
zs_archive *initarchive(const char *call, zs_archive *archive) {
  if (archive == nullptr)
    archive = static_cast<zs_archive *>(malloc(sizeof(zs_archive)));
  else
    releasecontents(archive);
  if (archive == nullptr) {
    zs_message(nullptr, "%s: Cannot allocate memory", call);
    return nullptr;
  }
  memset(archive, 0, sizeof(zs_archive));
  archive->message = zs_stderrmessage;
  archive->level = Z_DEFAULT_COMPRESSION;
  return archive;
}

// One call of the output for at most 1 MiB: what write(2) would return for it.
int64_t writechunk(zs_archive *archive, const uint8_t *data, size_t size) {
  if (archive->output != nullptr) {
    errno = 0;
    int64_t taken = archive->output(archive->outputcontext, data, size);
    // A count past what was offered cannot be true; taking it would move every later offset.
    // A failure that left errno at 0 says nothing: EIO, as write(2) would, and never an errno
    // left over from before the call, nor "Success" in the message.
    if (taken > static_cast<int64_t>(size) || (taken < 0 && errno == 0)) {
      errno = EIO;
      return -1;
    }
    return taken < 0 ? -1 : taken;
  }
  if (archive->socket != 0) {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE rather than SIGPIPE, which would end a
    // server that never changed the signal's disposition.
    ssize_t sent = send(archive->fd, data, size, MSG_NOSIGNAL);
    if (sent >= 0 || errno != ENOTSOCK) return sent;
    archive->socket = 0;  // the caller put something else on the descriptor since zs_init
  }
  return write(archive->fd, data, size);
}

}  // namespace

extern "C" zs_archive *zs_init(int fd, zs_archive *archive) {
  archive = initarchive("zs_init", archive);
  if (archive == nullptr) return nullptr;
  archive->fd = fd;
  // Tested once: a descriptor is not expected to change kind while an archive is written.
  struct stat st;
  archive->socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? 1 : 0;
  return archive;
}

extern "C" zs_archive *zs_initoutput(zs_outputfunc output, void *context, zs_archive *archive) {
  if (output == nullptr) {
    zs_message(archive, "zs_initoutput: No output function");
    return nullptr;
  }
  archive = initarchive("zs_initoutput", archive);
  if (archive == nullptr) return nullptr;
  archive->fd = -1;
  archive->output = output;
  archive->outputcontext = context;
  return archive;
}

extern "C" void zs_free(zs_archive *archive) {
  if (archive == nullptr) return;
  releasecontents(archive);
  free(archive);
}

int64_t zs_writedata(zs_archive *archive, const uint8_t *data, int64_t length) {
  if (archive == nullptr || data == nullptr) return 0;
  int64_t done = 0;
  while (done < length) {
    int64_t chunk = length - done;
    if (chunk > ZS_MAXWRITE) chunk = ZS_MAXWRITE;
    int64_t result = writechunk(archive, data + done, static_cast<size_t>(chunk));
    // A signal can cut a write short (a stopped and continued process writing to a pipe) or
    // interrupt it before any byte went out: both are resumed where they stopped.
    if (result < 0 && errno == EINTR) continue;
    if (result == 0) errno = EIO;  // nothing taken and no error: it would loop for ever
    if (result <= 0) return -1;
    // Every byte that reached the descriptor is counted, so later offsets stay right even
    // after a failure further on.
    archive->writtenbytes += static_cast<uint64_t>(result);
    done += result;
  }
  return done;
}

void zs_fillentry(const zs_archive *archive, zs_entry *entry, const char *name, int64_t modtime,
                  uint64_t offset) {
  uint32_t dos = (archive->timeflags & ZS_TIMES_LOCAL) != 0 ? zs_datetime_localtodos(modtime)
                                                            : zs_datetime_unixtodos(modtime);
  entry->generalflags = 0;
  entry->dosdate = static_cast<uint16_t>(dos >> 16);
  entry->dostime = static_cast<uint16_t>(dos & 0xFFFFu);
  entry->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  entry->compressedsize = 0;
  entry->uncompressedsize = 0;
  entry->localheaderoffset = offset;
  entry->modtime = modtime;
  // The field holds a 32-bit count, which unzip, bsdtar and 7-Zip read as unsigned (1970 to
  // 2106): a time outside it would come back wrapped, 1960 as 2096.
  entry->extendedtime = (archive->timeflags & ZS_TIMES_EXTENDED) != 0 && modtime >= 0 &&
                        modtime <= static_cast<int64_t>(ZS_UINT32MAX);
  // A FILETIME is an unsigned 64-bit count from 1601: about 58,000 years past it.
  const int64_t lastfiletime = static_cast<int64_t>(UINT64_MAX / ZS_FILETIME_PERSECOND) -
                               ZS_FILETIME_EPOCH;
  entry->ntfstime = (archive->timeflags & ZS_TIMES_NTFS) != 0 && modtime >= -ZS_FILETIME_EPOCH &&
                    modtime <= lastfiletime;
  zs_fillname(archive, entry, name);
}

zs_entry *zs_registerentry(zs_archive *archive, const char *name, int64_t modtime) {
  if (archive->entrycount == INT32_MAX) return nullptr;
  if ((archive->entryflags & ZS_ENTRIES_COMPACT) != 0 && !packentries(archive)) return nullptr;
  zs_entry *entry = static_cast<zs_entry *>(calloc(1, sizeof(zs_entry)));
  if (entry == nullptr) return nullptr;
  zs_fillentry(archive, entry, name, modtime, archive->startoffset + archive->writtenbytes);
  if (!zs_ownname(entry)) {
    free(entry);
    return nullptr;
  }
  if (archive->firstentry == nullptr)
    archive->firstentry = entry;
  else
    archive->lastentry->next = entry;
  archive->lastentry = entry;
  archive->entrycount++;
  return entry;
}

void zs_dropentry(zs_archive *archive, zs_entry *entry) {
  // Only the newest entry is ever dropped; finding its predecessor walks the list, which
  // costs nothing on the paths that succeed.
  zs_entry *previous = nullptr;
  for (zs_entry *e = archive->firstentry; e != entry; e = e->next) {
    if (e == nullptr) return;
    previous = e;
  }
  if (previous == nullptr)
    archive->firstentry = entry->next;
  else
    previous->next = entry->next;
  if (archive->lastentry == entry) archive->lastentry = previous;
  if (archive->openentry == entry) archive->openentry = nullptr;
  archive->entrycount--;
  releaseentry(entry);
}

namespace {

// 2108-01-01 00:00:00 UTC, the first second past the DOS field's range (years 1980 to 2107).
const int64_t pastdos = 4354819200LL;
const uint32_t dosfirst = 0x00210000u;  // 1980-01-01 00:00:00
const uint32_t doslast = 0xFF9FBF7Du;   // 2107-12-31 23:59:58

uint32_t dosfields(const struct tm &fields) {
  if (fields.tm_year < 80) return dosfirst;
  // Later years would wrap in the 7-bit year field (2108 read as 1980): the last time the
  // field holds is nearer the truth.
  if (fields.tm_year > 207) return doslast;
  uint32_t year = static_cast<uint32_t>(fields.tm_year) - 80u;
  return (year << 25) | (static_cast<uint32_t>(fields.tm_mon + 1) << 21) |
         (static_cast<uint32_t>(fields.tm_mday) << 16) |
         (static_cast<uint32_t>(fields.tm_hour) << 11) |
         (static_cast<uint32_t>(fields.tm_min) << 5) | (static_cast<uint32_t>(fields.tm_sec) >> 1);
}

// Where time_t is 32 bits wide despite the build's request for 64-bit time, the cast wraps:
// times below its range are before 1980 anyway, times above it cannot be converted.
uint32_t dostime(int64_t t, bool local) {
  time_t seconds = static_cast<time_t>(t);
  if (static_cast<int64_t>(seconds) != t) return t < 0 ? dosfirst : 0;
  struct tm fields;
  if ((local ? localtime_r(&seconds, &fields) : gmtime_r(&seconds, &fields)) == nullptr) return 0;
  return dosfields(fields);
}

}  // namespace

uint32_t zs_datetime_unixtodos(int64_t t) {
  if (t >= pastdos) return doslast;
  return dostime(t, false);
}

uint32_t zs_datetime_localtodos(int64_t t) {
  // No zone is more than a day from UTC.
  if (t >= pastdos + 86400) return doslast;
  return dostime(t, true);
}
