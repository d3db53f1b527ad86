// arrivalwindow: the start and end of a time window around a predicted arrival, in local time.
//
//   arrivalwindow year/month/day hour:min:sec.decsec WindowCenter leadWindow endWindow
//
// The origin is read as local time; the centre is the origin plus WindowCenter seconds, cut to
// a whole second; the window runs from leadWindow seconds before the centre to endWindow
// seconds after it, each bound cut to a whole second toward zero.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char *program = "arrivalwindow";

// Scans an integer the way "%d" does (leading white space, a sign, decimal digits) but never
// overflows: a value outside int's range saturates, which the callers then refuse.
bool scanint(const char *&p, long long &out) {
  const char *s = p;
  while (isspace(static_cast<unsigned char>(*s))) s++;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') s++;
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  long long value = 0;
  for (; isdigit(static_cast<unsigned char>(*s)); s++)
    if (value <= LLONG_MAX / 100) value = value * 10 + (*s - '0');
  out = negative ? -value : value;
  p = s;
  return true;
}

// Scans "%d<sep>%d<sep>..." into `values` up to the first mismatch; values not reached keep
// what they held. Returns how many converted; `p` ends after the last one.
int scanints(const char *&p, char separator, long long *values, int count) {
  for (int i = 0; i < count; i++) {
    if (i > 0) {
      if (*p != separator) return i;
      p++;
    }
    if (!scanint(p, values[i])) return i;
  }
  return count;
}

int fail(const char *what) {
  fprintf(stderr, "%s: cannot compute the window: %s\n", program, what);
  return 1;
}

bool fitsint(long long v) { return v >= INT_MIN && v <= INT_MAX; }

// A double can be cut to a signed 64-bit count only when it is a number within that range.
bool fitsint64(double v) { return v >= -9223372036854775808.0 && v < 9223372036854775808.0; }

// The result counts only once it is written: standard output is flushed and closed here,
// and a failure of either is reported instead of success.
int closeoutput(const char *name) {
  int error = fflush(stdout) != 0 || ferror(stdout) ? errno : 0;
  if (fclose(stdout) != 0 && error == 0) error = errno;
  if (error == 0) return 0;
  fprintf(stderr, "%s: cannot write output: %s\n", name, strerror(error));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that goes away must end the run with the write error and status 1, not with
  // SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (argc != 6) {
    printf(
        "Usage: %s year/month/day hour:min:sec.decsec WindowCenter(secondsFromTimeString) "
        "leadWindow(seconds) endWindow(seconds)\n",
        argv[0] != nullptr ? argv[0] : program);
    printf(
        "The idea here is that the time string is the earth quake origin and the window "
        "center is your desired arrival's predicted travel time.\nThe code then returns time "
        "strings from leadWindow to endWindow centered about the windowcenter\n");
    return 1;
  }
  program = argv[0];

  // A number whose argument does not convert counts as 0.
  long long date[3] = {0, 0, 0};  // year, month, day
  long long clock[2] = {0, 0};    // hour, minute
  double seconds = 0, windowcenter = 0, leadwindow = 0, endwindow = 0;
  const char *p = argv[1];
  scanints(p, '/', date, 3);
  p = argv[2];
  if (scanints(p, ':', clock, 2) == 2 && *p == ':') sscanf(p + 1, "%lf", &seconds);
  sscanf(argv[3], "%lf", &windowcenter);
  sscanf(argv[4], "%lf", &leadwindow);
  sscanf(argv[5], "%lf", &endwindow);

  long long year = date[0] - 1900, month = date[1] - 1;
  if (!fitsint(date[0]) || !fitsint(year) || !fitsint(date[1]) || !fitsint(month) ||
      !fitsint(date[2]) || !fitsint(clock[0]) || !fitsint(clock[1]))
    return fail("a date or time field is out of range");
  if (!(seconds > -2147483649.0 && seconds < 2147483648.0))
    return fail("the seconds are not a number in range");

  struct tm origintm = {};
  origintm.tm_year = static_cast<int>(year);
  origintm.tm_mon = static_cast<int>(month);
  origintm.tm_mday = static_cast<int>(date[2]);
  origintm.tm_hour = static_cast<int>(clock[0]);
  origintm.tm_min = static_cast<int>(clock[1]);
  origintm.tm_sec = static_cast<int>(seconds);  // truncated: the fraction is dropped
  origintm.tm_isdst = -1;
  origintm.tm_wday = -1;  // mktime sets it on success; -1 as a result is also a real instant
  time_t origin = mktime(&origintm);
  if (origin == static_cast<time_t>(-1) && origintm.tm_wday == -1)
    return fail("the origin is not a representable local time");

  double centre = static_cast<double>(origin) + windowcenter;
  if (!fitsint64(centre)) return fail("the window centre is out of range");
  int64_t centreseconds = static_cast<int64_t>(centre);
  double endvalue = endwindow + static_cast<double>(centreseconds);
  double startvalue = static_cast<double>(centreseconds) - leadwindow;
  if (!fitsint64(endvalue) || !fitsint64(startvalue)) return fail("a window bound is out of range");
  time_t start = static_cast<time_t>(startvalue);
  time_t end = static_cast<time_t>(endvalue);

  struct tm *converted = localtime(&start);
  if (converted == nullptr) return fail("the window start has no local time");
  struct tm starttm = *converted;  // localtime's record is overwritten by its next call
  converted = localtime(&end);
  if (converted == nullptr) return fail("the window end has no local time");
  struct tm endtm = *converted;

  char starttext[80], endtext[80];
  if (strftime(starttext, sizeof starttext, "%Y-%m-%d,%H:%M:%S", &starttm) == 0 ||
      strftime(endtext, sizeof endtext, "%Y-%m-%d,%H:%M:%S", &endtm) == 0)
    return fail("a window bound cannot be formatted");
  printf("%s %s\n", starttext, endtext);
  return closeoutput(program);
}
