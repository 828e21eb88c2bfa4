// What the fuzz targets of the item parsers check of every item they parse.
#pragma once

#include <cstddef>

#include "notes/notes_admin.h"

// The values of all three kinds that the item holds.
inline std::size_t value_count(const ItemValues& values) {
  return values.texts.size() + values.numbers.size() + values.datetimes.size();
}

// True when the item holds values of its own kind only.
inline bool only_its_kind(const ItemValues& values) {
  std::size_t count = value_count(values);
  switch (values.kind) {
    case ItemKind::kText:
      return values.texts.size() == count;
    case ItemKind::kNumber:
      return values.numbers.size() == count;
    case ItemKind::kDatetime:
      return values.datetimes.size() == count;
  }
  return false;
}
