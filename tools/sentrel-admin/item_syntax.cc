/*
 * Turns command-line words into typed items. parse_items empties the list and hands each word to
 * parse_item, which splits it into name, kind and value, finds or adds the item of that name, and
 * lets append_value convert the value. The growing list is the only state between words, so a
 * repeated name adds to its earlier item. The first bad word ends the run, leaving the items read
 * so far in the list.
 */
#include "item_syntax.h"

#include <string_view>

namespace {

bool read_kind(std::string_view text, ItemKind* kind) {
  for (ItemKind candidate : {ItemKind::kText, ItemKind::kNumber, ItemKind::kDatetime}) {
    if (text == item_kind_name(candidate)) {
      *kind = candidate;
      return true;
    }
  }
  return false;
}

// Appends `value` to `item` in the item's kind; false with *problem when it is not one.
bool append_value(const std::string& value, ItemValues* item, std::string* problem) {
  switch (item->kind) {
    case ItemKind::kText:
      item->texts.push_back(value);
      return true;
    case ItemKind::kNumber:
      try {
        // The conversion reports bad text by throwing its status code, which is turned into a
        // message here so that it does not leave parse_items.
        item->numbers.push_back(text_to_number(value, kNoOptions));
        return true;
      } catch (unsigned long) {
        *problem = "\"" + value + "\" is not a number";
        return false;
      }
    case ItemKind::kDatetime: {
      LNDatetime time;
      if (LNDatetime::from_iso(value, &time)) {
        item->datetimes.push_back(time);
        return true;
      }
      *problem =
          "\"" + value + "\" is not a date-time such as 2026-12-21T07:30:00.123Z or 2026-12-21";
      return false;
    }
  }
  return false;
}

// The pointer points into the vector, so a later push_back may invalidate it.
ItemArgument* find_item(std::vector<ItemArgument>* items, const std::string& name) {
  for (auto& item : *items)
    if (item.name == name) return &item;
  return nullptr;
}

// Reads one argument into *items; false with *problem when it is malformed.
bool parse_item(const std::string& argument, std::vector<ItemArgument>* items,
                std::string* problem) {
  // The first "=" splits, so "a=b=c" gives the name "a" and the value "b=c".
  std::size_t equals = argument.find('=');
  if (equals == std::string::npos) {
    *problem = "no \"=\" (write NAME=VALUE, NAME:number=VALUE or NAME:datetime=VALUE)";
    return false;
  }
  std::string name = argument.substr(0, equals);
  std::string value = argument.substr(equals + 1);
  ItemKind kind = ItemKind::kText;
  // The last colon before "=" starts the kind, so "a:b:text=x" names the item "a:b".
  std::size_t colon = name.rfind(':');
  if (colon != std::string::npos) {
    std::string kind_text = name.substr(colon + 1);
    // A colon always announces a kind: "a:b=x" fails here with the unknown kind "b".
    if (!read_kind(kind_text, &kind)) {
      *problem = "unknown kind \"" + kind_text + "\" (the kinds are text, number and datetime)";
      return false;
    }
    name.resize(colon);
  }
  // Tested after the kind is cut off, so ":number=5" is refused as well as "=5".
  if (name.empty()) {
    *problem = "the item name is empty";
    return false;
  }
  ItemArgument* item = find_item(items, name);
  if (item == nullptr) {
    items->push_back(ItemArgument{name, ItemValues{}});
    item = &items->back();
    // Must be set before append_value, which picks the conversion by it.
    item->values.kind = kind;
  } else if (item->values.kind != kind) {
    *problem = "\"" + name + "\" was given as " + item_kind_name(item->values.kind) +
               " before; one item holds values of one kind";
    return false;
  }
  return append_value(value, &item->values, problem);
}

}  // namespace

bool parse_items(const std::vector<std::string>& arguments, std::vector<ItemArgument>* items,
                 std::string* error) {
  items->clear();
  for (const auto& argument : arguments) {
    std::string problem;
    if (!parse_item(argument, items, &problem)) {
      *error = "item \"" + argument + "\": " + problem;
      return false;
    }
  }
  return true;
}
