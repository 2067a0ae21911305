#include "internal/sys/fs.h"
#include "internal/sys/fake/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/base/crypto.h"

using namespace orv;
using namespace orv::sys;
namespace stdfs = std::filesystem;

namespace {

// A fresh directory per test, removed afterwards.

stdfs::path fsPath(const std::string& utf8) {
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

void put(const std::string& path, const std::string& data) {
  std::ofstream f(fsPath(path), std::ios::binary);
  f << data;
}

std::string get(const std::string& path) {
  auto r = readFile(path);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::string(asText(*r)) : std::string();
}

// Names in dir that look like leftovers of the atomic write.
std::vector<std::string> tempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(fsPath(dir))) {
    auto n = e.path().filename().u8string();
    std::string s(n.begin(), n.end());
    if (s.find(".tmp-") != std::string::npos) out.push_back(s);
  }
  return out;
}

struct HookReset {
  ~HookReset() { detail::setAtomicWriteHook(nullptr); }
};

}  // namespace

TEST(ReadFile, ContentLimitAndMissing) {
  TempDir d;
  std::string f = d.file("data");
  put(f, std::string("a\0b\r\n", 5));
  EXPECT_EQ(get(f), std::string("a\0b\r\n", 5));

  EXPECT_TRUE(readFile(f, 5));
  auto big = readFile(f, 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(errFileTooLarge())) << big.error().text();
  EXPECT_FALSE(isNotExist(big.error()));

  std::string missing = d.file("missing");
  auto r = readFile(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
  EXPECT_EQ(r.error().text().rfind("open " + missing + ": ", 0), 0u) << r.error().text();

  // A missing directory on the way is "not exist" too (ENOTDIR, ERROR_PATH_NOT_FOUND).
  auto r2 = readFile(joinPath(d.file("nodir"), "x"));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(isNotExist(r2.error())) << r2.error().text();
  auto r3 = readFile(joinPath(f, "x"));
  ASSERT_FALSE(r3);
  EXPECT_TRUE(isNotExist(r3.error())) << r3.error().text();
}

// A plain file reads like readFile; the size limit and a missing file
// answer the same way; a directory is refused by name.
TEST(PlainFile, ReadLimitMissingAndDirectory) {
  TempDir d;
  std::string p = d.file("hostkey");
  put(p, "0123456789");
  auto f = PlainFile::open(p);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(f->info().size, 10u);
  EXPECT_TRUE(f->info().isRegular);
  auto all = f->readAll(10);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(asText(*all), "0123456789");
  // readAll starts from the beginning each time.
  auto again = f->readAll(0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(asText(*again), "0123456789");
  auto big = readPlainFile(p, 9);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().is(errFileTooLarge()));

  auto missing = readPlainFile(d.file("nothing"), 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotExist(missing.error())) << missing.error().text();

  ASSERT_FALSE(mkdirAll(d.file("sub"), 0700));
  auto dir = readPlainFile(d.file("sub"), 0);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "open " + d.file("sub") + ": is a directory");
  EXPECT_TRUE(dir.error().is(errNotPlainFile()));
}

TEST(ReadFile, NonAsciiNames) {
  TempDir d;
  std::string name =
      "gr\xc3\xbc\xc3\x9f"
      "e-\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb";
  std::string f = d.file(name);
  ASSERT_FALSE(writeFileAtomic(f, asBytes("x"), 0600));
  EXPECT_TRUE(stdfs::exists(fsPath(f)));
  EXPECT_EQ(get(f), "x");
  auto names = listDir(d.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{name});
}

TEST(WriteFileAtomic, CreatesAndReplaces) {
  TempDir d;
  std::string f = d.file("keys");
  ASSERT_FALSE(writeFileAtomic(f, asBytes("one"), 0600));
  EXPECT_EQ(get(f), "one");
  ASSERT_FALSE(writeFileAtomic(f, asBytes("two, longer"), 0600));
  EXPECT_EQ(get(f), "two, longer");
  ASSERT_FALSE(writeFileAtomic(f, {}, 0600));
  EXPECT_EQ(get(f), "");
  EXPECT_TRUE(tempLeftovers(d.path()).empty());
}

