// The JSON of sentrel-admin: the lines that export writes and import reads, one server
// document per line, in the shape that show --json prints one, {"note_id": N, "modified":
// TIME, "items": ITEMS}, and one line for each agent; and what show --json and agents --json
// print. ITEMS maps each item's name to {"kind": "text" | "number" | "datetime", "values":
// [...]}. The one file of the tool that reads and writes JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "item_syntax.h"

// Reads one line into the document's items, in byte order of their names. "note_id" and
// "modified" are the exporting database's own and are checked but not kept; "form" is
// checked ("server", as every document of the view has it) and left out, since the importing
// database sets it itself. Returns false with *error saying what is wrong (a name, a key, a
// value: never the line's number, which only the caller knows); *items is then unspecified.
// Any bytes at all may be handed to it.
bool parse_document_line(std::string_view line, std::vector<ItemArgument>* items,
                         std::string* error);

// An agent has a line of its own kind, {"agent": {"name": NAME, "program": PATH,
// "arguments": [ARG...]}}: the object that agents --json prints for it. Reads such a line or
// a document's line, as parse_document_line does; *is_agent says which it was and *agent
// gets the agent (its program an absolute path, as stored). Any bytes at all may be handed
// to it.
bool parse_import_line(std::string_view line, bool* is_agent, std::vector<ItemArgument>* items,
                       AgentDefinition* agent, std::string* error);

// True for a line that holds no document: empty or only blanks (the end of a file).
bool is_blank_line(std::string_view line);

// What show --json prints of one document (indented, the keys in the order note_id, modified,
// items) and of the view (an array of those); each ends with a line feed. A text that is not
// UTF-8 has its bad bytes replaced by U+FFFD.
std::string document_json_text(const LNDocument& document);
std::string documents_json_text(const std::vector<LNDocument>& documents);

// What agents --json prints: an array of {"name", "program", "arguments"}, indented, ending
// with a line feed.
std::string agents_json_text(const std::vector<AgentDefinition>& agents);

// The export line of a document and of an agent, each with its line feed.
std::string document_line(const LNDocument& document);
std::string agent_line(const AgentDefinition& agent);
