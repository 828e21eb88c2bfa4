/*
 * Turns the farm's JSON text into a Farm and answers lookups and console commands from it. Parsing
 * goes top down: parse_farm checks the outer shape, then hands entries to parse_server and
 * parse_group, which fill a local Farm that replaces the caller's at the very end. A failing
 * helper writes *error with the path of the bad value, and its callers pass the false straight up.
 * Generated servers are never expanded: a group keeps one SimServer, and find decides by
 * arithmetic whether a name belongs to it. The reply functions read the found server and change
 * nothing.
 */
#include "farm.h"

#include <climits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace notes_sim {
namespace {

using nlohmann::json;

// A value of "stats" may be written as a JSON text or a number; it is served as text.
bool text_of(const json& value, std::string* out) {
  // A string is taken without its JSON quotes, while a number gets its JSON spelling from dump(),
  // so 5 and "5" both become the text 5. Booleans, null, arrays and objects are refused.
  if (value.is_string()) {
    *out = value.get<std::string>();
    return true;
  }
  if (value.is_number()) {
    *out = value.dump();
    return true;
  }
  return false;
}

// Adds the members of a JSON object to *out. With numbers_too false, as for replies, a number is
// an error instead of being converted. Entries read before a bad one stay in *out, so a caller
// must discard it on failure.
bool parse_map(const json& value, const std::string& where, bool numbers_too,
               std::map<std::string, std::string>* out, std::string* error) {
  if (!value.is_object()) {
    *error = where + " must be an object";
    return false;
  }
  for (const auto& [key, entry] : value.items()) {
    std::string text;
    if (!(numbers_too ? text_of(entry, &text) : entry.is_string())) {
      *error = where + "[\"" + key + "\"] must be a " + (numbers_too ? "text or a number" : "text");
      return false;
    }
    (*out)[key] = numbers_too ? text : entry.get<std::string>();
  }
  return true;
}

// Overwrites just the fields that are present, so an empty object leaves the defaults: up, no
// delay, no stats or replies.
bool parse_server(const std::string& where, const json& value, SimServer* server,
                  std::string* error) {
  if (!value.is_object()) {
    *error = where + " must be an object";
    return false;
  }
  for (const auto& [key, entry] : value.items()) {
    if (key == "state") {
      std::string state = entry.is_string() ? entry.get<std::string>() : "";
      if (state == "up") {
        server->state = ServerState::kUp;
      } else if (state == "down") {
        server->state = ServerState::kDown;
      } else if (state == "silent") {
        server->state = ServerState::kSilent;
      } else {
        *error = where + ": state must be \"up\", \"down\" or \"silent\"";
        return false;
      }
    } else if (key == "delay_ms") {
      // A fraction such as 2.5 is not an integer and is refused before get runs. The upper bound
      // makes the later cast to int lossless, and an unsigned value too big for long long turns
      // negative in the conversion, so the first comparison catches it.
      if (!entry.is_number_integer() || entry.get<long long>() < 0 ||
          entry.get<long long>() > INT_MAX) {
        *error = where + ": delay_ms must be a whole number of milliseconds, 0 or more";
        return false;
      }
      server->delay_ms = static_cast<int>(entry.get<long long>());
    } else if (key == "stats") {
      if (!parse_map(entry, where + ": stats", true, &server->stats, error)) return false;
    } else if (key == "replies") {
      if (!parse_map(entry, where + ": replies", false, &server->replies, error)) return false;
    } else {
      // A typo such as "delay" must not silently give a server without its delay.
      *error = where + ": unknown field \"" + key + "\"";
      return false;
    }
  }
  return true;
}

// The most servers one group may make, and so the most digits of their numbers.
constexpr std::uint64_t kMaxGroupCount = 100000000;  // 10^8
// Keeps the number that ServerGroup::holds builds within 64 bits: 18 nines are below 10^18. It is
// wider than any count needs, leaving room for extra zero padding.
constexpr int kMaxDigits = 18;

// Counts decimal digits by dividing by ten; starting at 1 gives zero one digit.
int digits_of(std::uint64_t value) {
  int digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

bool parse_group(std::size_t index, const json& value, ServerGroup* group, std::string* error) {
  std::string where = "generated[" + std::to_string(index) + "]";
  if (!value.is_object()) {
    *error = where + " must be an object";
    return false;
  }
  bool has_count = false, has_digits = false;
  for (const auto& [key, entry] : value.items()) {
    if (key == "prefix") {
      if (!entry.is_string()) {
        *error = where + ": prefix must be a text";
        return false;
      }
      group->prefix = entry.get<std::string>();
    } else if (key == "count") {
      // The parser stores a whole number without a minus sign as unsigned, so this test refuses -3
      // and 2.0 alike. Refusing 0 also matters below, where count - 1 would wrap around.
      if (!entry.is_number_unsigned() || entry.get<std::uint64_t>() < 1 ||
          entry.get<std::uint64_t>() > kMaxGroupCount) {
        *error = where + ": count must be a whole number from 1 to " +
                 std::to_string(kMaxGroupCount);
        return false;
      }
      group->count = entry.get<std::uint64_t>();
      has_count = true;
    } else if (key == "digits") {
      if (!entry.is_number_unsigned() || entry.get<std::uint64_t>() < 1 ||
          entry.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxDigits)) {
        *error = where + ": digits must be a whole number from 1 to " + std::to_string(kMaxDigits);
        return false;
      }
      group->digits = static_cast<int>(entry.get<std::uint64_t>());
      has_digits = true;
    } else if (key == "server") {
      if (!parse_server(where + ": server", value["server"], &group->server, error)) return false;
    } else {
      *error = where + ": unknown field \"" + key + "\"";
      return false;
    }
  }
  // Checked after the loop because the width depends on both count and digits, whichever comes
  // first in the object.
  if (!has_count) {
    *error = where + ": count is missing";
    return false;
  }
  // Numbering starts at 0, so the widest number is count - 1: 100 servers end at 99 and need 2
  // digits, 101 end at 100 and need 3. A larger digits value is accepted and just adds zeros.
  int needed = digits_of(group->count - 1);
  if (!has_digits) {
    group->digits = needed;
  } else if (group->digits < needed) {
    *error = where + ": " + std::to_string(group->digits) + " digits cannot number " +
             std::to_string(group->count) + " servers";
    return false;
  }
  return true;
}

// Changes ASCII letters only, independent of the locale; other bytes pass through.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips spaces but not tabs or line ends. The result is a view into the argument, so it must not
// outlive that text.
std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

}  // namespace

