// eventlines: an event listing in the default '|'-separated format plus a file of magnitudes
// into one compact underscore-joined line per event:
//
//   eventlines fileFromFetchEvent magnitudeFile
//
// Each listing line gives date, time of day and the numbers of its third to fifth fields;
// the magnitude comes from the magnitude file, one number per listing line, in order.
//
// Whole catalogues run to millions of lines, so both files are read and the output written in
// blocks of 64 KiB, numbers are parsed with std::from_chars and printed by exact rounding of
// their binary value. Both are exact (correctly rounded, like strtod and printf); wherever
// the text is not a plain decimal number the platform's own scanning decides, so that every
// value reads exactly as "%lf" reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char *program = "eventlines";

// What the listing's lines convert. One set serves the whole run: a value that a line does
// not reach keeps what an earlier line put there.
struct Event {
  int number = 0;  // the leading integer: it must convert, but is not printed
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double seconds = 0, field3 = 0, field4 = 0, field5 = 0;
};

// Only the first 199 characters of a line are scanned: what a 200-byte line store held.
const size_t scanwidth = 199;

// "%lf" may read on past the end of a number in a few places ("1e" takes the 'e', "0x" the
// 'x'), and takes forms that from_chars does not ('+', hex, inf, nan). A number that
// from_chars read in full up to a character that cannot continue one is read exactly as
// "%lf" reads it; anything else goes to the platform's scanning.
bool continuesnumber(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-';
}

bool startsplainnumber(const char *s, const char *end) {
  if (s < end && *s == '-') s++;
  return s < end && (isdigit(static_cast<unsigned char>(*s)) || *s == '.');
}

// The listing format "%d | %d/%d/%d %d:%d:%lf | %lf | %lf | %lf | %[A-Z,a-z,|, ,-], %lf",
// scanned by hand up to its fifth field over one line's first characters (which may hold
// any bytes, NUL included: a NUL matches nothing, as the end of the line does). "%d" is read
// by hand because it overflows into undefined behaviour on long digit runs. Nothing after
// the fifth field is ever assigned: the text run's set holds the comma that would have to
// follow it, so the last "%lf" never converts.
class Scanner {
 public:
  Scanner(const char *begin, const char *end) : p_(begin), end_(end) {}

  void space() {
    while (p_ < end_ && isspace(static_cast<unsigned char>(*p_))) p_++;
  }
  bool literal(char c) {
    if (p_ == end_ || *p_ != c) return false;
    p_++;
    return true;
  }
  // "%d": white space, a sign, digits; a value past int's range saturates.
  bool integer(int &out) {
    space();
    const char *s = p_;
    bool negative = s < end_ && *s == '-';
    if (s < end_ && (*s == '-' || *s == '+')) s++;
    if (s == end_ || !isdigit(static_cast<unsigned char>(*s))) return false;
    long long value = 0;
    for (; s < end_ && isdigit(static_cast<unsigned char>(*s)); s++)
      if (value <= INT_MAX) value = value * 10 + (*s - '0');
    if (negative) value = -value;
    out = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    p_ = s;
    return true;
  }
  // "%lf".
  bool real(double &out) {
    space();
    if (startsplainnumber(p_, end_)) {
      double value;
      auto [ptr, ec] = std::from_chars(p_, end_, value);
      if (ec == std::errc() && (ptr == end_ || !continuesnumber(*ptr))) {
        out = value;
        p_ = ptr;
        return true;
      }
    }
    char rest[scanwidth + 1];  // the platform scans a string: the rest of the line, ended
    size_t length = static_cast<size_t>(end_ - p_);
    memcpy(rest, p_, length);
    rest[length] = '\0';
    int used = 0;
    double value;
    if (sscanf(rest, "%lf%n", &value, &used) != 1) return false;
    out = value;
    p_ += used;
    return true;
  }
  // " | ": any white space, the bar, any white space.
  bool bar() {
    space();
    if (!literal('|')) return false;
    space();
    return true;
  }

 private:
  const char *p_, *end_;
};

void scanevent(const char *line, size_t length, Event &e) {
  Scanner s(line, line + length);
  s.integer(e.number) && s.bar() && s.integer(e.year) && s.literal('/') && s.integer(e.month) &&
      s.literal('/') && s.integer(e.day) && s.integer(e.hour) && s.literal(':') &&
      s.integer(e.minute) && s.literal(':') && s.real(e.seconds) && s.bar() && s.real(e.field3) &&
      s.bar() && s.real(e.field4) && s.bar() && s.real(e.field5);
}

// An input file read in blocks: bytes [pos, end) of `data` are read and not yet used.
struct Input {
  const char *path = nullptr;
  int fd = -1;
  std::vector<char> data;
  size_t pos = 0, end = 0;
  bool eof = false;
};

// 1 MiB blocks measured no faster on a 1,000,000-line listing.
const size_t blocksize = 1 << 16;

