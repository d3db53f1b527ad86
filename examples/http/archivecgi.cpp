// archive.cgi: answers GET /archive.cgi?dir=NAME[&store=1] with a ZIP archive of the directory
// NAME under the data root, streamed by zipstream straight into the response.
//
// The CGI environment supplies two settings (lighttpd's setenv.add-environment):
//   ZIPSTREAM  the zipstream program to run
//   DATA_ROOT  the directory whose subdirectories may be asked for
//
// The answer is decided before the first byte of the body: a malformed request gets 400, a
// name that is not a directory under the root 404, each with a short text/plain body and no
// archive. Then the headers go out and this process becomes zipstream (exec), so the archive
// flows from zipstream into the server's pipe with no copy in between. With store=1 the
// entries are stored and Content-Length comes from `zipstream --size` with the same options,
// so a client can tell a complete download from a cut one; deflated archives have no known
// length and go out chunked.
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Request {
  std::string dir;
  bool hasdir = false;
  bool store = false;
  bool hasstore = false;
};

// Writes all of `s` to standard output; false when the server side has gone.
bool put(const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(1, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A refusal: status line and a one-line reason, nothing of the archive.
[[noreturn]] void answer(const char *status, const char *reason, const char *extra = "") {
  std::string body = std::string(reason) + "\n";
  put(std::string("Status: ") + status + "\r\n" + extra +
      "Content-Type: text/plain; charset=utf-8\r\n" +
      "Content-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n\r\n" +
      body);
  exit(0);
}

[[noreturn]] void badrequest(const char *reason) { answer("400 Bad Request", reason); }

[[noreturn]] void servererror(const char *what) {
  fprintf(stderr, "archive.cgi: %s\n", what);
  answer("500 Internal Server Error", "The server cannot make archives right now.");
}

int hexdigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component (%HH escapes, '+' for a space); false for a broken escape.
bool decode(const std::string &in, std::string &out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] != '%') {
      out += in[i];
    } else {
      if (i + 2 >= in.size()) return false;
      int hi = hexdigit(in[i + 1]);
      int lo = hexdigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

Request parsequery(const char *query) {
  Request request;
  std::string q = query != nullptr ? query : "";
  size_t i = 0;
  while (i <= q.size()) {
    size_t j = q.find('&', i);
    if (j == std::string::npos) j = q.size();
    std::string part = q.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key, value;
    if (!decode(part.substr(0, eq), key) ||
        !decode(eq == std::string::npos ? "" : part.substr(eq + 1), value))
      badrequest("Bad request: a broken %-escape in the query.");
    if (key == "dir") {
      if (request.hasdir) badrequest("Bad request: dir is given twice.");
      request.hasdir = true;
      request.dir = value;
    } else if (key == "store") {
      if (request.hasstore) badrequest("Bad request: store is given twice.");
      if (value != "0" && value != "1") badrequest("Bad request: store must be 0 or 1.");
      request.hasstore = true;
      request.store = value == "1";
    } else {
      badrequest("Bad request: unknown parameter (known: dir, store).");
    }
  }
  return request;
}

// Checks the decoded name lexically: relative, no "..", no control bytes (NUL included).
void checkname(const std::string &dir) {
  if (dir.empty()) badrequest("Bad request: dir names no directory.");
  if (dir.size() > 1024) badrequest("Bad request: dir is too long.");
  if (dir[0] == '/') badrequest("Bad request: dir must be relative to the data root.");
  for (unsigned char c : dir)
    if (c < 0x20 || c == 0x7f) badrequest("Bad request: dir holds a control character.");
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    if (dir.compare(i, j - i, "..") == 0)
      badrequest("Bad request: dir may not hold \"..\".");
    i = j + 1;
  }
}

// The attachment's file name: the directory's name restricted to letters, digits, '.', '-'
// and '_' (anything else becomes '_', a leading '.' too), so that the header cannot be split
// or quoted open, and a browser saves no hidden file.
std::string attachmentname(const std::string &base) {
  std::string name;
  for (unsigned char c : base.substr(0, 200)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || (c == '.' && !name.empty());
    name += keep ? static_cast<char>(c) : '_';
  }
  return name + ".zip";
}

// Runs `zipstream --size` with the options of the real run, in the current directory, and
// returns the decimal size it printed, or an empty string when it refused or failed.
std::string archivesize(const char *zipstream, const std::vector<const char *> &options,
                        const std::string &name) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<const char *> argv = {"zipstream", "--size"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(name.c_str());
    argv.push_back(nullptr);
    execv(zipstream, const_cast<char *const *>(argv.data()));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[64];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < 64) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return "";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  // Exactly a decimal number and a newline.
  if (out.size() < 2 || out.size() > 21 || out.back() != '\n') return "";
  out.pop_back();
  for (char c : out)
    if (c < '0' || c > '9') return "";
  return out;
}

}  // namespace

