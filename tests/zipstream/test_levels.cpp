// zipstream's process tests over the small tree (smalltree.h): the compression levels, and the
// blocks of streamed entries, each compressed on its own and joined into one deflate stream.
#include <libdeflate.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smalltree.h"

namespace {

// Streamed inputs cut at and around a block boundary, from a file (-s) and from standard
// input, deflated and stored, inflate back to the same bytes; so does a file of exactly two
// blocks, whose last read finds nothing. A block left final, or not ended on a byte boundary,
// would end the entry early or make the next block unreadable. The file's blocks, read by the
// workers by offset, are cut as standard input's, read in turn: both entries hold the same
// compressed bytes.
TEST_F(ZipStream, BlockBoundaries) {
  for (size_t size : {block - 1, block, block + 1, 2 * block}) {
    SCOPED_TRACE(size);
    std::string data = text(size + 1000).substr(0, size);
    put("b/f", data);
    for (const char *mode : {"-6", "-0"}) {
      SCOPED_TRACE(mode);
      ASSERT_EQ(hookedrun(dir_, {mode, "-s", "-q", "b/f", "-"}, {}, dir_ + "/x.zip", dir_ + "/b/f"),
                (Outcome{"", "", 0}));
      expectreaders(dir_ + "/x.zip", {{"b/f", data}, {"-", data}});
      const ZipListing listing = listzip(dir_ + "/x.zip");
      ASSERT_EQ(listing.names(), (std::vector<std::string>{"b/f", "-"}));
      EXPECT_EQ(listing.entries[0].crc, listing.entries[1].crc);
      EXPECT_TRUE(rawzip(dir_ + "/x.zip", "b/f") == rawzip(dir_ + "/x.zip", "-"))
          << "the entries' compressed bytes differ";
    }
  }
}

// Blocks of every kind libdeflate writes, each compressed on its own and joined into one
// entry: text, noise (which libdeflate stores), a run of zeros (matches of the longest length,
// distance 1) and a last block of one byte, from a file (-s) and from standard input, at the
// fastest, default and top levels; and empty standard input. Every reader gets them back.
TEST_F(ZipStream, BlocksOfEveryKindJoin) {
  std::string data = text(block).substr(0, block) + binary(block, 5) + std::string(block, '\0') +
                     "!";
  put("k/f", data);
  for (const char *level : {"-1", "-6", "-9"}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(hookedrun(dir_, {level, "-s", "-q", "k/f", "-"}, {}, dir_ + "/x.zip", dir_ + "/k/f"),
              (Outcome{"", "", 0}));
    expectreaders(dir_ + "/x.zip", {{"k/f", data}, {"-", data}}, {}, true);
  }
  ASSERT_EQ(hookedrun(dir_, {"-q", "-"}, {}, dir_ + "/x.zip"), (Outcome{"", "", 0}));
  expectreaders(dir_ + "/x.zip", {{"-", ""}}, {}, true);
}

// Each level's whole entry is libdeflate's raw deflate of the file at that level, and -9 its
// strongest, 12.
TEST_F(ZipStream, LevelsAreLibdeflates) {
  std::string data = text(300000);
  put("l/f", data);
  for (int level = 1; level <= 9; level++) {
    SCOPED_TRACE(level);
    ASSERT_EQ(zipstream({"-" + std::to_string(level), "-o", "x.zip", "l/f"}), (Outcome{"", "", 0}));
    std::string zip = contents(dir_ + "/x.zip");
    ASSERT_GT(zip.size(), 30u);
    auto le = [&](size_t at, int n) {
      size_t v = 0;
      for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(zip[at + i]);
      return v;
    };
    size_t start = 30 + le(26, 2) + le(28, 2), size = le(18, 4);
    ASSERT_LE(start + size, zip.size());
    libdeflate_compressor *c = libdeflate_alloc_compressor(level == 9 ? 12 : level);
    ASSERT_NE(c, nullptr);
    std::string want(libdeflate_deflate_compress_bound(c, data.size()), '\0');
    want.resize(libdeflate_deflate_compress(c, data.data(), data.size(), want.data(), want.size()));
    libdeflate_free_compressor(c);
    EXPECT_TRUE(zip.compare(start, size, want) == 0);
  }
}

// Text whose size depends on how hard deflate searches: words of a random vocabulary, half of
// it in pieces of 4 to 300 characters copied from one long passage, so that longer matches are
// there for the level that looks for them.
std::string prose(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  auto pick = [&](size_t k) { return static_cast<size_t>(random() % k); };
  std::vector<std::string> words(2000);
  for (auto &w : words)
    for (size_t i = 2 + pick(8); i > 0; i--) w += static_cast<char>('a' + pick(26));
  std::string passage;
  while (passage.size() < 150000) passage += words[pick(words.size())] + " ";
  std::string out;
  while (out.size() < n) {
    if (pick(2) == 0)
      out += passage.substr(pick(passage.size() - 300), 4 + pick(297));
    else
      out += words[pick(words.size())] + " ";
  }
  out.resize(n);
  return out;
}

// -1 to -9 choose the level for every kind of entry: a whole file, a file past the budget, a
// file streamed with -s, and one found past the budget only when it was read (the read hook
// grows it), which the writer compresses itself. The fastest level gives the largest entry,
// the smallest level the smallest, and no level stores more than the data; each archive
// reads back. (Whatever the compressor, a level that is ignored gives one size for all.)
TEST_F(ZipStream, LevelsChooseTheSize) {
  const std::string whole = prose(1048576, 11), streamed = prose(budget + block + 1000, 12);
  put("l/whole", whole);
  put("l/streamed", streamed);
  put("l/grown", whole);
  const std::string grown = whole + std::string(budget + 300000 - whole.size(), 'g');
  struct {
    const char *what, *file;
    std::vector<std::string> flags;
    const std::string &data;
    bool grows;
  } cases[] = {
      {"whole", "l/whole", {}, whole, false},
      {"past the budget", "l/streamed", {}, streamed, false},
      {"streamed with -s", "l/whole", {"-s"}, whole, false},
      {"past the budget when read", "l/grown", {}, grown, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, long long> sizes;
    for (const char *level : {"-1", "-6", "-9"}) {
      SCOPED_TRACE(level);
      if (c.grows) put("l/grown", whole);
      std::vector<std::string> args = c.flags;
      args.insert(args.end(), {level, "-q", c.file});
      std::vector<std::pair<std::string, std::string>> env;
      if (c.grows)
        env = {{"ZIPSTREAM_TEST_FILE", dir_ + "/l/grown"},
               {"ZIPSTREAM_TEST_SIZE", std::to_string(grown.size())}};
      std::string archive = dir_ + "/level.zip";
      Outcome got = hookedrun(dir_, args, env, archive);
      EXPECT_EQ(got.status, 0) << got.err;
      // The entry's compressed size, once Python has read it back, CRC checked.
      const ZipListing listing = listzip(archive);
      ASSERT_FALSE(listing.entries.empty());
      const ZipInfo &entry = listing.entries[0];
      ASSERT_TRUE(readzip(archive, entry.name) == contents(dir_ + "/" + c.file))
          << "the entry's bytes differ from the file's";
      EXPECT_EQ(entry.method, 8);
      sizes[level] = entry.compressed;
    }
    SCOPED_TRACE(testing::Message()
                 << "-1: " << sizes["-1"] << ", -6: " << sizes["-6"] << ", -9: " << sizes["-9"]);
    EXPECT_LT(sizes["-1"], static_cast<long long>(c.data.size()));
    EXPECT_GT(sizes["-1"], sizes["-6"]);
    EXPECT_GE(sizes["-6"], sizes["-9"]);
    EXPECT_GT(sizes["-1"], sizes["-9"]);
  }
}

}  // namespace
