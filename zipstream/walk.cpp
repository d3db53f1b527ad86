// The walk: from the paths given to the inputs in archive order, each with its entry name and
// what stat said of it. It reads no file data and opens nothing but directories (and O_PATH
// descriptors, which read nothing), so that FIFOs and devices in a tree can never block it;
// reading and writing happen elsewhere. Directories are walked by descriptor: each name is
// looked at and opened relative to the directory that holds it, so that no path is checked
// and then looked up again.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "directories.h"
#include "names.h"
#include "zipstream.h"

namespace zipstream {

bool resourceerror(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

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

// Directories held open at once, from the top down; deeper ones give up their parent's
// descriptor while a subdirectory is walked and take it again after.
const size_t heldlevels = 16;
// The deepest directory walked: each level takes a frame of the walk's recursion, and names
// of up to 65,535 bytes no longer bound the depth (two bytes a level), so a tree of 30,000
// levels would overflow the stack. No data tree comes near it.
const size_t maxdepth = 256;

const char *kindof(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// What a link met with --beneath may lead to: every reason a link is not followed.
std::string outsidereason(int error) {
  if (error == EXDEV) return "link leads outside the --beneath directory";
  if (error == ENOENT) return "dangling link";
  return strerror(error);
}

class Walker {
 public:
  Walker(const Options &options, const std::vector<OutputId> &outputs, const Sink &sink)
      : options_(options), outputs_(outputs), sink_(sink) {}

  bool run() {
    for (const auto &path : options_.paths) {
      lastpath_ = &path == &options_.paths.back();
      // A NUL byte can only come from a -@ list; the system would see a shorter path.
      if (path.find('\0') != std::string::npos) {
        if (!skip(path, "a path holding a NUL byte")) return false;
        continue;
      }
      if (path == "-") {
        Input in{Input::stream, path, entryname(options_.stdinname), "", {}, ""};
        in.st.st_mtime = options_.sourcedate ? *options_.sourcedate : time(nullptr);
        if (!emit(in)) return false;
        continue;
      }
      std::string name = entryname(path);
      if (options_.stripparents) name = name.substr(name.rfind('/') + 1);
      // Named on the command line, a link is followed; with --beneath, only while it stays
      // beneath the directory. The descriptor opened is the one whose kind decides.
      int fd = contained() ? openinput(path, O_PATH) : open(path.c_str(), O_PATH | O_CLOEXEC);
      struct stat st;
      // With -y, a link named on the command line is stored as the link, as on the walk.
      if (options_.links && !contained() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (fd >= 0) close(fd);
        if (!storelink(AT_FDCWD, path, name, path, st)) return false;
        continue;
      }
      if (fd < 0 || fstat(fd, &st) != 0) {
        int error = errno;
        if (fd >= 0) close(fd);
        bool ok = error == EXDEV ? skip(path, "lies outside the --beneath directory")
                                 : fail(path, error);
        if (!ok) return false;
        continue;
      }
      // Named on the command line, a FIFO or character device is read like standard input
      // (`zipstream <(cmd)`, /dev/stdin); met on the walk, it is skipped unopened. With
      // --beneath it is skipped too: a path from a client must not hold a run on a FIFO that
      // nobody writes, or stream a device without end.
      bool ok;
      above_.clear();
      if (S_ISDIR(st.st_mode) && contained()) ancestors(path);
      if (S_ISDIR(st.st_mode)) {
        // The descriptor to read it by replaces the O_PATH one: one less held for the walk.
        int dir = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int error = errno;
        close(fd);
        fd = -1;
        ok = dir >= 0 ? tree(dir, path, name, st) : fail(path, error);
      } else if (S_ISREG(st.st_mode))
        ok = emit(Input{Input::file, path, name, "", st, ""});
      else if ((S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) && !contained())
        ok = emit(Input{Input::stream, path, name, "", st, ""});
      else
        ok = skip(path, kindof(st.st_mode));
      if (fd >= 0) close(fd);
      if (!ok) return false;
    }
    return true;
  }

 private:
  // With --beneath, the directories from the --beneath directory down to `path` (excluded):
  // a link met on the walk that leads back to one of them would walk it again, and again.
  void ancestors(const std::string &path) {
    for (size_t end = 0; end != std::string::npos; end = path.find('/', end + 1)) {
      int fd = openinput(end == 0 ? "." : path.substr(0, end), O_PATH | O_DIRECTORY);
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0) above_.emplace_back(st.st_dev, st.st_ino);
      if (fd >= 0) close(fd);
    }
  }

  bool excluded(const std::string &name, bool isdir) const {
    for (const auto &pattern : options_.excludes) {
      if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
      if (isdir && fnmatch(pattern.c_str(), (name + "/").c_str(), 0) == 0) return true;
    }
    return false;
  }

  bool skip(const std::string &path, const std::string &reason) {
    return intime(path) && sink_(Input{Input::skip, path, "", reason, {}, ""});
  }

  // A limit reached at `path`: the sink is handed the stop and the walk ends.
  bool limit(const std::string &path, int status, const std::string &reason) {
    notelimit(status);
    sink_(Input{Input::stop, path, "", reason, {}, ""});
    return false;
  }

  // --deadline, looked at before each input, so that a walk that writes nothing (--size, or a
  // tree of skips) ends in time too.
  bool intime(const std::string &path) {
    if (options_.deadline == 0 || timeleft() > 0) return true;
    return limit(path, timestatus, pastdeadline(options_.deadline));
  }

  // The caps, before each entry, in archive order, so that every mode stops at the same one:
  // the entry that would be one too many, or the file that would take the bytes past theirs.
  bool admit(const Input &in) {
    if (!intime(in.path)) return false;
    if (options_.maxentries != 0 && entries_ == options_.maxentries)
      return limit(in.path, capstatus,
                   "more than " + std::to_string(options_.maxentries) + " entries (--max-entries)");
    uint64_t size = in.kind == Input::file ? static_cast<uint64_t>(in.st.st_size) : 0;
    if (options_.maxbytes != 0 && size > options_.maxbytes - bytes_)
      return limit(in.path, capstatus,
                   "more than " + std::to_string(options_.maxbytes) +
                       " bytes of files (--max-bytes)");
    entries_++;
    bytes_ += size;
    return true;
  }

  // A call on `path` failed with `error`: the input is skipped, or, when the process ran out of
  // descriptors or memory, the run stops.
  bool fail(const std::string &path, int error) {
    if (resourceerror(error)) {
      sink_(Input{Input::stop, path, "", strerror(error), {}, ""});
      return false;
    }
    return skip(path, strerror(error));
  }

  // Whether no entry before took `name`. The names met under one path are unique among
  // themselves (readdir names no entry twice, and each path's names start at its last
  // component): only another path's can be the same. So the last path's names are looked up
  // and not kept; with a single path the set stays empty, where keeping 200,000 names cost
  // a fifth of the walk.
  bool unique(const std::string &name) {
    if (lastpath_) return names_.size() == 0 || !names_.contains(name);
    return names_.insert(name);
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
    if (in.name.size() > maxname) return skip(in.path, "entry name longer than 65535 bytes");
    if (!unique(in.name)) return skip(in.path, "entry name already in the archive");
    return admit(in) && sink_(in);
  }

  // Before a subdirectory is walked: deep in the tree, its parent's descriptor is given up,
  // so that the walk holds at most `heldlevels` directories open however deep the tree goes.
  void letgo(int *dir) {
    if (above_.size() > heldlevels && *dir >= 0) {
      close(*dir);
      *dir = -1;
    }
  }

  // A directory given up by letgo, taken again by its path, by the same rule as any open
  // (beneath the --beneath directory with it), and only if it is still the same directory.
  // Returns the descriptor, or -1 after the skip (`*ok` as the sink said).
  int reopen(const std::string &path, const struct stat &st, bool *ok) {
    int fd = contained() ? openinput(path, O_RDONLY | O_DIRECTORY)
                         : open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      *ok = resourceerror(error) ? fail(path, error) : skip(path, openfailure(error));
      return -1;
    }
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      close(fd);
      *ok = skip(path, "changed while the walk met it");
      return -1;
    }
    return fd;
  }