int main() {
  const char *method = getenv("REQUEST_METHOD");
  bool head = method != nullptr && strcmp(method, "HEAD") == 0;
  if (method == nullptr || (!head && strcmp(method, "GET") != 0))
    answer("405 Method Not Allowed", "Only GET and HEAD are answered.", "Allow: GET, HEAD\r\n");
  const char *zipstream = getenv("ZIPSTREAM");
  const char *rootsetting = getenv("DATA_ROOT");
  if (zipstream == nullptr || rootsetting == nullptr)
    servererror("ZIPSTREAM and DATA_ROOT must be set in the CGI environment");
  if (access(zipstream, X_OK) != 0) servererror("ZIPSTREAM is not an executable program");
  char resolved[PATH_MAX];
  if (realpath(rootsetting, resolved) == nullptr) servererror("DATA_ROOT does not resolve");
  std::string root = resolved;

  Request request = parsequery(getenv("QUERY_STRING"));
  if (!request.hasdir) badrequest("Bad request: the dir parameter is missing.");
  checkname(request.dir);

  // The name resolved with every link followed must still lie below the root: a link that
  // leads out of the tree is refused like "..".
  if (realpath((root + "/" + request.dir).c_str(), resolved) == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR)
      answer("404 Not Found", "No such directory.");
    badrequest("Bad request: dir cannot be resolved.");
  }
  std::string path = resolved;
  std::string under = root == "/" ? root : root + "/";
  if (path.compare(0, under.size(), under) != 0 || path.size() == under.size())
    badrequest("Bad request: dir must name a directory inside the data root.");
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    answer("404 Not Found", "No such directory.");

  // Entry names start with the directory's own name, not with the server's path to it.
  size_t slash = path.rfind('/');
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  std::string base = path.substr(slash + 1);
  if (chdir(parent.c_str()) != 0) servererror("cannot enter the parent of the directory");

  std::vector<const char *> options = {"-q"};
  if (request.store) options.push_back("-0");
  std::string headers = "Content-Type: application/zip\r\nContent-Disposition: attachment; "
                        "filename=\"" + attachmentname(base) + "\"\r\n";
  if (request.store) {
    std::string size = archivesize(zipstream, options, base);
    if (size.empty()) servererror("zipstream --size gave no size");
    headers += "Content-Length: " + size + "\r\n";
  }
  headers += "\r\n";
  if (!put(headers)) return 1;
  if (head) return 0;

  // A client that goes away makes the server close the pipe and send SIGTERM. zipstream
  // should then end through its failed write, with status 1 and a line in the error log,
  // not be killed between two writes: the ignored signal stays ignored across exec, and the
  // closed pipe stops zipstream at its next write all the same.
  signal(SIGTERM, SIG_IGN);
  std::vector<const char *> argv = {"zipstream"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.push_back(base.c_str());
  argv.push_back(nullptr);
  execv(zipstream, const_cast<char *const *>(argv.data()));
  fprintf(stderr, "archive.cgi: cannot run %s: %s\n", zipstream, strerror(errno));
  return 1;
}
