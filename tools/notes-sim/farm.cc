/*
 * Turns JSON text into a farm and answers console commands from it. Parsing goes down from the
 * document to each server and its fields, and stops at the first fault with a message that names
 * the place. The farm is built aside and handed over only when whole, so a failed parse leaves the
 * caller's farm as it was. A reply is then looked up by the exact command, next as a statistic,
 * and ends in a fixed text when neither fits.
 */
#include "farm.h"

#include <climits>
#include <nlohmann/json.hpp>
#include <string_view>

namespace notes_sim {
namespace {

using nlohmann::json;

// A value of "stats" may be written as a JSON text or a number; it is served as text.
bool text_of(const json& value, std::string* out) {
  if (value.is_string()) {
    *out = value.get<std::string>();
    return true;
  }
  // The number is written out anew, not as it was spelled: 1.50 is served as "1.5".
  if (value.is_number()) {
    *out = value.dump();
    return true;
  }
  return false;
}

// Numbers are taken only with `numbers_too`, as for stats; replies must be text. On failure *out
// keeps the entries read before the bad one, which parse_farm throws away with the rest.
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

// Fields that are left out keep the defaults of SimServer: up, with no delay and no entries.
bool parse_server(const std::string& name, const json& value, SimServer* server,
                  std::string* error) {
  std::string where = "server \"" + name + "\"";
  if (!value.is_object()) {
    *error = where + " must be an object";
    return false;
  }
  for (const auto& [key, entry] : value.items()) {
    if (key == "state") {
      // A state that is not text becomes "", which matches no name below and so gets the same
      // error as a misspelt one.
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
      // The type is checked first, since get() throws on text and would cut 1.5 down to 1. The
      // range check keeps the cast to int exact: 3000000000 is refused, and so is an unsigned
      // value too big for long long, which turns negative.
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

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips spaces but not tabs or line ends; text of nothing but spaces gives an empty view.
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
  // contains() comes before operator[], which would add a missing "servers" as null.
  if (!document.is_object() || !document.contains("servers") || !document["servers"].is_object()) {
    *error = "expected {\"servers\": {NAME: {...}, ...}}";
    return false;
  }
  for (const auto& [key, entry] : document.items()) {
    if (key != "servers") {
      *error = "unknown field \"" + key + "\"";
      return false;
    }
  }
  Farm parsed;
  for (const auto& [name, value] : document["servers"].items()) {
    if (!parse_server(name, value, &parsed.servers[name], error)) return false;
  }
  *farm = std::move(parsed);
  return true;
}

std::string console_reply(const SimServer& server, const std::string& command) {
  // Looked up first and with case kept, so an entry in `replies` can override a "show stat"
  // command.
  auto exact = server.replies.find(command);
  if (exact != server.replies.end()) return exact->second;
  static const std::string kShowStat = "show stat ";
  // The prefix matches in any case, but the name keeps its own: "SHOW STAT  Conn " looks up
  // "Conn". The bare prefix with nothing after it is an unknown command.
  if (command.size() > kShowStat.size() &&
      lower(std::string_view(command).substr(0, kShowStat.size())) == kShowStat) {
    std::string name(trim(std::string_view(command).substr(kShowStat.size())));
    auto stat = server.stats.find(name);
    if (stat != server.stats.end()) return "  " + name + " = " + stat->second + "\r\n";
    return "Statistic " + name + " not found\r\n";
  }
  return "Unknown command\r\n";
}

std::shared_ptr<const std::string> shared_console_reply(const std::shared_ptr<const Farm>& farm,
                                                        const SimServer& server,
                                                        const std::string& command) {
  auto exact = server.replies.find(command);
  if (exact != server.replies.end())
    return std::shared_ptr<const std::string>(farm, &exact->second);
  // A composed reply is stored nowhere in the farm, so it gets a string of its own.
  return std::make_shared<const std::string>(console_reply(server, command));
}

}  // namespace notes_sim
