/*
 * Runs the key store against real files in a temporary directory, with a clock moved by hand
 * instead of waiting. A test writes or replaces the file, moves the clock by the second that must
 * pass between two looks, then checks the answer and the log lines caught on the way. Look-ups
 * made without moving the clock share one look at the file. The file system stamps files with the
 * real time while the store reads the test clock, so tests about unchanged files set the stamp
 * themselves.
 */
#include "internal/orvagent/keys/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "internal/orvagent/keys/keyfixtures_test.h"
#include "internal/sys/fake/clock.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fake/textfile.h"
#include "internal/sys/net.h"

namespace orv::agent {
namespace {

namespace fs = std::filesystem;
using namespace testkeys;

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(tmp_.path());
    path_ = (dir_ / "keys").string();
    // Wall time starts at the real time so that it compares with the files'
    // modification times.
    clock_ = std::make_shared<sys::FakeClock>(sys::FakeClock::Mode::Manual,
                                              std::chrono::system_clock::now());
    // Only eth0 resolves, to index 3, so that zoned patterns give the same result on any host.
    auto ifIndex = [](std::string_view name) -> std::optional<uint32_t> {
      if (name == "eth0") return 3;
      return std::nullopt;
    };
    Logger log([this](std::string_view line) { lines_.emplace_back(line); }, Level::Info);
    store_ = std::make_unique<KeyStore>(path_, log, clock_, ifIndex);
  }
  void write(const std::string& text) { sys::writeText(path_, text); }
  // Rewrites the file keeping its size and modification time.
  void rewriteKeepingTimeAndSize(const std::string& text) {
    // The time is taken before the write, which changes it, and put back after. A size mismatch
    // ends only this helper, not the calling test.
    auto t = fs::last_write_time(path_);
    ASSERT_EQ(fs::file_size(path_), text.size());
    write(text);
    fs::last_write_time(path_, t);
  }
  // Sets the file's modification time to now - age (by the test clock).
  void ageFile(std::chrono::seconds age) {
    auto wall = clock_->now() - age;
    fs::last_write_time(path_, fs::file_time_type::clock::from_sys(wall));
  }
  Bytes wire(const char* line) { return parseKeyLine(line)->wire; }
  // Gives 0 both when no list is loaded and for a loaded empty one; tests that must tell them
  // apart call current() themselves.
  size_t count() {
    auto l = store_->current();
    return l ? l->size() : 0;
  }

  // Members are destroyed in reverse order, so the store goes before the log lines, the clock and
  // the directory it uses.
  sys::TempDir tmp_{"orv-keystore-"};
  fs::path dir_;
  std::string path_;
  std::shared_ptr<sys::FakeClock> clock_;
  std::vector<std::string> lines_;
  std::unique_ptr<KeyStore> store_;
};

