// The limits a server puts on a run, and which of them ended it. The caps are counted by the
// walk (walk.cpp) and the pace is measured where the output waits (io.cpp); both note here what
// stopped the run, so that the exit status says it (3 for a cap, 4 for the time) whatever mode
// ran and whichever thread met the limit first.
#include <time.h>

#include <atomic>
#include <string>

#include "zipstream.h"

namespace zipstream {

namespace {

timespec started{};
unsigned deadline = 0;  // seconds, 0 for none
std::atomic<int> stoppedby{0};

}  // namespace

void startlimits(const Options &options) {
  clock_gettime(CLOCK_MONOTONIC, &started);
  deadline = options.deadline;
}

double timeleft() {
  if (deadline == 0) return 1e9;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  double elapsed = static_cast<double>(now.tv_sec - started.tv_sec) +
                   static_cast<double>(now.tv_nsec - started.tv_nsec) / 1e9;
  return deadline - elapsed;
}

std::string pastdeadline(unsigned seconds) {
  return "ran past its deadline of " + std::to_string(seconds) + " s (--deadline)";
}

void notelimit(int status) {
  int none = 0;
  stoppedby.compare_exchange_strong(none, status);
}

int limitstatus() { return stoppedby.load(); }

}  // namespace zipstream
