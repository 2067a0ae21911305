/*
 * Tests the update header from key text through framing and field checks to the signature. Reading
 * tests feed literal lines through source, while the check tests sign headers with freshly
 * generated keys and then alter them. Expected results are exact error texts, so rewording an
 * error breaks these tests. An Error that converts to false means success, which is why
 * EXPECT_FALSE around checkUpdateHeader asserts that a header was accepted.
 */
#include "internal/orvagent/update/updateheader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/orvagent/update/releasesign.h"
#include "internal/orvproto/json.h"
#include "internal/ssh/keyparts.h"

namespace orv::agent {
namespace {

// A reader over fixed bytes, handing them out in pieces of at most chunk.
BufReader::ReadFn source(std::string data, size_t chunk = 1000) {
  // The offset lives behind a shared_ptr because std::function may copy the lambda; with the state
  // held by value, a copy would start again from its own offset.
  auto st = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [st, chunk](std::span<uint8_t> out) -> Result<size_t> {
    // Once the data is used up the minimum is 0, which BufReader takes as the end of the input.
    size_t n = std::min({out.size(), chunk, st->first.size() - st->second});
    std::memcpy(out.data(), st->first.data() + st->second, n);
    st->second += n;
    return n;
  };
}

// Folds success and failure into one string, so a table can list "ok" beside the error texts.
std::string errText(const Result<proto::UpdateHeader>& r) {
  return r ? std::string("ok") : r.error().text();
}

TEST(ReleaseKeys, Parse) {
  const std::string k1 = base64Encode(Bytes(32, 1)), k2 = base64Encode(Bytes(32, 2));
  auto none = ParseReleaseKeys("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Text made only of separators counts as no keys, not as a bad key.
  auto blanks = ParseReleaseKeys(" ,\n ");
  ASSERT_TRUE(blanks);
  EXPECT_TRUE(blanks->empty());
  // Mixed separators before, between and after the keys must not add entries, and the keys keep
  // their order in the text.
  auto two = ParseReleaseKeys("\n" + k1 + " ,, \n" + k2 + ",");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], Bytes(32, 1));
  EXPECT_EQ((*two)[1], Bytes(32, 2));

