#include "internal/orvhost/servicelog.h"

#include <gtest/gtest.h>

#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fs.h"
#include "internal/sys/security.h"

namespace orv::host {
namespace {

std::string bytes(size_t n, char c) { return std::string(n - 1, c) + "\n"; }

void put(const std::string& path, const std::string& text) {
  ASSERT_FALSE(sys::writeFileAtomic(
      path, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600));
}

std::string get(const std::string& path) {
  auto b = sys::readFile(path);
  return b ? std::string(b->begin(), b->end()) : "<absent>";
}

void write(RotLog& log, const std::string& s) {
  EXPECT_EQ(log.Write(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())), s.size());
}

TEST(RotLog, Table) {
  struct Case {
    const char* name;
    std::string before, beforeOld;  // agent.log, agent.log.1 at the start ("" = absent)
    std::vector<std::string> writes;
    std::string after, afterOld;  // expected contents ("<absent>" = none)
  };
  const std::string full = bytes(1048500, 'a');
  Case cases[] = {
      {"first record into a new file", "", "", {"x\n"}, "x\n", "<absent>"},
      {"at start 1048500 bytes, a 77-byte record rotates",
       full,
       "",
       {bytes(77, 'b')},
       bytes(77, 'b'),
       full},
      {"at start 1048500 bytes, a 76-byte record fills to the limit",
       full,
       "",
       {bytes(76, 'b')},
       full + bytes(76, 'b'),
       "<absent>"},
      {"records up to the limit, then one that does not fit",
       "",
       "old\n",
       {bytes(524288, 'c'), bytes(524288, 'd'), "e\n"},
       "e\n",
       bytes(524288, 'c') + bytes(524288, 'd')},
      {"a single write over 1 MiB into an empty file is written whole",
       "",
       "",
       {bytes(1048577 + 10, 'f')},
       bytes(1048577 + 10, 'f'),
       "<absent>"},
      {"after a large write the next record starts a new file",
       "",
       "",
       {bytes(1048600, 'g'), "h\n"},
       "h\n",
       bytes(1048600, 'g')},
      {"an older agent.log.1 is replaced",
       bytes(1048570, 'i'),
       "older\n",
       {bytes(10, 'j')},
       bytes(10, 'j'),
       bytes(1048570, 'i')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::TempDir t;
    std::string p = t.file("agent.log");
    if (!c.before.empty()) put(p, c.before);
    if (!c.beforeOld.empty()) put(p + ".1", c.beforeOld);
    {
      RotLog log(p);
      for (const auto& w : c.writes) write(log, w);
    }
    EXPECT_EQ(get(p), c.after);
    EXPECT_EQ(get(p + ".1"), c.afterOld);
  }
}

TEST(RotLog, FailedRenameKeepsAppending) {
  sys::TempDir t;
  std::string p = t.file("agent.log");
  // agent.log.1 as a directory with something in it: the rename fails.
  ASSERT_FALSE(sys::mkdirAll(p + ".1", 0700));
  put(sys::joinPath(p + ".1", "x"), "x");
  std::string full = bytes(1048570, 'a');
  put(p, full);
  RotLog log(p);
  write(log, bytes(10, 'b'));
  write(log, bytes(10, 'c'));
  EXPECT_EQ(get(p), full + bytes(10, 'b') + bytes(10, 'c'));
  // Once the way is clear the next write rotates.
  ASSERT_FALSE(sys::removeFile(sys::joinPath(p + ".1", "x")));
  ASSERT_FALSE(sys::removeDir(p + ".1"));
  write(log, bytes(10, 'd'));
  EXPECT_EQ(get(p), bytes(10, 'd'));
  EXPECT_EQ(get(p + ".1"), full + bytes(10, 'b') + bytes(10, 'c'));
}

TEST(RotLog, UnopenableFileDropsRecordsAndRetries) {
  sys::TempDir t;
  std::string p = sys::joinPath(t.file("later"), "agent.log");
  RotLog log(p);
  write(log, "lost\n");
  ASSERT_FALSE(sys::mkdirAll(t.file("later"), 0700));
  write(log, "kept\n");
  EXPECT_EQ(get(p), "kept\n");
}

TEST(LineJoiner, WholeLinesOnly) {
  std::vector<std::string> out;
  LineJoiner j([&](ByteView b) { out.emplace_back(b.begin(), b.end()); }, 8);
  auto add = [&](const std::string& s) {
    j.add(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  add("ab");
  add("c\nd");
  add("e\nf\ng");
  add("hijklmnop");  // no line end within 8 bytes: passed on as it is
  add("q\n");
  add("tail");
  j.flush();
  EXPECT_EQ(out, (std::vector<std::string>{"abc\n", "de\nf\n", "ghijklmnop", "q\n", "tail"}));
}

}  // namespace
}  // namespace orv::host
