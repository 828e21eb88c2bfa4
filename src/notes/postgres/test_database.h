// A fresh database of the test process's own PostgreSQL cluster for each case.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

#include "notes/notes.h"
#include "notes/postgres/connection.h"
#include "support/postgres_cluster.h"

namespace notes_postgres {

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name together keep the cases of the shared cluster apart: suite StoreTest
    // with test ReadsBack gives "t_storetest_readsback". Names that differ only in case or
    // punctuation would end up the same.
    std::string name = std::string("t_") + test->test_suite_name() + "_" + test->name();
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    cluster().create_database(name);
    conninfo_ = cluster().conninfo(name);
  }

  static testing_support::PostgresCluster& cluster() {
    return testing_support::PostgresCluster::shared();
  }

  ConnectionOptions options(int timeout_ms = 5000) const {
    ConnectionOptions options;
    options.conninfo = conninfo_;
    options.label = "monitor.db";
    options.timeout_ms = timeout_ms;
    return options;
  }

  // The code that `call` throws, 0 when it throws none.
  static unsigned long thrown_code(const std::function<void()>& call) {
    // Only an unsigned long is caught; an exception of another type goes on to the test. A thrown
    // 0 would look like no throw.
    try {
      call();
    } catch (unsigned long code) {
      return code;
    }
    return 0;
  }

  static std::string message(unsigned long code) {
    // Zeroed first, so the text is empty if nothing is written to it.
    char buffer[1024] = {};
    error_text(code, buffer, sizeof buffer, kReserved);
    return buffer;
  }

  // Empty until SetUp has run: a derived fixture with its own SetUp must call this one before
  // options().
  std::string conninfo_;
};

}  // namespace notes_postgres
