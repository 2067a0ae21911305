/*
 * Checks the path from script output to SlowResult by feeding JSON texts to ParseStorage, and
 * tests vdiskRAID and the lenient JSON readers directly. No PowerShell, cache or clock is
 * involved. Most tests are tables of cases run in a loop, with SCOPED_TRACE or a streamed message
 * naming the case that failed. The helpers flatten errors and notes to "section: text", so whole
 * lists can be compared at once.
 */
#include <gtest/gtest.h>

#include "internal/orvwin/slowsources.h"

namespace orv::win {
namespace {

// Keeps the order of the result, so the comparisons also check the order in which errors were
// added.
std::vector<std::string> errs(const SlowResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.errs) out.push_back(e.Section + ": " + e.Error);
  return out;
}
std::vector<std::string> notes(const SlowResult& r) {
  std::vector<std::string> out;
  for (const auto& n : r.notes) out.push_back(n.Section + ": " + n.Note);
  return out;
}

// For output that must parse. After a failure it returns an empty result instead of stopping, and
// the caller's check on smart then ends the test.
SlowResult parse(const std::string& out) {
  auto r = ParseStorage(asBytes(out));
  // The streamed text is evaluated only when the expectation fails, so r.error() is not touched on
  // success.
  EXPECT_TRUE(r) << out << ": " << r.error().text();
  return r ? *r : SlowResult();
}

// One disk's JSON with the given members added.
std::string disk(const std::string& fields) {
  return R"({"disks":[{"id":"1",)" + fields + R"(}],"vdisks":[],"errors":[]})";
}

// One disk with awkward but acceptable input: blanks around the id and size, a control character
// in the name, dots after the serial, a fraction in the hours and a number given as text.
TEST(ParseStorage, DiskFields) {
  auto r = parse(R"({"disks":[{"id":" 0 ","name":"Samsung SSD 980\u0001","serial":" S64ANS0T. . ",
    "bus":"NVMe","media":"Unspecified","size":" 1000204886016 ","health":"Healthy","op":"OK",
    "temp":41,"wear":3,"poh":1234.9,"rerr":null,"werr":"2","cerr":""}],"vdisks":[],"errors":[]})");
  ASSERT_TRUE(r.smart);
  ASSERT_EQ(r.smart->size(), 1u);
  const proto::SMART& s = (*r.smart)[0];
  EXPECT_EQ(s.Device, "PhysicalDrive0");
  EXPECT_EQ(s.Type, "nvme");
  EXPECT_EQ(s.Model, "Samsung SSD 980");
  EXPECT_EQ(s.Serial, "S64ANS0T");
  EXPECT_EQ(s.CapacityBytes, 1000204886016u);
  EXPECT_EQ(s.Passed, true);
  EXPECT_EQ(s.TempC, 41);
  EXPECT_EQ(s.WearPercentUsed, 3);  // NVMe counts as SSD with media unspecified
  // The fraction of 1234.9 is dropped, not rounded.
  EXPECT_EQ(s.PowerOnHours, 1234u);
  // The null read counter adds nothing, so the sum is the write counter's 2.
  EXPECT_EQ(s.Uncorrectable, 2u);
  EXPECT_TRUE(r.errs.empty());
  EXPECT_TRUE(r.notes.empty());
}

