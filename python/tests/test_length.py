"""length() is the number of bytes the writer then writes, for a table of plans: stored and
raw entries, whole and streamed, ZIP64 sizes, the entry after an all-ones size, UTF-8 names
and names past 255 bytes, times with and without the extended timestamp, 65,535 entries;
with each setting that changes the records (times, a comment, a start offset past 4 GiB)."""
import re

import pytest

import zipwriter
from zipwriter import Plan

MTIME = 1700000000
GIB = 1 << 30


def write_plan(writer, plan):
    """Writes the entry a plan describes. Raw entries' data is not deflate: the library does
    not look, and only the sizes count here."""
    data = bytes(plan.compressed_size if plan.compressed_size is not None else plan.size)
    if plan.compress and not plan.streamed:
        writer.write_raw(plan.name, data, plan.size, 0, mtime=plan.mtime)
    elif plan.compress:
        with writer.open(plan.name, mtime=plan.mtime, zip64=plan.zip64, raw=True) as entry:
            entry.write_raw(data, plan.size, 0)
    elif plan.streamed:
        with writer.open(plan.name, mtime=plan.mtime, zip64=plan.zip64,
                         compress=False) as entry:
            entry.write(data)
    else:
        writer.write(plan.name, data, mtime=plan.mtime, compress=False)


PLANS = {
    "empty archive": [],
    "stored whole": [Plan("a", 0, MTIME), Plan("b.txt", 1, MTIME), Plan("c", 1000, MTIME)],
    "stored streamed": [Plan("s", 1000, MTIME, streamed=True),
                        Plan("s0", 0, MTIME, streamed=True)],
    "announced zip64": [Plan("z", 1000, MTIME, streamed=True, zip64=True)],
    "raw deflated": [Plan("r", 5000, MTIME, compressed_size=700, compress=True),
                     Plan("rs", 5000, MTIME, compressed_size=700, compress=True,
                          streamed=True)],
    "zip64 sizes": [Plan("big", 5 * GIB, MTIME, compressed_size=1000, compress=True),
                    Plan("bigs", 5 * GIB, MTIME, compressed_size=1000, compress=True,
                         streamed=True),
                    Plan("bigz", 5 * GIB, MTIME, compressed_size=1000, compress=True,
                         streamed=True, zip64=True)],
    "after an all-ones size": [Plan("ones", 0xFFFFFFFF, MTIME, compressed_size=10,
                                    compress=True), Plan("next", 1, MTIME)],
    "names": [Plan("Zürich/é.txt", 3, MTIME), Plan("n" * 255, 3, MTIME),
              Plan(b"caf\xe9", 3, MTIME), Plan("l" * 300, 3, MTIME),
              Plan("s" * 65535, 3, MTIME, streamed=True)],
    "times": [Plan("1970", 1, 0), Plan("2039", 1, 2200000000), Plan("float", 1, 1.5e9),
              Plan("now", 1, None), Plan("2039s", 1, 2200000000, streamed=True)],
    "65535 entries": [Plan("e%05d" % i, 0, MTIME) for i in range(65535)],
}
SETTINGS = {"default": dict(), "DOS local": dict(extended_time=False),
            "plain": dict(extended_time=False, local_time=False),
            "NTFS": dict(ntfs_time=True),
            "comment": dict(comment="Ereignis in Zürich " * 100),
            "offset past 4 GiB": dict(offset=0xFFFFFF00)}


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=list(SETTINGS))
@pytest.mark.parametrize("case", list(PLANS))
def test_length_is_what_is_written(case, settings):
    plans = PLANS[case]
    writer = zipwriter.ZipWriter(lambda data: None, **settings)
    for plan in plans:
        write_plan(writer, plan)
    writer.close()
    assert zipwriter.length(plans, **settings) == writer.written
    assert zipwriter.length(iter(plans), **settings) == writer.written  # any iterable


@pytest.mark.parametrize("plan, exception, words", [
    (Plan("d", 10, MTIME, compress=True), ValueError, "needs its compressed_size"),
    (Plan("w", 10, MTIME, zip64=True), ValueError, "streamed entry's setting"),
    (Plan("n", -1, MTIME), ValueError, "zs_lengthadd(n): Negative size -1"),
    (Plan("m", 10, MTIME, compressed_size=9), ValueError,
     "Stored data of 9 bytes with an uncompressed size of 10"),
    (Plan("x" * 65536, 1, MTIME), ValueError, "longer than 65535"),
    (Plan(3, 1, MTIME), TypeError, "str or bytes"),
    (Plan("s", "10", MTIME), TypeError, "size must be int"),
    (("a", 1), TypeError, "7 fields"),
    (42, TypeError, "sequence"),
])
def test_refused_plans(plan, exception, words):
    with pytest.raises(exception, match=re.escape(words)):
        zipwriter.length([Plan("fine", 1, MTIME), plan])
