#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "notes/local/test_fixture.h"
#include "notes/notes_errors.h"
#include "schema/server_document.h"

namespace {

using testing_support::TempDir;

TEST_F(NotesTest, HandleCopiesShareTheDocumentAndBoundListsChangeIt) {
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "99"}});
  LNDocument doc = open_note(id);
  LNDocument copy = doc;
  LNText status;
  read_text_item(copy, "status", status);
  LNText status_copy = status;
  set_text(status_copy, "1", kSetTextFlags);
  EXPECT_EQ(text_of(doc, "status"), "1");  // seen through the other document handle
  EXPECT_EQ(text_value(status, 0).str(), "1");
  append_text(status, "extra");
  EXPECT_EQ(text_count(status_copy), 2u);
  store_document(doc, kNoOptions);  // stores what the copies changed
  close_document(copy);
  EXPECT_FALSE(note_is_open(doc));
  LNDocument again = open_note(id);
  LNText stored;
  read_text_item(again, "status", stored);
  ASSERT_EQ(text_count(stored), 2u);
  EXPECT_EQ(text_value(stored, 0).str(), "1");
  EXPECT_EQ(text_value(stored, 1).str(), "extra");
}

TEST_F(NotesTest, AbsentItemsReadAsEmptyListsThatCreateTheItemWhenWritten) {
  std::int64_t id = add_server({{"server", "mail1"}});
  LNDocument doc = open_note(id);
  LNText status;
  read_text_item(doc, "status", status);
  EXPECT_EQ(text_count(status), 0u);
  EXPECT_EQ(text_value(status, 0).str(), "");
  EXPECT_EQ(text_value(status, 7).str(), "");
  EXPECT_FALSE(item_exists(doc, "status"));
  set_text(status, "99", kSetTextFlags);
  EXPECT_TRUE(item_exists(doc, "status"));
  store_document(doc, kNoOptions);
  LNDocument again = open_note(id);
  EXPECT_EQ(text_of(again, "status"), "99");
  EXPECT_FALSE(item_exists(again, "Status"));  // names match exactly, case and all
}

TEST_F(NotesTest, AddItemReplacesOrAddsOnlyWhereNoneExists) {
  std::int64_t id = add_server({{"server", "mail1"}});
  LNDocument doc = open_note(id);
  LNNumbers first, second;
  set_numbers(first, 47);
  add_item(doc, "server_response_ms", first, kItemFlags, kItemReplace, kReserved);
  set_numbers(second, 12.5);
  add_item(doc, "server_response_ms", second, kItemFlags, kItemReplace, kReserved);
  EXPECT_EQ(item_values(doc, "server_response_ms").numbers, std::vector<double>{12.5});
  EXPECT_EQ(text_of(doc, "server_response_ms"), "12.5");

  LNText result;
  append_text(result, "");
  add_item(doc, "stat_result", result, kItemFlags, kItemAddIfNone, kReserved);
  EXPECT_EQ(thrown_code([&] {
              add_item(doc, "stat_result", result, kItemFlags, kItemAddIfNone, kReserved);
            }),
            notes_error::kItemExists);
  EXPECT_EQ(thrown_code([&] { add_item(doc, "x", result, kItemFlags, 0x1, kReserved); }),
            notes_error::kBadArgument);
  EXPECT_EQ(thrown_code([&] { drop_item(doc, "absent"); }), notes_error::kItemNotFound);
  store_document(doc, kNoOptions);
  LNDocument again = open_note(id);
  EXPECT_EQ(item_names(again),
            (std::vector<std::string>{"form", "server", "server_response_ms", "stat_result"}));
  EXPECT_EQ(item_values(again, "stat_result").texts, std::vector<std::string>{""});
}

TEST_F(NotesTest, ItemsOfEveryKindReadAsTexts) {
  LNDocument doc;
  create_document(db_, doc);
  LNNumbers number;
  set_numbers(number, 0.1);
  add_item(doc, "n", number, kItemFlags, kItemReplace, kReserved);
  LNDatetimes when;
  set_datetimes(when, LNDatetime(1766302200123));
  add_item(doc, "t", when, kItemFlags, kItemReplace, kReserved);
  EXPECT_EQ(text_of(doc, "n"), "0.1");
  EXPECT_EQ(text_of(doc, "t"), "2025-12-21T07:30:00.123Z");
  store_document(doc, kNoOptions);
  LNDocument again = open_note(note_id(doc));
  EXPECT_EQ(item_values(again, "t").datetimes, std::vector<LNDatetime>{LNDatetime(1766302200123)});
  EXPECT_EQ(item_values(again, "n").numbers, std::vector<double>{0.1});
}

