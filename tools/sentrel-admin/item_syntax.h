// The ITEM arguments of sentrel-admin: `NAME=VALUE` for a text value, `NAME:number=VALUE` and
// `NAME:datetime=VALUE` for the other kinds (`NAME:text=VALUE` spells the text kind out, for
// a name that holds a colon itself). The same NAME given again adds its next value.
#pragma once

#include <string>
#include <vector>

#include "notes/notes_admin.h"

// One item of a command line: its name and every value given for it, in order.
struct ItemArgument {
  std::string name;
  ItemValues values;
};

// Reads the arguments into items, in the order in which each name first appears. Returns
// false for the first malformed argument, with *error naming it and saying what is wrong;
// *items is then unspecified. Touches nothing outside its arguments, so any bytes at all
// may be handed to it.
bool parse_items(const std::vector<std::string>& arguments, std::vector<ItemArgument>* items,
                 std::string* error);