// Reads more of the file after what is held, moving the unused bytes to the front first and
// growing the store when they fill it. False on a read error, with errno set.
bool readmore(Input &in) {
  if (in.pos > 0) {
    memmove(in.data.data(), in.data.data() + in.pos, in.end - in.pos);
    in.end -= in.pos;
    in.pos = 0;
  }
  if (in.data.size() - in.end < blocksize / 2) in.data.resize(in.data.size() + blocksize);
  for (;;) {
    ssize_t n = read(in.fd, in.data.data() + in.end, in.data.size() - in.end);
    if (n > 0) {
      in.end += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      in.eof = true;
      return true;
    }
    if (errno != EINTR) return false;
  }
}

// Holds at least `count` unused bytes, or all that is left of the file.
bool readahead(Input &in, size_t count) {
  while (in.end - in.pos < count && !in.eof)
    if (!readmore(in)) return false;
  return true;
}

int readfailed(const Input &in) {
  fprintf(stderr, "%s: cannot read %s: %s\n", program, in.path, strerror(errno));
  return 1;
}

// The first white-space-delimited word of `argument`, into a 200-byte store. A longer word is
// refused rather than cut, since a cut path could name another file.
bool pathword(const char *argument, char (&path)[200], const char *&word, size_t &length) {
  while (isspace(static_cast<unsigned char>(*argument))) argument++;
  length = 0;
  while (argument[length] != '\0' && !isspace(static_cast<unsigned char>(argument[length])))
    length++;
  word = argument;
  if (length == 0 || length >= sizeof path) return false;
  memcpy(path, argument, length);
  path[length] = '\0';
  return true;
}

