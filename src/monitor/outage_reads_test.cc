// The read of a server document at its check, with "monitor.db" in the test process's own
// PostgreSQL cluster, stopped to put it out of reach.
#include "monitor/outage_reads.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alert_dispatch.h"
#include "notes/notes_admin.h"
#include "schema/server_document.h"
#include "support/postgres_cluster.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace {

using testing_support::PostgresCluster;

constexpr const char* kOutageLine = "monitor.db: a server document could not be read (";

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

unsigned long thrown_code(const std::function<void()>& call) {
  try {
    call();
  } catch (unsigned long code) {
    return code;
  }
  return 0;
}

// Two server documents, mail1 and hub, in view order; standard error taken for the case.
class OutageReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
    name = "r_" + name.substr(0, 50);
    cluster().create_database(name);
    dir_.write("notes.conf", "[databases]\nmonitor.db = " + cluster().conninfo(name) + "\n");
    env_ = std::make_unique<testing_support::ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("monitor.db");
    find_database("monitor.db", "", db_);
    open_database(db_);
    testing_support::add_server_document(db_, {{"server", "hub"}, {"status", "1"}});
    testing_support::add_server_document(db_, {{"server", "mail1"}, {"status", "1"}});
    open_view(db_, kServersView, view_);
    refresh_view(view_, kNoOptions);
    cerr_ = std::cerr.rdbuf(said_.rdbuf());
  }
  void TearDown() override {
    std::cerr.rdbuf(cerr_);
    set_acting_gate({});
    if (!cluster().running()) cluster().start();
    close_database(db_);
    end_session(session_, kReserved);
  }

  static PostgresCluster& cluster() { return PostgresCluster::shared(); }

  // The document of view entry `index`, read now and open.
  LNDocument read(unsigned long index) {
    LNDocument document;
    entry_document(view_entry(view_, index), document);
    open_document(document, kNoOptions);
    return document;
  }

  std::string said() const { return said_.str(); }

  testing_support::TempDir dir_;
  LNDatabase db_;
  LNViewFolder view_;
  UnstoredResults unstored_;

 private:
  std::unique_ptr<testing_support::ScopedEnv> env_;
  LNNotesSession session_;
  std::ostringstream said_;
  std::streambuf* cerr_ = nullptr;
};

TEST_F(OutageReadsTest, WithTheDatabaseInReachTheDocumentIsReadAndTheOneReadAheadClosed) {
  AheadCheck ahead;
  ahead.document = read(0);
  LNDocument document;
  EXPECT_EQ(read_for_check(db_, view_entry(view_, 0), ahead, &unstored_, document),
            CheckBasis::kRead);
  EXPECT_TRUE(note_is_open(document));
  EXPECT_FALSE(note_is_open(ahead.document));
  EXPECT_EQ(said(), "");
}

// Out of reach, the check starts from what the run last read: the document read ahead, else
// the one kept from its last check with its results (taken out of the kept ones); said once.
TEST_F(OutageReadsTest, OutOfReachTheCheckStartsFromWhatWasReadLast) {
  AheadCheck ahead;
  ahead.document = read(0);
  LNDocument kept = read(1);
  set_item_values(kept, "status", ItemValues{ItemKind::kText, {"2"}, {}, {}});
  const std::int64_t kept_id = note_id(kept);
  unstored_.from_last_cycle[kept_id] = kept;
  cluster().stop(PostgresCluster::StopMode::kFast);

  LNDocument document;
  EXPECT_EQ(read_for_check(db_, view_entry(view_, 0), ahead, &unstored_, document),
            CheckBasis::kReadAhead);
  EXPECT_EQ(note_id(document), note_id(ahead.document));
  EXPECT_TRUE(note_is_open(document));

  AheadCheck none;
  LNDocument second;
  EXPECT_EQ(read_for_check(db_, view_entry(view_, 1), none, &unstored_, second),
            CheckBasis::kUnstored);
  EXPECT_EQ(note_id(second), kept_id);
  EXPECT_EQ(item_values(second, "status").texts, std::vector<std::string>{"2"});
  EXPECT_TRUE(unstored_.from_last_cycle.empty());
  EXPECT_EQ(count_of(said(), kOutageLine), 1) << said();
  EXPECT_NE(said().find("while the lease holds"), std::string::npos) << said();
}

// With nothing read before, the read is tried again until the database answers; a later
// outage is said again.
TEST_F(OutageReadsTest, OutOfReachWithNothingReadTheReadWaitsForTheDatabase) {
  cluster().stop(PostgresCluster::StopMode::kFast);
  std::thread restart([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cluster().start();
  });
  auto started = std::chrono::steady_clock::now();
  AheadCheck none;
  LNDocument document;
  CheckBasis basis = read_for_check(db_, view_entry(view_, 1), none, &unstored_, document);
  auto waited = std::chrono::steady_clock::now() - started;
  restart.join();
  EXPECT_EQ(basis, CheckBasis::kRead);
  EXPECT_TRUE(note_is_open(document));
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(count_of(said(), kOutageLine), 1) << said();

  cluster().stop(PostgresCluster::StopMode::kFast);
  set_acting_gate([] { return false; });
  EXPECT_EQ(thrown_code([&] {
              read_for_check(db_, view_entry(view_, 1), none, &unstored_, document);
            }),
            notes_error::kDatabaseUnreachable);
  EXPECT_EQ(count_of(said(), kOutageLine), 2) << said();
}

// Past the lease nothing is waited for, and nothing read before serves a document that is
// gone: each failure is thrown as it was.
TEST_F(OutageReadsTest, PastTheLeaseOrWithTheDocumentGoneTheReadFails) {
  LNDocument gone = read(1);
  remove_document(gone);
  AheadCheck ahead;
  ahead.document = read(0);
  LNDocument document;
  EXPECT_EQ(thrown_code([&] {
              read_for_check(db_, view_entry(view_, 1), ahead, &unstored_, document);
            }),
            notes_error::kDocumentNotFound);

  AheadCheck none;
  cluster().stop(PostgresCluster::StopMode::kFast);
  set_acting_gate([] { return false; });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(thrown_code([&] {
              read_for_check(db_, view_entry(view_, 0), none, &unstored_, document);
            }),
            notes_error::kDatabaseUnreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
