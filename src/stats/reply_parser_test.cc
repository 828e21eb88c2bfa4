/*
 * Checks which bytes of a console reply are taken as the value text, blanks included. One test
 * body runs over a table of replies, each with the text expected from it. The output starts out
 * holding a marker, so a row without a value also shows that reply_value left it alone.
 */
#include "stats/reply_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The texts are std::string so that they can hold a zero byte. `value` is not looked at when
// `has_value` is false.
struct ReplyCase {
  const char* label;
  std::string reply;
  bool has_value;
  std::string value;
};

// A failing case is reported by its label, not as the raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.label; }

class ReplyValueTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyValueTest, CutsTheValueText) {
  const ReplyCase& c = GetParam();
  LNString value = "untouched";
  // The length is passed with the data so that the zero byte in ZeroBytesKept is part of the reply
  // instead of ending it.
  EXPECT_EQ(reply_value(LNString(c.reply.data(), c.reply.size()), &value), c.has_value);
  EXPECT_EQ(value.str(), c.has_value ? c.value : "untouched");
}

// In "=5 = 7\r\n" the search from position 1 finds the "=" at 3, and the line feed at 7 leaves 7 -
// 4 - 1 = 2 characters, " 7". The "\0" and "4" literals are split because "\04" would be read as
// one octal escape. The labels become test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyValueTest,
    testing::Values(ReplyCase{"CrLf", "N = 97\r\n", true, " 97"},
                    ReplyCase{"NoLineEnd", "N = 97", true, " 97"},
                    // The character before a lone line feed is taken for a CR and left out.
                    ReplyCase{"LineFeedAlone", "N = 97\n", true, " 9"},
                    ReplyCase{"SeveralLines", "header\r\nN = 5\r\nM = 6\r\n", true, " 5"},
                    ReplyCase{"FirstEqualsOnly", "N = 1 = 2\r\n", true, " 1 = 2"},
                    ReplyCase{"EqualsFirstIsNotSeen", "=5\r\n", false, ""},
                    ReplyCase{"EqualsFirstThenAnother", "=5 = 7\r\n", true, " 7"},
                    ReplyCase{"EqualsBeforeLineFeed", "N =\n", true, ""},
                    ReplyCase{"EqualsBeforeCrLf", "N =\r\n", true, ""},
                    ReplyCase{"EqualsAtEnd", "N =", true, ""},
                    ReplyCase{"LineFeedBeforeEquals", "a\nN = 3", true, " 3"},
                    ReplyCase{"NoEquals", "Statistic N not found\r\n", false, ""},
                    ReplyCase{"Empty", "", false, ""},
                    ReplyCase{"ZeroBytesKept",
                              std::string("N =\0"
                                          "4\r\n",
                                          7),
                              true,
                              std::string("\0"
                                          "4",
                                          2)}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.label; });

}  // namespace