// Each case adds members to the disk with id 1 that the disk helper builds, which is why the
// expected notes speak of PhysicalDrive1. Members left out of a case are simply missing from the
// JSON, so the cases also run with most fields absent.
TEST(ParseStorage, DiskRules) {
  struct Case {
    const char* name;
    std::string fields;
    std::function<void(const proto::SMART&)> check;
    // Cases that leave this out expect no notes at all.
    std::vector<std::string> notes;
  } cases[] = {
      {"warning with predictive failure", R"("health":"Warning","op":["OK","Predictive Failure"])",
       [](const proto::SMART& s) { EXPECT_EQ(s.Passed, false); }},
      {"warning with OK only",
       R"("health":"1","op":"OK")",
       [](const proto::SMART& s) { EXPECT_EQ(s.Passed, true); },
       {"smart: PhysicalDrive1: HealthStatus Warning (OK)"}},
      {"unhealthy", R"("health":"Unhealthy")",
       [](const proto::SMART& s) { EXPECT_EQ(s.Passed, false); }},
      {"unknown health", R"("health":"5")", [](const proto::SMART& s) { EXPECT_FALSE(s.Passed); }},
      {"bus as number 17", R"("bus":17)", [](const proto::SMART& s) { EXPECT_EQ(s.Type, "nvme"); }},
      {"bus not in the table", R"("bus":"Storage Spaces")",
       [](const proto::SMART& s) { EXPECT_EQ(s.Type, "storage spaces"); }},
      {"bus unknown", R"("bus":"0")", [](const proto::SMART& s) { EXPECT_EQ(s.Type, ""); }},
      {"HDD wear dropped", R"("bus":"SATA","media":"HDD","wear":3)",
       [](const proto::SMART& s) { EXPECT_FALSE(s.WearPercentUsed); }},
      {"SSD by media code", R"("bus":"SATA","media":4,"wear":"7")",
       [](const proto::SMART& s) { EXPECT_EQ(s.WearPercentUsed, 7); }},
      {"wear above 100", R"("media":"SSD","wear":101)",
       [](const proto::SMART& s) { EXPECT_FALSE(s.WearPercentUsed); }},
      {"temperature 0", R"("temp":0)", [](const proto::SMART& s) { EXPECT_FALSE(s.TempC); }},
      {"temperature 200", R"("temp":200)", [](const proto::SMART& s) { EXPECT_FALSE(s.TempC); }},
      {"negative and huge numbers are absent", R"("size":-5,"poh":1e19,"rerr":"x","werr":true)",
       [](const proto::SMART& s) {
         // An unreadable size leaves the field at zero.
         EXPECT_EQ(s.CapacityBytes, 0u);
         EXPECT_FALSE(s.PowerOnHours);
         EXPECT_FALSE(s.Uncorrectable);
       }},
      {"zero power-on hours", R"("poh":0)",
       [](const proto::SMART& s) { EXPECT_FALSE(s.PowerOnHours); }},
      {"read errors alone", R"("rerr":4)",
       [](const proto::SMART& s) { EXPECT_EQ(s.Uncorrectable, 4u); }},
      {"counter failure noted",
       R"("cerr":"Access denied.\r\n")",
       [](const proto::SMART& s) { EXPECT_FALSE(s.TempC); },
       {"smart: {orv:counters_unreadable}: Access denied."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowResult r = parse(disk(c.fields));
    ASSERT_TRUE(r.smart);
    ASSERT_EQ(r.smart->size(), 1u);
    c.check((*r.smart)[0]);
    // Compared for each case, so a rule that starts adding a note where none belongs fails here
    // too.
    EXPECT_EQ(notes(r), c.notes);
  }
}

// Rules that concern the output as a whole. Of the ids "x", "", "-1", 2 and " 3 " only the last
// two are accepted, giving 2 disks. That case expects no no_disks note, because the note depends
// on the list being empty and not on how many entries were accepted.
TEST(ParseStorage, OutputLevelRules) {
  struct Case {
    const char* name;
    std::string out;
    size_t disks;
    std::vector<std::string> errs, notes;
    // Defaults to 0, so only the case with virtual disks has to give it.
    int64_t vdisks = 0;
  } cases[] = {
      {"no disks", R"({"disks":[],"vdisks":[],"errors":[]})", 0, {}, {"smart: {orv:no_disks}"}},
      {"null document", "null", 0, {}, {"smart: {orv:no_disks}"}},
      {"cmdlet errors go to their sections",
       R"({"disks":[],"vdisks":[],"errors":["Get-PhysicalDisk: Access denied",
          "Get-VirtualDisk: Not supported"]})",
       0,
       {"smart: Get-PhysicalDisk: Access denied", "raid: Get-VirtualDisk: Not supported"},
       {}},
      {"a single error as a text",
       R"({"errors":"Get-PhysicalDisk: x"})",
       0,
       {"smart: Get-PhysicalDisk: x"},
       {}},
      {"at most five script errors",
       R"({"errors":["1","2","3","4","5","6","7"]})",
       0,
       {"smart: 1", "smart: 2", "smart: 3", "smart: 4", "smart: 5"},
       {}},
      {"ids that are not numbers are skipped",
       R"({"disks":[{"id":"x"},{"id":""},{"id":"-1"},{"id":2},{"id":" 3 "}]})",
       2,
       {},
       {}},
      {"the first counter failure only",
       R"({"disks":[{"id":"0","cerr":""},{"id":"1","cerr":"first"},{"id":"2","cerr":"second"}]})",
       3,
       {},
       {"smart: {orv:counters_unreadable}: first"}},
      {"virtual disks counted",
       R"({"vdisks":[{"name":"a"},{"name":"b"}]})",
       0,
       {},
       {"smart: {orv:no_disks}"},
       2},
      {"unknown keys ignored",
       R"({"disks":[{"id":"4","extra":{"deep":[1]}}],"more":true})",
       1,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowResult r = parse(c.out);
    // Even output without a disks member yields a list, if an empty one.
    ASSERT_TRUE(r.smart);
    EXPECT_EQ(r.smart->size(), c.disks);
    EXPECT_EQ(errs(r), c.errs);
    EXPECT_EQ(notes(r), c.notes);
    EXPECT_EQ(r.vdisks, c.vdisks);
  }
}

