// Feeds arbitrary bytes to sentrel-admin's ITEM parser as command-line arguments, one per
// zero byte (a command line cannot hold a zero byte itself). Beyond not crashing:
// - a failure names the argument at fault: `item "<argument>": <what>`;
// - a success gives items with non-empty, distinct names, each holding only values of its
//   kind, one value per argument; and the items written back as arguments, each kind spelled
//   out, parse to the very same items.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "item_syntax.h"
#include "item_values.h"

namespace {

std::vector<std::string> arguments_of(const std::vector<ItemArgument>& items) {
  std::vector<std::string> arguments;
  for (const auto& item : items) {
    for (const auto& text : item.values.texts) arguments.push_back(item.name + ":text=" + text);
    for (double number : item.values.numbers) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.17g", number);
      arguments.push_back(item.name + ":number=" + buffer);
    }
    for (const auto& time : item.values.datetimes)
      arguments.push_back(item.name + ":datetime=" + time.to_iso());
  }
  return arguments;
}

bool same(const std::vector<ItemArgument>& a, const std::vector<ItemArgument>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const ItemValues& x = a[i].values;
    const ItemValues& y = b[i].values;
    if (a[i].name != b[i].name || x.kind != y.kind || x.texts != y.texts ||
        x.numbers != y.numbers || x.datetimes != y.datetimes)
      return false;
  }
  return true;
}

bool names_an_argument(const std::string& error, const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    std::string head = "item \"" + argument + "\": ";
    if (error.size() > head.size() && error.compare(0, head.size(), head) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) arguments.push_back(current);

  std::vector<ItemArgument> items;
  std::string error;
  if (!parse_items(arguments, &items, &error)) {
    if (!names_an_argument(error, arguments)) std::abort();
    return 0;
  }
  std::set<std::string> names;
  std::size_t values = 0;
  for (const auto& item : items) {
    if (item.name.empty() || !names.insert(item.name).second) std::abort();
    if (!only_its_kind(item.values)) std::abort();
    for (double number : item.values.numbers)
      if (!std::isfinite(number)) std::abort();
    values += value_count(item.values);
  }
  if (values != arguments.size()) std::abort();

  std::vector<ItemArgument> again;
  if (!parse_items(arguments_of(items), &again, &error)) std::abort();
  if (!same(items, again)) std::abort();
  return 0;
}
