// The C++ face: its example compiled and run, and its errors thrown with errno.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "support.h"
#include "zipwriter.hpp"

namespace {

TEST(CxxFace, ExampleReadsBack) {
  MemFile f;
  std::string text = "42 | 2011/03/11 05:46:24.12 | 38.297 | 142.373 | 29.0\n";
  std::vector<uint8_t> samples = randombytes(500000, 3);
  {
    zipwriter::writer zip(f.fd());
    zip.add("notes.txt", text.data(), text.size(), 1623764731);
    zipwriter::entrystream s = zip.begin("trace.bin", 1623764731, zipwriter::stored);
    s.write(samples.data(), 200000);
    s.write(samples.data() + 200000, samples.size() - 200000);
    s.write(nullptr, 0);
    s.end();
    {
      // Left to its destructor, a streamed entry is still ended.
      zipwriter::entrystream t = zip.begin("auto.txt", 0);
      t.write(text.data(), text.size());
    }
    zip.finish();
  }
  std::string dir = tempdir();
  f.save(dir + "/cxx.zip");
  RunResult r = run("python3 -c 'import sys, zipfile, zlib\n"
                    "z = zipfile.ZipFile(sys.argv[1])\n"
                    "assert z.testzip() is None\n"
                    "for i in z.infolist(): print(i.filename, i.file_size, zlib.crc32(z.read(i)))' " +
                    dir + "/cxx.zip");
  run("rm -rf " + dir);
  EXPECT_EQ(r.status, 0);
  uint32_t crc = static_cast<uint32_t>(crc32(0, samples.data(), static_cast<uInt>(samples.size())));
  uint32_t textcrc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
  EXPECT_EQ(r.out, "notes.txt " + std::to_string(text.size()) + " " + std::to_string(textcrc) +
                       "\ntrace.bin 500000 " + std::to_string(crc) + "\nauto.txt " +
                       std::to_string(text.size()) + " " + std::to_string(textcrc) + "\n");
}

TEST(CxxFace, ErrorsThrowWithErrno) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  StderrCapture err;
  zipwriter::writer zip(full);
  try {
    zip.add("x", "abc", 3, 0);
    FAIL() << "no exception";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code().value(), ENOSPC);
    EXPECT_NE(std::string(e.what()).find("zs_writeentry"), std::string::npos) << e.what();
  }
  close(full);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  signal(SIGPIPE, SIG_IGN);
  zipwriter::writer piped(p[1]);
  try {
    piped.begin("y", 0);
    FAIL() << "no exception";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code().value(), EPIPE);
    EXPECT_NE(std::string(e.what()).find("zs_entrybegin"), std::string::npos) << e.what();
  }
  close(p[1]);
  EXPECT_THROW(zip.add(std::string(256, 'n'), "", 0, 0), std::invalid_argument);
  EXPECT_THROW(zip.add(std::string("a\0b", 3), "", 0, 0), std::invalid_argument);
  std::string text = err.text();
  EXPECT_NE(text.find("Error writing ZIP local header: No space left on device\n"), std::string::npos);
  EXPECT_NE(text.find("Error writing ZIP local header: Broken pipe\n"), std::string::npos);
}

}  // namespace
