// julianday: the day of the year (1 to 366) of a calendar date, taken as local midnight.
//
//   julianday year month day
//
// Out-of-range months and days are normalised first: month 13 is January of the next year,
// day 0 the last day of the month before.
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Scans an integer as "%d" does, but saturates instead of overflowing. Leaves `out` alone when
// the argument holds no integer, so that it keeps its 0.
void scanint(const char *s, long long &out) {
  while (isspace(static_cast<unsigned char>(*s))) s++;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') s++;
  if (!isdigit(static_cast<unsigned char>(*s))) return;
  long long value = 0;
  for (; isdigit(static_cast<unsigned char>(*s)); s++)
    if (value <= LLONG_MAX / 100) value = value * 10 + (*s - '0');
  out = negative ? -value : value;
}

bool fitsint(long long v) { return v >= INT_MIN && v <= INT_MAX; }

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
  if (argc != 4) {
    printf("Usage: %s year month day\n", argv[0] != nullptr ? argv[0] : "julianday");
    printf("Converts from year month day to julian day\n");
    return 1;
  }
  long long year = 0, month = 0, day = 0;
  scanint(argv[1], year);
  scanint(argv[2], month);
  scanint(argv[3], day);
  if (!fitsint(year) || !fitsint(year - 1900) || !fitsint(month) || !fitsint(month - 1) ||
      !fitsint(day)) {
    fprintf(stderr, "%s: the date is out of range\n", argv[0]);
    return 1;
  }

  struct tm date = {};
  date.tm_year = static_cast<int>(year - 1900);
  date.tm_mon = static_cast<int>(month - 1);
  date.tm_mday = static_cast<int>(day);
  date.tm_isdst = -1;
  date.tm_wday = -1;  // set by a successful mktime; its -1 result is also a real instant
  time_t instant = mktime(&date);
  if (instant == static_cast<time_t>(-1) && date.tm_wday == -1) {
    fprintf(stderr, "%s: the date has no local time\n", argv[0]);
    return 1;
  }
  struct tm *local = localtime(&instant);
  if (local == nullptr) {
    fprintf(stderr, "%s: the date has no local time\n", argv[0]);
    return 1;
  }
  printf("%d\n", local->tm_yday + 1);
  return closeoutput(argv[0]);
}
