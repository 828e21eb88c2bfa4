// The layer's JSON: what it hands an agent and stores of an agent's arguments. One file
// compiles the JSON library, for the whole layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace notes_local {

// `text` as a JSON string; bytes that are not UTF-8 become U+FFFD rather than failing.
std::string json_string(const std::string& text);

// `texts` as a JSON array of strings, written as json_string writes each.
std::string json_string_array(const std::vector<std::string>& texts);

// The texts of a JSON array of strings; std::nullopt when `json` is anything else.
std::optional<std::vector<std::string>> parse_string_array(const std::string& json);

}  // namespace notes_local
