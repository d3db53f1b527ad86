// Settings of the whole archive: how it keeps its entries and their names, the level of the
// library's own deflate, the archive comment and the bytes the output holds before the
// archive.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// The end of central directory record's signature as it appears in the archive.
const uint8_t endsignature[4] = {0x50, 0x4B, 0x05, 0x06};

bool holdsendsignature(const char *comment, int64_t length) {
  for (int64_t i = 0; i + 4 <= length; i++)
    if (memcmp(comment + i, endsignature, 4) == 0) return true;
  return false;
}

// The record's last field, the comment's length (little-endian), comes right before the
// comment: the signature may begin in it and end in the comment's first two or three bytes.
bool formsendsignature(const char *comment, int64_t length) {
  uint8_t joined[5] = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
  int64_t first = length < 3 ? length : 3;
  if (first > 0) memcpy(joined + 2, comment, static_cast<size_t>(first));
  for (int64_t i = 0; i < 2 && i + 4 <= 2 + first; i++)
    if (memcmp(joined + i, endsignature, 4) == 0) return true;
  return false;
}

}  // namespace

extern "C" int zs_setentries(zs_archive *archive, int flags) {
  if (archive == nullptr) return -1;
  if ((flags & ~(ZS_ENTRIES_COMPACT | ZS_ENTRIES_LONGNAMES | ZS_ENTRIES_STOREFALLBACK)) != 0) {
    zs_message(archive, "zs_setentries: Unknown flags 0x%x", static_cast<unsigned>(flags));
    return -1;
  }
  archive->entryflags = flags;
  return 0;
}

extern "C" int zs_setlevel(zs_archive *archive, int level) {
  if (archive == nullptr) return -1;
  // Level 0 would write stored blocks inside a deflate stream: method 0 does that better.
  if (level != Z_DEFAULT_COMPRESSION && (level < 1 || level > 9)) {
    zs_message(archive, "zs_setlevel: Level %d is not 1 to 9, or -1 for zlib's default", level);
    return -1;
  }
  archive->level = level;
  return 0;
}

extern "C" int zs_setcomment(zs_archive *archive, const char *comment, int64_t length) {
  if (archive == nullptr) return -1;
  if (length < 0) {
    zs_message(archive, "zs_setcomment: Negative comment length %lld",
               static_cast<long long>(length));
    return -1;
  }
  if (length > ZS_UINT16MAX) {
    zs_message(archive, "zs_setcomment: A comment of %lld bytes is longer than %u",
               static_cast<long long>(length), ZS_UINT16MAX);
    return -1;
  }
  if (comment == nullptr && length > 0) {
    zs_message(archive, "zs_setcomment: No comment for %lld bytes", static_cast<long long>(length));
    return -1;
  }
  // Readers find the end record by searching back from the end for its signature: one in the
  // comment, which comes after the record, would be found first.
  if (holdsendsignature(comment, length)) {
    zs_message(archive,
               "zs_setcomment: The comment holds the signature of the end of central "
               "directory record (50 4B 05 06)");
    return -1;
  }
  if (formsendsignature(comment, length)) {
    zs_message(archive,
               "zs_setcomment: The comment's length field and first bytes would form the "
               "signature of the end of central directory record (50 4B 05 06)");
    return -1;
  }
  char *copy = nullptr;
  if (length > 0) {
    copy = static_cast<char *>(malloc(static_cast<size_t>(length)));
    if (copy == nullptr) {
      zs_message(archive, "zs_setcomment: Cannot allocate memory");
      return -1;
    }
    memcpy(copy, comment, static_cast<size_t>(length));
  }
  free(archive->comment);
  archive->comment = copy;
  archive->commentlength = static_cast<uint16_t>(length);
  return 0;
}

extern "C" int zs_setstartoffset(zs_archive *archive, int64_t offset) {
  if (archive == nullptr) return -1;
  if (offset < 0) {
    zs_message(archive, "zs_setstartoffset: Negative offset %lld", static_cast<long long>(offset));
    return -1;
  }
  // Offsets already in the entries registered so far would not count it.
  if (archive->writtenbytes != 0 || archive->entrycount != 0) {
    zs_message(archive, "zs_setstartoffset: The archive has begun");
    return -1;
  }
  archive->startoffset = static_cast<uint64_t>(offset);
  return 0;
}
