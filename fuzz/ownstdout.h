// Runs a program's main with a standard output of its own. The programs close standard
// output at their end, so each run writes to a stream that discards what it gets; a run that
// ends before closing it has it closed here.
#ifndef FUZZ_OWNSTDOUT_H
#define FUZZ_OWNSTDOUT_H

#include <sys/types.h>

#include <cstdio>

inline ssize_t discardoutput(void *, const char *, size_t size) {
  return static_cast<ssize_t>(size);
}

inline int markclosed(void *closed) {
  *static_cast<bool *>(closed) = true;
  return 0;
}

template <typename Run>
void withownstdout(Run run) {
  bool closed = false;
  FILE *saved = stdout;
  stdout = fopencookie(&closed, "w", {nullptr, discardoutput, nullptr, markclosed});
  if (stdout != nullptr) {
    run();
    if (!closed) fclose(stdout);
  }
  stdout = saved;
}

#endif