TEST_F(NotesTest, AStoreWritesOnlyWhatChangedAndKeepsAnotherWritersEdits) {
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "1"}, {"stat_value", "100"}});
  LNDocument monitor = open_note(id);  // the monitor reads the document...
  {
    // ... the administrator edits another item meanwhile, through another connection ...
    LNDatabase admin;
    find_database("monitor.db", "", admin);
    open_database(admin);
    LNDocument edit;
    open_document_by_id(admin, id, edit);
    LNText target;
    read_text_item(edit, "stat_value", target);
    set_text(target, "250", kSetTextFlags);
    store_document(edit, kNoOptions);
    close_database(admin);
  }
  LNText status;  // ... and the monitor stores its own change.
  read_text_item(monitor, "status", status);
  set_text(status, "99", kSetTextFlags);
  store_document(monitor, kNoOptions);
  LNDocument after = open_note(id);
  EXPECT_EQ(text_of(after, "stat_value"), "250");
  EXPECT_EQ(text_of(after, "status"), "99");
}

TEST_F(NotesTest, ANeverStoredDocumentLeavesNoTrace) {
  auto changes = [&] {
    if (on_postgres())
      return other_session_text(
          "SELECT (SELECT count(*) FROM notes) || '/' || (SELECT count(*) FROM items) || '/' || "
          "(SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM note_ids)");
    sqlite3* raw = nullptr;
    sqlite3_open(dir_.file("monitor.db").c_str(), &raw);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw,
                       "SELECT (SELECT count(*) FROM notes) || '/' || (SELECT count(*) FROM items)"
                       " || '/' || (SELECT ifnull(max(seq), 0) FROM sqlite_sequence)",
                       -1, &statement, nullptr);
    sqlite3_step(statement);
    std::string result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(raw);
    return result;
  };
  add_server({{"server", "mail1"}});
  std::string before = changes();
  LNDocument alert;
  create_document(db_, alert);
  LNText server;
  append_text(server, "mail1");
  add_item(alert, "server", server, kItemFlags, kItemAddIfNone, kReserved);
  EXPECT_EQ(note_id(alert), 0);
  alert = LNDocument();
  EXPECT_EQ(changes(), before);
}

// The highest id, once removed, is never given again, not even after the database is closed
// and opened again.
TEST_F(NotesTest, ANoteIdIsNeverGivenTwice) {
  add_server({{"server", "mail1"}});
  std::int64_t last = add_server({{"server", "mail2"}});
  LNDocument gone = open_note(last);
  remove_document(gone);
  EXPECT_GT(add_server({{"server", "mail3"}}), last);
  close_database(db_);
  find_database("monitor.db", "", db_);
  open_database(db_);
  EXPECT_GT(add_server({{"server", "mail4"}}), last + 1);
}

TEST_F(NotesTest, TheViewSelectsItsFormAndSortsByServerThenNoteId) {
  std::int64_t b = add_server({{"server", "beta"}});
  std::int64_t a2 = add_server({{"server", "Alpha"}});
  std::int64_t none = add_server({});
  std::int64_t a1 = add_server({{"server", "Alpha"}});
  std::int64_t lower = add_server({{"server", "alpha"}});
  std::int64_t accent = add_server({{"server", "\xc3\xa9t\xc3\xa9"}});
  std::int64_t zed = add_server({{"server", "Zed"}});
  {
    LNDocument other;  // another form is not in the view
    create_document(db_, other);
    LNText form;
    append_text(form, "alert");
    add_item(other, "form", form, kItemFlags, kItemReplace, kReserved);
    store_document(other, kNoOptions);
  }
  LNViewFolder view;
  open_view(db_, "(servers)", view);
  EXPECT_EQ(thrown_code([&] { view_entry_count(view); }), notes_error::kViewNotOpen);
  refresh_view(view, kNoOptions);
  ASSERT_TRUE(note_is_open(view));
  std::vector<std::int64_t> order;
  for (unsigned long i = 0; i < view_entry_count(view); ++i)
    order.push_back(entry_note_id(view_entry(view, i)));
  // Byte order, whatever a store's collation would say: "" < "Alpha" < "Zed" < "alpha" <
  // "beta" < "\xc3\xa9t\xc3\xa9"; equal names by note id.
  EXPECT_EQ(order, (std::vector<std::int64_t>{none, a2, a1, zed, lower, b, accent}));
  EXPECT_EQ(thrown_code([&] { view_entry(view, 7); }), notes_error::kEntryOutOfRange);
  LNDocument doc;
  entry_document(view_entry(view, 1), doc);
  EXPECT_FALSE(note_is_open(doc));
  open_document(doc, kNoOptions);
  EXPECT_EQ(text_of(doc, "server"), "Alpha");
  close_view(view);
  EXPECT_FALSE(note_is_open(view));
  EXPECT_EQ(thrown_code([&] { open_view(db_, "(nothing)", view); }), notes_error::kViewNotFound);
}

TEST_F(NotesTest, ADocumentDeletedMeanwhileIsAClearErrorAtOpenAndAtStore) {
  std::int64_t id = add_server({{"server", "mail1"}});
  LNDocument doc = open_note(id);
  LNDocument same = open_note(id);
  remove_document(same);
  LNText status;
  read_text_item(doc, "status", status);
  set_text(status, "1", kSetTextFlags);
  EXPECT_EQ(thrown_code([&] { store_document(doc, kNoOptions); }), notes_error::kDocumentNotFound);
  EXPECT_EQ(thrown_code([&] { open_note(id); }), notes_error::kDocumentNotFound);
  EXPECT_NE(message(notes_error::kDocumentNotFound).find("note " + std::to_string(id)),
            std::string::npos);
}

