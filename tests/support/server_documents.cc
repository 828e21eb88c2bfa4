/*
 * Builds documents item by item through the Notes layer and wraps a test's work in a session and
 * an open database; add_server_document needs such an open database, which with_database passes to
 * its callback.
 */
#include "support/server_documents.h"

#include "notes/notes_admin.h"
#include "schema/server_document.h"
#include "support/testing.h"

namespace testing_support {

std::int64_t add_server_document(LNDatabase& database, const TextItems& items) {
  LNDocument doc;
  create_document(database, doc);
  LNText form;
  append_text(form, "server");
  add_item(doc, "form", form, kItemFlags, kItemReplace, kReserved);
  for (const auto& [name, value] : items) {
    LNText list;
    // The values stored so far are read back first, since the item is then written whole: ("a",
    // "1") followed by ("a", "2") leaves the list 1, 2.
    if (item_exists(doc, name.c_str())) read_text_item(doc, name.c_str(), list);
    append_text(list, value.c_str());
    add_item(doc, name.c_str(), list, kItemFlags, kItemReplace, kReserved);
  }
  store_document(doc, kNoOptions);
  return note_id(doc);
}

void with_database(const std::string& data, const std::string& file,
                   const std::function<void(LNDatabase&)>& work) {
  ScopedEnv env("NOTES_DATA", data);
  LNNotesSession session;
  start_session(session, kNotesApiVersion, 0, nullptr, kReserved);
  try {
    LNDatabase database;
    find_database(file.c_str(), "", database);
    open_database(database);
    work(database);
    close_database(database);
  } catch (...) {
    end_session(session, kReserved);
    throw;
  }
  end_session(session, kReserved);
}

}  // namespace testing_support