  // Valid base64 of the wrong length. It follows a good key in the first case, showing that one
  // bad field fails the whole text and that the error quotes that field alone. The last case has
  // the right 32 bytes but lacks its padding.
  const std::string k31 = base64Encode(Bytes(31, 1));
  const std::pair<std::string, std::string> bad[] = {
      {k1 + " " + k31, "release key \"" + k31 + "\": not a base64 ed25519 public key"},
      {"abc", "release key \"abc\": not a base64 ed25519 public key"},
      {base64Encode(Bytes(33, 1)),
       "release key \"" + base64Encode(Bytes(33, 1)) + "\": not a base64 ed25519 public key"},
      {base64Encode(Bytes(32, 1), false), "release key \"" + base64Encode(Bytes(32, 1), false) +
                                              "\": not a base64 ed25519 public key"},
  };
  for (const auto& [text, want] : bad) {
    auto r = ParseReleaseKeys(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(UpdateHeaderRead, Framing) {
  const std::string obj = R"({"version":"0.1.14","os":"windows","arch":"amd64","size":5,)"
                          R"("sha256":"ab","signature":"c2ln"})";
  // Padding with an unknown member makes a line of an exact length.
  auto lineOf = [](size_t n) {
    // Head is 25 bytes and tail is 2, so lineOf(4096) gets 4069 letters of padding. n must be at
    // least 27, or the unsigned subtraction wraps.
    std::string head = R"({"version":"0.1.14","x":")";
    std::string tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 'p') + tail;
  };
  struct Case {
    std::string name, input, want;
  };
  // The 4096 and 4097 cases pin both sides of the limit. "endless" has no line feed, yet reports
  // the size, because the limit is reached before the input ends. The last case shows that reading
  // accepts a negative size and a null platform; refusing those is left to checkUpdateHeader.
  const Case cases[] = {
      {"plain", obj + "\nBODY", "ok"},
      {"4096 bytes", lineOf(4096) + "\n", "ok"},
      {"4097 bytes", lineOf(4097) + "\n", "header too large"},
      {"endless", std::string(10000, 'x'), "header too large"},
      {"no line feed", obj, "header incomplete"},
      {"empty", "", "header incomplete"},
      {"empty line", "\n", "header is not valid JSON"},
      {"syntax", "{\"version\":\n", "header is not valid JSON"},
      {"trailing", obj + " x\n", "header is not valid JSON"},
      {"array", "[1]\n", "header is not valid JSON"},
      {"null", "null\n", "header is not valid JSON"},
      {"size as text",
       R"({"size":"5"})"
       "\n",
       "header is not valid JSON"},
      {"size fraction",
       R"({"size":5.5})"
       "\n",
       "header is not valid JSON"},
      {"size overflow",
       R"({"size":9223372036854775808})"
       "\n",
       "header is not valid JSON"},
      {"version as number",
       R"({"version":14})"
       "\n",
       "header is not valid JSON"},
      {"duplicate member",
       R"({"version":"0.1.14","version":"9.9.9"})"
       "\n",
       "header is not valid JSON"},
      {"bad utf-8", "{\"version\":\"\xff\"}\n", "header is not valid JSON"},
      {"nested duplicates are not members",
       R"({"x":{"a":1,"a":2}})"
       "\n",
       "ok"},
      {"unknown and null members",
       R"({"extra":[1,2],"os":null,"size":-3})"
       "\n",
       "ok"},
  };
  for (const auto& c : cases) {
    // Pieces of 7 bytes make the header line span many refills, so the line must be put together
    // across buffer boundaries.
    BufReader r(source(c.input, 7));
    EXPECT_EQ(errText(readUpdateHeader(r)), c.want) << c.name;
  }

  // With the default chunk of 1000 the whole input arrives in one refill, so BODY is already
  // buffered when the header has been read.
  BufReader r(source(obj + "\nBODY"));
  auto h = readUpdateHeader(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Version, "0.1.14");
  EXPECT_EQ(h->OS, "windows");
  EXPECT_EQ(h->Arch, "amd64");
  EXPECT_EQ(h->Size, 5);
  EXPECT_EQ(h->SHA256, "ab");
  EXPECT_EQ(h->Signature, "c2ln");
  // The body stays in the reader, right after the line feed.
  uint8_t buf[16];
  // One call is enough here, since the four bytes left in the buffer are handed out without asking
  // the source again.
  auto n = r.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "BODY");

