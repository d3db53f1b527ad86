// --beneath DIR: every file the run opens lies beneath DIR, whatever links the tree holds and
// whatever is renamed while the run goes on. DIR is opened once; every name is then resolved
// from that descriptor (resolve.cpp). A path is never checked first and used again afterwards:
// what is opened is what was checked.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "resolve.h"
#include "zipstream.h"

namespace zipstream {

namespace {

int root = -1;  // the directory of --beneath, or -1 without it

}  // namespace

bool openbeneath(const Options &options) {
  if (options.beneath == nullptr) return true;
  root = open(options.beneath, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    std::string why = strerror(errno);
    warn(std::string("--beneath ") + options.beneath, why);
    return false;
  }
  return true;
}

bool contained() { return root >= 0; }

int openinput(const std::string &path, int flags) {
  if (root < 0) return open(path.c_str(), flags | O_CLOEXEC);
  return resolvebeneath(root, path, flags);
}

std::string openfailure(int error) {
  if (error == EXDEV && root >= 0) return "leads outside the --beneath directory";
  return strerror(error);
}

}  // namespace zipstream
