// Grouped stores against a real database file: what another writer sees while a group is open
// and after it, an edit made before the group, the group's bound, a commit that finds no room,
// a file replaced before the group starts, and the checks' history that goes with the group.
#include "monitor/store_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "notes/notes_history.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

template <typename Call>
unsigned long thrown_code(Call call) {
  try {
    call();
  } catch (unsigned long code) {
    return code;
  }
  return 0;
}

class StoreGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("notes.conf", "busy_timeout_ms = 50\n");
    env_ = std::make_unique<ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("monitor.db");
    find_database("monitor.db", "", db_);
    open_database(db_);
    // Another writer of the same file: a connection of its own, as an administrator's tool.
    find_database("monitor.db", "", other_);
    open_database(other_);
  }
  void TearDown() override {
    close_database(other_);
    close_database(db_);
    end_session(session_, kReserved);
  }

  std::int64_t add(const std::string& server) {
    return testing_support::add_server_document(db_, {{"server", server}, {"status", "5"}});
  }
  static LNDocument opened(LNDatabase& database, std::int64_t id) {
    LNDocument document;
    open_document_by_id(database, id, document);
    return document;
  }
  static void set(LNDocument& document, const char* item, const char* value) {
    LNText list;
    read_text_item(document, item, list);
    set_text(list, value, 0);
  }
  static std::string get(LNDatabase& database, std::int64_t id, const char* item) {
    LNDocument document = opened(database, id);
    LNText list;
    read_text_item(document, item, list);
    return text_value(list, 0).str();
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  LNNotesSession session_;
  LNDatabase db_;
  LNDatabase other_;
};

TEST_F(StoreGroupTest, AGroupGoesInWholeAtItsEndAndHoldsOtherWritersOffOnlyMeanwhile) {
  std::vector<std::int64_t> ids = {add("mail1"), add("mail2"), add("hub")};
  StoreGroup group(db_, std::chrono::hours(1));  // one group, however slow the machine
  std::vector<LNDocument> documents;
  for (std::int64_t id : ids) {
    documents.push_back(opened(db_, id));
    set(documents.back(), "status", "1");
    EXPECT_TRUE(group.store(documents.back(), "mail1", nullptr));
  }
  EXPECT_EQ(StoreGroup::current(), &group);
  for (std::int64_t id : ids) EXPECT_EQ(get(other_, id, "status"), "5") << "seen before the end";
  LNDocument edit = opened(other_, ids[0]);
  set(edit, "status", "7");
  EXPECT_EQ(thrown_code([&] { store_document(edit, kNoOptions); }), notes_error::kDatabaseBusy);
  EXPECT_TRUE(note_is_open(documents[0])) << "held open until the group commits";

  end_store_group();
  for (std::int64_t id : ids) EXPECT_EQ(get(other_, id, "status"), "1");
  for (LNDocument& document : documents) EXPECT_FALSE(note_is_open(document));
  // The lock is free again; the edit, read before the group went in, takes the group's value
  // (another writer's change stands), and an edit made now goes in.
  store_document(edit, kNoOptions);
  EXPECT_EQ(get(other_, ids[0], "status"), "1");
  LNDocument again = opened(other_, ids[0]);
  set(again, "status", "7");
  store_document(again, kNoOptions);
  EXPECT_EQ(get(db_, ids[0], "status"), "7");
}

TEST_F(StoreGroupTest, AnEditMadeSinceTheDocumentWasReadStandsInTheGroup) {
  std::int64_t id = add("mail1");
  LNDocument checked = opened(db_, id);
  {
    LNDocument edit = opened(other_, id);
    set(edit, "status", "0");
    store_document(edit, kNoOptions);
  }
  set(checked, "status", "1");
  set(checked, "server_response_ms", "12");
  StoreGroup group(db_);
  EXPECT_TRUE(group.store(checked, "mail1", nullptr));
  group.end();
  EXPECT_EQ(get(other_, id, "status"), "0") << "the administrator's edit stands";
  EXPECT_EQ(get(other_, id, "server_response_ms"), "12");
}

TEST_F(StoreGroupTest, AGroupEndsByItselfAtItsNumberOfDocuments) {
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i <= StoreGroup::kGroupDocuments; ++i) ids.push_back(add("mail1"));
  StoreGroup group(db_, std::chrono::hours(1));
  std::vector<LNDocument> documents;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    documents.push_back(opened(db_, ids[i]));
    set(documents.back(), "status", "1");
    ASSERT_TRUE(group.store(documents.back(), "mail1", nullptr));
    // Only a bounded wait for another writer: at the bound the group has ended.
    if (i + 1 == StoreGroup::kGroupDocuments) {
      EXPECT_FALSE(group.due());
      EXPECT_EQ(get(other_, ids[i], "status"), "1");
      EXPECT_EQ(get(other_, ids[0], "status"), "1");
    }
  }
  EXPECT_EQ(get(other_, ids.back(), "status"), "5") << "the next group is still open";
  group.end();
  EXPECT_EQ(get(other_, ids.back(), "status"), "1");
}

