// The lines that sentrel-admin export writes and import reads: one server document per line,
// in the shape that show --json prints one, {"note_id": N, "modified": TIME, "items": ITEMS},
// and one line for each agent.
// ITEMS maps each item's name to {"kind": "text" | "number" | "datetime", "values": [...]}.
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
