// Items of the local layer's documents: read, added, replaced and removed in the open
// document, for its next store to write.
#include "notes/local/database_internal.h"

namespace notes_local {
namespace {

void check_name(const LNString& name) {
  if (name.empty()) fail(notes_error::kBadItemName, "the empty name");
}

// Every add_item overload and set_item_values end here. The checks all come before the first
// change, so a refused call leaves the items as they were.
void add_values(LNDocument& document, const LNString& name, const ItemValues& values,
                unsigned options) {
  auto& state = open_document_state(document);
  check_name(name);
  if (options != kItemReplace && options != kItemAddIfNone)
    fail(notes_error::kBadArgument, "item option " + std::to_string(options));
  // The test looks at the open document, not at what is stored, so an item dropped since the last
  // store can be added again.
  if (options == kItemAddIfNone && state.items.count(name.str()))
    fail(notes_error::kItemExists, "\"" + name.str() + "\"");
  // Must come before the assignment, which overwrites the values it copies, and before the insert
  // into `changed`, which would make it return at once.
  remember_read_value(state, name.str());
  state.items[name.str()] = values;
  state.changed.insert(name.str());
}

}  // namespace

// Keeps what an item held before its first change; std::nullopt records that the item did not
// exist. If an item read as "1" is set to "2" and then to "3", `read_as` still holds "1", because
// the second call finds the name in `changed`.
void remember_read_value(DocumentState& state, const std::string& name) {
  if (state.note_id == 0 || state.changed.count(name)) return;
  auto found = state.items.find(name);
  state.read_as[name] =
      found == state.items.end() ? std::nullopt : std::optional<ItemValues>(found->second);
}

}  // namespace notes_local

using notes_local::Access;
using notes_local::fail;
using notes_local::object;

bool item_exists(const LNDocument& document, const LNString& name) {
  return notes_local::open_document_state(document).items.count(name.str()) > 0;
}

// The list holds the document's state and the item's name, not a copy of the values, so it follows
// later changes. An absent item is no error: the list counts 0 texts, and the first set_text or
// append_text creates the item.
void read_text_item(LNDocument& document, const LNString& name, LNText& list) {
  auto& doc = Access::state(document);
  notes_local::open_document_state(document);
  notes_local::check_name(name);
  auto state = std::make_shared<notes_local::TextState>();
  state->document = doc;
  state->name = name.str();
  list = Access::make<LNText>(std::move(state));
}

void add_item(LNDocument& document, const LNString& name, const LNText& values, unsigned /*flags*/,
              unsigned options, unsigned /*reserved*/) {
  auto& list = object(values);
  // The values are gathered here before add_values touches the document, so a list bound to the
  // very item being replaced still works. A bound number item is added as texts, and an absent one
  // as a text item without values.
  ItemValues item;
  item.kind = ItemKind::kText;
  if (list.document) {
    // A bound list gives the values of its item, as texts.
    auto& source = *list.document;
    if (!source.open) fail(notes_error::kDocumentNotOpen);
    auto found = source.items.find(list.name);
    if (found != source.items.end())
      for (std::size_t i = 0; i < notes_local::value_count(found->second); ++i)
        item.texts.push_back(notes_local::value_text(found->second, i));
  } else {
    item.texts = list.values;
  }
  notes_local::add_values(document, name, item, options);
}

void add_item(LNDocument& document, const LNString& name, const LNNumbers& values,
              unsigned /*flags*/, unsigned options, unsigned /*reserved*/) {
  // `kind` decides which of the three lists value_count and value_text read; the other two stay
  // empty.
  ItemValues item{
      .kind = ItemKind::kNumber, .texts = {}, .numbers = object(values).values, .datetimes = {}};
  notes_local::add_values(document, name, item, options);
}

void add_item(LNDocument& document, const LNString& name, const LNDatetimes& values,
              unsigned /*flags*/, unsigned options, unsigned /*reserved*/) {
  ItemValues item{
      .kind = ItemKind::kDatetime, .texts = {}, .numbers = {}, .datetimes = object(values).values};
  notes_local::add_values(document, name, item, options);
}

void drop_item(LNDocument& document, const LNString& name) {
  auto& state = notes_local::open_document_state(document);
  if (!state.items.count(name.str())) fail(notes_error::kItemNotFound, "\"" + name.str() + "\"");
  notes_local::remember_read_value(state, name.str());
  state.items.erase(name.str());
  // The name stays in `changed` although `items` no longer has it, so the removal is still on
  // record.
  state.changed.insert(name.str());
}

std::vector<std::string> item_names(const LNDocument& document) {
  std::vector<std::string> names;
  for (const auto& [name, item] : notes_local::open_document_state(document).items)
    names.push_back(name);  // never the empty name of the modified time: it is not an item
  return names;
}

ItemValues item_values(const LNDocument& document, const LNString& name) {
  auto& state = notes_local::open_document_state(document);
  auto found = state.items.find(name.str());
  if (found == state.items.end()) fail(notes_error::kItemNotFound, "\"" + name.str() + "\"");
  return found->second;
}

// The pointer leads into the document's own items: a later replacement shows through it, and
// dropping the item leaves it dangling. item_values gives a copy instead.
const ItemValues* find_item_values(const LNDocument& document, const std::string& name) {
  auto& state = notes_local::open_document_state(document);
  auto found = state.items.find(name);
  return found == state.items.end() ? nullptr : &found->second;
}

void set_item_values(LNDocument& document, const LNString& name, const ItemValues& values) {
  notes_local::add_values(document, name, values, kItemReplace);
}

const char* item_kind_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::kText:
      return "text";
    case ItemKind::kNumber:
      return "number";
    case ItemKind::kDatetime:
      return "datetime";
  }
  // Reached only by a value that is none of the enumerators.
  return "text";
}