  // A directory open as `dir` (closed here): its own entry (unless its name is empty, as for
  // "."), then its contents in sorted order, each looked at and opened from `dir`, never
  // through a link unless the link rule allows it. With -y, links are stored as links.
  // Without --beneath, links to directories met inside are not followed and dangling links
  // cannot be: both are skipped with a warning; links to files are archived as the file. With
  // --beneath, a link to a file or a directory is followed when it resolves beneath the
  // --beneath directory, and skipped with a warning otherwise.
  bool tree(int dir, const std::string &path, const std::string &name, const struct stat &st) {
    bool ok = walkdir(&dir, path, name, st);
    if (dir >= 0) close(dir);
    return ok;
  }

  bool walkdir(int *dir, const std::string &path, const std::string &name, const struct stat &st) {
    if (!name.empty() && excluded(name, true)) return true;
    // Every name below is longer still: one warning for the whole subtree.
    if (name.size() + 1 > maxname) return skip(path, "entry name longer than 65535 bytes");
    if (above_.size() >= maxdepth) return skip(path, "more than 256 directories deep");
    // Each directory once, whichever path reaches it first: a tree whose links fan out to
    // the same directories (a/x and a/y both leading to b, b/x and b/y to c, ...) would
    // otherwise be archived once per path, 2^n times at depth n.
    std::string_view first;
    if (!directories_.insert(st.st_dev, st.st_ino, name, &first))
      return skip(path, first.empty()
                            ? std::string("directory already archived at the top")
                            : "directory already archived as " + shown(std::string(first)) + "/");
    std::vector<std::string> children;
    int readerror = 0;
    {
      int listfd = dup(*dir);
      DIR *d = listfd < 0 ? nullptr : fdopendir(listfd);
      if (d == nullptr) {
        int error = errno;
        if (listfd >= 0) close(listfd);
        return fail(path, error);
      }
      errno = 0;
      while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          children.emplace_back(e->d_name);
        errno = 0;
      }
      readerror = errno;
      closedir(d);
    }
    if (readerror != 0) return fail(path, readerror);
    std::sort(children.begin(), children.end());