// A second connection to the same file, as another process would have.
class OtherWriter {
 public:
  OtherWriter() {
    find_database("monitor.db", "", db_);
    open_database(db_);
  }
  ~OtherWriter() { close_database(db_); }
  void set(std::int64_t id, const char* name, const char* value) {
    LNDocument doc;
    open_document_by_id(db_, id, doc);
    LNText list;
    read_text_item(doc, name, list);
    set_text(list, value, kSetTextFlags);
    store_document(doc, kNoOptions);
  }
  std::string get(std::int64_t id, const char* name) {
    LNDocument doc;
    open_document_by_id(db_, id, doc);
    LNText list;
    read_text_item(doc, name, list);
    return text_value(list, 0).str();
  }
  void remove(std::int64_t id) {
    LNDocument doc;
    open_document_by_id(db_, id, doc);
    remove_document(doc);
  }
  LNDatabase db_;
};

// Another writer deletes the note between the monitor's read and its store: the store fails
// and leaves nothing of itself (no modified time of a note that is gone), alone and inside a
// write transaction whose other stores still go in.
TEST_F(NotesTest, AStoreToANoteAnotherWriterDeletedWritesNothingOfIt) {
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a write transaction" : "alone");
    std::int64_t kept = add_server({{"server", "mail1"}, {"status", "1"}});
    std::int64_t gone = add_server({{"server", "mail2"}, {"status", "1"}});
    LNDocument doc = open_note(gone);
    LNDocument other_doc = open_note(kept);
    OtherWriter other;
    other.remove(gone);
    auto change = [&](LNDocument& d) {
      LNText status;
      read_text_item(d, "status", status);
      set_text(status, "0", kSetTextFlags);
    };
    change(doc);
    change(other_doc);
    std::optional<WriteTransaction> transaction;
    if (in_transaction) transaction.emplace(db_);
    store_document(other_doc, kNoOptions);
    EXPECT_EQ(thrown_code([&] { store_document(doc, kNoOptions); }),
              notes_error::kDocumentNotFound);
    EXPECT_NE(message(notes_error::kDocumentNotFound).find(std::to_string(gone) + " was deleted"),
              std::string::npos);
    if (transaction) transaction->commit();
    EXPECT_EQ(other.get(kept, "status"), "0");
    EXPECT_EQ(thrown_code([&] { other.get(gone, "status"); }), notes_error::kDocumentNotFound);
    EXPECT_EQ(thrown_code([&] { open_note(gone); }), notes_error::kDocumentNotFound);
  }
}

// The monitor reads a document, another writer changes items of it, the monitor stores its
// findings: an item both changed keeps the other writer's value, and the rest is written.
TEST_F(NotesTest, AnItemAnotherWriterChangedSinceTheReadKeepsThatWritersValue) {
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "1"}, {"stat_result", ""}});
  struct Case {
    const char* name;
    const char* theirs;  // nullptr: the other writer removes the item
  } cases[] = {{"status", "0"}, {"stat_result", "7"}, {"status", nullptr}, {"fresh", "mine"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LNDocument monitor = open_note(id);
    {
      OtherWriter other;
      LNDocument edit;
      open_document_by_id(other.db_, id, edit);
      if (c.theirs) {
        LNText list;
        read_text_item(edit, c.name, list);
        set_text(list, c.theirs, kSetTextFlags);
      } else {
        drop_item(edit, c.name);
      }
      store_document(edit, kNoOptions);
    }
    LNText list, response;
    read_text_item(monitor, c.name, list);
    set_text(list, "99", kSetTextFlags);
    read_text_item(monitor, "server_response_ms", response);
    set_text(response, c.name, kSetTextFlags);
    store_document(monitor, kNoOptions);
    EXPECT_EQ(item_exists(monitor, c.name), c.theirs != nullptr);  // the document took theirs
    LNDocument after = open_note(id);
    EXPECT_EQ(item_exists(after, c.name), c.theirs != nullptr);
    if (c.theirs) {
      EXPECT_EQ(text_of(after, c.name), c.theirs);
    }
    EXPECT_EQ(text_of(after, "server_response_ms"), c.name);  // the rest was written
    // The finding waits for the next store of a document read after that change.
    LNDocument next = open_note(id);
    LNText again;
    read_text_item(next, c.name, again);
    set_text(again, "99", kSetTextFlags);
    store_document(next, kNoOptions);
    LNDocument stored = open_note(id);
    EXPECT_EQ(text_of(stored, c.name), "99");
  }
}

