/*
 * Runs the arrivalwindow program as a child process and compares its standard output, standard
 * error and exit status with exact expected values. One test walks a table of argument lists, each
 * with a time zone and a wanted result; the other points standard output at sinks that refuse
 * writes. Both go through runprogram, which starts a new process for each call, so no result
 * depends on an earlier one.
 */
#include <gtest/gtest.h>

#include "program.h"

namespace {

// One row of the table. Rows are brace-initialised by position, so a change in the order of the
// fields must be made in the rows too.
struct Case {
  const char *what;
  // The arguments after argv[0], which runprogram puts in front.
  std::vector<std::string> args;
  // The child's TZ. It must not be null, since it is converted to a std::string; an empty string
  // would leave TZ unset in the child.
  const char *tz;
  Outcome want;
};

// The braces fill Outcome in the order out, err, status. Success also requires an empty standard
// error, so a stray warning fails the row.
Outcome ok(const std::string &line) { return {line + "\n", "", 0}; }
// Standard output must be empty here: a start time printed before the end time is refused would
// fail the row.
Outcome refused(const std::string &why) {
  return {"", "arrivalwindow: cannot compute the window: " + why + "\n", 1};
}

// Expected on standard output, though the status is 1, when the argument count is not five.
// Adjacent literals join, so this is three lines, compared byte for byte.
const std::string usage =
    "Usage: arrivalwindow year/month/day hour:min:sec.decsec WindowCenter(secondsFromTimeString) "
    "leadWindow(seconds) endWindow(seconds)\n"
    "The idea here is that the time string is the earth quake origin and the window center is "
    "your desired arrival's predicted travel time.\n"
    "The code then returns time strings from leadWindow to endWindow centered about the "
    "windowcenter\n";

// The first row, traced: 05:46:24.12 loses its fraction, 400.5 more seconds give 05:53:04.5, cut
// to 05:53:04; 60 seconds before is 05:52:04 and 300 after is 05:58:04. Cuts go toward zero, so
// before 1970 they move forward: -60 + 0.5 = -59.5 becomes -59, or 23:59:01.
TEST(ArrivalWindow, Table) {
  // Some rows guard less visible traps. With hyphens in the date, month and day stay 0, which
  // normalises to 30 November of the year before. The instant -1 equals mktime's error value, yet
  // must be accepted. 18446744073709551621 is 2^64 + 5, so a scan that wrapped would take it for a
  // plausible 5. In the autumn row, 01:30 occurs twice, so start and end print alike though 3600
  // seconds apart.
  const Case cases[] = {
      {"example",
       {"2011/03/11", "05:46:24.12", "400.5", "60", "300"},
       "UTC",
       ok("2011-03-11,05:52:04 2011-03-11,05:58:04")},
      {"origin fraction dropped before adding",
       {"2011/03/11", "05:46:24.99", "0.02", "0", "0"},
       "UTC",
       ok("2011-03-11,05:46:24 2011-03-11,05:46:24")},
      {"centre fraction dropped before the bounds",
       {"2011/03/11", "05:46:24", "400.7", "0", "0.5"},
       "UTC",
       ok("2011-03-11,05:53:04 2011-03-11,05:53:04")},
      {"fractional bounds after 1970",
       {"2011/03/11", "05:46:24", "0", "0.5", "0.5"},
       "UTC",
       ok("2011-03-11,05:46:23 2011-03-11,05:46:24")},
      {"truncation toward zero before 1970",
       {"1969/12/31", "23:59:00", "0.5", "0", "0"},
       "UTC",
       ok("1969-12-31,23:59:01 1969-12-31,23:59:01")},
      {"lead fraction before 1970 stays on the centre",
       {"1969/12/31", "23:59:00", "0.5", "0.5", "0"},
       "UTC",
       ok("1969-12-31,23:59:01 1969-12-31,23:59:01")},
      {"the instant -1 is a real time",
       {"1969/12/31", "23:59:59", "0", "0", "0"},
       "UTC",
       ok("1969-12-31,23:59:59 1969-12-31,23:59:59")},
      {"normalised fields",
       {"2011/02/30", "00:00:00", "0", "0", "0"},
       "UTC",
       ok("2011-03-02,00:00:00 2011-03-02,00:00:00")},
      {"hour 24 and 75 seconds",
       {"2011/03/11", "24:00:75", "0", "0", "0"},
       "UTC",
       ok("2011-03-12,00:01:15 2011-03-12,00:01:15")},
      {"scan stops at the hyphen",
       {"2011-03-11", "05:46:24.12", "400.5", "60", "300"},
       "UTC",
       ok("2010-11-30,05:52:04 2010-11-30,05:58:04")},
      {"rest of an argument ignored",
       {"2011/03/11x", "05:46:24abc", "400.5s", "60", "300"},
       "UTC",
       ok("2011-03-11,05:52:04 2011-03-11,05:58:04")},
      {"a number that does not convert is 0",
       {"2011/03/11", "05:46:24", "abc", "60", "x"},
       "UTC",
       ok("2011-03-11,05:45:24 2011-03-11,05:46:24")},
      {"negative lead puts the start after the centre",
       {"2011/03/11", "05:46:24", "0", "-10", "-20"},
       "UTC",
       ok("2011-03-11,05:46:34 2011-03-11,05:46:04")},
      {"spring forward",
       {"2011/03/13", "01:30:00", "3600", "0", "0"},
       "America/Los_Angeles",
       ok("2011-03-13,03:30:00 2011-03-13,03:30:00")},
      {"fall back: an hour later reads the same",
       {"2011/11/06", "00:30:00", "3600", "0", "3600"},
       "America/Los_Angeles",
       ok("2011-11-06,01:30:00 2011-11-06,01:30:00")},
      {"local time of the origin",
       {"2011/03/11", "14:46:24", "0", "0", "0"},
       "Asia/Tokyo",
       ok("2011-03-11,14:46:24 2011-03-11,14:46:24")},
      {"four arguments", {"2011/03/11", "05:46:24", "1", "2"}, "UTC", {usage, "", 1}},
      {"six arguments", {"2011/03/11", "05:46:24", "1", "2", "3", "4"}, "UTC", {usage, "", 1}},
      {"no arguments", {}, "UTC", {usage, "", 1}},
      {"centre not a number",
       {"2011/03/11", "05:46:24", "nan", "0", "0"},
       "UTC",
       refused("the window centre is out of range")},
      {"centre infinite",
       {"2011/03/11", "05:46:24", "1e300", "0", "0"},
       "UTC",
       refused("the window centre is out of range")},
      {"lead infinite",
       {"2011/03/11", "05:46:24", "0", "-inf", "0"},
       "UTC",
       refused("a window bound is out of range")},
      {"end not a number",
       {"2011/03/11", "05:46:24", "0", "0", "nan"},
       "UTC",
       refused("a window bound is out of range")},
      {"year past int",
       {"99999999999/03/11", "05:46:24", "0", "0", "0"},
       "UTC",
       refused("a date or time field is out of range")},
      {"year - 1900 would overflow",
       {"-2147483648/03/11", "05:46:24", "0", "0", "0"},
       "UTC",
       refused("a date or time field is out of range")},
      {"month - 1 would overflow",
       {"2011/-2147483648/11", "05:46:24", "0", "0", "0"},
       "UTC",
       refused("a date or time field is out of range")},
      {"minute past int",
       {"2011/03/11", "05:9999999999:24", "0", "0", "0"},
       "UTC",
       refused("a date or time field is out of range")},
      {"seconds past int",
       {"2011/03/11", "05:46:1e10", "0", "0", "0"},
       "UTC",
       refused("the seconds are not a number in range")},
      {"seconds not a number",
       {"2011/03/11", "05:46:nan", "0", "0", "0"},
       "UTC",
       refused("the seconds are not a number in range")},
      {"origin mktime cannot represent",
       {"2147483647/2147483647/2147483647", "05:46:24", "0", "0", "0"},
       "UTC",
       refused("the origin is not a representable local time")},
      {"bound localtime cannot represent",
       {"2011/03/11", "05:46:24", "9e18", "0", "0"},
       "UTC",
       refused("the window start has no local time")},
      // 2^63 seconds: the first value that a signed 64-bit count cannot hold.
      {"centre at 2^63",
       {"1970/01/01", "00:00:00", "9223372036854775808", "0", "0"},
       "UTC",
       refused("the window centre is out of range")},
      {"end at 2^63",
       {"1970/01/01", "00:00:00", "0", "0", "9223372036854775808"},
       "UTC",
       refused("a window bound is out of range")},
      {"start at 2^63",
       {"1970/01/01", "00:00:00", "0", "-9223372036854775808", "0"},
       "UTC",
       refused("a window bound is out of range")},
      // The integer scan saturates: 20 digits and more must not overflow on the way.
      {"a year of 20 digits",
       {"99999999999999999999/03/11", "05:46:24", "0", "0", "0"},
       "UTC",
       refused("a date or time field is out of range")},
      {"a month of 30 digits",
       {"2011/-999999999999999999999999999999/11", "05:46:24", "0", "0", "0"},
       "UTC",
       refused("a date or time field is out of range")},
      {"a day of 20 digits",
       {"2011/03/18446744073709551621", "05:46:24", "0", "0", "0"},
       "UTC",
       refused("a date or time field is out of range")},
      {"an hour of 20 digits",
       {"2011/03/11", "18446744073709551621:46:24", "0", "0", "0"},
       "UTC",
       refused("a date or time field is out of range")},
  };
  for (const auto &c : cases) {
    // Adds the row's label to a failure message; it lasts until the end of this iteration.
    SCOPED_TRACE(c.what);
    // EXPECT rather than ASSERT, so one failing row does not hide those after it.
    EXPECT_EQ(runprogram(ARRIVALWINDOW, "arrivalwindow", c.args, c.tz), c.want);
  }
}

// The result must reach its reader: a write that fails is reported, with status 1.
TEST(ArrivalWindow, OutputThatCannotBeWritten) {
  // The same arguments as the table's first row, which succeeds there, so a status of 1 here comes
  // from the output.
  const std::vector<std::string> args = {"2011/03/11", "05:46:24.12", "400.5", "60", "300"};
  // /dev/full opens normally and fails at the write, so a program that buffers its output may meet
  // the error as late as the flush. The parentheses around Outcome keep the macro from splitting
  // its arguments at the commas inside the braces.
  EXPECT_EQ(runprogram(ARRIVALWINDOW, "arrivalwindow", args, "UTC", "", "/dev/null", Sink::full),
            (Outcome{"", "arrivalwindow: cannot write output: No space left on device\n", 1}));
  // The child starts with SIGPIPE at its default, which would kill it at the write and give status
  // 128 + 13 = 141. Getting the message and status 1 therefore requires the program to deal with
  // the signal itself.
  EXPECT_EQ(runprogram(ARRIVALWINDOW, "arrivalwindow", args, "UTC", "", "/dev/null",
                       Sink::closedpipe),
            (Outcome{"", "arrivalwindow: cannot write output: Broken pipe\n", 1}));
}

}  // namespace
