// The query: `dir` (repeatable) and `store`, %-decoded and checked lexically; and the file
// name the client saves the archive under.
#include <cstring>
#include <string>

#include "cgi.h"

namespace archivecgi {

namespace {

// More directories than this in one request is not a download but a crawl.
const size_t maxdirs = 64;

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

// Checks a decoded name lexically: relative, no "..", no control bytes (NUL included).
// Returns its own name, the last component that is not empty or ".".
std::string checkname(const std::string &dir) {
  if (dir.empty()) badrequest("Bad request: dir names no directory.");
  if (dir.size() > 1024) badrequest("Bad request: dir is too long.");
  if (dir[0] == '/') badrequest("Bad request: dir must be relative to the data root.");
  for (unsigned char c : dir)
    if (c < 0x20 || c == 0x7f) badrequest("Bad request: dir holds a control character.");
  std::string last;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    std::string part = dir.substr(i, j - i);
    if (part == "..") badrequest("Bad request: dir may not hold \"..\".");
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last.empty()) badrequest("Bad request: dir must name a directory inside the data root.");
  return last;
}

// The length of the UTF-8 sequence at `s[i]`, or 0 when none starts there (overlong forms,
// surrogates and code points past U+10FFFF included).
size_t utf8sequence(const std::string &s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  unsigned char d = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xe0 && d < 0xa0) return 0;
  if (c == 0xed && d >= 0xa0) return 0;
  if (c == 0xf0 && d < 0x90) return 0;
  if (c == 0xf4 && d >= 0x90) return 0;
  return n;
}

// The name to save under: letters, digits, '.', '-', '_' and well-formed UTF-8 sequences
// kept, anything else (quotes, ';', spaces, stray bytes) turned into '_', a leading '.' too,
// so that the header cannot be split or quoted open and no hidden file is saved.
std::string savename(const std::string &base) {
  std::string name;
  for (size_t i = 0; i < base.size() && name.size() < 200;) {
    size_t n = utf8sequence(base, i);
    if (n > 0) {
      name.append(base, i, n);
      i += n;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(base[i++]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || (c == '.' && !name.empty());
    name += keep ? static_cast<char>(c) : '_';
  }
  return name + ".zip";
}

}  // namespace

Request parsequery(const char *query) {
  Request request;
  bool hasstore = false;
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
      if (request.dirs.size() == maxdirs) badrequest("Bad request: more than 64 dir values.");
      std::string name = checkname(value);
      for (const auto &other : request.names)
        if (other == name)
          badrequest("Bad request: two dir values have the same name; entries would collide.");
      request.dirs.push_back(value);
      request.names.push_back(name);
    } else if (key == "store") {
      if (hasstore) badrequest("Bad request: store is given twice.");
      if (value != "0" && value != "1") badrequest("Bad request: store must be 0 or 1.");
      hasstore = true;
      request.store = value == "1";
    } else {
      badrequest("Bad request: unknown parameter (known: dir, store).");
    }
  }
  if (request.dirs.empty()) badrequest("Bad request: the dir parameter is missing.");
  return request;
}

// One directory: its own name, with `filename` for clients that read no other parameter
// (curl -J among them: it saves the bytes as they are, so UTF-8 comes out as UTF-8) and
// `filename*` (RFC 6266, UTF-8, %-encoded) for those that prefer it. Several: archive.zip.
std::string disposition(const Request &request) {
  std::string name = request.names.size() == 1 ? savename(request.names[0]) : "archive.zip";
  std::string encoded;
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 strchr("!#$&+-.^_`|~", c) != nullptr;
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      static const char hex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + name + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace archivecgi