    if (!name.empty()) {
      Input in{Input::directory, path, name + "/", "", st, ""};
      if (!unique(in.name)) {
        if (!skip(path, "entry name already in the archive")) return false;
      } else if (!admit(in) || !sink_(in)) {
        return false;
      }
    }
    above_.emplace_back(st.st_dev, st.st_ino);
    bool ok = true;
    std::string prefix = path.back() == '/' ? path : path + "/";
    for (const auto &child : children) {
      if (*dir < 0 && (*dir = reopen(path, st, &ok)) < 0) break;
      ok = entry(dir, prefix + child, name.empty() ? child : name + "/" + child, child);
      if (!ok) break;
    }
    above_.pop_back();
    return ok;
  }

  // One name met in the directory open as `*dir`.
  bool entry(int *dir, const std::string &path, const std::string &name, const std::string &child) {
    struct stat cst;
    if (fstatat(*dir, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) return fail(path, errno);
    if (S_ISLNK(cst.st_mode)) return link(dir, path, name, child);
    // An excluded name is left out before anything could warn about it.
    if (excluded(name, S_ISDIR(cst.st_mode))) return true;
    if (S_ISDIR(cst.st_mode)) {
      // O_NOFOLLOW: should the directory have been exchanged for a link since fstatat, the
      // open fails instead of going where the link leads.
      int sub = openat(*dir, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 && (errno == ELOOP || errno == ENOTDIR))
        return skip(path, "changed while the walk met it");
      if (sub < 0) return fail(path, errno);
      struct stat dst;
      if (fstat(sub, &dst) != 0) {
        int error = errno;
        close(sub);
        return fail(path, error);
      }
      letgo(dir);
      return tree(sub, path, name, dst);
    }
    if (S_ISREG(cst.st_mode)) return emit(Input{Input::file, path, name, "", cst, ""});
    return skip(path, kindof(cst.st_mode));
  }

  // A link stored as a link (-y): an entry holding its target. It is not followed, so it
  // leads nowhere, --beneath or not.
  bool storelink(int dir, const std::string &path, const std::string &name,
                 const std::string &child, const struct stat &st) {
    if (excluded(name, false)) return true;
    std::string target(PATH_MAX, '\0');
    ssize_t n = readlinkat(dir, child.c_str(), &target[0], target.size());
    if (n < 0) return fail(path, errno);
    target.resize(static_cast<size_t>(n));
    return emit(Input{Input::link, path, name, "", st, target});
  }

  bool link(int *dir, const std::string &path, const std::string &name, const std::string &child) {
    struct stat st;
    if (options_.links) {
      if (fstatat(*dir, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(path, errno);
      return storelink(*dir, path, name, child, st);
    }
    if (!contained()) {
      // Followed to a file; links to directories and dangling links are skipped with a
      // warning (-y stores them).
      if (fstatat(*dir, child.c_str(), &st, 0) != 0) {
        int error = errno;
        if (resourceerror(error)) return fail(path, error);
        if (excluded(name, false)) return true;
        return skip(path, error == ENOENT ? std::string("dangling link") : strerror(error));
      }
      if (S_ISDIR(st.st_mode)) {
        if (excluded(name, true)) return true;
        return skip(path, "link to a directory, not followed");
      }
      if (excluded(name, false)) return true;
      if (S_ISREG(st.st_mode)) return emit(Input{Input::file, path, name, "", st, ""});
      return skip(path, kindof(st.st_mode));
    }
    // Resolved from the --beneath directory by the kernel's rule; the descriptor it gives is
    // the one whose kind decides, and the one a directory is walked from.
    int fd = openinput(path, O_PATH);
    if (fd < 0 || fstat(fd, &st) != 0) {
      int error = errno;
      if (fd >= 0) close(fd);
      if (resourceerror(error)) return fail(path, error);
      if (excluded(name, false)) return true;
      return skip(path, outsidereason(error));
    }
    bool ok;
    if (excluded(name, S_ISDIR(st.st_mode))) {
      ok = true;
    } else if (S_ISDIR(st.st_mode)) {
      bool loop = false;
      for (const auto &id : above_)
        loop = loop || (id.first == st.st_dev && id.second == st.st_ino);
      if (loop) {
        ok = skip(path, "link to a directory that holds it");
      } else {
        int sub = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (sub < 0) return fail(path, errno);
        letgo(dir);
        return tree(sub, path, name, st);
      }
    } else if (S_ISREG(st.st_mode)) {
      ok = emit(Input{Input::file, path, name, "", st, ""});
    } else {
      ok = skip(path, kindof(st.st_mode));
    }
    close(fd);
    return ok;
  }

  const Options &options_;
  const std::vector<OutputId> &outputs_;
  const Sink &sink_;
  NameSet names_;             // the names of the paths before the last
  DirectorySet directories_;  // the directories walked, each once
  uint64_t entries_ = 0;      // entries handed over, for --max-entries
  uint64_t bytes_ = 0;        // the sizes of the files among them, for --max-bytes
  bool lastpath_ = false;
  std::vector<std::pair<dev_t, ino_t>> above_;  // the directories being walked, outermost first
};

}  // namespace

bool walk(const Options &options, const std::vector<OutputId> &outputs, const Sink &sink) {
  Walker walker(options, outputs, sink);
  return walker.run();
}

}  // namespace zipstream