TEST(WriteFileAtomic, TempNameInTargetDir) {
  TempDir d;
  HookReset reset;
  std::string f = d.file("connect");
  std::vector<std::string> seen;
  detail::setAtomicWriteHook([&](detail::AtomicStep, const std::string& tmp) {
    seen.push_back(tmp);
    return Error();
  });
  ASSERT_FALSE(writeFileAtomic(f, asBytes("x"), 0600));
  ASSERT_EQ(seen.size(), 6u);
  for (auto& t : seen) EXPECT_EQ(t, seen[0]);
  EXPECT_EQ(dirName(seen[0]), d.path());
  EXPECT_TRUE(std::regex_match(baseName(seen[0]), std::regex(R"(\.connect\.tmp-[0-9]+)")))
      << seen[0];
}

// Each failing step: that step's error comes back unchanged, the target keeps
// its old content and no temporary file stays behind.
TEST(WriteFileAtomic, FailedStepLeavesTargetAndNoTemp) {
  using detail::AtomicStep;
  HookReset reset;
  for (AtomicStep step : {AtomicStep::Create, AtomicStep::Mode, AtomicStep::Write,
                          AtomicStep::Flush, AtomicStep::Close, AtomicStep::Rename}) {
    TempDir d;
    std::string f = d.file("keys");
    put(f, "old");
    Error injected = Error::make("injected failure");
    bool sawTempOnDisk = false;
    detail::setAtomicWriteHook([&](AtomicStep s, const std::string& tmp) {
      if (s != AtomicStep::Create) sawTempOnDisk = sawTempOnDisk || stdfs::exists(fsPath(tmp));
      return s == step ? injected : Error();
    });
    Error e = writeFileAtomic(f, asBytes("new"), 0444);
    EXPECT_TRUE(e == injected) << static_cast<int>(step) << ": " << e.text();
    EXPECT_EQ(get(f), "old") << static_cast<int>(step);
    EXPECT_TRUE(tempLeftovers(d.path()).empty()) << static_cast<int>(step);
    if (step != AtomicStep::Create && step != AtomicStep::Mode) {
      EXPECT_TRUE(sawTempOnDisk);
    }
  }
}

TEST(WriteFileAtomic, RealFailures) {
  TempDir d;
  // The target is a directory: the rename fails, the directory stays as it was.
  std::string dir = d.file("target");
  stdfs::create_directory(fsPath(dir));
  put(joinPath(dir, "inside"), "kept");
  Error e = writeFileAtomic(dir, asBytes("new"), 0600);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("rename ", 0), 0u) << e.text();
  EXPECT_TRUE(stdfs::is_directory(fsPath(dir)));
  EXPECT_EQ(get(joinPath(dir, "inside")), "kept");
  EXPECT_TRUE(tempLeftovers(d.path()).empty());

  // The directory is missing: the create fails with a not-exist error.
  std::string f = joinPath(d.file("missing"), "keys");
  e = writeFileAtomic(f, asBytes("new"), 0600);
  ASSERT_TRUE(e);
  EXPECT_TRUE(isNotExist(e)) << e.text();
  EXPECT_EQ(e.text().rfind("open " + joinPath(d.file("missing"), ".keys.tmp-"), 0), 0u) << e.text();
  EXPECT_FALSE(stdfs::exists(fsPath(d.file("missing"))));
}

TEST(MkdirAll, CreatesParentsAndAcceptsExisting) {
  TempDir d;
  std::string deep = joinPath(joinPath(d.file("a"), "b"), "c");
  ASSERT_FALSE(mkdirAll(deep, 0700));
  EXPECT_TRUE(stdfs::is_directory(fsPath(deep)));
  EXPECT_FALSE(mkdirAll(deep, 0700));
  put(d.file("file"), "x");
  Error e = mkdirAll(joinPath(d.file("file"), "sub"), 0700);
  EXPECT_TRUE(e);
  e = mkdirAll(d.file("file"), 0700);
  ASSERT_TRUE(e);
  EXPECT_FALSE(isNotExist(e)) << e.text();
  EXPECT_EQ(e.text().rfind("mkdir " + d.file("file") + ": ", 0), 0u) << e.text();
}

