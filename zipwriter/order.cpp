// Calling order: a streamed entry's data must follow its local header directly, so while one is
// open only its own data and end calls may run, and an entry is ended once. Refusals come
// before anything is written, so the archive stays as it was.
#include "internal.h"

bool zs_refusewhileopen(const zs_archive *archive, const char *call, const char *name) {
  const zs_entry *open = archive->openentry;
  if (open == nullptr) return false;
  if (name != nullptr)
    zs_message(archive, "%s(%s): Streamed entry %s is still open", call, name, open->name);
  else
    zs_message(archive, "%s: Streamed entry %s is still open", call, open->name);
  return true;
}

bool zs_refuseunlessopen(const zs_archive *archive, const char *call, const zs_entry *entry) {
  if (entry == archive->openentry) return false;
  // Only an entry still in the list is read: one that a failed zs_entryend released is gone.
  for (const zs_entry *e = archive->firstentry; e != nullptr; e = e->next) {
    if (e == entry) {
      zs_message(archive, "%s(%s): Entry is not an open streamed entry", call, entry->name);
      return true;
    }
  }
  zs_message(archive, "%s: Entry is not in this archive", call);
  return true;
}