TEST_F(NotesTest, AWriteTransactionIsSeenWholeAtCommitAndUndoneWithoutIt) {
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "1"}, {"a", "0"}});
  OtherWriter other;
  {
    WriteTransaction transaction(db_);
    EXPECT_EQ(thrown_code([&] { WriteTransaction again(db_); }), notes_error::kBadArgument);
    LNDocument doc = open_note(id);
    LNText status;
    read_text_item(doc, "status", status);
    set_text(status, "0", kSetTextFlags);
    store_document(doc, kNoOptions);
    std::int64_t added = add_server({{"server", "mail2"}});
    EXPECT_EQ(other.get(id, "status"), "1");  // nothing is seen before the commit
    EXPECT_EQ(thrown_code([&] { open_document_by_id(other.db_, added, doc); }),
              notes_error::kDocumentNotFound);
    // A store that fails inside the transaction undoes only itself.
    LNDocument gone = open_note(added);
    LNDocument same = open_note(added);
    remove_document(same);
    LNText a;
    read_text_item(gone, "a", a);
    set_text(a, "lost", kSetTextFlags);
    EXPECT_EQ(thrown_code([&] { store_document(gone, kNoOptions); }),
              notes_error::kDocumentNotFound);
    transaction.commit();
  }
  EXPECT_EQ(other.get(id, "status"), "0");
  LNDocument doc = open_note(id);
  {
    WriteTransaction transaction(db_);  // left without a commit: rolled back
    LNText status;
    read_text_item(doc, "status", status);
    set_text(status, "99", kSetTextFlags);
    store_document(doc, kNoOptions);
    store_document(doc, kNoOptions);  // twice: nothing more changed
  }
  EXPECT_EQ(other.get(id, "status"), "0");
  // The document stored inside holds its change again, for a store of its own; an item that
  // another writer changed since the document read it stands.
  other.set(id, "a", "other");
  LNText a;
  read_text_item(doc, "a", a);
  set_text(a, "mine", kSetTextFlags);
  store_document(doc, kNoOptions);
  EXPECT_EQ(other.get(id, "status"), "99");
  EXPECT_EQ(other.get(id, "a"), "other");
}

// A document read earlier serves without a new read only while nothing that this connection
// has seen was written to the file: every kind of write since the read, and what may be
// passed over.
TEST_F(NotesTest, ADocumentIsCurrentUntilAWriteToTheFileShows) {
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "1"}});
  std::int64_t other_id = add_server({{"server", "hub"}, {"status", "1"}});
  auto set_item = [this](std::int64_t note, const char* name, const char* value) {
    LNDocument doc = open_note(note);
    LNText list;
    read_text_item(doc, name, list);
    set_text(list, value, kSetTextFlags);
    store_document(doc, kNoOptions);
  };
  struct Case {
    const char* what;
    std::function<void(LNDocument&)> meanwhile;
    bool current;
  } cases[] = {
      {"nothing", [](LNDocument&) {}, true},
      {"stored by this connection, another note",
       [&](LNDocument&) { set_item(other_id, "a", "1"); }, true},
      {"stored by this connection through another handle",
       [&](LNDocument&) { set_item(id, "a", "1"); }, false},
      {"stored by another writer, then a read here",
       [&](LNDocument&) {
         OtherWriter().set(other_id, "a", "2");
         open_note(other_id);
       },
       false},
      {"stored by another writer, then a store here",
       [&](LNDocument&) {
         OtherWriter().set(other_id, "a", "3");
         set_item(other_id, "b", "3");
       },
       false},
      {"removed and made again by this connection",
       [&](LNDocument&) {
         LNDocument gone = open_note(id);
         remove_document(gone);
         id = add_server({{"server", "mail1"}, {"status", "1"}});
       },
       false},
      {"a write transaction here rolled back",
       [&](LNDocument&) {
         WriteTransaction transaction(db_);
         set_item(other_id, "c", "4");
       },
       false},
      {"changed and not stored",
       [](LNDocument& doc) {
         LNText list;
         read_text_item(doc, "status", list);
         set_text(list, "99", kSetTextFlags);
       },
       false},
      {"changed and stored",
       [](LNDocument& doc) {
         LNText list;
         read_text_item(doc, "status", list);
         set_text(list, "2", kSetTextFlags);
         store_document(doc, kNoOptions);
         open_document(doc, kNoOptions);
       },
       true},
      {"the database closed and opened again",
       [&](LNDocument&) {
         close_database(db_);
         open_database(db_);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LNDocument held = open_note(id);
    c.meanwhile(held);
    EXPECT_EQ(document_is_current(held), c.current);
  }
  LNDocument closed = open_note(id);
  close_document(closed);
  EXPECT_FALSE(document_is_current(closed));
  EXPECT_FALSE(document_is_current(LNDocument()));
}

// Reads together see the file of their first read, hold no other writer off, and let go of
// their snapshot at their end: what was written meanwhile is read after it, and a document
// read inside is no longer current once a later transaction sees that write.
TEST_F(NotesTest, ReadsTogetherSeeOneMomentUntilTheyEnd) {
  std::int64_t first = add_server({{"server", "hub"}, {"status", "1"}});
  std::int64_t second = add_server({{"server", "mail1"}, {"status", "1"}});
  LNViewFolder view;
  open_view(db_, "(servers)", view);
  OtherWriter other;
  LNDocument held;
  {
    LNReadsTogether reads(view);
    open_document_by_id(db_, first, held);
    other.set(second, "status", "99");  // a writer goes on meanwhile
    EXPECT_EQ(text_of(held, "status"), "1");
    LNDocument inside = open_note(second);
    EXPECT_EQ(text_of(inside, "status"), "1");
    EXPECT_TRUE(document_is_current(held));
  }
  LNDocument after = open_note(second);
  EXPECT_EQ(text_of(after, "status"), "99");
  EXPECT_FALSE(document_is_current(held));
  {
    WriteTransaction transaction(db_);
    LNReadsTogether reads(view);  // inside a write transaction: nothing of its own
    LNDocument doc = open_note(first);
    LNText status;
    read_text_item(doc, "status", status);
    set_text(status, "2", kSetTextFlags);
    store_document(doc, kNoOptions);
    transaction.commit();
  }
  EXPECT_EQ(other.get(first, "status"), "2");
}

// The wait for a lock is busy_timeout_ms (5000 by default, which the settings' tests pin);
// 50 ms here keeps the wait short and still shows that it is the setting that bounds it.
class BusyTest : public NotesTest {
 protected:
  BusyTest() { settings_ = "busy_timeout_ms = 50\n"; }
};

TEST_F(BusyTest, ALockHeldByAnotherProcessIsBusyAfterTheTimeOutAndNothingIsHalfWritten) {
  std::int64_t id = add_server({{"server", "mail1"}});
  OtherWriteLock lock(dir_.file("monitor.db"), conninfo_);
  LNDocument doc = open_note(id);  // readers are not held up in WAL
  LNText status;
  read_text_item(doc, "status", status);
  set_text(status, "1", kSetTextFlags);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thrown_code([&] { store_document(doc, kNoOptions); }), notes_error::kDatabaseBusy);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(40)) << "the store did not wait for the lock";
  EXPECT_LT(waited, std::chrono::seconds(4)) << "the store did not wait busy_timeout_ms";
  lock.end();
  store_document(doc, kNoOptions);  // nothing was half written: the same store now goes through
  EXPECT_EQ(text_of(doc, "status"), "1");
  close_database(db_);
  find_database("monitor.db", "", db_);
  open_database(db_);
  LNDocument stored = open_note(id);
  EXPECT_EQ(text_of(stored, "status"), "1");
}