// No room for the group's commit (the file size limit of the process): the documents get their
// changes back, and each is stored on its own: kept for later while there is still no room,
// stored once there is.
TEST_F(StoreGroupTest, AGroupWhoseCommitFindsNoRoomLosesNoDocument) {
  std::vector<std::int64_t> ids = {add("mail1"), add("mail2"), add("hub")};
  UnstoredResults unstored;
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto* saved_handler = signal(SIGXFSZ, SIG_IGN);
  {
    StoreGroup group(db_, std::chrono::hours(1));  // one group, however slow the machine
    std::vector<LNDocument> documents;
    for (std::int64_t id : ids) {
      documents.push_back(opened(db_, id));
      set(documents.back(), "status", "1");
      set(documents.back(), "server_response_ms", "12");
      ASSERT_TRUE(group.store(documents.back(), "mail1", &unstored));
    }
    rlimit tiny = saved;
    tiny.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    group.end();  // never throws
    group.settle(&unstored);
    setrlimit(RLIMIT_FSIZE, &saved);
  }
  signal(SIGXFSZ, saved_handler);
  for (std::int64_t id : ids) EXPECT_EQ(get(other_, id, "status"), "5");
  ASSERT_EQ(unstored.this_cycle.size(), ids.size()) << unstored.first_error;
  EXPECT_EQ(unstored.first_server, "mail1");
  for (auto& [id, document] : unstored.this_cycle) {
    EXPECT_TRUE(note_is_open(document));
    EXPECT_TRUE(store_alone(document, "mail1", nullptr));
  }
  for (std::int64_t id : ids) {
    EXPECT_EQ(get(other_, id, "status"), "1");
    EXPECT_EQ(get(other_, id, "server_response_ms"), "12");
  }
}

TEST_F(StoreGroupTest, AFileReplacedBeforeTheGroupIsNoticedBeforeAnyWrite) {
  std::int64_t id = add("mail1");
  LNDocument checked = opened(db_, id);
  set(checked, "status", "1");
  create_database("copy.db");
  ASSERT_EQ(std::rename(dir_.file("copy.db").c_str(), dir_.file("monitor.db").c_str()), 0);
  StoreGroup group(db_);
  EXPECT_EQ(thrown_code([&] { group.store(checked, "mail1", nullptr); }),
            notes_error::kDatabaseReplaced);
  group.end();
  EXPECT_EQ(get(other_, id, "status"), "5") << "nothing written to the file opened either";
}

// Each check recorded goes in with its document's store in the group: not seen before the
// group's commit, seen once after it; a group whose commit finds no room gives the checks
// back, and the documents' stores of their own carry them, each once.
TEST_F(StoreGroupTest, TheChecksHistoryGoesInWithTheGroupOrWithTheStoresAfterIt) {
  std::vector<std::int64_t> ids = {add("mail1"), add("mail2")};
  const std::string path = database_path(db_);
  auto results = [&](std::int64_t id) {
    return HistoryReader(path).results(id, LNDatetime(0), LNDatetime(4102444800000));
  };
  auto check = [](std::int64_t id, std::int64_t at_ms) {
    return HistoryCheck{id, LNDatetime(at_ms), "1", 12, {{"users", 3}}};
  };
  const std::int64_t first = 1796083200000;
  {
    StoreGroup group(db_, std::chrono::hours(1));  // one group, however slow the machine
    std::vector<LNDocument> documents;
    for (std::int64_t id : ids) {
      documents.push_back(opened(db_, id));
      set(documents.back(), "status", "1");
      record_check(db_, check(id, first));
      ASSERT_TRUE(group.store(documents.back(), "mail1", nullptr));
    }
    EXPECT_TRUE(results(ids[0]).empty()) << "seen before the group's commit";
    group.end();
  }
  for (std::int64_t id : ids) EXPECT_EQ(results(id), (std::vector{check(id, first)}));

  UnstoredResults unstored;
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto* saved_handler = signal(SIGXFSZ, SIG_IGN);
  {
    StoreGroup group(db_, std::chrono::hours(1));  // one group, however slow the machine
    std::vector<LNDocument> documents;
    for (std::int64_t id : ids) {
      documents.push_back(opened(db_, id));
      set(documents.back(), "status", "2");
      record_check(db_, check(id, first + 60000));
      ASSERT_TRUE(group.store(documents.back(), "mail1", &unstored));
    }
    rlimit tiny = saved;
    tiny.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    group.end();
    setrlimit(RLIMIT_FSIZE, &saved);
    group.settle(&unstored);
  }
  signal(SIGXFSZ, saved_handler);
  for (std::int64_t id : ids) {
    EXPECT_EQ(get(other_, id, "status"), "2");
    EXPECT_EQ(results(id), (std::vector{check(id, first), check(id, first + 60000)}));
  }
}

}  // namespace
