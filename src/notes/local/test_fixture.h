// A started session on a fresh data directory holding an open, empty monitoring database.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "support/server_documents.h"
#include "support/testing.h"
#ifndef _WIN32
#include "notes/postgres/connection.h"
#include "support/postgres_cluster.h"
#endif

// A case about the SQLite file itself (its log, its bytes, its identity on the disk): the file
// store's only. Its counterpart on PostgreSQL is in postgres_store_test.cc.
#define FILE_STORE_ONLY() \
  if (on_postgres()) GTEST_SKIP() << "a case of the SQLite file itself"

// With SENTREL_TEST_STORE=postgres (the layer's tests run a second time so), "monitor.db" is
// a database of the test process's own PostgreSQL cluster, made empty for each case, and
// every other database is a file as always.
class NotesTest : public ::testing::Test {
 protected:
  static bool on_postgres() {
    const char* store = std::getenv("SENTREL_TEST_STORE");
    return store && std::string(store) == "postgres";
  }

  void SetUp() override {
    env_ = std::make_unique<testing_support::ScopedEnv>("NOTES_DATA", dir_.path());
    if (on_postgres()) use_postgres();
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

  // Puts "monitor.db" in [databases], on a new database of the cluster named for the case.
  void use_postgres() {
#ifndef _WIN32
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("t_") + test->test_suite_name() + "_" + test->name();
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
    name = name.substr(0, 60);
    auto& cluster = testing_support::PostgresCluster::shared();
    cluster.create_database(name);
    conninfo_ = cluster.conninfo(name);
    std::string line = "monitor.db = " + conninfo_ + "\n";
    std::size_t section = settings_.find("[databases]\n");
    if (section == std::string::npos)
      settings_ += "\n[databases]\n" + line;
    else
      settings_.insert(section + 12, line);
#endif
  }

  // A statement's one text, run by a session of its own on the PostgreSQL "monitor.db".
  std::string other_session_text(const std::string& sql) {
#ifndef _WIN32
    notes_postgres::ConnectionOptions options;
    options.conninfo = conninfo_;
    options.label = "other session";
    notes_postgres::Connection other(options);
    return other.exec(sql).text(0, 0);
#else
    return sql;
#endif
  }

  std::string settings_;  // notes.conf, written before the session starts when not empty
  std::string conninfo_;  // of the PostgreSQL "monitor.db"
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

// The write lock of "monitor.db" held by another process (a SQLite connection of its own on
// `file`) or, with `conninfo`, another PostgreSQL session, until end().
class OtherWriteLock {
 public:
  OtherWriteLock(const std::string& file, const std::string& conninfo) {
#ifndef _WIN32
    if (!conninfo.empty()) {
      notes_postgres::ConnectionOptions options;
      options.conninfo = conninfo;
      options.label = "other session";
      session_ = std::make_unique<notes_postgres::Connection>(options);
      transaction_ = std::make_unique<notes_postgres::Transaction>(*session_);
      session_->exec("UPDATE sentrel_commits SET count = count + 1");
      return;
    }
#endif
    EXPECT_EQ(sqlite3_open(file.c_str(), &file_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(file_, "BEGIN IMMEDIATE; INSERT INTO notes DEFAULT VALUES", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  ~OtherWriteLock() { end(); }
  OtherWriteLock(const OtherWriteLock&) = delete;
  OtherWriteLock& operator=(const OtherWriteLock&) = delete;
  void end() {
#ifndef _WIN32
    transaction_.reset();
    session_.reset();
#endif
    if (!file_) return;
    sqlite3_exec(file_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(file_);
    file_ = nullptr;
  }

 private:
  sqlite3* file_ = nullptr;
#ifndef _WIN32
  std::unique_ptr<notes_postgres::Connection> session_;
  std::unique_ptr<notes_postgres::Transaction> transaction_;
#endif
};
