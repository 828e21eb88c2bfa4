// Value lists: free lists of texts, numbers and date-times, and text lists bound to an item.
#include "notes/local/state.h"

using notes_local::Access;
using notes_local::fail;
using notes_local::object;

LNText::LNText() : state_(std::make_shared<notes_local::TextState>()) {}
LNNumbers::LNNumbers() : state_(std::make_shared<notes_local::NumbersState>()) {}
LNDatetimes::LNDatetimes() : state_(std::make_shared<notes_local::DatetimesState>()) {}

namespace {

// The open document of a bound list.
notes_local::DocumentState& bound_document(const notes_local::TextState& list) {
  if (!list.document->open) fail(notes_error::kDocumentNotOpen);
  return *list.document;
}

// The item of a bound list, or nullptr while the document has none of that name.
const ItemValues* bound_item(const notes_local::TextState& list) {
  auto& items = bound_document(list).items;
  auto found = items.find(list.name);
  return found == items.end() ? nullptr : &found->second;
}

// Makes the bound list's item a text item holding `texts`, to be written at the next store.
void write_bound(notes_local::TextState& list, std::vector<std::string> texts) {
  auto& document = bound_document(list);
  notes_local::remember_read_value(document, list.name);
  ItemValues& item = document.items[list.name];
  item = ItemValues();
  item.kind = ItemKind::kText;
  item.texts = std::move(texts);
  document.changed.insert(list.name);
}

}  // namespace

unsigned long text_count(const LNText& list) {
  auto& state = object(list);
  if (!state.document) return state.values.size();
  const ItemValues* item = bound_item(state);
  return item ? notes_local::value_count(*item) : 0;
}

LNString text_value(const LNText& list, unsigned long index) {
  auto& state = object(list);
  if (!state.document) return index < state.values.size() ? state.values[index] : LNString();
  const ItemValues* item = bound_item(state);
  return item ? LNString(notes_local::value_text(*item, index)) : LNString();
}

void set_text(LNText& list, const LNString& text, int /*flags*/) {
  auto& state = object(list);
  if (!state.document) {
    state.values.assign(1, text.str());
    return;
  }
  write_bound(state, {text.str()});
}

void append_text(LNText& list, const LNString& text) {
  auto& state = object(list);
  if (!state.document) {
    state.values.push_back(text.str());
    return;
  }
  std::vector<std::string> texts;
  if (const ItemValues* item = bound_item(state)) {
    if (item->kind == ItemKind::kText) {
      auto& document = bound_document(state);
      notes_local::remember_read_value(document, state.name);
      document.items[state.name].texts.push_back(text.str());
      document.changed.insert(state.name);
      return;
    }
    // A number or date-time item that receives a text becomes a text item.
    for (std::size_t i = 0; i < notes_local::value_count(*item); ++i)
      texts.push_back(notes_local::value_text(*item, i));
  }
  texts.push_back(text.str());
  write_bound(state, std::move(texts));
}

void set_datetimes(LNDatetimes& list, const LNDatetime& value) {
  object(list).values.assign(1, value);
}

void set_numbers(LNNumbers& list, LNNumber value) { object(list).values.assign(1, value); }
