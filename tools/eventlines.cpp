// eventlines: an event listing in the default '|'-separated format plus a file of magnitudes
// into one compact underscore-joined line per event:
//
//   eventlines fileFromFetchEvent magnitudeFile
//
// Each listing line gives date, time of day and the numbers of its third to fifth fields;
// the magnitude comes from the magnitude file, one number per listing line, in order.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// What the listing's lines convert. One set serves the whole run: a value that a line does
// not reach keeps what an earlier line put there.
struct Event {
  int number = 0;  // the leading integer: it must convert, but is not printed
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double seconds = 0, field3 = 0, field4 = 0, field5 = 0;
};

// The listing format "%d | %d/%d/%d %d:%d:%lf | %lf | %lf | %lf | %[A-Z,a-z,|, ,-], %lf",
// scanned by hand up to its fifth field, because "%d" overflows into undefined behaviour on
// long digit runs. Nothing after the fifth field is ever assigned: the text run's set holds
// the comma that would have to follow it, so the last "%lf" never converts.
class Scanner {
 public:
  explicit Scanner(const char *line) : p_(line) {}

  void space() {
    while (isspace(static_cast<unsigned char>(*p_))) p_++;
  }
  bool literal(char c) {
    if (*p_ != c) return false;
    p_++;
    return true;
  }
  // "%d": white space, a sign, digits; a value past int's range saturates.
  bool integer(int &out) {
    space();
    const char *s = p_;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') s++;
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    long long value = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); s++)
      if (value <= INT_MAX) value = value * 10 + (*s - '0');
    if (negative) value = -value;
    out = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    p_ = s;
    return true;
  }
  // "%lf", through the platform's own scanning.
  bool real(double &out) {
    int used = 0;
    double value;
    if (sscanf(p_, "%lf%n", &value, &used) != 1) return false;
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
  const char *p_;
};

void scanevent(const char *line, Event &e) {
  Scanner s(line);
  s.integer(e.number) && s.bar() && s.integer(e.year) && s.literal('/') && s.integer(e.month) &&
      s.literal('/') && s.integer(e.day) && s.integer(e.hour) && s.literal(':') &&
      s.integer(e.minute) && s.literal(':') && s.real(e.seconds) && s.bar() &&
      s.real(e.field3) && s.bar() && s.real(e.field4) && s.bar() && s.real(e.field5);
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

FILE *openword(const char *argument) {
  char path[200];
  const char *word;
  size_t length;
  FILE *file = nullptr;
  if (pathword(argument, path, word, length)) file = fopen(path, "r");
  if (file == nullptr)
    fprintf(stderr, "Error, file %.*s not found\n", static_cast<int>(length), word);
  return file;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "Usage: %s fileFromFetchEvent magnitudeFile\n",
            argv[0] != nullptr ? argv[0] : "eventlines");
    fprintf(stderr, "Note, it must be in the default | separated format\n");
    fprintf(stderr, "You can make the magnitudeFile with an awk like:\n");
    fprintf(stderr, "   awk -F\"|\" '{print $9}' $eventOutFile  | awk -F\",\" '{print $2}' > tmp.mag\n");
    return 1;
  }
  FILE *listing = openword(argv[1]);
  if (listing == nullptr) return 1;
  FILE *magnitudes = openword(argv[2]);
  if (magnitudes == nullptr) {
    fclose(listing);
    return 1;
  }

  Event event;
  double magnitude = 0;
  char line[200];
  while (fgets(line, sizeof line, listing) != nullptr) {
    // Every field the format converts lies within the first 199 characters; the rest of a
    // longer line is passed over, so that each line takes exactly one magnitude.
    size_t length = strlen(line);
    if (length == sizeof line - 1 && line[length - 1] != '\n') {
      int c;
      while ((c = fgetc(listing)) != EOF && c != '\n') {
      }
    }
    scanevent(line, event);
    // A failed read leaves the last magnitude in place for the rest of the listing.
    if (fscanf(magnitudes, "%lf", &magnitude) != 1) {
    }
    printf("%02d/%02d/%02d_%02d:%02d:%02.4lf_%3.3lf_%3.3lf_%3.3lf_%3.3lf\n", event.year,
           event.month, event.day, event.hour, event.minute, event.seconds, event.field3,
           event.field4, event.field5, magnitude);
  }
  fclose(listing);
  fclose(magnitudes);
  return 0;
}