TEST_F(KeyStoreTest, MissingFileRefusesUntilRestored) {
  // This look fails but still counts as a look, so the login below is answered without opening the
  // file again, and only one line is logged.
  EXPECT_EQ(store_->current(), nullptr);
  auto got = store_->allowed(wire(kEd25519), "192.0.2.1:5000");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(errUnknownKey()));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(
      lines_[0].find(
          "level=WARN msg=\"orvik-agent: keys file not readable - every login is refused\" file="),
      std::string::npos)
      << lines_[0];
  EXPECT_NE(lines_[0].find(" err="), std::string::npos);

  // Restored: used at the first look a second or more later, without restart.
  write(std::string(kEd25519) + "\n");
  // At 999 ms after the last look the store still answers without keys; at 1000 ms the one-second
  // limit is reached and it opens the file.
  clock_->advance(milliseconds(999));
  EXPECT_FALSE(store_->allowed(wire(kEd25519), "192.0.2.1:5000").has_value());
  clock_->advance(milliseconds(1));
  EXPECT_TRUE(store_->allowed(wire(kEd25519), "192.0.2.1:5000").has_value());
  EXPECT_EQ(lines_.size(), 1u);  // the lasting problem was logged once

  // Deleted again: refused from the next look on, and logged again.
  fs::remove(path_);
  // The good load in between cleared the remembered problem text, so the same text counts as new.
  clock_->advance(seconds(1));
  EXPECT_FALSE(store_->allowed(wire(kEd25519), "192.0.2.1:5000").has_value());
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(KeyStoreTest, EmptyFileIsLoadedWithNoKeys) {
  write("# no keys yet\n\n");
  auto list = store_->current();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(store_->allowed(wire(kEd25519), "192.0.2.1:1").error().is(errUnknownKey()));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(KeyStoreTest, LooksAtMostOnceASecondAndRereadsOnChange) {
  write(std::string(kEd25519) + "\n");
  EXPECT_EQ(count(), 1u);
  write(std::string(kEd25519) + "\n" + kECDSA256 + "\n");
  // The rewrite goes unseen at 500 ms because no look is due; at 1000 ms the larger size gives it
  // away, whatever the modification time.
  clock_->advance(milliseconds(500));
  EXPECT_EQ(count(), 1u);
  clock_->advance(milliseconds(500));
  EXPECT_EQ(count(), 2u);
  // An earlier list stays usable after a reload.
  auto old = store_->current();
  write(std::string(kECDSA256) + "\n");
  clock_->advance(seconds(1));
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(old->size(), 2u);
}

TEST_F(KeyStoreTest, UnchangedTimeAndSizeAreNotReread) {
  const std::string a = std::string(kEd25519) + " a\n";
  const std::string b = std::string(kEd25519Other) + " b\n";
  ASSERT_EQ(a.size(), b.size());
  write(a);
  // Ten seconds is old enough to trust time and size: with a wall time of 1000 the stamp is 990,
  // and 1000 <= 991 is false, so the load is not marked racy.
  ageFile(seconds(10));
  EXPECT_TRUE(store_->allowed(wire(kEd25519), "192.0.2.1:1").has_value());
  rewriteKeepingTimeAndSize(b);
  // A look is due by now, so the file is opened; only its equal time and size stop the read.
  clock_->advance(seconds(5));
  // Same time and size: the loaded list stays in use.
  EXPECT_TRUE(store_->allowed(wire(kEd25519), "192.0.2.1:1").has_value());
  // invalidate() forces the read, at once.
  store_->invalidate();
  // The clock has not moved since the last look; this works because invalidate() also clears the
  // time of that look.
  EXPECT_FALSE(store_->allowed(wire(kEd25519), "192.0.2.1:1").has_value());
  EXPECT_TRUE(store_->allowed(wire(kEd25519Other), "192.0.2.1:1").has_value());
}

TEST_F(KeyStoreTest, ChangeInTheSecondOfTheLoadIsSeen) {
  // The file was written this second; a same-size rewrite within the same
  // second keeps time and size, and must not keep a withdrawn key alive.
  const std::string a = std::string(kEd25519) + " a\n";
  const std::string b = std::string(kEd25519Other) + " b\n";
  write(a);
  // With a wall time of 1000 the stamp is 1000 too, and 1000 <= 1001 marks the load as racy. The
  // next look then reads the file although its time and size are the same.
  ageFile(seconds(0));
  EXPECT_TRUE(store_->allowed(wire(kEd25519), "192.0.2.1:1").has_value());
  rewriteKeepingTimeAndSize(b);
  clock_->advance(seconds(1));
  EXPECT_FALSE(store_->allowed(wire(kEd25519), "192.0.2.1:1").has_value());
  EXPECT_TRUE(store_->allowed(wire(kEd25519Other), "192.0.2.1:1").has_value());
}

TEST_F(KeyStoreTest, SizeLimit) {
  std::string keys = std::string(kEd25519) + "\n";
  // The pad is a comment line. The 2 leaves room for its hash sign and its newline, so keys and
  // pad together fill the limit exactly.
  std::string pad = "#" + std::string(kMaxKeysFile - keys.size() - 2, 'x') + "\n";
  write(keys + pad);  // exactly 65536 bytes
  ASSERT_EQ(fs::file_size(path_), kMaxKeysFile);
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(lines_.empty());

  // One byte more: the limit itself is accepted, 65537 is not. The file is refused whole, so the
  // valid key in it is lost too.
  write(keys + pad + "\n");
  clock_->advance(seconds(1));
  EXPECT_EQ(store_->current(), nullptr);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=\"orvik-agent: keys file too large - every login is refused\""),
            std::string::npos);
  EXPECT_NE(lines_[0].find("err=\"65537 bytes\""), std::string::npos) << lines_[0];
}

