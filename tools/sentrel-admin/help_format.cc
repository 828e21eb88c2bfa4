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
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

// The descriptions of options and commands start in CLI11's second column; they are wrapped
// to what is left of the line, and CLI11 indents each line after the first to that column.
class WrappingFormatter : public CLI::Formatter {
 public:
  WrappingFormatter(std::size_t width, std::vector<std::string> required)
      : width_(width), required_(std::move(required)) {
    column_width(kFirstColumn);
  }

  std::string make_option_desc(const CLI::Option* option) const override {
    return wrap_text(CLI::Formatter::make_option_desc(option), description_width());
  }

  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true),
                             wrap_text(sub->get_description(), description_width()), column_width_);
    return out.str();
  }

  std::string make_description(const CLI::App* app) const override {
    return wrap_text(CLI::Formatter::make_description(app), width_);
  }

  std::string make_footer(const CLI::App* app) const override {
    return wrap_text(CLI::Formatter::make_footer(app), width_);
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, name);
    for (const std::string& word : required_) {
      for (const std::string& shown : {word, word + "..."}) {
        std::size_t at = usage.find(" [" + shown + "]");
        if (at != std::string::npos) usage.replace(at, shown.size() + 3, " " + shown);
      }
    }
    return wrap_text(usage, width_, Indent{4});
  }

 private:
  static constexpr std::size_t kFirstColumn = 26;
  static constexpr std::size_t kNarrowest = 24;

  // On a terminal too narrow for both columns the descriptions keep a readable width and the
  // terminal wraps what is left.
  std::size_t description_width() const {
    return width_ > column_width_ + kNarrowest ? width_ - column_width_ : kNarrowest;
  }

  std::size_t width_;
  std::vector<std::string> required_;
};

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
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::shared_ptr<CLI::Formatter> wrapping_formatter(std::size_t width,
                                                   std::vector<std::string> required) {
  return std::make_shared<WrappingFormatter>(width, std::move(required));
}
