// The walk: from the paths given to the inputs in archive order, each with its entry name and
// what stat said of it. It reads no file data and opens nothing but directories, so that
// FIFOs and devices in a tree can never block it; reading and writing happen elsewhere.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "zipstream.h"

namespace zipstream {

std::string entryname(const std::string &path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string name;
  for (const auto &part : parts) {
    if (!name.empty()) name += '/';
    name += part;
  }
  return name;
}

namespace {

const char *kindof(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

class Walker {
 public:
  Walker(const Options &options, const std::vector<OutputId> &outputs, const Sink &sink)
      : options_(options), outputs_(outputs), sink_(sink) {}

  bool run() {
    for (const auto &path : options_.paths) {
      if (path == "-") {
        Input in{Input::stream, path, entryname(options_.stdinname), "", {}};
        in.st.st_mtime = time(nullptr);
        if (!emit(in)) return false;
        continue;
      }
      struct stat st;
      if (stat(path.c_str(), &st) != 0) {
        if (!skip(path, strerror(errno))) return false;
        continue;
      }
      // Named on the command line, a FIFO or character device is read like standard input
      // (`zipstream <(cmd)`, /dev/stdin); met on the walk, it is skipped unopened.
      bool ok;
      if (S_ISDIR(st.st_mode))
        ok = tree(path, st);
      else if (S_ISREG(st.st_mode))
        ok = emit(Input{Input::file, path, entryname(path), "", st});
      else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))
        ok = emit(Input{Input::stream, path, entryname(path), "", st});
      else
        ok = skip(path, kindof(st.st_mode));
      if (!ok) return false;
    }
    return true;
  }

 private:
  bool excluded(const std::string &name, bool isdir) const {
    for (const auto &pattern : options_.excludes) {
      if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
      if (isdir && fnmatch(pattern.c_str(), (name + "/").c_str(), 0) == 0) return true;
    }
    return false;
  }

  bool skip(const std::string &path, const std::string &reason) {
    return sink_(Input{Input::skip, path, "", reason, {}});
  }

  // Hands over a file or stream after the checks every entry name passes.
  bool emit(Input in) {
    if (excluded(in.name, false)) return true;
    if (in.kind == Input::file) {
      for (const auto &out : outputs_)
        if (out.known && out.dev == in.st.st_dev && out.ino == in.st.st_ino) {
          in.kind = Input::ownoutput;
          in.reason = "the archive being written";
          return sink_(in);
        }
    }
    if (in.name.empty()) return skip(in.path, "empty entry name");
    if (in.name.size() > maxname) return skip(in.path, "entry name longer than 255 bytes");
    if (!names_.insert(in.name).second) return skip(in.path, "entry name already in the archive");
    return sink_(in);
  }

  // A directory: its own entry (unless its name is empty, as for "."), then its contents in
  // sorted order. Links to directories met inside are not followed; links to files are
  // archived as the file; dangling links are left out.
  bool tree(const std::string &dir, const struct stat &st) {
    std::string name = entryname(dir);
    if (!name.empty() && excluded(name, true)) return true;
    // Every name below is longer still: one warning for the whole subtree.
    if (name.size() + 1 > maxname) return skip(dir, "entry name longer than 255 bytes");
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return skip(dir, strerror(errno));
    std::vector<std::string> children;
    errno = 0;
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        children.emplace_back(e->d_name);
      errno = 0;
    }
    int readerror = errno;
    closedir(d);
    if (readerror != 0) return skip(dir, strerror(readerror));
    std::sort(children.begin(), children.end());

    if (!name.empty()) {
      Input in{Input::directory, dir, name + "/", "", st};
      if (!names_.insert(in.name).second) {
        if (!skip(dir, "entry name already in the archive")) return false;
      } else if (!sink_(in)) {
        return false;
      }
    }
    std::string prefix = dir.back() == '/' ? dir : dir + "/";
    for (const auto &child : children) {
      std::string path = prefix + child;
      struct stat cst;
      if (lstat(path.c_str(), &cst) != 0) {
        if (!skip(path, strerror(errno))) return false;
        continue;
      }
      if (S_ISLNK(cst.st_mode)) {
        if (stat(path.c_str(), &cst) != 0 || S_ISDIR(cst.st_mode)) continue;
      }
      // An excluded name is left out before anything could warn about it.
      if (excluded(entryname(path), S_ISDIR(cst.st_mode))) continue;
      bool ok;
      if (S_ISDIR(cst.st_mode))
        ok = tree(path, cst);
      else if (S_ISREG(cst.st_mode))
        ok = emit(Input{Input::file, path, entryname(path), "", cst});
      else
        ok = skip(path, kindof(cst.st_mode));
      if (!ok) return false;
    }
    return true;
  }

  const Options &options_;
  const std::vector<OutputId> &outputs_;
  const Sink &sink_;
  std::unordered_set<std::string> names_;
};

}  // namespace

bool walk(const Options &options, const std::vector<OutputId> &outputs, const Sink &sink) {
  Walker walker(options, outputs, sink);
  return walker.run();
}

}  // namespace zipstream