TEST_F(BusyTest, AWriteTransactionHoldsOtherWritersOffUntilItEnds) {
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "1"}});
  OtherWriter other;
  {
    WriteTransaction transaction(db_);
    EXPECT_EQ(thrown_code([&] { other.set(id, "status", "99"); }), notes_error::kDatabaseBusy);
    EXPECT_EQ(other.get(id, "status"), "1");  // readers go on
  }
  other.set(id, "status", "99");
  EXPECT_EQ(other.get(id, "status"), "99");
}

// Waits (a minute at most) for the child to report one more store on `fd`.
bool await_store(int fd) {
  struct pollfd report = {fd, POLLIN, 0};
  char byte = 0;
  return poll(&report, 1, 60000) == 1 && read(fd, &byte, 1) == 1;
}

// A child process stores the same document again and again, each store writing a new
// generation into three items and reporting it through a pipe, and is killed at a random
// moment after its first stores: the file is whole, the three items always hold one
// generation, and no store the child saw finished is lost.
TEST_F(NotesTest, AProcessKilledInsideAStoreLeavesTheDocumentWhole) {
  std::int64_t id = add_server({{"server", "mail1"}, {"a", "0"}, {"b", "0"}, {"c", "0"}});
  close_database(db_);
  std::string big(200000, 'x');
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 5; ++round) {
    const long first_generation = round * 1000000L + 1;
    int reports[2];
    ASSERT_EQ(pipe2(reports, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(reports[0]);
      try {
        LNDatabase db;
        find_database("monitor.db", "", db);
        open_database(db);
        // Each round's generations are above the last round's.
        for (long generation = first_generation;; ++generation) {
          LNDocument doc;
          open_document_by_id(db, id, doc);
          for (const char* name : {"a", "b", "c"}) {
            LNText list;
            read_text_item(doc, name, list);
            set_text(list, LNString::from_integer(generation), kSetTextFlags);
            append_text(list, big.c_str());
          }
          store_document(doc, kNoOptions);
          if (write(reports[1], "s", 1) != 1) _exit(1);
        }
      } catch (...) {
      }
      _exit(1);
    }
    close(reports[1]);
    // The time between the first two stores is how long one takes; a few more stores pass
    // (a different number each round) and the kill falls at a random point of the next.
    long reported = 0;
    auto next_store = [&] {
      if (!await_store(reports[0])) return false;
      ++reported;
      return true;
    };
    bool alive = next_store();
    auto first = std::chrono::steady_clock::now();
    alive = alive && next_store();
    auto one_store = std::chrono::steady_clock::now() - first;
    for (int more = round % 3; alive && more > 0; --more) alive = next_store();
    if (alive) {
      auto store_us = std::chrono::duration_cast<std::chrono::microseconds>(one_store).count();
      std::uniform_int_distribution<long> delay(0, std::max<long>(store_us, 1));
      usleep(static_cast<useconds_t>(delay(random)));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(reports[0]);
    ASSERT_TRUE(alive) << "the child ended or stalled before its stores";
    open_database(db_);
    LNDocument doc = open_note(id);
    std::string a = text_of(doc, "a");
    EXPECT_EQ(text_of(doc, "b"), a);
    EXPECT_EQ(text_of(doc, "c"), a);
    EXPECT_GE(std::stol(a), first_generation + reported - 1) << "a finished store was lost";
    close_database(db_);
  }
  open_database(db_);
  check_database(db_);  // the store's own full check
}

TEST_F(NotesTest, ClosedAndNullHandlesAreClearErrors) {
  LNDocument none;
  EXPECT_EQ(thrown_code([&] { open_document(none, kNoOptions); }), notes_error::kNullHandle);
  EXPECT_FALSE(note_is_open(none));
  std::int64_t id = add_server({{"server", "mail1"}});
  LNDocument doc = open_note(id);
  LNText server;
  read_text_item(doc, "server", server);
  close_document(doc);
  EXPECT_EQ(thrown_code([&] { item_exists(doc, "server"); }), notes_error::kDocumentNotOpen);
  EXPECT_EQ(thrown_code([&] { text_value(server, 0); }), notes_error::kDocumentNotOpen);
  EXPECT_EQ(thrown_code([&] { store_document(doc, kNoOptions); }), notes_error::kDocumentNotOpen);
  close_database(db_);
  EXPECT_FALSE(database_is_open(db_));
  EXPECT_EQ(thrown_code([&] { open_note(id); }), notes_error::kDatabaseNotOpen);
  open_database(db_);
}

// Files that are not databases of ours are refused with their own error, and left as they
// were.
TEST_F(NotesTest, FilesThatAreNotNotesDatabasesAreRefusedUntouched) {
  FILE_STORE_ONLY();
  std::string good;
  {
    std::ifstream in(dir_.file("monitor.db"), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  close_database(db_);
  sqlite3* plain = nullptr;
  sqlite3_open(dir_.file("plain.db").c_str(), &plain);
  sqlite3_exec(plain, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  sqlite3_close(plain);
  dir_.write("empty.db", "");
  dir_.write("text.db", "this is not a database at all, just some text\n");
  dir_.write("truncated.db", good.substr(0, good.size() / 2));
  std::string garbled = good;
  for (std::size_t i = 4096; i < garbled.size(); i += 7) garbled[i] = static_cast<char>(i);
  dir_.write("garbled.db", garbled);
  struct Case {
    const char* file;
    unsigned long code;
  } cases[] = {{"missing.db", notes_error::kDatabaseNotFound},
               {"empty.db", notes_error::kNotADatabase},
               {"text.db", notes_error::kNotADatabase},
               {"plain.db", notes_error::kNotADatabase},
               {".", notes_error::kNotADatabase},
               {"truncated.db", notes_error::kDatabaseDamaged},
               {"garbled.db", notes_error::kDatabaseDamaged}};
  for (const auto& c : cases) {
    std::string before = dir_.read(c.file);
    LNDatabase db;
    find_database(c.file, "", db);
    EXPECT_EQ(thrown_code([&] { open_database(db); }), c.code) << c.file;
    EXPECT_FALSE(database_is_open(db));
    EXPECT_NE(message(c.code).find(c.file), std::string::npos) << message(c.code);
    EXPECT_EQ(dir_.read(c.file), before) << c.file;
  }
  EXPECT_EQ(thrown_code([] { create_database("monitor.db"); }), notes_error::kDatabaseExists);
  LNDatabase remote;
  EXPECT_EQ(thrown_code([&] { find_database("monitor.db", "mail1", remote); }),
            notes_error::kBadArgument);
  open_database(db_);
}

// A file moved over the path of an open database is never written: the next refresh and the
// next store say that the file was replaced.
TEST_F(NotesTest, AFileMovedOverAnOpenDatabaseIsAnErrorAndIsNotWritten) {
  FILE_STORE_ONLY();
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "1"}});
  LNViewFolder view;
  open_view(db_, "(servers)", view);
  refresh_view(view, kNoOptions);
  LNDocument doc = open_note(id);
  {
    LNDatabase copy;
    find_database("monitor.db", "", copy);
    open_database(copy);
    backup_database(copy, "copy.db");
    close_database(copy);
  }
  ASSERT_EQ(std::rename(dir_.file("copy.db").c_str(), dir_.file("monitor.db").c_str()), 0);
  std::string before = dir_.read("monitor.db");
  EXPECT_EQ(thrown_code([&] { refresh_view(view, kNoOptions); }), notes_error::kDatabaseReplaced);
  EXPECT_NE(message(notes_error::kDatabaseReplaced).find(dir_.file("monitor.db")),
            std::string::npos);
  LNText status;
  read_text_item(doc, "status", status);
  set_text(status, "99", kSetTextFlags);
  EXPECT_EQ(thrown_code([&] { store_document(doc, kNoOptions); }), notes_error::kDatabaseReplaced);
  EXPECT_EQ(thrown_code([&] { WriteTransaction write(db_); }), notes_error::kDatabaseReplaced);
  close_database(db_);
  EXPECT_EQ(dir_.read("monitor.db"), before);
  open_database(db_);  // opened again, the new file is the database
  check_database(db_);
  LNDocument reread = open_note(id);
  EXPECT_EQ(text_of(reread, "status"), "1");
}

// What SQLite itself reads in the file at `path`: the servers of the notes in note id order,
// and its integrity check.
std::string plain_sqlite_read(const std::string& path) {
  sqlite3* raw = nullptr;
  std::string read;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        raw,
        "SELECT note_id || '=' || first_text FROM items WHERE name = 'server' "
        "UNION ALL SELECT * FROM pragma_integrity_check ORDER BY 1",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += std::string(values[0] ? values[0] : "") + " ";
          return 0;
        },
        &read, nullptr);
  }
  sqlite3_close(raw);
  return read;
}

