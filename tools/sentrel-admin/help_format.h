// The help texts of sentrel-admin, wrapped to the width of the terminal that shows them.
#pragma once

#include <cstddef>
#include <string>

// The columns that help lines may fill: the terminal's width when standard output is one,
// else 80 (a pipe, a file, a manual page being made).
std::size_t help_width();

// The blanks that start each line that wrap_text adds: a type of its own beside the width.
struct Indent {
  std::size_t blanks = 0;
};

// Breaks `text` into lines of at most `width` characters at its blanks (a word longer than
// that stays whole on a line of its own); line feeds already in it are kept. Every line that
// the wrapping adds starts with `indent` blanks, which count toward the width.
std::string wrap_text(const std::string& text, std::size_t width, Indent indent = {});
