#include <gtest/gtest.h>

#include "program.h"

namespace {

struct Case {
  std::vector<std::string> args;
  const char *tz;
  Outcome want;
};

Outcome day(int d) { return {std::to_string(d) + "\n", "", 0}; }
const Outcome usage = {
    "Usage: julianday year month day\nConverts from year month day to julian day\n", "", 1};

TEST(JulianDay, Table) {
  const Case cases[] = {
      {{"2012", "12", "31"}, "UTC", day(366)},
      {{"2011", "12", "31"}, "UTC", day(365)},
      {{"2011", "1", "1"}, "UTC", day(1)},
      {{"2011", "3", "1"}, "UTC", day(60)},
      {{"2012", "3", "1"}, "UTC", day(61)},
      {{"2000", "12", "31"}, "UTC", day(366)},
      {{"1900", "12", "31"}, "UTC", day(365)},
      {{"2011", "2", "29"}, "UTC", day(60)},
      {{"2011", "13", "1"}, "UTC", day(1)},
      {{"2011", "1", "0"}, "UTC", day(365)},
      {{"2011", "0", "1"}, "UTC", day(335)},
      {{"2011x", "3.5", "1"}, "UTC", day(60)},
      {{" +2011", "03", "01"}, "UTC", day(60)},
      {{"1969", "12", "31"}, "UTC", day(365)},
      {{"1969", "12", "31"}, "Asia/Tokyo", day(365)},
      {{"x", "y", "z"}, "UTC", day(334)},  // year 0, month 0, day 0: 30 November of -1
      // Local midnight skipped by daylight saving: the day itself still counts.
      {{"2018", "11", "4"}, "America/Sao_Paulo", day(308)},
      // Samoa skipped 30 December 2011 entirely: mktime moves it to the 31st.
      {{"2011", "12", "30"}, "Pacific/Apia", day(365)},
      {{"2011", "12", "29"}, "Pacific/Apia", day(363)},
      {{"2011", "3"}, "UTC", usage},
      {{"2011", "3", "1", "4"}, "UTC", usage},
      {{}, "UTC", usage},
      {{"99999999999", "1", "1"}, "UTC", {"", "julianday: the date is out of range\n", 1}},
      {{"-2147483648", "1", "1"}, "UTC", {"", "julianday: the date is out of range\n", 1}},
      {{"2011", "-2147483648", "1"}, "UTC", {"", "julianday: the date is out of range\n", 1}},
      {{"2147483647", "2147483647", "2147483647"},
       "UTC",
       {"", "julianday: the date has no local time\n", 1}},
      // Local midnight of 1 January 1970 one second before the epoch: mktime's -1 is a real
      // instant here, not its failure.
      {{"1970", "1", "1"}, "<+000001>-00:00:01", day(1)},
      // The integer scan saturates: 20 digits and more must not overflow on the way.
      {{"99999999999999999999", "1", "1"}, "UTC", {"", "julianday: the date is out of range\n", 1}},
      {{"2011", "-999999999999999999999999999999", "1"},
       "UTC",
       {"", "julianday: the date is out of range\n", 1}},
      {{"2011", "1", "18446744073709551621"},
       "UTC",
       {"", "julianday: the date is out of range\n", 1}},
  };
  for (const auto &c : cases) {
    std::string args;
    for (const auto &a : c.args) args += a + " ";
    SCOPED_TRACE(args + c.tz);
    EXPECT_EQ(runprogram(JULIANDAY, "julianday", c.args, c.tz), c.want);
  }
}

// The result must reach its reader: a write that fails is reported, with status 1.
TEST(JulianDay, OutputThatCannotBeWritten) {
  const std::vector<std::string> args = {"2012", "3", "1"};
  EXPECT_EQ(runprogram(JULIANDAY, "julianday", args, "UTC", "", "/dev/null", Sink::full),
            (Outcome{"", "julianday: cannot write output: No space left on device\n", 1}));
  EXPECT_EQ(runprogram(JULIANDAY, "julianday", args, "UTC", "", "/dev/null", Sink::closedpipe),
            (Outcome{"", "julianday: cannot write output: Broken pipe\n", 1}));
}

}  // namespace
