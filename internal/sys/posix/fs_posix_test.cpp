// The file layer's answers to what only POSIX file systems have: named
// pipes, device nodes and the owner's mode bits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fake/textfile.h"
#include "internal/sys/fs.h"

namespace orv::sys {
namespace {

using namespace std::chrono_literals;

// Each kind is refused on the opened file, by name, and never waits: a
// named pipe without a writer would block a plain open forever.
TEST(PlainFile, RefusesWhatIsNotAPlainFileWithoutWaiting) {
  TempDir d;
  writeText(d.file("real"), "secret\n");
  ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(d.file("real").c_str(), d.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(d.file("dir").c_str(), 0700), 0);
  struct Case {
    std::string path, kind;
  };
  for (const Case& c :
       {Case{d.file("fifo"), "is a named pipe (FIFO)"}, Case{d.file("link"), "is a symbolic link"},
        Case{d.file("dir"), "is a directory"}, Case{"/dev/null", "is a device"}}) {
    auto r = std::async(std::launch::async, [&] { return readPlainFile(c.path, 100); });
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready) << c.path << " blocked";
    auto got = r.get();
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().text(), "open " + c.path + ": " + c.kind);
    EXPECT_TRUE(got.error().is(errNotPlainFile())) << c.path;
  }
  // The refusal is the opened file's, so a link's target does not matter.
  auto f = PlainFile::open(d.file("real"));
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_TRUE(f->info().isRegular);
  EXPECT_EQ(f->info().size, 7u);
}

TEST(PlainFile, ModeOfTheOpenedFile) {
  TempDir d;
  writeText(d.file("k"), "x");
  ASSERT_EQ(::chmod(d.file("k").c_str(), 0640), 0);
  auto f = PlainFile::open(d.file("k"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->info().mode, 0640u);
}

}  // namespace
}  // namespace orv::sys
