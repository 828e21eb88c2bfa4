/*
 * Measures the terminal and breaks help text to fit it, counting characters instead of bytes so
 * that non-ASCII text is not wrapped too early.
 */
#include "help_format.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/console.h"

namespace {

// The width of a text on a terminal: its UTF-8 characters, not its bytes.
std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as
  // one.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

}  // namespace

std::size_t help_width() {
  std::size_t columns = platform::terminal_columns(STDOUT_FILENO);
  return columns > 0 ? columns : 80;
}

std::string wrap_text(const std::string& text, std::size_t width, Indent indent) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Each line of the text is wrapped on its own; its leading blanks are kept.
    std::size_t lead = std::min(line.find_first_not_of(' '), line.size());
    std::string current = line.substr(0, lead);
    std::size_t current_width = lead;
    bool has_word = false;
    std::istringstream words(line.substr(lead));
    std::string word;
    while (words >> word) {
      std::size_t word_width = display_width(word);
      // The 1 is the joining blank. With width 10 and indent 2, "alpha beta gamma" gives "alpha
      // beta" (5 + 1 + 4 = 10 fits), then "  gamma". Without has_word, an overlong word would
      // break again before itself and leave a line of blanks only.
      if (has_word && current_width + 1 + word_width > width) {
        out += current + '\n';
        current = std::string(indent.blanks, ' ');
        current_width = indent.blanks;
        has_word = false;
      }
      if (has_word) {
        current += ' ';
        ++current_width;
      }
      current += word;
      current_width += word_width;
      has_word = true;
    }
    out += current;
    // Leaves before adding a line feed, so the result ends in one only if the text did.
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}