  // The source's own text "reset" does not reach the caller.
  BufReader failing([](std::span<uint8_t>) -> Result<size_t> { return fail("reset"); });
  EXPECT_EQ(errText(readUpdateHeader(failing)), "header incomplete");
}

// RFC 8032's first test key.
const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of the seed above, in the base64 form that ParseReleaseKeys takes.
const char* kPub = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

TEST(UpdateHeaderSignature, MessageBytesAndKnownSignature) {
  // A fixed header with a fixed signature ties the message layout to known bytes. A test that only
  // signed and verified with this code would still pass if both sides changed together.
  proto::UpdateHeader h{
      .Version = "0.1.14",
      .OS = "windows",
      .Arch = "amd64",
      .Size = 11,
      // SHA-256 of "new program"
      .SHA256 = "bed48b44066883c10714d14715a668ac482884f8aaf10d84bce58c6b88ffa8a9",
      // made with another Ed25519 implementation over the same bytes
      .Signature =
          "vRmisDfn6QYYzMllkPcg0ZYtdosGAhgkVvh417LVmP9yB6JfoKMebjdhhezR"
          "mseJZp50s3+0SnTIodPxh8iCBw=="};
  std::string msg = signedMessage(h);
  EXPECT_EQ(msg,
            "orvik-agent\n0.1.14\nwindows/amd64\n"
            "bed48b44066883c10714d14715a668ac482884f8aaf10d84bce58c6b88ffa8a9\n");
  // 12 bytes for the first line, 7 for the version, 14 for the platform and 65 for the digest,
  // each with its line feed, make 98.
  EXPECT_EQ(msg.size(), 98u);
  auto keys = ParseReleaseKeys(kPub);
  ASSERT_TRUE(keys);
  // The running version is one patch step lower, so the header passes the age check and reaches
  // the signature.
  EXPECT_FALSE(checkUpdateHeader("0.1.13", *keys, h));

  // Our signer makes the same (deterministic) signature with that seed.
  Bytes seed;
  // Each step turns two hex digits into one byte, 64 digits into a 32-byte seed; the first pair
  // "9d" gives 157.
  for (size_t i = 0; i < 64; i += 2)
    seed.push_back(uint8_t(std::stoi(std::string(kSeedHex + i, 2), nullptr, 16)));
  auto k = ssh::PrivateKeyParts::ed25519(seed, "");
  ASSERT_TRUE(k);
  // Compares the derived public key first, so a wrong seed shows up here and not only as a
  // differing signature.
  EXPECT_EQ(base64Encode(*releasePublicKey(*k)), kPub);
  EXPECT_EQ(base64Encode(*releaseSign(*k, asBytes(msg))), h.Signature);
}

// Gives each test two fresh key pairs, of which only a_ is in keys_. Headers signed by b_ are
// therefore well formed but come from a signer that is not accepted.
class UpdateHeaderCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = *ssh::PrivateKey::generateEd25519("a");
    b_ = *ssh::PrivateKey::generateEd25519("b");
    keys_ = {*releasePublicKey(a_)};
  }
  proto::UpdateHeader signedBy(const ssh::PrivateKey& k, const std::string& version) {
    return *signUpdate(k, version, asBytes("program bytes"));
  }
  // Re-signs after a change to a signed field.
  void resign(proto::UpdateHeader& h, const ssh::PrivateKey& k) {
    // Must run after the last change to a signed field, because the signature covers the fields as
    // they stand at this moment.
    h.Signature = base64Encode(*releaseSign(k, asBytes(signedMessage(h))));
  }
  ssh::PrivateKey a_, b_;
  std::vector<Bytes> keys_;
};

