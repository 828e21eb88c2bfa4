/*
 * Builds the alert command line as one text, splits such a line back into words, and holds the
 * replaceable clock that gives the alert its time. The builder is handed the time instead of
 * reading the clock, so equal arguments give equal lines. It puts no quotes around the parts, so
 * the splitter cuts a server name with blanks into several words.
 */
#include "alerts/alert_command.h"

#include <ctime>

#include "platform/clock.h"

namespace {

// Not null: set_alert_clock swaps nullptr for the default, so read_alert_clock calls it unchecked.
AlertClock current_clock = &local_alert_time;

// Every space of `message` becomes "_", so that the message arrives at the command file as
// one argument.
LNString underscored(LNString message) {
  std::size_t position = 0;
  std::size_t space = 0;
  // A result of 0 means a space was found; "a  b" becomes "a__b" in two rounds.
  while (position < message.length() && message.find(" ", position, &space) == 0) {
    message.writable_char(space) = '_';
    position = space + 1;
  }
  return message;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

AlertTime local_alert_time() {
  std::tm local = platform::local_time(std::time(nullptr));
  return AlertTime{local.tm_hour, local.tm_min, local.tm_sec};
}

void set_alert_clock(AlertClock clock) { current_clock = clock ? clock : &local_alert_time; }

AlertTime read_alert_clock() { return current_clock(); }

LNString alert_command_line(const LNString& command_file, const LNString& server,
                            const AlertTime& time, const LNString* message) {
  LNString line = "start ";
  line += command_file;
  line += " ";
  line += server;
  line += " ";
  line += LNString::from_integer(time.hour);
  line += ":";
  line += LNString::from_integer(time.minute);
  line += ":";
  line += LNString::from_integer(time.second);
  if (message) {
    line += " ";
    line += underscored(*message);
  }
  return line;
}

std::vector<std::string> command_words(const LNString& line) {
  const std::string& text = line.str();
  // 6 is the length of "start ".
  std::size_t position = text.rfind("start ", 0) == 0 ? 6 : 0;
  std::vector<std::string> words;
  while (position < text.size()) {
    while (position < text.size() && is_blank(text[position])) ++position;
    std::size_t end = position;
    while (end < text.size() && !is_blank(text[end])) ++end;
    // Trailing blanks leave end equal to position, so they add no word.
    if (end > position) words.push_back(text.substr(position, end - position));
    position = end;
  }
  return words;
}
