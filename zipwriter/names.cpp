// Entry names: how much of a name is stored (its first 255 bytes, or all of it up to the
// 65,535 bytes a header's name length holds with ZS_ENTRIES_LONGNAMES), the refusal of longer
// ones, and the copy a registered entry keeps of a long name.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

bool longnames(const zs_archive *archive) {
  return (archive->entryflags & ZS_ENTRIES_LONGNAMES) != 0;
}

}  // namespace

bool zs_refusename(const zs_archive *archive, const char *call, const char *name) {
  if (!longnames(archive) || strnlen(name, ZS_MAXLONGNAMELEN + 1) <= ZS_MAXLONGNAMELEN)
    return false;
  zs_message(archive, "%s(%.*s...): Entry name longer than %u bytes", call, ZS_MAXNAMELEN, name,
             ZS_MAXLONGNAMELEN);
  return true;
}

void zs_fillname(const zs_archive *archive, zs_entry *entry, const char *name) {
  size_t length = strnlen(name, longnames(archive) ? ZS_MAXLONGNAMELEN : ZS_MAXNAMELEN);
  size_t kept = length < ZS_MAXNAMELEN ? length : ZS_MAXNAMELEN;  // what `name` holds of it
  memcpy(entry->name, name, kept);
  entry->name[kept] = '\0';
  entry->namelength = static_cast<uint16_t>(length);
  // Borrowed from the caller until zs_ownname copies it: the length call needs no copy.
  entry->fullname = length <= ZS_MAXNAMELEN ? entry->name : name;
  // Judged on the stored bytes: a cut inside a multi-byte character leaves the name invalid,
  // and such a name, like a plain ASCII one, keeps the flags it always had.
  if (zs_utf8name(entry->fullname, length)) entry->generalflags |= ZS_FLAG_UTF8;
}

bool zs_ownname(zs_entry *entry) {
  if (entry->fullname == entry->name) return true;
  char *copy = static_cast<char *>(malloc(static_cast<size_t>(entry->namelength) + 1));
  if (copy == nullptr) {
    entry->fullname = entry->name;  // nothing to release
    return false;
  }
  memcpy(copy, entry->fullname, entry->namelength);
  copy[entry->namelength] = '\0';
  entry->fullname = copy;
  return true;
}

void zs_releasename(zs_entry *entry) {
  if (entry->fullname != entry->name) free(const_cast<char *>(entry->fullname));
  entry->fullname = entry->name;
}