TEST_F(UpdateHeaderCheck, Table) {
  // Signed once and copied for each case, so an edit cannot leak into the next case.
  const proto::UpdateHeader good = signedBy(a_, "0.1.14");
  struct Case {
    std::string name;
    // Each edit gets the header, the running version and the key list, so a case can break any
    // input of the check. Edits do not re-sign: a changed signed field that passes the earlier
    // checks ends at the signature mismatch.
    std::function<void(proto::UpdateHeader&, std::string& running, std::vector<Bytes>& keys)> edit;
    std::string want;  // empty: accepted
  };
  using H = proto::UpdateHeader;
  using K = std::vector<Bytes>;
  // Cases named "before" or "first" break two things at once and expect the error of the earlier
  // check, which pins the order of checks. For example, OS "" with size 0 must report the
  // platform. The size cases need no new signature, as 67108864 is exactly 64 * 1024 * 1024 and
  // still passes with the old one.
  const Case cases[] = {
      {"good", [](H&, std::string&, K&) {}, ""},
      {"no keys", [](H&, std::string&, K& k) { k.clear(); },
       "no release key built in - updates disabled"},
      {"no keys comes first", [](H& h, std::string&, K& k) { k.clear(), h.OS = "linux"; },
       "no release key built in - updates disabled"},
      {"os", [](H& h, std::string&, K&) { h.OS = "linux"; },
       "wrong platform linux/amd64 (agent is windows/amd64)"},
      {"arch", [](H& h, std::string&, K&) { h.Arch = "arm64"; },
       "wrong platform windows/arm64 (agent is windows/amd64)"},
      {"platform before size", [](H& h, std::string&, K&) { h.OS = "", h.Size = 0; },
       "wrong platform /amd64 (agent is windows/amd64)"},
      {"size 0", [](H& h, std::string&, K&) { h.Size = 0; }, "invalid size 0"},
      {"size -1", [](H& h, std::string&, K&) { h.Size = -1; }, "invalid size -1"},
      {"size 64 MiB", [](H& h, std::string&, K&) { h.Size = 67108864; }, ""},
      {"size 64 MiB + 1", [](H& h, std::string&, K&) { h.Size = 67108865; },
       "invalid size 67108865"},
      {"size before digest", [](H& h, std::string&, K&) { h.Size = 0, h.SHA256 = "x"; },
       "invalid size 0"},
      {"digest upper case",
       [](H& h, std::string&, K&) {
         // The digest stays the same number, but only lower-case hex is accepted, so the signed
         // text has one spelling.
         for (char& c : h.SHA256) c = char(std::toupper(c));
       },
       "invalid sha256"},
      {"digest short", [](H& h, std::string&, K&) { h.SHA256.pop_back(); }, "invalid sha256"},
      {"digest long", [](H& h, std::string&, K&) { h.SHA256 += "0"; }, "invalid sha256"},
      {"digest not hex", [](H& h, std::string&, K&) { h.SHA256[3] = 'g'; }, "invalid sha256"},
      {"digest before version", [](H& h, std::string&, K&) { h.SHA256 = "", h.Version = "x"; },
       "invalid sha256"},
      {"version form", [](H& h, std::string&, K&) { h.Version = "1.2"; },
       "invalid version \"1.2\""},
      {"version empty", [](H& h, std::string&, K&) { h.Version = ""; }, "invalid version \"\""},
      {"version before age", [](H& h, std::string&, K&) { h.Version = "01.2.3"; },
       "invalid version \"01.2.3\""},
      {"same version", [](H& h, std::string&, K&) { h.Version = "0.1.13"; },
       "version 0.1.13 is not newer than 0.1.13"},
      {"older", [](H& h, std::string&, K&) { h.Version = "0.1.9"; },
       "version 0.1.9 is not newer than 0.1.13"},
      {"pre-release of the running one", [](H& h, std::string&, K&) { h.Version = "0.1.13-rc.1"; },
       "version 0.1.13-rc.1 is not newer than 0.1.13"},
      {"same with build metadata", [](H& h, std::string&, K&) { h.Version = "v0.1.13+b7"; },
       "version v0.1.13+b7 is not newer than 0.1.13"},
      {"running not a version",
       [](H& h, std::string& r, K& k) {
         // "dev" does not parse and ranks level with 0.0.0: the signed 0.1.14 is newer and passes,
         // while 0.0.0 in the next case is refused.
         r = "dev";
         (void)h, (void)k;
       },
       ""},
      {"running not a version, 0.0.0",
       [](H& h, std::string& r, K&) { r = "dev", h.Version = "0.0.0"; },
       "version 0.0.0 is not newer than dev"},
      {"age before signature form",
       [](H& h, std::string&, K&) { h.Version = "0.1.0", h.Signature = ""; },
       "version 0.1.0 is not newer than 0.1.13"},
      {"signature empty", [](H& h, std::string&, K&) { h.Signature = ""; }, "invalid signature"},
      {"signature not base64", [](H& h, std::string&, K&) { h.Signature[5] = '*'; },
       "invalid signature"},
      {"signature unpadded",
       [](H& h, std::string&, K&) {
         while (h.Signature.back() == '=') h.Signature.pop_back();
       },
       "invalid signature"},
      {"signature 63 bytes",
       [](H& h, std::string&, K&) { h.Signature = base64Encode(Bytes(63, 7)); },
       "invalid signature"},
      {"signature of zeros",
       [](H& h, std::string&, K&) { h.Signature = base64Encode(Bytes(64, 0)); },
       "signature does not match a release key"},
      {"digest changed",
       [](H& h, std::string&, K&) { h.SHA256[0] = h.SHA256[0] == 'a' ? 'b' : 'a'; },
       "signature does not match a release key"},
      {"version written differently", [](H& h, std::string&, K&) { h.Version = "v0.1.14"; },
       "signature does not match a release key"},
  };
  for (const auto& c : cases) {
    proto::UpdateHeader h = good;
    // One patch below the good header's 0.1.14, so the unedited header counts as newer.
    std::string running = "0.1.13";
    std::vector<Bytes> keys = keys_;
    c.edit(h, running, keys);
    Error e = checkUpdateHeader(running, keys, h);
    // An accepted header gives an Error whose text is empty, which matches the empty want.
    EXPECT_EQ(e.text(), c.want) << c.name;
  }
}

