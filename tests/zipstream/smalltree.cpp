// What the tests over the small tree share (smalltree.h).
#include "smalltree.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

// Runs zipstream and the readzip.py script as child processes and turns their exit status and
// output into values a test can compare. The archive helpers all go through readzipout, which
// records a test failure and returns an empty string when the script fails, so they yield empty or
// -1 results instead of stopping.
long long filesize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

Outcome hookedrun(const std::string &dir, const std::vector<std::string> &args,
                  const std::vector<std::pair<std::string, std::string>> &env,
                  const std::string &archive, const std::string &input) {
  // Each value sits in single quotes for the shell, so none may contain one. The cd comes first,
  // so relative arguments resolve inside dir; dir itself must be absolute, because err.txt is
  // opened by its full path afterwards.
  std::string cmd = "cd '" + dir + "' && env";
  for (const auto &[k, v] : hooked(env)) cmd += " '" + k + "=" + v + "'";
  cmd += " timeout 60 '" ZIPSTREAM "'";
  for (const auto &a : args) cmd += " '" + a + "'";
  cmd += " < '" + input + "' > '" + archive + "' 2> '" + dir + "/err.txt'";
  Outcome got;
  got.status = sh(cmd);
  got.err = contents(dir + "/err.txt");
  return got;
}

namespace {

// readzip.py's standard output for `args`, or a failure of the test and "".
std::string readzipout(const std::vector<std::string> &args) {
  std::vector<std::string> all = {ZIPSTREAM_READZIP};
  all.insert(all.end(), args.begin(), args.end());
  Outcome got = runprogram("/usr/bin/python3", "python3", all);
  if (got.status == 0) return got.out;
  std::string command = "readzip.py";
  for (const auto &a : args) command += " " + a;
  ADD_FAILURE() << command << ": status " << got.status << ": " << got.err;
  return "";
}

}  // namespace

ZipListing listzip(const std::string &archive) {
  ZipListing listing;
  std::istringstream lines(readzipout({"list", archive}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name;
    // Only the name ends at a tab, so it may contain spaces; the numbers after it are split on
    // whitespace.
    std::getline(fields, name, '\t');
    if (name == "centraldirectory") {
      fields >> listing.centraldirectory;
      continue;
    }
    ZipInfo entry;
    entry.name = name;
    fields >> entry.method >> entry.flags >> entry.crc >> entry.compressed >> entry.size >>
        entry.offset;
    listing.entries.push_back(entry);
  }
  return listing;
}

std::string readzip(const std::string &archive, const std::string &name, long long count) {
  if (count < 0) return readzipout({"read", archive, name});
  return readzipout({"read", archive, name, std::to_string(count)});
}

std::string rawzip(const std::string &archive, const std::string &name) {
  return readzipout({"raw", archive, name});
}

long long countzip(const std::string &archive) {
  std::string count = readzipout({"count", archive});
  // stoll stops at the trailing newline, so "12\n" gives 12.
  return count.empty() ? -1 : std::stoll(count);
}

bool unixsocket(const std::string &path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL: with a 108-byte sun_path, 107 characters is the
  // longest accepted.
  if (path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  // Closing the descriptor leaves the socket's file at path, since only an unlink removes it.
  close(fd);
  return bound;
}
