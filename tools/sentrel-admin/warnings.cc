/*
 * Builds warning texts about statistic lists and agent names; nothing here refuses or changes what
 * it is given. Statistic items are first flattened to text by read_values, so that one loop can
 * check values of whatever kind, while agent names are compared with the list in agent_name::kAll.
 * Text values and the agent's name pass through printable before a message quotes them.
 */
#include "warnings.h"

#include <iterator>
#include <sstream>

#include "schema/server_document.h"
#include "text_table.h"

namespace admin {
namespace {

// One value of an item as the monitor reads it (as text, whatever its kind), and as a
// warning shows it.
struct ReadValue {
  std::string text;
  std::string shown;
};

// The kinds are joined in the order texts, numbers, datetimes, and the positions named in warnings
// count through this joined list.
std::vector<ReadValue> read_values(const ItemValues& values) {
  std::vector<ReadValue> read;
  for (const auto& text : values.texts) {
    std::string shown = "\"";
    shown += printable(text);
    shown += '"';
    read.push_back({text, shown});
  }
  for (double number : values.numbers) {
    // A default stream keeps six significant digits: 1234567 is read and shown as 1.23457e+06.
    std::ostringstream text;
    text << number;
    read.push_back({text.str(), text.str()});
  }
  for (const auto& time : values.datetimes) read.push_back({time.to_iso(), time.to_iso()});
  return read;
}

// Only A to Z change, whatever the locale; all other bytes stay as they are.
std::string lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_number(const std::string& text) {
  try {
    text_to_number(text, kNoOptions);
    return true;
  } catch (unsigned long) {
    return false;
  }
}

}  // namespace

std::vector<std::string> statistic_warnings(const std::vector<ItemArgument>& items) {
  std::vector<std::string> warnings;
  for (const auto& item : items) {
    bool targets = item.name == item::kStatValue, comparisons = item.name == item::kStatCompare;
    if (!targets && !comparisons) continue;
    std::vector<ReadValue> values = read_values(item.values);
    // The comparisons ">", "=", "", "x" give one warning, for value 2: the empty third value ends
    // the loop before "x" is seen.
    for (std::size_t i = 0; i < values.size() && !values[i].text.empty(); ++i) {
      std::string which = item.name + " value " + std::to_string(i + 1) + " " + values[i].shown;
      if (targets && !is_number(values[i].text))
        warnings.push_back(which +
                           " is not a number: the monitor's statistic check of this server "
                           "ends at this statistic");
      if (comparisons && values[i].text != ">" && values[i].text != "<")
        warnings.push_back(which +
                           " is neither > nor <: this statistic is recorded but never "
                           "raises an alert");
    }
  }
  return warnings;
}

std::vector<std::string> agent_name_warnings(const std::string& name) {
  std::string known, guess;
  for (std::size_t i = 0; i < std::size(agent_name::kAll); ++i) {
    const std::string candidate = agent_name::kAll[i];
    // Only an exact match, case included, means no warning; what was gathered in known and guess
    // is then dropped.
    if (candidate == name) return {};
    if (lowercase(candidate) == lowercase(name)) guess = candidate;
    // Three names come out as "A", "B" and "C"; a sole name gets no separator, because i == 0 is
    // tested first.
    known += std::string(i == 0                                 ? ""
                         : i + 1 == std::size(agent_name::kAll) ? " and "
                                                                : ", ") +
             "\"" + candidate + "\"";
  }
  return {"the monitor runs no agent named \"" + printable(name) + "\"" +
          (guess.empty() ? "" : " (did you mean \"" + guess + "\"?)") + ", only " + known +
          "; it was stored all the same"};
}

}  // namespace admin
