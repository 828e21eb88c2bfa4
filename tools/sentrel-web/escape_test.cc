/*
 * Checks the three text conversions that pages and links depend on against exact expected bytes.
 * The HTML cases run as one table; the URL cases are single calls, including input with zero bytes
 * and broken percent signs.
 */
#include "escape.h"

#include <gtest/gtest.h>

namespace web {
namespace {

TEST(Escape, HtmlLeavesNoMarkupQuoteOrControlCharacter) {
  // Both fields are std::string so that a case built with an explicit length can hold a zero byte.
  // A literal such as "bad\xff" is split before "end" because a hex escape would otherwise take
  // the "e" as another digit.
  struct Case {
    std::string text;
    std::string html;
  } cases[] = {
      {"mail1", "mail1"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
      {"' autofocus onfocus='x", "&#39; autofocus onfocus=&#39;x"},
      {"a&amp;b", "a&amp;amp;b"},
      {"bell\x07"
       "tab\tline\n",
       "bell\xe2\x90\x87tab\xe2\x90\x89line\xe2\x90\x8a"},  // U+2407...
      {std::string("nul\0x", 5), "nul\xe2\x90\x80x"},
      {"del\x7f", "del\xe2\x90\xa1"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"bad\xff"
       "end",
       "bad\xef\xbf\xbd"
       "end"},
      {"cut\xc3", "cut\xef\xbf\xbd"},
      {"long\xc0\xaf", "long\xef\xbf\xbd\xef\xbf\xbd"},                  // an overlong "/"
      {"half\xed\xa0\x80", "half\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"c1\xc2\x85", "c1\xef\xbf\xbd"},
      {"rtl\xe2\x80\xaegpj.exe", "rtl\xef\xbf\xbdgpj.exe"},
      {"line\xe2\x80\xa8sep", "line\xef\xbf\xbdsep"},
  };
  for (const auto& c : cases) EXPECT_EQ(html(c.text), c.html) << c.text;
}

TEST(Escape, UrlComponentKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(url_component("mail1.example-2_~"), "mail1.example-2_~");
  EXPECT_EQ(url_component("a/b?c#d&e f\"<'"), "a%2Fb%3Fc%23d%26e%20f%22%3C%27");
  EXPECT_EQ(url_component("\xff\x00"), "%FF");  // a literal stops at its zero byte
  EXPECT_EQ(url_component(std::string("\xff\x00", 2)), "%FF%00");
}

TEST(Escape, PercentDecodingKeepsZeroBytesAndLoneSigns) {
  EXPECT_EQ(percent_decoded("a%2Fb%3f%20c"), "a/b? c");
  EXPECT_EQ(percent_decoded("hub%00evil"), std::string("hub\0evil", 8));
  EXPECT_EQ(percent_decoded("100%"), "100%");
  // Neither sign starts a valid escape: "zz" is not hexadecimal and "%4" ends after one digit.
  EXPECT_EQ(percent_decoded("%zz%4"), "%zz%4");
  // A plus sign is not read as a space.
  EXPECT_EQ(percent_decoded("a+b"), "a+b");
}

}  // namespace
}  // namespace web
