#include "services/friends/username.hpp"

#include <gtest/gtest.h>

namespace pn {
namespace {

TEST(Username, LowerCasingIsTheFullUnicodeMappingAndNothingElse) {
  struct Case {
    const char* given;
    const char* lowered;
  };
  const Case cases[] = {
      {"Sam_Two", "sam_two"},
      {"\xC3\x84" "DA", "\xC3\xA4" "da"},                   // capital A with diaeresis
      {"\xC4\xB0" "z", "i\xCC\x87" "z"},                    // capital I with dot: i and a combining dot
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // a final sigma where the word ends
      {" Ab ", " ab "},                                     // no trimming
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(friends::lower_username(c.given), c.lowered) << c.given;
}

}  // namespace
}  // namespace pn