// Between two uses of a released database the process holds neither the file nor its log: a
// copy moved or copied over it is the file of the next use, read whole by SQLite itself, said
// to have changed once, and its next note id stays above every id the database had given.
TEST_F(NotesTest, AFilePutBackWhileTheDatabaseIsLetGoIsTheFileOfItsNextUse) {
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved" : "copied in place");
    std::string name = moved ? "moved.db" : "copied.db";
    create_database(name);
    LNDatabase db;
    find_database(name, "", db);
    open_database(db);
    std::int64_t mail1 = testing_support::add_server_document(db, {{"server", "mail1"}});
    std::string copy = name + ".copy";
    backup_database(db, copy);
    std::int64_t hub = testing_support::add_server_document(db, {{"server", "hub"}});
    LNViewFolder view;
    open_view(db, "(servers)", view);
    refresh_view(view, kNoOptions);
    ASSERT_EQ(view_entry_count(view), 2u);

    // Let go and opened again with nothing changed meanwhile but another writer's store.
    release_database_file(db);
    EXPECT_TRUE(database_is_open(db));
    EXPECT_NE(access(dir_.file(name + "-wal").c_str(), F_OK), 0) << "a log left in the pause";
    std::int64_t other = 0;
    {
      LNDatabase writer;  // another writer of the same file meanwhile
      find_database(name, "", writer);
      open_database(writer);
      other = testing_support::add_server_document(writer, {{"server", "other"}});
      close_database(writer);
    }
    refresh_view(view, kNoOptions);
    EXPECT_EQ(view_entry_count(view), 3u);
    EXPECT_FALSE(database_file_changed(db));

    release_database_file(db);
    if (moved) {
      ASSERT_EQ(std::rename(dir_.file(copy).c_str(), dir_.file(name).c_str()), 0);
    } else {
      std::ofstream(dir_.file(name), std::ios::binary | std::ios::trunc) << dir_.read(copy);
    }
    EXPECT_EQ(plain_sqlite_read(dir_.file(name)), std::to_string(mail1) + "=mail1 ok ");
    refresh_view(view, kNoOptions);
    EXPECT_EQ(view_entry_count(view), 1u);
    EXPECT_TRUE(database_file_changed(db));
    EXPECT_FALSE(database_file_changed(db)) << "said once";
    std::int64_t next = testing_support::add_server_document(db, {{"server", "mail2"}});
    EXPECT_GT(next, std::max(hub, other)) << "an id given again";
    release_database_file(db);
    EXPECT_EQ(plain_sqlite_read(dir_.file(name)),
              std::to_string(mail1) + "=mail1 " + std::to_string(next) + "=mail2 ok ");
    close_database(db);
  }
}