TEST_F(KeyStoreTest, LinesIgnoredLoggedOncePerDistinctText) {
  const std::string good = std::string(kEd25519) + "\n";
  write(good + "bad line\n");
  EXPECT_EQ(count(), 1u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=\"orvik-agent: keys file: lines ignored\""), std::string::npos);
  EXPECT_NE(lines_[0].find("err=\"line 2: not a public key\""), std::string::npos) << lines_[0];

  // Another file with the same problem text: not logged again.
  write(good + "bad line too\n");
  // The problem text holds the line number and the reason, not the content, so both files give the
  // same text.
  clock_->advance(seconds(1));
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(lines_.size(), 1u);

  // A different problem is logged.
  write("bad\n" + good);
  clock_->advance(seconds(1));
  EXPECT_EQ(count(), 1u);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[1].find("err=\"line 1: not a public key\""), std::string::npos);

  // After a clean load the same problem is logged again.
  write(good);
  clock_->advance(seconds(1));
  EXPECT_EQ(count(), 1u);
  write("bad\n" + good + "\n");
  clock_->advance(seconds(1));
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(lines_.size(), 3u);

  // report() follows the same rule.
  store_->report("keys file: lines ignored", Error::make("line 1: not a public key"));
  EXPECT_EQ(lines_.size(), 3u);
  store_->report("other", Error::make("x"));
  EXPECT_EQ(lines_.size(), 4u);
}

TEST_F(KeyStoreTest, HundredAndOneKeysUseTheFirstHundred) {
  std::string file;
  for (int i = 0; i < 101; ++i) file += std::string(kEd25519) + " k" + std::to_string(i) + "\n";
  write(file);
  EXPECT_EQ(count(), 100u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("err=\"line 101: more than 100 keys\""), std::string::npos) << lines_[0];
}

TEST_F(KeyStoreTest, AllowedChecksTheAddress) {
  // Two entries hold the same key bytes. The first match decides, so its from= list applies and
  // the unrestricted second entry cannot widen it.
  write(with("from=\"10.0.0.0/8,!10.1.2.3,fe80::1%eth0\" ", kEd25519) + " first\n" + kEd25519 +
        " second, unrestricted but never reached\n" + kECDSA256 + "\n");
  struct Case {
    const char* key;
    const char* remote;
    const Error* wantErr;
  } cases[] = {
      {kEd25519, "10.9.9.9:22", nullptr},
      {kEd25519, "[::ffff:10.9.9.9]:22", nullptr},
      {kEd25519, "[fe80::1%3]:22", nullptr},
      {kEd25519, "[fe80::1%4]:22", &errAddressNotAllowed()},
      {kEd25519, "10.1.2.3:22", &errAddressNotAllowed()},  // the first line decides
      {kEd25519, "192.168.1.1:22", &errAddressNotAllowed()},
      {kEd25519, "not an address", &errAddressNotAllowed()},
      {kEd25519, "10.9.9.9", &errAddressNotAllowed()},
      {kECDSA256, "192.168.1.1:22", nullptr},
      {kECDSA256, "garbage", nullptr},  // unrestricted keys need no address
      {kEd25519Other, "10.9.9.9:22", &errUnknownKey()},
  };
  for (const auto& c : cases) {
    auto got = store_->allowed(wire(c.key), c.remote);
    if (c.wantErr) {
      ASSERT_FALSE(got.has_value()) << c.remote;
      EXPECT_TRUE(got.error().is(*c.wantErr)) << c.remote << ": " << got.error().text();
    } else {
      ASSERT_TRUE(got.has_value()) << c.remote << ": " << got.error().text();
      EXPECT_EQ(got->wire, wire(c.key));
    }
  }
  EXPECT_EQ(store_->allowed(wire(kEd25519), "10.9.9.9:22")->comment, "first");
}

TEST_F(KeyStoreTest, Listed) {
  write(with("from=\"10.0.0.0/8\" ", kEd25519) + "\n" + kECDSA256 + "\n");
  EXPECT_TRUE(store_->listed(*IPAddr::parse("10.1.1.1")));
  EXPECT_TRUE(store_->listed(*IPAddr::parse("::ffff:10.1.1.1")));
  // An unrestricted key lists nobody.
  EXPECT_FALSE(store_->listed(*IPAddr::parse("192.168.1.1")));
  fs::remove(path_);
  clock_->advance(seconds(1));
  EXPECT_FALSE(store_->listed(*IPAddr::parse("10.1.1.1")));
}