// Output that must be refused. Decoding errors carry the unreadable hint and, where a member is at
// fault, its name; a fatal text from the script comes without the hint. In that text the line
// break's two control characters become two blanks.
TEST(ParseStorage, Failures) {
  struct Case {
    const char* name;
    std::string out;
    std::string prefix;  // of the error text
  } cases[] = {
      {"not JSON", "Get-PhysicalDisk : The term is not recognized", "{orv:unreadable}: "},
      {"empty", "", "{orv:unreadable}: "},
      {"trailing garbage", "{} x", "{orv:unreadable}: "},
      {"disks not a list", R"({"disks":{"id":"1"}})", "{orv:unreadable}: disks: "},
      {"a name that is an object", R"({"disks":[{"id":"1","name":{}}]})",
       "{orv:unreadable}: name: "},
      {"op holding a boolean", R"({"vdisks":[{"op":[true]}]})", "{orv:unreadable}: op: "},
      {"members not a list", R"({"vdisks":[{"members":"x"}]})", "{orv:unreadable}: members: "},
      {"a document that is a list", "[]", "{orv:unreadable}: "},
      {"nesting beyond reason", std::string(100000, '[') + std::string(100000, ']'),
       "{orv:unreadable}: nesting deeper than 64"},
      {"fatal", R"({"fatal":"Access is denied.\r\nLine 2"})", "Access is denied.  Line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseStorage(asBytes(c.out));
    ASSERT_FALSE(r);
    // Only the start is compared, so the details after the prefix may change freely.
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
    // Keeps the message short whatever the input: the nesting case alone is 200000 bytes long.
    EXPECT_LE(r.error().text().size(), 400u);
  }
}

// Goes over the limit of 512 with 600 disks and 600 virtual disks in one output.
TEST(ParseStorage, RecordCaps) {
  std::string many = R"({"disks":[)";
  // The ids run from 0 to 599 and are all valid, so only the cap can shorten the list.
  for (int i = 0; i < 600; ++i)
    many += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + "\"}";
  many += R"(],"vdisks":[)";
  for (int i = 0; i < 600; ++i) many += std::string(i ? "," : "") + R"({"name":"v"})";
  many += "]}";
  SlowResult r = parse(many);
  EXPECT_EQ(r.smart->size(), 512u);
  EXPECT_EQ(r.raid.size(), 512u);
  // The count is taken before the cap.
  EXPECT_EQ(r.vdisks, 600);
}

// Covers the order of the state tests as well as the spelling of op values: "InService", "no
// redundancy" and a doubled blank in "Lost  Communication" all have to match.
TEST(VirtualDisks, States) {
  struct Case {
    const char* health;
    std::vector<std::string> op;
    const char* state;
  } cases[] = {
      {"Healthy", {"OK"}, "clean"},
      {"Healthy", {"In Service"}, "recovering"},
      {"Healthy", {"InService"}, "recovering"},
      {"Warning", {"OK"}, "degraded"},
      {"Healthy", {"no redundancy"}, "degraded"},
      {"Warning", {"Degraded", "Detached"}, "failed"},
      {"Unhealthy", {"OK"}, "failed"},
      {"2", {}, "failed"},
      {"Healthy", {"Lost  Communication"}, "failed"},
      {"Unknown", {}, "unknown"},
  };
  for (const auto& c : cases) {
    // The empty member list shows that the state comes from health and op alone.
    proto::RAID r = vdiskRAID("Pool", "Mirror", c.health, c.op, {});
    EXPECT_EQ(r.State, c.state) << c.health << " " << joinFlex(c.op);
    EXPECT_EQ(r.Level, "mirror");
  }
}

// Covers the fallback name, the member cap and how member health is counted.
TEST(VirtualDisks, NamesAndMembers) {
  std::vector<PSMember> members;
  // The first member is unhealthy, the second in warning and the other 68 healthy, written as the
  // code "0".
  for (int i = 0; i < 70; ++i)
    members.push_back({"Disk " + std::to_string(i), i == 0   ? "Unhealthy"
                                                    : i == 1 ? "Warning"
                                                             : "0"});
  // The name is only blanks and a control character, so cleaning leaves nothing of it.
  proto::RAID r = vdiskRAID(" \x01 ", "", "Healthy", {"OK"}, members);
  EXPECT_EQ(r.Name, "virtual disk");
  EXPECT_EQ(r.Devices, 64);
  // Of the 64 members kept, one is unhealthy and one in warning, which leaves 62.
  EXPECT_EQ(r.Active, 62);
  EXPECT_EQ(r.Failed, 1);
  ASSERT_EQ(r.Members.size(), 64u);
  // Index 63 is the last one kept, so the cap cuts from the end.
  EXPECT_EQ(r.Members[63], "Disk 63");

  // The same rules through the JSON path, with health as the number 0 and a member whose name and
  // health are null.
  SlowResult p = parse(R"({"vdisks":[{"name":"Data","level":"Parity","health":0,"op":"OK",
    "members":[{"name":"A","health":"Healthy"},{"name":null,"health":null}]}]})");
  ASSERT_EQ(p.raid.size(), 1u);
  EXPECT_EQ(p.raid[0].Name, "Data");
  EXPECT_EQ(p.raid[0].Level, "parity");
  EXPECT_EQ(p.raid[0].State, "clean");
  EXPECT_EQ(p.raid[0].Devices, 2);
  // The null member counts as a device but not as an active one.
  EXPECT_EQ(p.raid[0].Active, 1);
}

