#include "internal/orvagent/shared/cleantext.h"

#include <gtest/gtest.h>

namespace orv::agent {
namespace {

TEST(CleanText, Table) {
  const std::string a300(300, 'a');
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"unchanged", "Disk C:", 200, "Disk C:"},
      {"empty", "", 10, ""},
      {"controls dropped, tab too",
       std::string("a\tb\nc\rd\x01\x1f"
                   "e\x7f"
                   "f\0g",
                   15),
       200, "abcdefg"},
      {"only controls", "\t\n\r", 200, ""},
      {"C1 and other characters kept", "\u0085\u00e4\u20ac\U0001F600", 200,
       "\u0085\u00e4\u20ac\U0001F600"},
      {"long name cut", a300, 200, std::string(200, 'a')},
      {"cut after removal counts", "\t\t\tabc", 3, "abc"},
      {"exactly max", std::string(200, 'x'), 200, std::string(200, 'x')},
      {"max zero", "abc", 0, ""},
      {"two-byte char split", std::string(199, 'a') + "\u00e4", 200, std::string(199, 'a')},
      {"two-byte char fits", std::string(198, 'a') + "\u00e4" + "b", 200,
       std::string(198, 'a') + "\u00e4"},
      {"three-byte char split after 1", "ab\u20ac", 3, "ab"},
      {"three-byte char split after 2", "a\u20ac", 2, "a"},
      {"four-byte char split after 3", "\U0001F600\U0001F600", 7, "\U0001F600"},
      {"four-byte char split after 1", "x\U0001F600", 2, "x"},
      {"all multi-byte", "\u00e4\u00e4\u00e4", 5, "\u00e4\u00e4"},
      // An invalid byte earlier in the text does not make the cut take more.
      {"invalid byte early kept", "\xff" + a300, 200, "\xff" + std::string(199, 'a')},
      {"invalid trailing bytes cut at max", std::string(199, 'a') + "\xff\xff", 200,
       std::string(199, 'a') + "\xff"},
      {"stray continuation bytes cut at max", "ab\x80\x80\x80\x80", 4, "ab\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanText(c.in, c.max), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orv::agent
