/*
 * Makes texts fit for table cells and lays rows out in columns. The cell helpers all go through
 * printable, and callers apply them beforehand, because print_table writes cells just as it gets
 * them. It goes over the rows twice, first for the widths and then to write, so it needs the whole
 * table at once.
 */
#include "text_table.h"

#include <algorithm>
#include <cstdio>

#include "platform/printable.h"

namespace admin {
namespace {

// The width of a text on a terminal: its UTF-8 characters, not its bytes.
std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  // Skips UTF-8 continuation bytes (binary 10xxxxxx): "é" is the bytes C3 A9 and counts as 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

}  // namespace

std::string printable(const std::string& text) { return platform::printable(text); }

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ';';
    out += printable(values[i]);
  }
  return out;
}

std::string first(const std::vector<std::string>& values) {
  return values.empty() ? std::string() : printable(values[0]);
}

std::string shown_argument(const std::string& argument) {
  std::string text = printable(argument);
  if (!text.empty() && text.find_first_of(" \"\\") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

void print_table(const std::vector<Row>& rows, std::ostream& out) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], display_width(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The first pass made widths[i] at least this cell's width, so the subtraction cannot wrap.
      // In a column 6 wide, "ok" gets 6 - 2 + 2 = 6 blanks.
      if (i + 1 < row.size()) line += std::string(widths[i] - display_width(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  }
}

}  // namespace admin