// Tests the readers that ParseStorage builds on. A number may be plain or quoted, but must be
// finite, decimal and not negative, and the largest one accepted lies between 1e18 and 1e19.
TEST(LenientTypes, NumbersAndTexts) {
  // Dereferences without a check, so s has to be valid JSON.
  auto j = [](const char* s) { return *decodePSJson(asBytes(s)); };
  struct NumCase {
    const char* json;
    bool ok;
    double v;
  } nums[] = {
      {"5", true, 5},        {"\" 7 \"", true, 7},   {"1.5", true, 1.5}, {"\"2e3\"", true, 2000},
      {"1e18", true, 1e18},  {"1e19", false, 0},     {"-1", false, 0},   {"\"\"", false, 0},
      {"null", false, 0},    {"true", false, 0},     {"[1]", false, 0},  {"\"inf\"", false, 0},
      {"\"nan\"", false, 0}, {"\"0x10\"", false, 0},
  };
  for (const auto& c : nums) {
    Num n = num(j(c.json));
    EXPECT_EQ(n.ok, c.ok) << c.json;
    // The value means nothing when ok is false, so the 0 in those cases is only a filler.
    if (c.ok) {
      EXPECT_EQ(n.v, c.v) << c.json;
    }
  }
  // Numbers as texts keep their literal.
  EXPECT_EQ(*flexStr(j("5"), "f"), "5");
  // The trailing zero survives, which would be lost if the text were made from the parsed number.
  EXPECT_EQ(*flexStr(j("1.50"), "f"), "1.50");
  EXPECT_EQ(*flexStr(j("null"), "f"), "");
  // A boolean is the wrong kind and fails, whereas null above counts as empty text.
  EXPECT_FALSE(flexStr(j("false"), "f"));
  EXPECT_EQ(*flexList(j("\"a\""), "f"), std::vector<std::string>{"a"});
  // An empty text is an empty list, not a list with one empty item.
  EXPECT_EQ(*flexList(j("\"\""), "f"), std::vector<std::string>{});
  // A null inside a list keeps its place as an empty text.
  EXPECT_EQ(*flexList(j("[1,\"b\",null]"), "f"), (std::vector<std::string>{"1", "b", ""}));
  EXPECT_TRUE(flexHas({"Predictive  Failure"}, {"predictive failure"}));
  // Part of the wanted text is not enough for a match.
  EXPECT_FALSE(flexHas({"Failure"}, {"Predictive Failure"}));
}

}  // namespace
}  // namespace orv::win
