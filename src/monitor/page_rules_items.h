// The Notes side of the rules that hold pages back (alerts/page_rules.h): their items read
// from a server document, the board of dependencies filled from the view as a run begins,
// and what a check's rules found written back.
#pragma once

#include "alerts/page_rules.h"
#include "notes/notes.h"

struct ServerReading;
struct ServerFindings;

// The rules' items of the open document. An item of the wrong kind is left out and said in
// `problems`. Throws the Notes error of a failing read.
RuleItems read_rule_items(LNDocument& document);

// Records every document of the view on the board as it stands (its name, whether its status
// says it answered, its "depends_on"), once per run before the first cycle's checks, so that
// a parent that comes later in the view is known to its children and its page counts them.
// A document removed meanwhile is passed over. Throws the Notes error of a failing read.
void seed_page_rules(LNViewFolder& view, PageRules* rules);

// Writes "alert_held" from the findings (removed when nothing was held and it is there), and
// removes the acknowledgement when the check found its problem ended.
void write_rule_findings(LNDocument& document, const ServerReading& reading,
                         const ServerFindings& findings);