TEST(RemoveAndRename, FilesDirsAndMissing) {
  TempDir d;
  put(d.file("a"), "A");
  put(d.file("b"), "B");
  ASSERT_FALSE(renameFile(d.file("a"), d.file("b")));  // replaces
  EXPECT_EQ(get(d.file("b")), "A");
  EXPECT_FALSE(stdfs::exists(fsPath(d.file("a"))));

  Error e = renameFile(d.file("a"), d.file("c"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(isNotExist(e));
  EXPECT_EQ(e.text().rfind("rename " + d.file("a") + " " + d.file("c") + ": ", 0), 0u) << e.text();

  ASSERT_FALSE(removeFile(d.file("b")));
  EXPECT_FALSE(stdfs::exists(fsPath(d.file("b"))));
  e = removeFile(d.file("b"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(isNotExist(e));
  EXPECT_EQ(e.text().rfind("remove " + d.file("b") + ": ", 0), 0u) << e.text();

  // An empty directory goes; one with content does not.
  std::string dir = d.file("dir");
  ASSERT_FALSE(mkdirAll(dir, 0700));
  put(joinPath(dir, "x"), "x");
  e = removeFile(dir);
  EXPECT_TRUE(e);
  EXPECT_FALSE(isNotExist(e)) << e.text();
  ASSERT_FALSE(removeFile(joinPath(dir, "x")));
  EXPECT_FALSE(removeFile(dir));
  EXPECT_FALSE(stdfs::exists(fsPath(dir)));

  // A read-only file can be removed (the agent replaces its own program copies).
  std::string ro = d.file("ro");
  ASSERT_FALSE(writeFileAtomic(ro, asBytes("x"), 0444));
  EXPECT_FALSE(removeFile(ro));
  EXPECT_FALSE(stdfs::exists(fsPath(ro)));
}

TEST(StatNoFollow, KindsAndMissing) {
  TempDir d;
  put(d.file("f"), "12345");
  auto st = statNoFollow(d.file("f"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exists);
  EXPECT_FALSE(st->isDir);
  EXPECT_FALSE(st->isLink);
  EXPECT_EQ(st->size, 5u);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(std::abs(st->mtimeUnix - now.count()), 120);

  st = statNoFollow(d.path());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exists && st->isDir && !st->isLink);

  for (auto p : {d.file("missing"), joinPath(d.file("missing"), "x"), joinPath(d.file("f"), "x")}) {
    auto m = statNoFollow(p);
    ASSERT_TRUE(m) << p << ": " << m.error().text();
    EXPECT_FALSE(m->exists) << p;
  }
}

TEST(StatNoFollow, LinkIsNotFollowed) {
  TempDir d;
  put(d.file("target"), "12345");
  std::error_code ec;
  stdfs::create_symlink(fsPath(d.file("target")), fsPath(d.file("link")), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  auto st = statNoFollow(d.file("link"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exists);
  EXPECT_TRUE(st->isLink);
  EXPECT_FALSE(st->isDir);
}

TEST(ListDir, SortedWithoutDots) {
  TempDir d;
  for (auto n : {"b", "a", "C", "a.txt"}) put(d.file(n), "x");
  ASSERT_FALSE(mkdirAll(d.file("dir"), 0700));
  auto names = listDir(d.path());
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"C", "a", "a.txt", "b", "dir"}));

  auto empty = listDir(d.file("dir"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto missing = listDir(d.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  auto file = listDir(d.file("a"));
  ASSERT_FALSE(file);
  EXPECT_FALSE(isNotExist(file.error())) << file.error().text();
}
