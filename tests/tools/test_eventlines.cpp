#include <cstdio>
#include <cstdlib>
#include <fstream>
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
  Outcome run(const std::vector<std::string> &args) {
    return runprogram(EVENTLINES, "eventlines", args, "UTC", dir_);
  }
  std::string dir_;
};

TEST_F(EventLines, Table) {
  const std::string line = "2001/02/03_04:05:6.5000_12.500_-45.250_10.000_";
  std::string longline = "1 | 2011/03/11 05:46:24.12 | 38.297 | 142.373 | 29.0 | ";
  longline += std::string(250 - longline.size() - 1, 'A') + "\n";
  const Case cases[] = {
      {"example", example, "5.3\n", {line + "5.300\n", "", 0}},
      {"no spaces around the bars", "42|2001/02/03 04:05:06.5|12.5|-45.25|10|AUTHOR|CATALOG\n",
       "5.3\n", {line + "5.300\n", "", 0}},
      {"two-digit seconds and padding", "1 | 2011/3/9 5:6:24.125 | 1 | 2 | 3 | X\n", "9\n",
       {"2011/03/09_05:06:24.1250_1.000_2.000_3.000_9.000\n", "", 0}},
      {"header and blank lines hold the values before, each takes a magnitude",
       "id | date | lat | lon | depth\n" + example + "\n#comment\n", "1 2 3 4\n",
       {"00/00/00_00:00:0.0000_0.000_0.000_0.000_1.000\n" + line + "2.000\n" + line + "3.000\n" +
            line + "4.000\n", "", 0}},
      {"a line that breaks off after the date", example + "7 | 1999/12/31\n", "1\n2\n",
       {line + "1.000\n1999/12/31_04:05:6.5000_12.500_-45.250_10.000_2.000\n", "", 0}},
      {"a line of 250 characters is one event", longline + example, "6.1\n5.3\n",
       {"2011/03/11_05:46:24.1200_38.297_142.373_29.000_6.100\n" + line + "5.300\n", "", 0}},
      {"a line of exactly 199 characters and its newline",
       longline.substr(0, 199) + "\n" + example, "6.1\n5.3\n",
       {"2011/03/11_05:46:24.1200_38.297_142.373_29.000_6.100\n" + line + "5.300\n", "", 0}},
      {"a long last line without a newline", example + longline.substr(0, 230), "1\n2\n",
       {line + "1.000\n2011/03/11_05:46:24.1200_38.297_142.373_29.000_2.000\n", "", 0}},
      {"magnitudes across blank lines", example + example, "\n\n5.3\n\n\n  6.4\n",
       {line + "5.300\n" + line + "6.400\n", "", 0}},
      {"fewer magnitudes than lines: the last repeats", example + example + example, "5.3\n",
       {line + "5.300\n" + line + "5.300\n" + line + "5.300\n", "", 0}},
      {"no magnitudes at all: 0", example, "", {line + "0.000\n", "", 0}},
      {"more magnitudes than lines", example, "5.3 6 7 8\n", {line + "5.300\n", "", 0}},
      {"text in the magnitude file stops the reads there", example + example + example,
       "5.3\nn/a\n7\n", {line + "5.300\n" + line + "5.300\n" + line + "5.300\n", "", 0}},
      {"an empty listing", "", "5.3\n", {"", "", 0}},
      {"a huge year saturates instead of overflowing",
       "1 | 99999999999/1/1 0:0:0 | 0 | 0 | 0 | X\n", "1\n",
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
  struct { const char *what; std::vector<std::string> args; Outcome want; } cases[] = {
      {"no arguments", {}, {"", usage, 1}},
      {"one argument", {"listing.txt"}, {"", usage, 1}},
      {"three arguments", {"listing.txt", "mag.txt", "x"}, {"", usage, 1}},
      {"missing listing; the second argument is not looked at", {"nope.txt", "mag.txt"},
       {"", "Error, file nope.txt not found\n", 1}},
      {"missing listing, missing magnitudes", {"nope.txt", "gone.txt"},
       {"", "Error, file nope.txt not found\n", 1}},
      {"missing magnitude file", {"listing.txt", "gone.txt"},
       {"", "Error, file gone.txt not found\n", 1}},
      {"only the first word is the path", {" listing.txt and more", "mag.txt extra"}, {line, "", 0}},
      {"the first word alone is named", {" nope.txt listing.txt", "mag.txt"},
       {"", "Error, file nope.txt not found\n", 1}},
      {"a 199-character path is taken whole", {longest, "mag.txt"}, {line, "", 0}},
      {"a 200-character path is refused, not cut", {longpath, "mag.txt"},
       {"", "Error, file " + longpath + " not found\n", 1}},
      {"an empty argument", {"", "mag.txt"}, {"", "Error, file  not found\n", 1}},
      {"an all-blank argument", {"listing.txt", "  \t "}, {"", "Error, file  not found\n", 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.args), c.want);
  }
}

}  // namespace
