#include "internal/orvagent/shared/hostkey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "internal/orvagent/shared/hostkey_detail.h"
#include "internal/ssh/keytest_util.h"
#include "internal/sys/fs.h"

namespace orv::agent {
namespace {

using namespace orv::ssh::testing;

struct ProtectCalls {
  std::vector<std::pair<std::string, bool>> calls;
  Error result;
  ProtectCalls() {
    detail::setHostKeyProtect([this](const std::string& p, bool isDir) {
      calls.emplace_back(p, isDir);
      return result ? result : sys::protectPrivate(p, isDir);
    });
  }
  ~ProtectCalls() { detail::setHostKeyProtect(nullptr); }
};

uint32_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(HostKey, CreatedOnceThenReused) {
  TempDir tmp;
  ProtectCalls protect;
  std::string dir = tmp.file("settings/sub");
  std::string path = dir + "/hostkey";

  auto key = LoadOrCreateHostKey(path);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->publicKey().type(), "ssh-ed25519");
  EXPECT_EQ(key->comment(), "orvik-agent");
#ifndef _WIN32  // Windows keeps no mode bits: the protect calls below stand for them
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
#endif
  // The new directory and the new file are restricted.
  EXPECT_EQ(protect.calls, (std::vector<std::pair<std::string, bool>>{{dir, true}, {path, false}}));

  std::string text = readText(path);
  EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
#ifndef _WIN32  // ssh-keygen is a Linux program (see ORV_NEEDS_KEY_TOOLS)
  EXPECT_EQ(keygenFingerprint(path), key->publicKey().fingerprint());
#endif

  auto fp = ReadHostKeyFingerprint(path);
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(*fp, key->publicKey().fingerprint());

  // A second start reuses the file: same key, file untouched, nothing protected again.
  protect.calls.clear();
  auto again = LoadOrCreateHostKey(path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->publicKey(), key->publicKey());
  EXPECT_EQ(readText(path), text);
  EXPECT_TRUE(protect.calls.empty());
}

TEST(HostKey, ExistingDirectoryIsLeftAsItIs) {
  TempDir tmp;
  ProtectCalls protect;
  std::string path = tmp.file("hostkey");
  auto key = LoadOrCreateHostKey(path);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(protect.calls, (std::vector<std::pair<std::string, bool>>{{path, false}}));
}

TEST(HostKey, KeysOfOtherFormsAreAccepted) {
  ORV_NEEDS_KEY_TOOLS();
  TempDir tmp;
  std::string path = tmp.file("hostkey");
  ASSERT_TRUE(keygen(path, "ecdsa", 384, "PEM"));
  auto key = LoadOrCreateHostKey(path);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->publicKey().type(), "ecdsa-sha2-nistp384");
  EXPECT_EQ(key->publicKey().fingerprint(), keygenFingerprint(path));
  EXPECT_EQ(ReadHostKeyFingerprint(path).value_or(""), keygenFingerprint(path));
}

TEST(HostKey, GarbageAndMissingFiles) {
  TempDir tmp;
  std::string path = tmp.file("hostkey");
  writeText(path, "garbage\n");
  auto key = LoadOrCreateHostKey(path);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "host key " + path + ": not a private key file");
  EXPECT_EQ(readText(path), "garbage\n");  // never replaced

  auto fp = ReadHostKeyFingerprint(path);
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error().text(), "not a private key file");

  // The fingerprint command never creates a key.
  std::string missing = tmp.file("none/hostkey");
  auto none = ReadHostKeyFingerprint(missing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(sys::isNotExist(none.error())) << none.error().text();
  EXPECT_FALSE(sys::statNoFollow(tmp.file("none"))->exists);

  // Another read error is returned unchanged: a directory where the file should be.
  std::string isDir = tmp.file("adir");
  ASSERT_FALSE(sys::mkdirAll(isDir, 0700));
  auto dirErr = LoadOrCreateHostKey(isDir);
  ASSERT_FALSE(dirErr);
  EXPECT_FALSE(dirErr.error().text().starts_with("host key ")) << dirErr.error().text();
}

TEST(HostKey, FailedProtectionLeavesNoKeyBehind) {
  TempDir tmp;
  ProtectCalls protect;
  protect.result = Error::make("set access list: denied");
  std::string path = tmp.file("hostkey");
  auto key = LoadOrCreateHostKey(path);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "set access list: denied");
  EXPECT_FALSE(sys::statNoFollow(path)->exists);
}

}  // namespace
}  // namespace orv::agent
