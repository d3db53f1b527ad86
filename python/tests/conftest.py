"""The sanitizer runtimes that the ASan build loads before the interpreter (LD_PRELOAD) are
for Python processes alone: readers and curl run without them (curl hangs with them)."""
import os

import support

support.PRELOAD = os.environ.pop("LD_PRELOAD", None)
