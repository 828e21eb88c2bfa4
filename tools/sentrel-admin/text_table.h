// The tables that sentrel-admin prints, and the texts of documents and agents made fit for a
// cell of one.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace admin {

// A text of the document fit for one cell of a table: control characters, invalid UTF-8 and
// the characters that reorder a line would break the lines and columns or drive the
// terminal, so they are shown escaped (platform::printable).
std::string printable(const std::string& text);

// The values of an item in one cell, printable, separated by ";".
std::string joined(const std::vector<std::string>& values);

// The first of the values, printable; empty when there is none.
std::string first(const std::vector<std::string>& values);

// An argument of an agent as a reader can tell it from the next: in double quotes when it
// is empty or holds a blank, a quote or a backslash.
std::string shown_argument(const std::string& argument);

using Row = std::vector<std::string>;

// Writes the rows with each column as wide as its widest cell (in characters on a terminal,
// not bytes), two blanks between columns.
void print_table(const std::vector<Row>& rows, std::ostream& out);

}  // namespace admin
