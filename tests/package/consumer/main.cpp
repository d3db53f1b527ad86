// A downstream C++ program: one streamed entry to standard output.
#include <unistd.h>

#include <string>

#include <zipwriter.hpp>

int main() {
  std::string text = "consumed through the installed package\n";
  zipwriter::writer zip(STDOUT_FILENO);
  zipwriter::entrystream s = zip.begin("cxx.txt", 0);
  s.write(text.data(), text.size(), true);
  s.end();
  zip.finish();
  return 0;
}