// Another database moved over the file while it is let go, one that has given more note ids
// and holds a newer note of the id last stored here: only the file's identity tells it apart.
TEST_F(NotesTest, AnotherDatabaseMovedOverTheFileLetGoIsSaid) {
  FILE_STORE_ONLY();
  add_server({{"server", "mail1"}});
  release_database_file(db_);
  create_database("other.db");
  {
    LNDatabase other;
    find_database("other.db", "", other);
    open_database(other);
    for (const char* server : {"hub", "mail2", "mail3"})
      testing_support::add_server_document(other, {{"server", server}});
    close_database(other);
  }
  ASSERT_EQ(std::rename(dir_.file("other.db").c_str(), dir_.file("monitor.db").c_str()), 0);
  LNViewFolder view;
  open_view(db_, "(servers)", view);
  refresh_view(view, kNoOptions);
  EXPECT_EQ(view_entry_count(view), 3u);
  EXPECT_TRUE(database_file_changed(db_));
}

// The changes of a handle whose store failed carry into the next handle of the note as a
// store would have written them: another writer's change of the same item meanwhile stands.
TEST_F(NotesTest, UnstoredChangesCarryIntoTheNextHandleOfTheNoteUnlessOvertaken) {
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "1"}, {"failed_checks", "1"}});
  LNDocument unstored = open_note(id);
  auto set = [](LNDocument& doc, const char* name, const char* value) {
    LNText list;
    read_text_item(doc, name, list);
    set_text(list, value, kSetTextFlags);
  };
  set(unstored, "status", "99");
  set(unstored, "failed_checks", "2");
  drop_item(unstored, "server");
  {
    LNDocument admin = open_note(id);  // the administrator's edit meanwhile
    set(admin, "status", "0");
    store_document(admin, kNoOptions);
  }
  LNDocument next = open_note(id);
  take_unstored_changes(next, unstored);
  EXPECT_EQ(text_of(next, "failed_checks"), "2");
  EXPECT_EQ(text_of(next, "status"), "0");
  EXPECT_FALSE(item_exists(next, "server"));
  store_document(next, kNoOptions);
  LNDocument stored = open_note(id);
  EXPECT_EQ(text_of(stored, "failed_checks"), "2");
  EXPECT_EQ(text_of(stored, "status"), "0");
  EXPECT_FALSE(item_exists(stored, "server"));
  LNDocument other = open_note(add_server({{"server", "hub"}}));
  EXPECT_EQ(thrown_code([&] { take_unstored_changes(other, unstored); }),
            notes_error::kBadArgument);
}