TEST_F(KeyStoreTest, FromForTellsAbsentFromUnrestricted) {
  write(with("from=\"10.0.0.0/8, 192.168.0.0/16\" ", kEd25519) + "\n" + kECDSA256 + "\n");
  auto restricted = store_->fromFor(kEd25519Fingerprint);
  ASSERT_TRUE(restricted.has_value());
  EXPECT_EQ(*restricted, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));

  // An empty list is a success here and means no restriction, so callers must test for the error
  // before they read the list.
  auto unrestricted = store_->fromFor(kECDSA256Fingerprint);
  ASSERT_TRUE(unrestricted.has_value());
  EXPECT_TRUE(unrestricted->empty());

  auto absent = store_->fromFor(kEd25519OtherFingerprint);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().is(errUnknownKey()));

  // No list loaded: no key is unrestricted either.
  fs::remove(path_);
  clock_->advance(seconds(1));
  EXPECT_FALSE(store_->fromFor(kECDSA256Fingerprint).has_value());
}

TEST_F(KeyStoreTest, ZoneNameResolvedAgainstTheHostByDefault) {
  // The loopback interface's name and index, as the host has them.
  const std::string lo = "lo";
  const unsigned idx = sys::interfaceIndex(lo);
  if (idx == 0) GTEST_SKIP() << "no interface named lo";
  write(with("from=\"fe80::1%" + lo + "\" ", kEd25519) + "\n");
  // This store is built without a resolver, so it falls back to the host's interfaces; the
  // fixture's resolver knows only eth0.
  KeyStore store(path_, Logger(), clock_);
  const std::string remote = "[fe80::1%" + std::to_string(idx) + "]:22";
  EXPECT_TRUE(store.allowed(wire(kEd25519), remote).has_value());
  const std::string other = "[fe80::1%" + std::to_string(idx + 1) + "]:22";
  EXPECT_TRUE(store.allowed(wire(kEd25519), other).error().is(errAddressNotAllowed()));
}

TEST_F(KeyStoreTest, LinkOrDirectoryIsNotUsed) {
  std::string target = (dir_ / "real-keys").string();
  // The target holds a valid key, so the null list below comes from the link being refused, not
  // from bad content.
  sys::writeText(target, std::string(kEd25519) + "\n");
#ifdef _WIN32
  fs::create_directory(path_);
  EXPECT_EQ(store_->current(), nullptr);
  GTEST_SKIP()
      << "the Windows build's C++ library makes no symbolic links (the directory case ran)";
#endif
  fs::create_symlink(target, path_);
  EXPECT_EQ(store_->current(), nullptr);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("keys file not readable - every login is refused"), std::string::npos);

  EXPECT_NE(lines_[0].find(" err=\"open " + path_ + ": is a symbolic link\""), std::string::npos)
      << lines_[0];

  fs::remove(path_);
  fs::create_directory(path_);
  clock_->advance(seconds(1));
  EXPECT_EQ(store_->current(), nullptr);
}

// A named pipe swapped in for the file is refused as what it is, at once:
// waiting for a writer would stall every login and the accept loop.
TEST_F(KeyStoreTest, NamedPipeIsRefusedWithoutWaiting) {
  // A good list is loaded first, to show that the pipe takes it away instead of leaving the old
  // keys in use.
  write(std::string(kEd25519) + "\n");
  ASSERT_EQ(count(), 1u);
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named pipes in the file system";
#else
  fs::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  clock_->advance(seconds(1));
  // The login runs on another thread, so that a wait on the pipe shows as a failed assertion after
  // five seconds.
  auto got = std::async(std::launch::async,
                        [&] { return store_->allowed(wire(kEd25519), "192.0.2.1:5000"); });
  ASSERT_EQ(got.wait_for(seconds(5)), std::future_status::ready) << "blocked on the pipe";
  auto r = got.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errUnknownKey()));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(" err=\"open " + path_ + ": is a named pipe (FIFO)\""),
            std::string::npos)
      << lines_[0];
#endif
}

}  // namespace
}  // namespace orv::agent
