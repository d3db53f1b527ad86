/* ZIP format constants, named after the APPNOTE fields they fill. Private to the library. */
#ifndef ZIPWRITER_FORMAT_H
#define ZIPWRITER_FORMAT_H

#include <stdint.h>

/* Record signatures: "PK" followed by two record-specific bytes. */
#define ZS_LOCALHEADER_SIG    0x04034B50u /* local file header */
#define ZS_DATADESCRIPTOR_SIG 0x08074B50u /* data descriptor (optional; some readers need it) */
#define ZS_CENTRALHEADER_SIG  0x02014B50u /* central directory file header */
#define ZS_ZIP64ENDRECORD_SIG 0x06064B50u /* zip64 end of central directory record */
#define ZS_ZIP64LOCATOR_SIG   0x07064B50u /* zip64 end of central directory locator */
#define ZS_ENDRECORD_SIG      0x06054B50u /* end of central directory record */

/* Fixed lengths of the records, not counting names and extra fields. */
#define ZS_LOCALHEADER_LEN         30 /* + file name */
#define ZS_DATADESCRIPTOR_LEN      16 /* signature, crc-32 and two 4-byte sizes */
#define ZS_ZIP64DATADESCRIPTOR_LEN 24 /* the same with two 8-byte sizes */
#define ZS_CENTRALHEADER_LEN       46 /* + file name + extra field */
#define ZS_ZIP64EXTRA_HEADLEN      4  /* ZIP64 extra field: ID and data size, then 8-byte values */
#define ZS_ZIP64ENDRECORD_LEN      56
#define ZS_ZIP64LOCATOR_LEN        20
#define ZS_ENDRECORD_LEN           22

/* Field values. */
#define ZS_VERSION_NEEDED       20     /* deflate; also with a ZIP64 offset alone */
#define ZS_VERSION_MADEBY       0      /* host system 0, version 0 */
#define ZS_VERSION_MADEBY_UNIX  0x0300 /* host system 3 (Unix), or'ed with the version needed */
#define ZS_ZIP64_VERSION_MADEBY 30
#define ZS_ZIP64_VERSION_NEEDED 45     /* ZIP64 end record; headers whose sizes are in ZIP64 form */
#define ZS_ZIP64EXTRA_ID        0x0001 /* ZIP64 extended information extra field */
#define ZS_ZIP64ENDRECORD_SIZE  44     /* record length less the 12 leading bytes */
static_assert(ZS_ZIP64ENDRECORD_SIZE == ZS_ZIP64ENDRECORD_LEN - 12,
              "the ZIP64 end record's size field counts what follows it");
static_assert(ZS_ZIP64DATADESCRIPTOR_LEN == ZS_DATADESCRIPTOR_LEN + 8,
              "a ZIP64 data descriptor's sizes are 8 bytes each");
#define ZS_FLAG_DATADESCRIPTOR 0x0008 /* general purpose bit 3 */
#define ZS_FLAG_UTF8           0x0800 /* general purpose bit 11: the name is UTF-8 */
#define ZS_EXTTIME_ID          0x5455 /* extended timestamp extra field */
#define ZS_EXTTIME_LEN         9      /* ID, data size 5, flags, 4-byte modification time */
#define ZS_EXTTIME_MTIME       0x01   /* its flags: the modification time is present */
#define ZS_NTFS_ID             0x000A /* NTFS extra field */
#define ZS_NTFS_LEN            36     /* ID, size 32, reserved, tag 1 and size 24, three times */
#define ZS_NTFS_TIMESTAG       0x0001 /* its attribute of the three file times */
#define ZS_FILETIME_EPOCH      11644473600LL /* seconds from 1601-01-01 to 1970-01-01 */
#define ZS_FILETIME_PERSECOND  10000000LL    /* a FILETIME counts 100-nanosecond intervals */
#define ZS_MODE_FILE           0100644u      /* Unix mode of a regular file, rw-r--r-- */
#define ZS_MODE_DIRECTORY      040755u       /* Unix mode of a directory, rwxr-xr-x */
#define ZS_MODE_TYPE           0170000u      /* Unix file type bits, the same on every Unix */
#define ZS_MODE_TYPEREGULAR    0100000u
#define ZS_MODE_TYPEDIRECTORY  040000u
#define ZS_ATTRIBUTE_DIRECTORY 0x10u /* MS-DOS directory bit of the external attributes */
#define ZS_METHOD_STORED       0
#define ZS_METHOD_DEFLATED     8

/* Limits. A 32-bit field or 16-bit count holding all-ones means "look in the ZIP64 record",
 * so the ZIP64 forms start at the all-ones value itself. */
#define ZS_UINT16MAX       0xFFFFu
#define ZS_UINT32MAX       0xFFFFFFFFu
#define ZS_MAXENTRYSIZE    INT64_MAX  /* largest entry data, in one call or in all */
#define ZS_MAXCRCCHUNK     1073741824 /* largest length given to one crc32 call */
#define ZS_MAXNAMELEN      255        /* names are cut here unless long names are on */
#define ZS_MAXLONGNAMELEN  65535      /* the most a header's file name length holds */
#define ZS_BUFFERSIZE      262144     /* the writer's scratch buffer */
#define ZS_MAXWRITE        1048576    /* largest write(2) call */
#define ZS_MAXDEFLATECHUNK 1048576    /* largest input and output window of one deflate call */
#define ZS_STREAMPIECE     209715     /* largest piece of streamed data compressed at once */

#endif
