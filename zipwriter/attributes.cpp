// What an entry says of the file it came from, beyond its name and data: its Unix mode and how
// its modification time is stored.
#include <cstdio>
#include <ctime>

#include "internal.h"

extern "C" int zs_settimes(zs_archive *archive, int flags) {
  if (archive == nullptr) return -1;
  if ((flags & ~(ZS_TIMES_EXTENDED | ZS_TIMES_LOCAL | ZS_TIMES_NTFS)) != 0) {
    zs_message(archive, "zs_settimes: Unknown flags 0x%x", static_cast<unsigned>(flags));
    return -1;
  }
  // localtime_r need not look at TZ again once it has: a caller that changed it says so here.
  if ((flags & ZS_TIMES_LOCAL) != 0) tzset();
  archive->timeflags = flags;
  return 0;
}

extern "C" int zs_entrymode(zs_archive *archive, zs_entry *entry, uint32_t mode) {
  if (archive == nullptr || entry == nullptr) return -1;
  // With compact entries an older entry's zs_entry was released when the next began: a pointer
  // to it is stale and must not be written through (nor its name read for the message). Once
  // anything is packed the list holds the newest entry alone, so the test costs one compare.
  if ((archive->entryflags & ZS_ENTRIES_COMPACT) != 0 && archive->packed != nullptr &&
      archive->firstentry == archive->lastentry && entry != archive->lastentry) {
    zs_message(archive,
               "zs_entrymode: Not the newest entry: with ZS_ENTRIES_COMPACT an entry "
               "is packed, and its pointer no longer valid, once the next entry begins");
    return -1;
  }
  if (mode > ZS_UINT16MAX) {
    zs_message(archive, "zs_entrymode(%s): Mode 0%o is more than a file type and permission bits",
               entry->name, static_cast<unsigned>(mode));
    return -1;
  }
  // Readers take the type from these bits: a link or a directory must say so, and a mode of
  // permission bits alone is what the name says it is. 0, a zeroed st_mode say, is no mode at
  // all (the default's), never a file nobody may read.
  if (mode != 0 && (mode & ZS_MODE_TYPE) == 0) {
    bool directory = entry->namelength > 0 && entry->fullname[entry->namelength - 1] == '/';
    mode |= directory ? ZS_MODE_TYPEDIRECTORY : ZS_MODE_TYPEREGULAR;
  }
  entry->mode = mode;
  return 0;
}
