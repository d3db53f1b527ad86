// zipstream's process tests over the small tree (smalltree.h): the same archive at any thread
// count.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "smalltree.h"

namespace {

// The same archive at any thread count: files around the whole-file budget, a file of several
// blocks, empty files and standard input (its time fixed through the hook), deflated, stored
// and all streamed; every reader gets the contents back.
TEST_F(ZipStream, SameArchiveAtAnyThreadCount) {
  std::map<std::string, std::string> want;
  auto add = [&](const std::string &name, std::string data) {
    put(name, data);
    want[name] = std::move(data);
  };
  add("mixed/budget-1", text(budget - 1).substr(0, budget - 1));
  add("mixed/budget", binary(budget, 7));
  add("mixed/budget+1", text(budget + 1).substr(0, budget + 1));
  add("mixed/blocks", text(budget + 2 * block + 12345).substr(0, budget + 2 * block + 12345));
  add("mixed/empty", "");
  add("mixed/sub/empty", "");
  for (int i = 0; i < 40; i++) add("mixed/small/" + std::to_string(i), text(100 * i + 1));
  std::string input = text(2 * block + 777).substr(0, 2 * block + 777);
  put("stdin.dat", input);
  want["-"] = input;
  const std::vector<std::pair<std::string, std::vector<std::string>>> modes = {{"deflated", {}},
                                                                               {"stored", {"-0"}},
                                                                               {"streamed", {"-s"}},
                                                                               {"level 1", {"-1"}},
                                                                               {"level 9", {"-9"}}};
  for (const auto &[mode, flags] : modes) {
    SCOPED_TRACE(mode);
    std::string first;
    for (const char *threads : {"1", "2", "5", ""}) {
      SCOPED_TRACE(std::string("-j ") + threads);
      std::vector<std::string> args = flags;
      if (*threads != '\0') args.insert(args.end(), {"-j", threads});
      args.insert(args.end(), {"-q", "mixed", "-"});
      std::string archive = dir_ + "/j" + threads + ".zip";
      ASSERT_EQ(hookedrun(dir_, args, {{"ZIPSTREAM_TEST_TIME", "1300000000"}}, archive,
                          dir_ + "/stdin.dat"),
                (Outcome{"", "", 0}));
      std::string bytes = contents(archive);
      if (first.empty())
        first = bytes;
      else
        EXPECT_TRUE(bytes == first) << "differs from -j 1";
    }
    // Every reader on the deflated and stored forms; the three usual ones on the rest.
    expectreaders(dir_ + "/j1.zip", want, {"mixed/sub"}, mode == "deflated" || mode == "stored");
  }
}

}  // namespace
