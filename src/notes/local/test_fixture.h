// A started session on a fresh data directory holding an open, empty monitoring database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "support/server_documents.h"
#include "support/testing.h"

class NotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testing_support::ScopedEnv>("NOTES_DATA", dir_.path());
    if (!settings_.empty()) dir_.write("notes.conf", settings_);
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("monitor.db");
    find_database("monitor.db", "", db_);
    open_database(db_);
  }
  void TearDown() override {
    close_database(db_);
    end_session(session_, kReserved);
  }

  // Stores a new server document with text items, in the order given.
  std::int64_t add_server(const testing_support::TextItems& items) {
    return testing_support::add_server_document(db_, items);
  }

  LNDocument open_note(std::int64_t id) {
    LNDocument doc;
    open_document_by_id(db_, id, doc);
    return doc;
  }

  std::string text_of(LNDocument& doc, const char* name, unsigned long index = 0) {
    LNText list;
    read_text_item(doc, name, list);
    return text_value(list, index).str();
  }

  static std::string message(unsigned long code) {
    char buffer[512] = {};
    error_text(code, buffer, sizeof buffer, kReserved);
    return buffer;
  }

  std::string settings_;  // notes.conf, written before the session starts when not empty
  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
  LNNotesSession session_;
  LNDatabase db_;
};

// Runs `call` and gives the code it threw, or 0.
template <typename Call>
unsigned long thrown_code(Call call) {
  try {
    call();
  } catch (unsigned long code) {
    return code;
  }
  return 0;
}
