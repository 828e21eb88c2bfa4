// The encoding of item values in the file's blobs.
#include <cstring>

#include "notes/local/database_internal.h"

namespace notes_local {
namespace {

// Numbers and date-times are copied to and from the blobs as raw eight-byte values, so both types
// must have that size.
static_assert(sizeof(double) == 8 && sizeof(std::int64_t) == 8);

// Writes the bytes in the machine's own order; decode_texts reads them back the same way.
void put_u32(std::string& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

// Reads texts stored as a four-byte length followed by that many bytes: "ab" and "" take 6 + 4 =
// 10 bytes. Values are appended, so pass an item that holds none; on false it keeps those read
// before the bad spot.
bool decode_texts(std::string_view blob, ItemValues* item) {
  item->kind = ItemKind::kText;
  std::size_t at = 0;
  while (at < blob.size()) {
    if (blob.size() - at < 4) return false;
    std::uint32_t length;
    std::memcpy(&length, blob.data() + at, 4);
    at += 4;
    // Compared with what remains, so a damaged length cannot lead the read past the blob.
    if (blob.size() - at < length) return false;
    item->texts.emplace_back(blob.substr(at, length));
    at += length;
  }
  return true;
}

bool decode_numbers(std::string_view blob, ItemValues* item) {
  item->kind = ItemKind::kNumber;
  if (blob.size() % 8) return false;
  item->numbers.resize(blob.size() / 8);
  // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
  if (!blob.empty()) std::memcpy(item->numbers.data(), blob.data(), blob.size());
  return true;
}

bool decode_datetimes(std::string_view blob, ItemValues* item) {
  item->kind = ItemKind::kDatetime;
  if (blob.size() % 8) return false;
  for (std::size_t at = 0; at < blob.size(); at += 8) {
    std::int64_t ms;
    std::memcpy(&ms, blob.data() + at, 8);
    item->datetimes.emplace_back(ms);
  }
  return true;
}

}  // namespace

// The blob does not say which kind it holds: the kind has to be kept beside it, as kind_code gives
// it, and handed back to decode. An item without values gives an empty blob.
std::string encode(const ItemValues& item) {
  std::string out;
  switch (item.kind) {
    case ItemKind::kText:
      for (const auto& text : item.texts) {
        put_u32(out, static_cast<std::uint32_t>(text.size()));
        out += text;
      }
      break;
    case ItemKind::kNumber:
      out.resize(item.numbers.size() * 8);
      if (!item.numbers.empty()) std::memcpy(out.data(), item.numbers.data(), out.size());
      break;
    case ItemKind::kDatetime:
      for (const auto& value : item.datetimes) {
        std::int64_t ms = value.epoch_ms();
        char bytes[8];
        std::memcpy(bytes, &ms, 8);
        out.append(bytes, 8);
      }
      break;
  }
  return out;
}

// The numbers must match kind_code. An unknown kind gives false and leaves the item untouched.
bool decode(std::int64_t kind, std::string_view blob, ItemValues* item) {
  switch (kind) {
    case 0:
      return decode_texts(blob, item);
    case 1:
      return decode_numbers(blob, item);
    case 2:
      return decode_datetimes(blob, item);
    default:
      return false;
  }
}

int kind_code(ItemKind kind) {
  switch (kind) {
    case ItemKind::kText:
      return 0;
    case ItemKind::kNumber:
      return 1;
    case ItemKind::kDatetime:
      return 2;
  }
  return 0;
}

}  // namespace notes_local
