// The argument scanning and time arithmetic of arrivalwindow and julianday on fuzzed
// arguments: the input, cut at zero bytes, gives the arguments of both programs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ownstdout.h"

int arrivalwindow_main(int argc, char **argv);
int julianday_main(int argc, char **argv);

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("TZ", "America/Los_Angeles", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words(5);
  size_t w = 0;
  for (size_t i = 0; i < size && w < words.size(); i++) {
    if (data[i] == 0)
      w++;
    else
      words[w] += static_cast<char>(data[i]);
  }
  std::string a0 = "arrivalwindow", j0 = "julianday";
  std::vector<char *> argv = {a0.data()};
  for (auto &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  withownstdout([&] { arrivalwindow_main(6, argv.data()); });
  argv[0] = j0.data();
  argv[4] = nullptr;
  withownstdout([&] { julianday_main(4, argv.data()); });
  return 0;
}
