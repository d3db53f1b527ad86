// Archive completion: the central directory and the end records.
#include "internal.h"

zs_endfields zs_choosezip64end(uint64_t cdoffset, uint64_t cdsize, uint64_t entries) {
  // Readers take an all-ones field, or a 0xFFFF count, as "the value is in the ZIP64 record",
  // so the ZIP64 records are written whenever a field would hold that value or more, and such
  // a field then holds all ones.
  zs_endfields end;
  end.zip64 = cdoffset >= ZS_UINT32MAX || cdsize >= ZS_UINT32MAX || entries >= ZS_UINT16MAX;
  end.entries = entries >= ZS_UINT16MAX ? ZS_UINT16MAX : static_cast<uint16_t>(entries);
  end.cdsize = cdsize >= ZS_UINT32MAX ? ZS_UINT32MAX : static_cast<uint32_t>(cdsize);
  end.cdoffset = cdoffset >= ZS_UINT32MAX ? ZS_UINT32MAX : static_cast<uint32_t>(cdoffset);
  return end;
}

bool zs_endrecords(zs_archive *archive, uint64_t cdoffset, uint64_t cdsize, uint64_t entries,
                   bool (*emit)(zs_archive *, int32_t, const char *, void *), void *context) {
  zs_endfields end = zs_choosezip64end(cdoffset, cdsize, entries);
  if (end.zip64) {
    // The locator points at the ZIP64 record, which follows the central directory directly.
    if (!emit(archive, zs_buildzip64endrecord(archive, entries, cdsize, cdoffset),
              "ZIP64 end of central directory record", context) ||
        !emit(archive, zs_buildzip64locator(archive, cdoffset + cdsize),
              "ZIP64 end of central directory locator", context))
      return false;
  }
  return emit(archive, zs_buildendrecord(archive, end.entries, end.cdsize, end.cdoffset),
              "end of central directory record", context);
}

extern "C" int zs_finish(zs_archive *archive, int64_t *writestatus) {
  if (writestatus != nullptr) *writestatus = 0;
  if (archive == nullptr) return -1;
  // A central directory now would list an entry whose data and descriptor are still to come.
  if (zs_refusewhileopen(archive, "zs_finish", nullptr)) return -1;

  uint64_t cdstart = archive->writtenbytes;
  archive->centraldiroffset = static_cast<int64_t>(archive->startoffset + cdstart);
  // The packed entries (compact entries) are older than every entry in the list.
  bool afterallones = false;
  auto header = [&](const zs_entry *entry) {
    int32_t length = zs_buildcentralheader(archive, entry, afterallones);
    afterallones = zs_sizesallones(entry);
    return zs_emitrecord(archive, length, "ZIP central directory header", writestatus) == 0;
  };
  zs_packedcursor cursor = zs_firstpacked(archive);
  zs_entry packed;
  while (zs_nextpacked(&cursor, &packed))
    if (!header(&packed)) return -1;
  for (const zs_entry *entry = archive->firstentry; entry != nullptr; entry = entry->next)
    if (!header(entry)) return -1;

  uint64_t cdoffset = static_cast<uint64_t>(archive->centraldiroffset);
  uint64_t cdsize = archive->writtenbytes - cdstart;
  uint64_t entries = static_cast<uint64_t>(archive->entrycount);
  auto emit = [](zs_archive *a, int32_t length, const char *what, void *status) {
    return zs_emitrecord(a, length, what, static_cast<int64_t *>(status)) == 0;
  };
  return zs_endrecords(archive, cdoffset, cdsize, entries, emit, writestatus) ? 0 : -1;
}