bool parse_farm(const std::string& text, Farm* farm, std::string* error) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {  // a syntax error, or a number too large to hold
    *error = e.what();
    return false;
  }
  const char* kExpected =
      "expected {\"servers\": {NAME: {...}, ...}} and/or {\"generated\": [{...}, ...]}";
  if (!document.is_object() || (!document.contains("servers") && !document.contains("generated"))) {
    *error = kExpected;
    return false;
  }
  for (const auto& [key, entry] : document.items()) {
    if (key != "servers" && key != "generated") {
      *error = "unknown field \"" + key + "\"";
      return false;
    }
  }
  // These type checks come before the loops because items() on a non-object or indexing a
  // non-array would not give the entries expected below.
  if ((document.contains("servers") && !document["servers"].is_object()) ||
      (document.contains("generated") && !document["generated"].is_array())) {
    *error = kExpected;
    return false;
  }
  // Filled aside so that a failure halfway leaves the caller's *farm as it was.
  Farm parsed;
  if (document.contains("servers")) {
    for (const auto& [name, value] : document["servers"].items()) {
      if (!parse_server("server \"" + name + "\"", value, &parsed.servers[name], error))
        return false;
    }
  }
  if (document.contains("generated")) {
    const json& groups = document["generated"];
    for (std::size_t i = 0; i < groups.size(); ++i) {
      ServerGroup group;
      if (!parse_group(i, groups[i], &group, error)) return false;
      parsed.generated.push_back(std::move(group));
    }
  }
  *farm = std::move(parsed);
  return true;
}

// The exact length is checked first, so each number has one accepted spelling. With prefix "web",
// digits 3 and count 100, "web007" gives 7 and is held, "web7" has the wrong length, and "web100"
// gives 100, which is past the end.
bool ServerGroup::holds(std::string_view name) const {
  if (name.size() != prefix.size() + static_cast<std::size_t>(digits) ||
      name.substr(0, prefix.size()) != prefix)
    return false;
  std::uint64_t number = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');  // at most 18 digits: no overflow
  }
  return number < count;
}

std::string ServerGroup::name_of(std::uint64_t number) const {
  std::string digits_text = std::to_string(number);
  std::size_t width = static_cast<std::size_t>(digits);
  if (digits_text.size() < width) digits_text.insert(0, width - digits_text.size(), '0');
  return prefix + digits_text;
}

// A listed server wins over a group that also holds its name, so one generated server can be given
// its own behaviour. Groups are tried in file order. The pointer refers into this Farm and is
// valid only while the Farm lives unchanged.
const SimServer* Farm::find(std::string_view name) const {
  auto listed = servers.find(name);
  if (listed != servers.end()) return &listed->second;
  for (const ServerGroup& group : generated)
    if (group.holds(name)) return &group.server;
  return nullptr;
}

std::uint64_t Farm::size() const {
  std::uint64_t total = servers.size();
  for (const ServerGroup& group : generated) total += group.count;
  return total;
}

// The exact table comes first and is case-sensitive, so an entry there can override even a "show
// stat" command.
std::string console_reply(const SimServer& server, const std::string& command) {
  auto exact = server.replies.find(command);
  if (exact != server.replies.end()) return exact->second;
  static const std::string kShowStat = "show stat ";
  // Only the keyword part is compared without regard to case; the statistic's name keeps its case.
  // "SHOW STAT  Foo " looks up "Foo" and, with the value 5, answers "  Foo = 5" and CR LF. The
  // bare keyword with nothing after it is an unknown command.
  if (command.size() > kShowStat.size() &&
      lower(std::string_view(command).substr(0, kShowStat.size())) == kShowStat) {
    std::string name(trim(std::string_view(command).substr(kShowStat.size())));
    auto stat = server.stats.find(name);
    if (stat != server.stats.end()) return "  " + name + " = " + stat->second + "\r\n";
    return "Statistic " + name + " not found\r\n";
  }
  return "Unknown command\r\n";
}

// `server` must belong to *farm, since the first return keeps the farm alive, not the server
// itself.
std::shared_ptr<const std::string> shared_console_reply(const std::shared_ptr<const Farm>& farm,
                                                        const SimServer& server,
                                                        const std::string& command) {
  auto exact = server.replies.find(command);
  if (exact != server.replies.end())
    return std::shared_ptr<const std::string>(farm, &exact->second);
  // A composed reply has no string in the farm to point at, so it gets an allocation of its own.
  return std::make_shared<const std::string>(console_reply(server, command));
}

}  // namespace notes_sim
