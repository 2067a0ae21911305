#include "internal/sys/outfile.h"

#include <gtest/gtest.h>

#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fs.h"

namespace orv::sys {
namespace {

TEST(OutFile, WritesAFreshFileInPieces) {
  TempDir dir;
  const std::string path = dir.file("received");
  auto f = OutFile::create(path);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(f->open());
  ASSERT_FALSE(f->write(asBytes("first ")));
  ASSERT_FALSE(f->write(asBytes("second")));
  ASSERT_FALSE(f->setMode(0755));
  ASSERT_FALSE(f->sync());
  ASSERT_FALSE(f->close());
  EXPECT_FALSE(f->open());
  EXPECT_FALSE(f->close());  // once closed, closing again does nothing
  EXPECT_TRUE(f->write(asBytes("late")));
  EXPECT_EQ(asText(*readFile(path)), "first second");
#ifndef _WIN32
  EXPECT_EQ(statNoFollow(path)->mode, 0755u);
#endif
  // An existing name is never taken over.
  auto again = OutFile::create(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(asText(*readFile(path)), "first second");
}

TEST(OutFile, HardLinkIsASecondName) {
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  ASSERT_FALSE(writeFileAtomic(a, asBytes("program"), 0755));
  ASSERT_FALSE(hardLink(a, b));
  ASSERT_FALSE(removeFile(a));
  EXPECT_EQ(asText(*readFile(b)), "program");
  EXPECT_TRUE(hardLink(a, dir.file("c")));  // the source is gone
  ASSERT_FALSE(writeFileAtomic(a, asBytes("x"), 0755));
  EXPECT_TRUE(hardLink(a, b));  // the target exists
}

}  // namespace
}  // namespace orv::sys
