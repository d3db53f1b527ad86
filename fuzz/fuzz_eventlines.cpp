// eventlines on fuzzed input: the bytes before the first zero byte are the listing, the rest
// the magnitude file. The sanitizers catch overruns, overflow and leaks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ownstdout.h"

int eventlines_main(int argc, char **argv);

namespace {

std::string memfile(const uint8_t *data, size_t size, int &fd) {
  fd = memfd_create("fuzz-input", 0);
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) return "/nonexistent";
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *split = static_cast<const uint8_t *>(memchr(data, 0, size));
  size_t first = split != nullptr ? static_cast<size_t>(split - data) : size;
  size_t rest = split != nullptr ? size - first - 1 : 0;
  int listingfd, magfd;
  std::string listing = memfile(data, first, listingfd);
  std::string mags = memfile(split != nullptr ? split + 1 : data, rest, magfd);
  char name[] = "eventlines";
  char *argv[] = {name, listing.data(), mags.data(), nullptr};
  withownstdout([&] { eventlines_main(3, argv); });
  close(listingfd);
  close(magfd);
  return 0;
}
