// Messages on standard error, and the progress line they share it with. The progress line is
// drawn with the cursor parked at its start, so that whatever comes next, a message of ours or
// the library's line about a failed write, begins at the left margin and not after the figures;
// our own messages blank the line first.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "zipstream.h"

namespace zipstream {

namespace {

struct Progress {
  bool on = false;
  int shown = 0;  // length of the line on the screen, 0 when there is none
  timespec start{};
  int64_t done = 0;
  double last = 0;
} progress;

double since(const timespec &start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

void endline() {
  if (progress.shown > 0) fprintf(stderr, "%*s\r", progress.shown, "");
  progress.shown = 0;
}

}  // namespace

void message(const char *format, ...) {
  endline();
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

std::string shown(const std::string &name) {
  static const char hex[] = "0123456789abcdef";
  // A path from -@ or a deep walk may be megabytes long: its first bytes, cut before a UTF-8
  // character rather than inside it, and how many more there were.
  size_t cut = name.size();
  if (cut > shownbytes) {
    cut = shownbytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut--;
  }
  std::string out;
  for (char c : std::string_view(name).substr(0, cut)) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  if (cut < name.size()) {
    size_t more = name.size() - cut;
    out += "[... " + std::to_string(more) + (more == 1 ? " more byte]" : " more bytes]");
  }
  return out;
}

void warn(const std::string &path, const std::string &reason) {
  message("zipstream: %s: %s\n", shown(path).c_str(), reason.c_str());
}

void skipped(const std::string &path, const std::string &reason) {
  message("zipstream: %s: %s (skipped)\n", shown(path).c_str(), reason.c_str());
}

void stopped(const std::string &path, const std::string &reason) {
  message("zipstream: %s: %s (stopped)\n", shown(path).c_str(), reason.c_str());
}

void leftout(const std::string &path, const std::string &reason) {
  message("zipstream: %s: left out: %s\n", shown(path).c_str(), reason.c_str());
}

void progressstart(bool on) {
  progress.on = on;
  clock_gettime(CLOCK_MONOTONIC, &progress.start);
}

// Bytes done and the rate, redrawn at most four times a second.
void progressadd(int64_t bytes) {
  progress.done += bytes;
  if (!progress.on) return;
  double elapsed = since(progress.start);
  if (elapsed - progress.last < 0.25) return;
  progress.last = elapsed;
  int n = fprintf(stderr, "zipstream: %.1f MiB, %.1f MiB/s   \r", progress.done / 1048576.0,
                  progress.done / 1048576.0 / elapsed);
  progress.shown = n > 1 ? n - 1 : 0;
}

// The last figures stay on the screen, on a line of their own.
void progressend() {
  if (progress.shown == 0) return;
  endline();
  fprintf(stderr, "zipstream: %.1f MiB\n", progress.done / 1048576.0);
}

}  // namespace zipstream