// Opens the file that `argument` names. A directory opens but cannot be read, so it is
// refused here, like a file that cannot be opened.
bool openword(const char *argument, char (&path)[200], Input &in) {
  const char *word;
  size_t length;
  if (pathword(argument, path, word, length)) {
    in.fd = open(path, O_RDONLY);
    struct stat st;
    if (in.fd >= 0 && fstat(in.fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
      in.path = path;
      return true;
    }
    if (in.fd >= 0) close(in.fd);
    in.fd = -1;
  }
  fprintf(stderr, "Error, file %.*s not found\n", static_cast<int>(length), word);
  return false;
}

// One fscanf(magnitudes, "%lf", &magnitude): white space skipped, then a number. A failed
// read leaves the magnitude as it was; once a read fails without using any character, every
// later one fails at the same place (`stuck`). False on a read error.
bool readmagnitude(Input &in, double &magnitude, bool &stuck) {
  if (stuck) return true;
  for (;;) {
    while (in.pos < in.end && isspace(static_cast<unsigned char>(in.data[in.pos]))) in.pos++;
    if (in.pos < in.end) break;
    if (in.eof) {
      stuck = true;
      return true;
    }
    if (!readmore(in)) return false;
  }
  // The word that starts here, all of it, and some bytes beyond: the platform's scanning
  // may look one character past where it stops.
  size_t wordend = in.pos;
  for (;;) {
    while (wordend < in.end && !isspace(static_cast<unsigned char>(in.data[wordend]))) wordend++;
    if (wordend < in.end || in.eof) break;
    size_t offset = wordend - in.pos;
    if (!readmore(in)) return false;
    wordend = in.pos + offset;
  }
  size_t offset = wordend - in.pos;
  if (!readahead(in, offset + 64)) return false;
  const char *word = in.data.data() + in.pos, *wordstop = word + offset;

  if (startsplainnumber(word, wordstop)) {
    double value;
    auto [ptr, ec] = std::from_chars(word, wordstop, value);
    if (ec == std::errc() && ptr == wordstop) {
      magnitude = value;
      in.pos += offset;
      return true;
    }
  }
  // The platform's own scanning, on a stream over the bytes held, which then tells how many
  // of them it used, as it would have on the file.
  FILE *stream = fmemopen(const_cast<char *>(word), in.end - in.pos, "r");
  if (stream == nullptr) return false;
  double value;
  bool converted = fscanf(stream, "%lf", &value) == 1;
  long used = ftell(stream);
  fclose(stream);
  if (used < 0) return false;
  if (converted) magnitude = value;
  in.pos += static_cast<size_t>(used);
  if (!converted && used == 0) stuck = true;
  return true;
}

// Output in blocks onto standard output; room for a whole line past a full block.
struct Output {
  std::vector<char> data = std::vector<char>(blocksize + 4096);
  size_t end = 0;
};

bool flush(Output &out) {
  size_t written = fwrite(out.data.data(), 1, out.end, stdout);
  bool ok = written == out.end;
  out.end = 0;
  return ok;
}

// "%02d": at least two characters, a single digit led by a zero.
char *puttwodigits(char *p, int value) {
  if (value >= 0 && value < 10) {
    *p++ = '0';
    *p++ = static_cast<char>('0' + value);
    return p;
  }
  return std::to_chars(p, p + 16, value).ptr;
}

// "%02.4lf" and "%3.3lf": both print no fewer characters than their width, so they are the
// fixed notation at that precision, rounded from the exact binary value, a tie to even.
// Values of ordinary size are rounded here with integer arithmetic; to_chars, which rounds
// the same way but takes longer, prints the others, and printf inf and nan.
char *putfixed(char *p, double value, int precision) {
  static const uint64_t fives[] = {1, 5, 25, 125, 625}, tens[] = {1, 10, 100, 1000, 10000};
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  int exponent = static_cast<int>((bits >> 52) & 0x7ff);
  // A normal number is mantissa * 2^(exponent - 1075), so value * 10^precision is
  // mantissa * 5^precision (below 2^63) over 2^shift: exact in 64 bits for shifts from 1 to
  // 63, values from about 2^-15 to 2^48.
  int shift = 1075 - exponent - precision;
  if (exponent != 0 && shift >= 1 && shift <= 63) {
    uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    uint64_t scaled = mantissa * fives[precision];
    uint64_t half = uint64_t{1} << (shift - 1);
    uint64_t rest = scaled & ((half << 1) - 1);
    uint64_t rounded = scaled >> shift;
    if (rest > half || (rest == half && (rounded & 1) != 0)) rounded++;
    if (bits >> 63) *p++ = '-';
    p = std::to_chars(p, p + 24, rounded / tens[precision]).ptr;
    *p++ = '.';
    uint64_t fraction = rounded % tens[precision];
    for (int digit = precision - 1; digit >= 0; digit--) {
      p[digit] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    return p + precision;
  }
  if (std::isfinite(value))
    return std::to_chars(p, p + 400, value, std::chars_format::fixed, precision).ptr;
  return p + snprintf(p, 16, precision == 4 ? "%02.4lf" : "%3.3lf", value);
}

void putline(Output &out, const Event &e, double magnitude) {
  char *p = out.data.data() + out.end;
  p = puttwodigits(p, e.year);
  *p++ = '/';
  p = puttwodigits(p, e.month);
  *p++ = '/';
  p = puttwodigits(p, e.day);
  *p++ = '_';
  p = puttwodigits(p, e.hour);
  *p++ = ':';
  p = puttwodigits(p, e.minute);
  *p++ = ':';
  p = putfixed(p, e.seconds, 4);
  for (double value : {e.field3, e.field4, e.field5, magnitude}) {
    *p++ = '_';
    p = putfixed(p, value, 3);
  }
  *p++ = '\n';
  out.end = static_cast<size_t>(p - out.data.data());
}

int writefailed(int error) {
  fprintf(stderr, "%s: cannot write output: %s\n", program, strerror(error));
  return 1;
}

int convert(Input &listing, Input &magnitudes) {
  Event event;
  double magnitude = 0;
  bool stuck = false;
  Output out;
  for (;;) {
    if (!readahead(listing, scanwidth + 1)) return readfailed(listing);
    if (listing.pos == listing.end) break;
    // The line ends at its newline, whatever bytes come before it.
    const char *line = listing.data.data() + listing.pos;
    size_t held = std::min(listing.end - listing.pos, scanwidth);
    const char *newline = static_cast<const char *>(memchr(line, '\n', held));
    size_t length = newline != nullptr ? static_cast<size_t>(newline - line) : held;
    scanevent(line, length, event);
    listing.pos += newline != nullptr ? length + 1 : length;
    // Past the first 199 characters nothing is scanned: the rest of the line is passed
    // over, so that each line takes exactly one magnitude.
    while (newline == nullptr) {
      char *rest = listing.data.data() + listing.pos;
      newline = static_cast<const char *>(memchr(rest, '\n', listing.end - listing.pos));
      if (newline != nullptr) {
        listing.pos += static_cast<size_t>(newline - rest) + 1;
      } else {
        listing.pos = listing.end;
        if (listing.eof) break;
        if (!readmore(listing)) return readfailed(listing);
      }
    }
    if (!readmagnitude(magnitudes, magnitude, stuck)) return readfailed(magnitudes);
    putline(out, event, magnitude);
    if (out.end >= blocksize && !flush(out)) return writefailed(errno);
  }
  if (!flush(out)) return writefailed(errno);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that goes away must end the run with the write error and status 1, not with
  // SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (argc != 3) {
    fprintf(stderr, "Usage: %s fileFromFetchEvent magnitudeFile\n",
            argv[0] != nullptr ? argv[0] : program);
    fprintf(stderr, "Note, it must be in the default | separated format\n");
    fprintf(stderr, "You can make the magnitudeFile with an awk like:\n");
    fprintf(stderr,
            "   awk -F\"|\" '{print $9}' $eventOutFile  | awk -F\",\" '{print $2}' > tmp.mag\n");
    return 1;
  }
  program = argv[0];
  char listingpath[200], magnitudepath[200];
  Input listing, magnitudes;
  if (!openword(argv[1], listingpath, listing)) return 1;
  if (!openword(argv[2], magnitudepath, magnitudes)) {
    close(listing.fd);
    return 1;
  }
  int status = convert(listing, magnitudes);
  close(listing.fd);
  close(magnitudes.fd);
  // A write may fail only when standard output is flushed, or when it is closed.
  int error = fflush(stdout) != 0 || ferror(stdout) ? errno : 0;
  if (fclose(stdout) != 0 && error == 0) error = errno;
  if (error != 0 && status == 0) return writefailed(error);
  return status;
}