TEST_F(UpdateHeaderCheck, KeysAndSigners) {
  const Bytes kb = *releasePublicKey(b_);
  proto::UpdateHeader byB = signedBy(b_, "0.1.14");
  // The header is sound in all but its signer, so it passes each earlier check and fails at the
  // last one.
  EXPECT_EQ(checkUpdateHeader("0.1.13", keys_, byB).text(),
            "signature does not match a release key");
  // Any key in the list may match, wherever it stands: here the signer's key comes second, and in
  // the next line the keys are swapped and a_ signs.
  EXPECT_FALSE(checkUpdateHeader("0.1.13", {keys_[0], kb}, byB));
  EXPECT_FALSE(checkUpdateHeader("0.1.13", {kb, keys_[0]}, signedBy(a_, "0.1.14")));

  // v0.1.14 signed as written passes; the signature covers the text itself.
  proto::UpdateHeader v = signedBy(a_, "v0.1.14");
  EXPECT_FALSE(checkUpdateHeader("0.1.13", keys_, v));
  // Both spellings parse as the same version, but the signature was made over the text with the
  // "v", so dropping it breaks the match.
  v.Version = "0.1.14";
  EXPECT_EQ(checkUpdateHeader("0.1.13", keys_, v).text(), "signature does not match a release key");
  // Size is not signed: the digest pins the file.
  proto::UpdateHeader s = signedBy(a_, "0.1.14");
  // 99 is within the size limits, so nothing else in the check objects to it.
  s.Size = 99;
  EXPECT_FALSE(checkUpdateHeader("0.1.13", keys_, s));
  proto::UpdateHeader o = signedBy(a_, "0.1.14");
  o.OS = "linux";
  // With a valid signature over "linux", the refusal can come only from the platform check; a good
  // signature does not override it.
  resign(o, a_);
  EXPECT_EQ(checkUpdateHeader("0.1.13", keys_, o).text(),
            "wrong platform linux/amd64 (agent is windows/amd64)");
}

TEST_F(UpdateHeaderCheck, EncodedHeaderReadsBack) {
  proto::UpdateHeader h = signedBy(a_, "0.1.14");
  // Joins the encoder and the reader: the member names and types that encodeJSON writes must be
  // those that readUpdateHeader takes, or the signature check below fails on empty fields.
  std::string line = *proto::encodeJSON(h) + "\n";
  BufReader r(source(line + "program bytes"));
  auto got = readUpdateHeader(r);
  ASSERT_TRUE(got);
  EXPECT_FALSE(checkUpdateHeader("0.1.13", keys_, *got));
  // "program bytes" is 13 bytes long. Size needs its own test because the signature would not
  // reveal a wrong value.
  EXPECT_EQ(got->Size, 13);
}

}  // namespace
}  // namespace orv::agent
