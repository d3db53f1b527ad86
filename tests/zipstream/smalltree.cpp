// What the tests over the small tree share (smalltree.h).
#include "smalltree.h"

#include <sys/stat.h>

long long filesize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

Outcome hookedrun(const std::string &dir, const std::vector<std::string> &args,
                  const std::vector<std::pair<std::string, std::string>> &env,
                  const std::string &archive, const std::string &input) {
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
