// The file layer on POSIX: its path rules, named pipes, device nodes and
// the mode bits.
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

TEST(Path, PosixJoinDirBaseAbs) {
  struct Case {
    const char *path, *dir, *base;
  };
  Case cases[] = {
      {"/etc/orvik/keys", "/etc/orvik", "keys"},
      {"/keys", "/", "keys"},
      {"/", "/", "/"},
      {"a/b/", "a/b", "b"},
      {"a//b", "a", "b"},
      {"keys", ".", "keys"},
      {"", ".", "."},
  };
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_TRUE(isAbsPath("/x"));
  for (auto p : {"x", "", "C:\\x"}) EXPECT_FALSE(isAbsPath(p)) << p;
  EXPECT_EQ(pathSeparator(), '/');
  for (auto& c : cases) {
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
}

TEST(WriteFileAtomic, AppliesModeBits) {
  TempDir d;
  struct Case {
    uint32_t mode, want;
  } cases[] = {{0600, 0600}, {0755, 0755}, {0640, 0640}};
  int i = 0;
  for (auto& c : cases) {
    std::string f = d.file("f" + std::to_string(i++));
    ASSERT_FALSE(writeFileAtomic(f, asBytes("x"), c.mode));
    auto st = statNoFollow(f);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->mode, c.want) << std::oct << c.mode;
  }
}

TEST(MkdirAll, AppliesModeBits) {
  TempDir d;
  ASSERT_FALSE(mkdirAll(joinPath(d.file("a"), "b"), 0700));
  for (auto* n : {"a", "a/b"}) {
    auto st = statNoFollow(d.file(n));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->mode, 0700u) << n;
  }
}

TEST(ProtectPrivate, OwnerOnlyModes) {
  TempDir d;
  writeText(d.file("f"), "x");
  ASSERT_EQ(::chmod(d.file("f").c_str(), 0777), 0);
  ASSERT_FALSE(protectPrivate(d.file("f"), false));
  EXPECT_EQ(statNoFollow(d.file("f"))->mode, 0600u);
  ASSERT_FALSE(protectPrivate(d.path(), true));
  EXPECT_EQ(statNoFollow(d.path())->mode, 0700u);
  Error e = protectPrivate(d.file("missing"), false);
  EXPECT_TRUE(isNotExist(e));
}

}  // namespace
}  // namespace orv::sys
