#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "program.h"

namespace {

const std::string example = "42 | 2001/02/03 04:05:06.5 | 12.5 | -45.25 | 10 | AUTHOR | CATALOG\n";
const std::string usage =
    "Usage: eventlines fileFromFetchEvent magnitudeFile\n"
    "Note, it must be in the default | separated format\n"
    "You can make the magnitudeFile with an awk like:\n"
    "   awk -F\"|\" '{print $9}' $eventOutFile  | awk -F\",\" '{print $2}' > tmp.mag\n";

struct Case {
  const char *what;
  std::string listing, magnitudes;
  Outcome want;
};

class EventLines : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/eventlines-test-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void write(const std::string &name, const std::string &text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  Outcome run(const std::vector<std::string> &args, Sink sink = Sink::captured) {
    return runprogram(EVENTLINES, "eventlines", args, "UTC", dir_, "/dev/null", sink);
  }
  std::string dir_;
};

TEST_F(EventLines, Table) {
  const std::string line = "2001/02/03_04:05:6.5000_12.500_-45.250_10.000_";
  std::string longline = "1 | 2011/03/11 05:46:24.12 | 38.297 | 142.373 | 29.0 | ";
  longline += std::string(250 - longline.size() - 1, 'A') + "\n";
  auto fixed = [](const char *format, double v) {
    char text[400];
    snprintf(text, sizeof text, format, v);
    return std::string(text);
  };
  // The longest line the program writes (every field at its widest), begun one byte short of
  // a full 64 KiB output block: 1,259 lines of 52 characters and one of 67 come first.
  const std::string widest = "-1.7976931348623157e308";
  std::string blockedge, blockedgemagnitudes, blockedgeout;
  for (int i = 0; i < 1259; i++) {
    blockedge += example;
    blockedgemagnitudes += "5.3\n";
    blockedgeout += line + "5.300\n";
  }
  blockedge += "1 | 2001/02/03 04:05:06.5 | 10000000000000000 | -45.25 | 10 | X\n";
  blockedgemagnitudes += "5.3\n";
  blockedgeout += "2001/02/03_04:05:6.5000_10000000000000000.000_-45.250_10.000_5.300\n";
  EXPECT_EQ(blockedgeout.size(), 65535u);
  blockedge += "-2147483648 | -2147483648/-2147483648/-2147483648 -2147483648:-2147483648:" +
               widest + " | " + widest + " | " + widest + " | " + widest + " | X\n" + example;
  blockedgemagnitudes += widest + "\n5.3\n";
  const std::string widestout = fixed("%.3f", -1.7976931348623157e308);
  blockedgeout += "-2147483648/-2147483648/-2147483648_-2147483648:-2147483648:" +
                  fixed("%.4f", -1.7976931348623157e308) + "_" + widestout + "_" + widestout + "_" +
                  widestout + "_" + widestout + "\n" + line + "5.300\n";
  // The longest rest of a line that the platform's scanning takes (a '+' number, which
  // from_chars does not read), cut at the 199th character: 186 digits, 1e185.
  std::string platformcut = "0|0/0/0 0:0:+1" + std::string(185, '0');
  EXPECT_EQ(platformcut.size(), 199u);
  platformcut += "00000 | 1 | 2 | 3 | X\n";
  const Case cases[] = {
      {"example", example, "5.3\n", {line + "5.300\n", "", 0}},
      {"no spaces around the bars",
       "42|2001/02/03 04:05:06.5|12.5|-45.25|10|AUTHOR|CATALOG\n",
       "5.3\n",
       {line + "5.300\n", "", 0}},
      {"two-digit seconds and padding",
       "1 | 2011/3/9 5:6:24.125 | 1 | 2 | 3 | X\n",
       "9\n",
       {"2011/03/09_05:06:24.1250_1.000_2.000_3.000_9.000\n", "", 0}},
      {"header and blank lines hold the values before, each takes a magnitude",
       "id | date | lat | lon | depth\n" + example + "\n#comment\n",
       "1 2 3 4\n",
       {"00/00/00_00:00:0.0000_0.000_0.000_0.000_1.000\n" + line + "2.000\n" + line + "3.000\n" +
            line + "4.000\n",
        "", 0}},
      {"a line that breaks off after the date",
       example + "7 | 1999/12/31\n",
       "1\n2\n",
       {line + "1.000\n1999/12/31_04:05:6.5000_12.500_-45.250_10.000_2.000\n", "", 0}},
      {"a line of 250 characters is one event",
       longline + example,
       "6.1\n5.3\n",
       {"2011/03/11_05:46:24.1200_38.297_142.373_29.000_6.100\n" + line + "5.300\n", "", 0}},
      {"a line of exactly 199 characters and its newline",
       longline.substr(0, 199) + "\n" + example,
       "6.1\n5.3\n",
       {"2011/03/11_05:46:24.1200_38.297_142.373_29.000_6.100\n" + line + "5.300\n", "", 0}},
      {"a long last line without a newline",
       example + longline.substr(0, 230),
       "1\n2\n",
       {line + "1.000\n2011/03/11_05:46:24.1200_38.297_142.373_29.000_2.000\n", "", 0}},
      {"magnitudes across blank lines",
       example + example,
       "\n\n5.3\n\n\n  6.4\n",
       {line + "5.300\n" + line + "6.400\n", "", 0}},
      {"fewer magnitudes than lines: the last repeats",
       example + example + example,
       "5.3\n",
       {line + "5.300\n" + line + "5.300\n" + line + "5.300\n", "", 0}},
      {"no magnitudes at all: 0", example, "", {line + "0.000\n", "", 0}},
      {"more magnitudes than lines", example, "5.3 6 7 8\n", {line + "5.300\n", "", 0}},
      {"text in the magnitude file stops the reads there",
       example + example + example,
       "5.3\nn/a\n7\n",
       {line + "5.300\n" + line + "5.300\n" + line + "5.300\n", "", 0}},
      {"an empty listing", "", "5.3\n", {"", "", 0}},
      // A reading that took 198 characters and the newline for a full store would swallow
      // the next line.
      {"a line of 198 characters and its newline, then another",
       longline.substr(0, 198) + "\n" + example,
       "6.1\n5.3\n",
       {"2011/03/11_05:46:24.1200_38.297_142.373_29.000_6.100\n" + line + "5.300\n", "", 0}},
      // The line ends at its newline, not at a NUL: a NUL early in a long line must not make
      // its rest a line of its own, which would pair every later magnitude with the wrong
      // event.
      {"a NUL in a long line",
       longline.substr(0, 45) + std::string(1, '\0') + longline.substr(45) + example,
       "6.1\n5.3\n",
       {"2011/03/11_05:46:24.1200_38.297_142.373_0.000_6.100\n" + line + "5.300\n", "", 0}},
      {"a NUL in a short line ends its scan there",
       std::string("7 | 2012/01/02 03:04:05 | 1 |\0 2 | 3 | X\n", 41) + example,
       "1\n2\n",
       {"2012/01/02_03:04:5.0000_1.000_0.000_0.000_1.000\n" + line + "2.000\n", "", 0}},
      {"the widest line, begun one byte short of a full output block",
       blockedge,
       blockedgemagnitudes,
       {blockedgeout, "", 0}},
      {"a number that the platform scans, cut at the 199th character",
       platformcut,
       "1\n",
       {"00/00/00_00:00:" + fixed("%.4f", 1e185) + "_0.000_0.000_0.000_1.000\n", "", 0}},
      {"a huge year saturates instead of overflowing",
       "1 | 99999999999/1/1 0:0:0 | 0 | 0 | 0 | X\n",
       "1\n",
       {"2147483647/01/01_00:00:0.0000_0.000_0.000_0.000_1.000\n", "", 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write("listing.txt", c.listing);
    write("mag.txt", c.magnitudes);
    EXPECT_EQ(run({"listing.txt", "mag.txt"}), c.want);
  }
}

TEST_F(EventLines, ArgumentsAndOpenFailures) {
  write("listing.txt", example);
  write("mag.txt", "5.3\n");
  const std::string line = "2001/02/03_04:05:6.5000_12.500_-45.250_10.000_5.300\n";
  std::string longpath(200, 'p');
  std::string longest(199, 'q');
  write(longest, example);
  mkdir((dir_ + "/sub").c_str(), 0700);
  struct {
    const char *what;
    std::vector<std::string> args;
    Outcome want;
  } cases[] = {
      {"no arguments", {}, {"", usage, 1}},
      {"one argument", {"listing.txt"}, {"", usage, 1}},
      {"three arguments", {"listing.txt", "mag.txt", "x"}, {"", usage, 1}},
      {"missing listing; the second argument is not looked at",
       {"nope.txt", "mag.txt"},
       {"", "Error, file nope.txt not found\n", 1}},
      {"missing listing, missing magnitudes",
       {"nope.txt", "gone.txt"},
       {"", "Error, file nope.txt not found\n", 1}},
      {"missing magnitude file",
       {"listing.txt", "gone.txt"},
       {"", "Error, file gone.txt not found\n", 1}},
      {"only the first word is the path",
       {" listing.txt and more", "mag.txt extra"},
       {line, "", 0}},
      {"the first word alone is named",
       {" nope.txt listing.txt", "mag.txt"},
       {"", "Error, file nope.txt not found\n", 1}},
      {"a 199-character path is taken whole", {longest, "mag.txt"}, {line, "", 0}},
      {"a 200-character path is refused, not cut",
       {longpath, "mag.txt"},
       {"", "Error, file " + longpath + " not found\n", 1}},
      {"a 200-character path whose cut names a file is refused",
       {longest + "q", "mag.txt"},
       {"", "Error, file " + longest + "q not found\n", 1}},
      {"a 200-character magnitude path whose cut names a file is refused",
       {"listing.txt", longest + "q"},
       {"", "Error, file " + longest + "q not found\n", 1}},
      // A directory opens, but cannot be read.
      {"the listing is a directory", {"sub", "mag.txt"}, {"", "Error, file sub not found\n", 1}},
      {"the magnitude file is a directory",
       {"listing.txt", "sub"},
       {"", "Error, file sub not found\n", 1}},
      // A file that opens and then fails to read (EIO at offset 0): the run fails.
      {"the listing fails to read",
       {"/proc/self/mem", "mag.txt"},
       {"", "eventlines: cannot read /proc/self/mem: Input/output error\n", 1}},
      {"the magnitude file fails to read",
       {"listing.txt", "/proc/self/mem"},
       {"", "eventlines: cannot read /proc/self/mem: Input/output error\n", 1}},
      {"an empty argument", {"", "mag.txt"}, {"", "Error, file  not found\n", 1}},
      {"an all-blank argument", {"listing.txt", "  \t "}, {"", "Error, file  not found\n", 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.args), c.want);
  }
}

// The result must reach its reader: a write that fails is reported, with status 1.
TEST_F(EventLines, OutputThatCannotBeWritten) {
  write("listing.txt", example + example);
  write("mag.txt", "5.3\n");
  EXPECT_EQ(run({"listing.txt", "mag.txt"}, Sink::full),
            (Outcome{"", "eventlines: cannot write output: No space left on device\n", 1}));
  EXPECT_EQ(run({"listing.txt", "mag.txt"}, Sink::closedpipe),
            (Outcome{"", "eventlines: cannot write output: Broken pipe\n", 1}));
  // Nothing to write, nothing that fails.
  write("listing.txt", "");
  EXPECT_EQ(run({"listing.txt", "mag.txt"}, Sink::full), (Outcome{"", "", 0}));
}

}  // namespace

namespace {

// The straightforward form of the program, as its description gives it: each line's first
// 199 characters (up to its newline, whatever bytes they hold) scanned with the listing
// format, one magnitude read with fscanf, the line written with printf's format. The
// integers are scanned 64 bits wide and cut to int's range, as the program saturates them;
// "%d" itself would overflow.
std::string reference(const std::string &listingpath, const std::string &magnitudepath) {
  FILE *listing = fopen(listingpath.c_str(), "r"), *magnitudes = fopen(magnitudepath.c_str(), "r");
  std::string out;
  long long number = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double seconds = 0, field3 = 0, field4 = 0, field5 = 0, magnitude = 0, never = 0;
  char *line = nullptr, text[200], segment[200], printed[4096];
  size_t capacity = 0;
  ssize_t n;
  auto cut = [](long long v) {
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
  };
  while ((n = getline(&line, &capacity, listing)) > 0) {
    size_t length = static_cast<size_t>(n) - (line[n - 1] == '\n' ? 1 : 0);
    length = std::min<size_t>(length, 199);
    memcpy(segment, line, length);
    segment[length] = '\0';
    if (sscanf(segment,
               "%lld | %lld/%lld/%lld %lld:%lld:%lf | %lf | %lf | %lf | %[A-Z,a-z,|, ,-], %lf",
               &number, &year, &month, &day, &hour, &minute, &seconds, &field3, &field4, &field5,
               text, &never) < 0) {
    }
    if (fscanf(magnitudes, "%lf", &magnitude) != 1) {
    }
    snprintf(printed, sizeof printed,
             "%02d/%02d/%02d_%02d:%02d:%02.4lf_%3.3lf_%3.3lf_%3.3lf_%3.3lf\n", cut(year),
             cut(month), cut(day), cut(hour), cut(minute), seconds, field3, field4, field5,
             magnitude);
    out += printed;
  }
  free(line);
  fclose(listing);
  fclose(magnitudes);
  return out;
}

// Numbers spelt every way "%lf" meets them: plain decimals of any length, exact binary
// fractions (ties for the printed precision), exponents past the range of a double, and the
// forms from_chars does not take or reads differently: a leading '+', hex, inf and nan, and
// prefixes that the scan takes a character further ("1e", "0x", "in").
std::string number(std::mt19937_64 &random) {
  auto pick = [&](uint64_t n) { return random() % n; };
  auto digits = [&](size_t count) {
    std::string d;
    for (size_t i = 0; i < count; i++) d += static_cast<char>('0' + pick(10));
    return d;
  };
  static const char *odd[] = {"+1.5",
                              "+.25",
                              "0x1.8p3",
                              "-0X1P-2",
                              "0x",
                              "0x1p",
                              "0xg",
                              "inf",
                              "-Infinity",
                              "nan",
                              "NAN(12ab)",
                              "nan(",
                              "-nan",
                              "in",
                              "infx",
                              "1e",
                              "1e+",
                              "-1E-",
                              "1.2.3",
                              "1e5e",
                              "-",
                              ".",
                              "+.",
                              "-.5",
                              "5.",
                              "-0",
                              "-0.00001",
                              "1e400",
                              "-1e400",
                              "1e-400",
                              "4.9e-324",
                              "2.2250738585072014e-308",
                              "1.7976931348623157e308"};
  char text[64];
  switch (pick(8)) {
    case 0: return odd[pick(sizeof odd / sizeof *odd)];
    case 1: {  // an exact binary fraction, written out in full: many are ties
      double v = static_cast<double>(static_cast<int64_t>(pick(2000001)) - 1000000) /
                 static_cast<double>(uint64_t{1} << pick(24));
      snprintf(text, sizeof text, "%.24f", v);
      return text;
    }
    case 2: {  // one draw per statement, so that a seed gives the same listing everywhere
      std::string sign = pick(2) ? "-" : "", whole = digits(1 + pick(25));
      return sign + whole + "." + digits(pick(25));
    }
    case 3: {
      std::string whole = digits(1 + pick(3)), fraction = digits(pick(6));
      std::string sign = pick(2) ? "-" : "+";
      return whole + "." + fraction + "e" + sign + std::to_string(pick(330));
    }
    case 4: {  // any double's shortest form
      uint64_t bits = random();
      double v;
      memcpy(&v, &bits, sizeof v);
      snprintf(text, sizeof text, "%.17g", v);
      return text;
    }
    default:  // what catalogues hold: a few decimals
      snprintf(text, sizeof text, "%.*f", static_cast<int>(pick(6)),
               (static_cast<double>(pick(2000000)) - 1000000) / 1000.0);
      return text;
  }
}

std::string integer(std::mt19937_64 &random) {
  static const char *odd[] = {"+7", "-0", "007", "-2147483648", "2147483647", "+", "-", "x"};
  if (random() % 10 == 0) return odd[random() % (sizeof odd / sizeof *odd)];
  return std::to_string(static_cast<int>(random() % 4000) - 1000);
}

// A listing line in the default format, with one of its parts missing or damaged in turn
// (`damage` counts through them), or a header, a blank or an odd line.
std::string listingline(std::mt19937_64 &random, uint64_t damage) {
  auto pick = [&](uint64_t n) { return random() % n; };
  static const char *bars[] = {" | ", "|", "  |\t", " |", "| ", "\t|\v"};
  auto bar = [&] { return std::string(bars[pick(sizeof bars / sizeof *bars)]); };
  switch (pick(40)) {
    case 0: return "EventID | Time | Latitude | Longitude | Depth/km | Author | Catalog\n";
    case 1: return "\n";
    case 2: return std::string(150 + pick(300), 'A') + "\n";
    case 3: return "#" + number(random) + "\n";
    default: break;
  }
  std::vector<std::string> parts = {integer(random),
                                    bar(),
                                    integer(random),
                                    "/",
                                    integer(random),
                                    "/",
                                    integer(random),
                                    pick(4) ? " " : "\t ",
                                    integer(random),
                                    ":",
                                    integer(random),
                                    ":",
                                    number(random),
                                    bar(),
                                    number(random),
                                    bar(),
                                    number(random),
                                    bar(),
                                    number(random),
                                    bar(),
                                    "AUTHOR | CATALOG | ISC,123 | MW,5.1,ISC"};
  size_t broken = damage % (parts.size() + 4);
  if (broken < parts.size()) parts[broken] = pick(3) ? "" : std::string(1, "x,;.+-"[pick(6)]);
  std::string line;
  for (auto &p : parts) line += p;
  if (broken == parts.size()) line.insert(pick(line.size()), 1, '\0');  // a NUL anywhere
  if (broken == parts.size() + 1) line += " | " + std::string(100 + pick(300), 'x');  // long
  if (broken == parts.size() + 2) line = std::string(pick(150), ' ') + line;  // numbers near 199
  if (pick(50) == 0) line += "\r";
  return line + (pick(1000) ? "\n" : "");  // now and then a line runs into the next
}

// Magnitudes among white space of every kind, with now and then a prefix that the scan takes
// and refuses ("-", "0x"), so that reads go on after a failed one.
std::string magnitudeword(std::mt19937_64 &random) {
  static const char *spaces[] = {"\n", " ", "\n\n", "\t", "\r\n", "\v", "\f", "  \n \t"};
  return number(random) + spaces[random() % (sizeof spaces / sizeof *spaces)];
}

// eventlines and the straightforward form of it agree byte for byte on a large generated
// listing. EVENTLINES_SEED repeats a run; EVENTLINES_LINES sets its size.
TEST_F(EventLines, AgreesWithTheStraightforwardForm) {
  const char *seedvariable = std::getenv("EVENTLINES_SEED");
  const char *linesvariable = std::getenv("EVENTLINES_LINES");
  uint64_t seed = seedvariable != nullptr ? std::strtoull(seedvariable, nullptr, 10)
                                          : std::random_device()();
  size_t lines = linesvariable != nullptr ? std::strtoull(linesvariable, nullptr, 10)
                 : undervalgrind()        ? 20000
                                          : 200000;
  std::cout << "EVENTLINES_SEED=" << seed << " EVENTLINES_LINES=" << lines << "\n";
  std::mt19937_64 random(seed);
  std::string listing, magnitudes;
  for (size_t i = 0; i < lines; i++) {
    listing += listingline(random, i);
    if (i % 7 != 0) magnitudes += magnitudeword(random);  // fewer magnitudes than lines
    if (i == lines / 2) {
      // Beyond any block: a line of 200,000 characters and a number of as many digits.
      listing += "1 | 2000/1/1 1:1:1 | 1 | 2 | 3 | " + std::string(200000, 'A') + "\n";
      magnitudes += "1" + std::string(200000, '0') + "e-200000\n";
    }
  }
  magnitudes += "n/a 7 8\n";  // the reads stop here for good
  write("listing.txt", listing);
  write("mag.txt", magnitudes);
  Outcome got = run({"listing.txt", "mag.txt"});
  std::string want = reference(dir_ + "/listing.txt", dir_ + "/mag.txt");
  ASSERT_EQ(got.status, 0) << got.err;
  ASSERT_EQ(got.err, "");
  if (got.out != want) {
    size_t at = std::mismatch(got.out.begin(), got.out.end(), want.begin(), want.end()).first -
                got.out.begin();
    size_t line = static_cast<size_t>(std::count(got.out.begin(), got.out.begin() + at, '\n'));
    size_t start = got.out.rfind('\n', at) == std::string::npos ? 0 : got.out.rfind('\n', at) + 1;
    FAIL() << "seed " << seed << ": output line " << line + 1 << " differs:\n  eventlines: "
           << got.out.substr(start, got.out.find('\n', start) - start)
           << "\n  reference:  " << want.substr(start, want.find('\n', start) - start);
  }
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'),
            std::count(listing.begin(), listing.end(), '\n') + (listing.back() != '\n'));
}

}  // namespace
