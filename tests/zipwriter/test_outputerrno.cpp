// An output function that fails without saying why (-1, errno left as it was): the call fails
// with EIO, as for a descriptor, in C and in C++, and the message line says "Input/output
// error", never "Success" or a reason left over from before the call.
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "zipwriter.h"
#include "zipwriter.hpp"

namespace {

int64_t failsilently(void *, const uint8_t *, size_t) { return -1; }
int64_t failsfull(void *, const uint8_t *, size_t) {
  errno = ENOSPC;
  return -1;
}

void keep(void *context, const char *line) {
  static_cast<std::vector<std::string> *>(context)->push_back(line);
}

bool endswith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const uint8_t data[] = {'d', 'a', 't', 'a', '\n'};

// Each call that writes first, through a function that says nothing, one that says nothing
// after an earlier call left errno set, and one that says ENOSPC.
TEST(OutputErrno, FailureWithoutErrnoIsEio) {
  struct {
    const char *what;
    zs_outputfunc output;
    int before;  // errno when the call is made
    int want;
  } outputs[] = {
      {"errno left at 0", failsilently, 0, EIO},
      {"errno left from before", failsilently, EACCES, EIO},
      {"errno set", failsfull, 0, ENOSPC},
  };
  const char *const calls[] = {"zs_writeentry", "zs_entrybegin", "zs_finish"};
  for (const auto &o : outputs) {
    for (const std::string call : calls) {
      SCOPED_TRACE(std::string(o.what) + ", " + call);
      zs_archive *zip = zs_initoutput(o.output, nullptr, nullptr);
      ASSERT_NE(zip, nullptr);
      std::vector<std::string> lines;
      zs_setmessages(zip, keep, &lines);
      int64_t status = 0;
      errno = o.before;
      bool failed;
      if (call == "zs_writeentry")
        failed = zs_writeentry(zip, data, sizeof data, "a.txt", 0, 8, &status) == nullptr;
      else if (call == "zs_entrybegin")
        failed = zs_entrybegin(zip, "b.txt", 0, 0, &status) == nullptr;
      else
        failed = zs_finish(zip, &status) != 0;
      int error = errno;
      EXPECT_TRUE(failed);
      EXPECT_EQ(status, -1);
      EXPECT_EQ(error, o.want) << strerror(error);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(endswith(lines[0], std::string(": ") + strerror(o.want))) << lines[0];
      zs_free(zip);
    }
  }
}

// The C++ face: a callable output that returns -1 and sets nothing throws std::system_error
// with EIO, from whole and streamed entries and from finish alike.
TEST(OutputErrno, CxxCallableFailureWithoutErrnoIsEio) {
  const char *const calls[] = {"add", "begin", "finish"};
  for (const std::string call : calls) {
    SCOPED_TRACE(call);
    std::vector<std::string> lines;
    zipwriter::writer zip([](const uint8_t *, size_t) { return int64_t{-1}; });
    zip.setmessages([&](std::string_view line) { lines.emplace_back(line); });
    int code = 0;
    try {
      errno = EACCES;
      if (call == "add")
        zip.add("a.txt", data, sizeof data, 0);
      else if (call == "begin")
        zip.begin("b.txt", 0).end();
      else
        zip.finish();
    } catch (const std::system_error &e) {
      code = e.code().value();
    }
    EXPECT_EQ(code, EIO) << strerror(code);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endswith(lines[0], std::string(": ") + strerror(EIO))) << lines[0];
  }
}

}  // namespace
