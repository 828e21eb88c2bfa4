#include "platform/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::printable;

TEST(PrintableTest, EscapesWhatWouldDriveATerminalAndKeepsPlainText) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      // Plain names and replies, non-ASCII among them, are unchanged.
      {"mail1", "mail1"},
      {"mail 2/east", "mail 2/east"},
      {"Zürich-β-東京-😀", "Zürich-β-東京-😀"},
      {"C:\\path\\x41", "C:\\path\\x41"},
      {"", ""},
      // A line end cannot forge a line; ESC and the 8-bit CSI start no sequence.
      {"up9\nup9 responded in 0ms", "up9\\x0Aup9 responded in 0ms"},
      {"a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"del\x7f", "del\\x7F"},
      {"csi\xc2\x9b" "2J", "csi\\u009B2J"},
      {"nel\xc2\x85", "nel\\u0085"},
      // Line separators and the characters that reorder the rest of a line.
      {"a\xe2\x80\xa8" "b", "a\\u2028b"},
      {"evil\xe2\x80\xae" "txt.exe", "evil\\u202Etxt.exe"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      // Bytes that are not UTF-8: each is shown by its value.
      {"\xff", "\\xFF"},
      {"a\xc3", "a\\xC3"},                    // a sequence cut short at the end
      {"\xc3(", "\\xC3("},                    // a lead byte without its continuation
      {"\x80x", "\\x80x"},                    // a continuation byte alone
      {"\xc0\xaf", "\\xC0\\xAF"},             // an overlong '/'
      {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},    // another overlong form
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},    // a surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.shown;
}

// Whatever the bytes, what comes out holds no control byte and is valid UTF-8 of its own.
TEST(PrintableTest, EveryByteValueComesOutPrintable) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string shown = printable(all + all);
  for (unsigned char c : shown) EXPECT_FALSE(c < 0x20 || c == 0x7F) << int(c);
  EXPECT_EQ(printable(shown), shown) << "printable text is a fixed point";
}

}  // namespace