// Damage that opening does not read for (an index out of step with its table) is found by the
// full check.
TEST_F(NotesTest, TheFullCheckFindsIndexDamageThatOpeningDoesNotReadFor) {
  FILE_STORE_ONLY();
  add_server({{"server", "mail1"}});
  add_server({{"server", "mail2"}});
  close_database(db_);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("monitor.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, R"sql(
      PRAGMA writable_schema = ON;
      UPDATE sqlite_schema SET sql = replace(sql, 'WHERE name = ''form''', 'WHERE name = ''x''')
        WHERE name = 'forms';)sql",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  open_database(db_);
  EXPECT_EQ(thrown_code([&] { check_database(db_); }), notes_error::kDatabaseDamaged);
  EXPECT_NE(message(notes_error::kDatabaseDamaged).find("forms"), std::string::npos)
      << message(notes_error::kDatabaseDamaged);
}

TEST_F(NotesTest, ItemsJsonGivesEveryKind) {
  LNDocument doc;
  create_document(db_, doc);
  LNText texts;
  append_text(texts, "a \"quoted\" text");
  append_text(texts, "");
  add_item(doc, "t", texts, kItemFlags, kItemReplace, kReserved);
  LNNumbers number;
  set_numbers(number, 47);
  add_item(doc, "n", number, kItemFlags, kItemReplace, kReserved);
  LNDatetimes when;
  set_datetimes(when, LNDatetime(0));
  add_item(doc, "d", when, kItemFlags, kItemReplace, kReserved);
  EXPECT_EQ(items_json(doc), R"({"d":{"kind":"datetime","values":["1970-01-01T00:00:00.000Z"]},)"
                             R"("n":{"kind":"number","values":[47.0]},)"
                             R"("t":{"kind":"text","values":["a \"quoted\" text",""]}})");
}

}  // namespace

// A database that [databases] puts on a PostgreSQL server is never opened or made as a file
// of the same name in the data directory.
class DatabasesSectionTest : public NotesTest {
 protected:
  DatabasesSectionTest() {
    settings_ = "[databases]\nremote.db = host=/nonexistent/socket dbname=sentrel\n";
  }
};

TEST_F(DatabasesSectionTest, ANameOfTheSectionIsNeverAFile) {
  LNDatabase remote;
#ifdef _WIN32
  // This build keeps its databases in files only: the name is refused.
  EXPECT_EQ(thrown_code([&] { find_database("remote.db", "", remote); }),
            notes_error::kBadArgument);
  EXPECT_NE(message(notes_error::kBadArgument).find("remote.db is a PostgreSQL database ("),
            std::string::npos)
      << message(notes_error::kBadArgument);
  EXPECT_EQ(thrown_code([] { create_database("remote.db"); }), notes_error::kBadArgument);
#else
  // The server named is not there: the database cannot be reached, and no file stands in.
  find_database("remote.db", "", remote);
  EXPECT_EQ(database_path(remote), "remote.db");
  EXPECT_EQ(thrown_code([&] { open_database(remote); }), notes_error::kDatabaseUnreachable);
  EXPECT_EQ(thrown_code([] { create_database("remote.db"); }), notes_error::kDatabaseUnreachable);
#endif
  EXPECT_FALSE(std::filesystem::exists(dir_.file("remote.db")));
  // Other names are files, as always.
  create_database("local.db");
  EXPECT_TRUE(std::filesystem::exists(dir_.file("local.db")));
}
