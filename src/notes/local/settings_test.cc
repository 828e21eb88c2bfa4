#include "notes/local/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/testing.h"

namespace notes_local {
namespace {

// One text packs the lenient parts of the format together: a CR before the LF, a comment after a
// value, an empty line, a tab, no blanks around '=', and a last line without LF.
TEST(SettingsTest, ReadsKeysCommentsAndConnections) {
  Settings settings;
  std::string error;
  ASSERT_TRUE(
      parse_settings("# timeouts\r\n"
                     "probe_timeout_ms = 250   # short\n"
                     "\n"
                     "  console_timeout_ms=7000\t\n"
                     "agent_timeout_ms = 2147483647\n"
                     "busy_timeout_ms = 1\n"
                     "[connections]\n"
                     "mail1 = 127.0.0.1:7100\n"
                     "mail 2/east = mail2.example.com:65535\n"
                     "v6 = [::1]:1\n"
                     "a=b = 10.0.0.1:80\n"
                     "* = 127.0.0.1:9",
                     "/data/notes.conf", &settings, &error))
      << error;
  EXPECT_EQ(settings.probe_timeout_ms, 250);
  EXPECT_EQ(settings.console_timeout_ms, 7000);
  // The two ends of the time-out range: 2147483647 is the largest 32-bit int, and 1 is the
  // smallest value because 0 is refused.
  EXPECT_EQ(settings.agent_timeout_ms, 2147483647);
  EXPECT_EQ(settings.busy_timeout_ms, 1);
  // The section has five lines, but '*' goes to default_connection and not into the map. The size
  // is checked before the lookups below, since operator[] would add an empty entry for a missing
  // name.
  ASSERT_EQ(settings.connections.size(), 4u);
  EXPECT_EQ(settings.connections["mail1"].host, "127.0.0.1");
  EXPECT_EQ(settings.connections["mail1"].port, 7100);
  EXPECT_EQ(settings.connections["mail 2/east"].host, "mail2.example.com");
  EXPECT_EQ(settings.connections["mail 2/east"].port, 65535);
  EXPECT_EQ(settings.connections["v6"].host, "::1");
  EXPECT_EQ(settings.connections["a=b"].port, 80);
  ASSERT_TRUE(settings.has_default_connection);
  EXPECT_EQ(settings.default_connection.port, 9);
}

TEST(SettingsTest, EmptyTextGivesTheDefaults) {
  Settings settings;
  // Any value but the default will do here: the 2000 expected below then has to come from the
  // parse, not from an object left as it was.
  settings.probe_timeout_ms = 1;
  std::string error;
  ASSERT_TRUE(parse_settings("", "notes.conf", &settings, &error));
  EXPECT_EQ(settings.probe_timeout_ms, 2000);
  EXPECT_EQ(settings.console_timeout_ms, 5000);
  EXPECT_EQ(settings.agent_timeout_ms, 60000);
  EXPECT_EQ(settings.busy_timeout_ms, 5000);
  EXPECT_TRUE(settings.connections.empty());
  EXPECT_FALSE(settings.has_default_connection);
}

TEST(SettingsTest, FindEndpointMatchesExactlyThenTheDefault) {
  Settings settings;
  std::string error;
  ASSERT_TRUE(parse_settings("[connections]\nmail1 = 127.0.0.1:1\n", "f", &settings, &error));
  ASSERT_NE(find_endpoint(settings, "mail1"), nullptr);
  // The lookup neither folds case nor trims. Blanks around a name are dropped when the file is
  // read, so 'mail1 ' with its trailing blank cannot equal a stored name.
  EXPECT_EQ(find_endpoint(settings, "MAIL1"), nullptr);
  EXPECT_EQ(find_endpoint(settings, "mail1 "), nullptr);
  ASSERT_TRUE(parse_settings("[connections]\nmail1 = 127.0.0.1:1\n* = 127.0.0.1:2\n", "f",
                             &settings, &error));
  // A name with its own line keeps port 1 although a '*' line exists; 'Other' has none and gets
  // port 2.
  EXPECT_EQ(find_endpoint(settings, "mail1")->port, 1);
  EXPECT_EQ(find_endpoint(settings, "Other")->port, 2);
}

struct BadCase {
  const char* text;
  const char* error;  // the whole error text
};

TEST(SettingsTest, RejectsBadFilesNamingFileAndLine) {
  const BadCase cases[] = {
      {"probe_timeout = 5", "/data/notes.conf:1: unknown key 'probe_timeout'"},
      {"# c\n\nprobe_timeout_ms",
       "/data/notes.conf:3: expected 'key = value', got 'probe_timeout_ms'"},
      {"probe_timeout_ms =", "/data/notes.conf:1: missing value for 'probe_timeout_ms'"},
      {"= 5", "/data/notes.conf:1: missing name before '='"},
      {"probe_timeout_ms = abc",
       "/data/notes.conf:1: 'probe_timeout_ms' must be a positive whole number of milliseconds, "
       "got 'abc'"},
      {"probe_timeout_ms = -5",
       "/data/notes.conf:1: 'probe_timeout_ms' must be a positive whole number of milliseconds, "
       "got '-5'"},
      {"busy_timeout_ms = 0",
       "/data/notes.conf:1: 'busy_timeout_ms' must be a positive whole number of milliseconds, "
       "got '0'"},
      {"agent_timeout_ms = 2147483648",
       "/data/notes.conf:1: 'agent_timeout_ms' must be a positive whole number of milliseconds, "
       "got '2147483648'"},
      {"agent_timeout_ms = 99999999999999999999999",
       "/data/notes.conf:1: 'agent_timeout_ms' must be a positive whole number of milliseconds, "
       "got '99999999999999999999999'"},
      {"console_timeout_ms = 1 000",
       "/data/notes.conf:1: 'console_timeout_ms' must be a positive whole number of "
       "milliseconds, got '1 000'"},
      {"probe_timeout_ms = 1\nprobe_timeout_ms = 2",
       "/data/notes.conf:2: 'probe_timeout_ms' given twice (first on line 1)"},
      {"[servers]", "/data/notes.conf:1: unknown section '[servers]'"},
      {"[connections", "/data/notes.conf:1: malformed section header '[connections'"},
      {"[connections]\n[connections]", "/data/notes.conf:2: second [connections] section"},
      {"[connections]\nA = 127.0.0.1",
       "/data/notes.conf:2: malformed address '127.0.0.1' (expected host:port)"},
      {"[connections]\nA = 127.0.0.1:0", "/data/notes.conf:2: bad port '0' (expected 1 to 65535)"},
      {"[connections]\nA = 127.0.0.1:65536",
       "/data/notes.conf:2: bad port '65536' (expected 1 to 65535)"},
      {"[connections]\nA = 127.0.0.1:http",
       "/data/notes.conf:2: bad port 'http' (expected 1 to 65535)"},
      {"[connections]\nA = :7100", "/data/notes.conf:2: malformed host in ':7100'"},
      {"[connections]\nA = ::1:7100",
       "/data/notes.conf:2: malformed address '::1:7100' (write an IPv6 address as "
       "[address]:port)"},
      {"[connections]\nA = [::1]7100",
       "/data/notes.conf:2: malformed address '[::1]7100' (expected [address]:port)"},
      {"[connections]\nA = 127.0.0.1:1\nA = 127.0.0.1:2",
       "/data/notes.conf:3: server 'A' given twice"},
      {"[connections]\n* = 127.0.0.1:1\n* = 127.0.0.1:2", "/data/notes.conf:3: second '*' line"},
      {"parallel_checks = 0",
       "/data/notes.conf:1: 'parallel_checks' must be a whole number from 1 to 4096, got '0'"},
      {"parallel_checks = 4097",
       "/data/notes.conf:1: 'parallel_checks' must be a whole number from 1 to 4096, got '4097'"},
      {"parallel_checks = many",
       "/data/notes.conf:1: 'parallel_checks' must be a whole number from 1 to 4096, got 'many'"},
      {"alert_after_failures = 0",
       "/data/notes.conf:1: 'alert_after_failures' must be a whole number from 1 to 100, got '0'"},
      {"alert_after_failures = 101",
       "/data/notes.conf:1: 'alert_after_failures' must be a whole "
       "number from 1 to 100, got '101'"},
      {"alert_repeat_cycles = 100001",
       "/data/notes.conf:1: 'alert_repeat_cycles' must be a whole "
       "number from 0 to 100000, got '100001'"},
      {"alert_repeat_cycles = -1",
       "/data/notes.conf:1: 'alert_repeat_cycles' must be a whole "
       "number from 0 to 100000, got '-1'"},
      {"recovery_alerts = yes",
       "/data/notes.conf:1: 'recovery_alerts' must be on or off, got 'yes'"},
      {"recovery_alerts = ON", "/data/notes.conf:1: 'recovery_alerts' must be on or off, got 'ON'"},
      {"flap_detection = 1", "/data/notes.conf:1: 'flap_detection' must be on or off, got '1'"},
      {"page_group_min = -1",
       "/data/notes.conf:1: 'page_group_min' must be a whole number from 0 to 100000, got '-1'"},
      {"flap_window = 2",
       "/data/notes.conf:1: 'flap_window' must be a whole number from 3 to 200, got '2'"},
      {"flap_high_percent = 0",
       "/data/notes.conf:1: 'flap_high_percent' must be a whole number from 1 to 100, got '0'"},
      {"flap_low_percent = 101",
       "/data/notes.conf:1: 'flap_low_percent' must be a whole number from 0 to 100, got '101'"},
      {"metrics_file = a.prom\nmetrics_file = b.prom",
       "/data/notes.conf:2: 'metrics_file' given twice (first on line 1)"},
      // The collector's suffix, so that the setting cannot name the database by a slip.
      {"\nmetrics_file = monitor.db",
       "/data/notes.conf:2: 'metrics_file' must be a file whose name ends in .prom, got "
       "'monitor.db'"},
      {"metrics_file = metrics/.prom",
       "/data/notes.conf:1: 'metrics_file' must be a file whose name ends in .prom, got "
       "'metrics/.prom'"},
      {"metrics_file = sentrel.prom/",
       "/data/notes.conf:1: 'metrics_file' must be a file whose name ends in .prom, got "
       "'sentrel.prom/'"},
      // After the section every line is a connection, so a key there is a bad address.
      {"[connections]\nprobe_timeout_ms = 100",
       "/data/notes.conf:2: malformed address '100' (expected host:port)"},
  };
  for (const BadCase& c : cases) {
    Settings settings;
    settings.probe_timeout_ms = 77;
    std::string error;
    EXPECT_FALSE(parse_settings(c.text, "/data/notes.conf", &settings, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(settings.probe_timeout_ms, 77) << "settings changed on failure: " << c.text;
  }
}

TEST(SettingsTest, ReadsTheMonitorsSettingsWithinTheirRanges) {
  Settings settings;
  std::string error;
  ASSERT_TRUE(parse_settings("", "f", &settings, &error));
  EXPECT_EQ(settings.parallel_checks, 64);
  EXPECT_EQ(settings.alert_after_failures, 1);
  EXPECT_EQ(settings.alert_repeat_cycles, 1);
  EXPECT_FALSE(settings.recovery_alerts);
  EXPECT_EQ(settings.page_group_min, 0);
  EXPECT_FALSE(settings.flap_detection);
  EXPECT_EQ(settings.flap_window, 20);
  EXPECT_EQ(settings.flap_high_percent, 25);
  EXPECT_EQ(settings.flap_low_percent, 5);
  EXPECT_EQ(settings.metrics_file, "");
  ASSERT_TRUE(
      parse_settings("parallel_checks = 4096\nalert_after_failures = 100\n"
                     "alert_repeat_cycles = 0\nrecovery_alerts = on\n"
                     "metrics_file = metrics/sentrel.prom  # for the collector\n",
                     "f", &settings, &error))
      << error;
  EXPECT_EQ(settings.parallel_checks, 4096);
  EXPECT_EQ(settings.alert_after_failures, 100);
  EXPECT_EQ(settings.alert_repeat_cycles, 0);
  EXPECT_TRUE(settings.recovery_alerts);
  EXPECT_EQ(settings.metrics_file, "metrics/sentrel.prom");
  EXPECT_EQ(settings.metrics_file_line, 5);
  ASSERT_TRUE(
      parse_settings("recovery_alerts = off\nparallel_checks = 1\n", "f", &settings, &error));
  EXPECT_FALSE(settings.recovery_alerts);
  ASSERT_TRUE(
      parse_settings("page_group_min = 10\nflap_detection = on\nflap_window = 200\n"
                     "flap_high_percent = 100\nflap_low_percent = 0\n",
                     "f", &settings, &error))
      << error;
  EXPECT_EQ(settings.page_group_min, 10);
  EXPECT_TRUE(settings.flap_detection);
  EXPECT_EQ(settings.flap_window, 200);
  EXPECT_EQ(settings.flap_high_percent, 100);
  EXPECT_EQ(settings.flap_low_percent, 0);
}

TEST(SettingsTest, ReadsDatabasesAndTheLeaseSettingsInEitherSectionOrder) {
  Settings settings;
  std::string error;
  ASSERT_TRUE(parse_settings("", "f", &settings, &error));
  EXPECT_EQ(settings.monitor_name, "");
  EXPECT_EQ(settings.lease_ms, 10000);
  EXPECT_EQ(settings.lease_renew_ms, 2000);
  EXPECT_TRUE(settings.databases.empty());
  ASSERT_TRUE(parse_settings(
      "monitor_name = mon east 1\n"
      "lease_ms = 5000\n"
      "lease_renew_ms = 2500\n"
      "[databases]\n"
      "monitor.db = service=sentrel\n"
      "farm two.db =  host=/run/postgresql dbname=sentrel  # the local server\n"
      "uri.db = postgresql://mon@db1:5432,db2:5432/sentrel?target_session_attrs=read-write\n"
      "passfile.db = host=db1 passfile=/etc/sentrel/pgpass\n"
      "[connections]\n"
      "mail1 = 127.0.0.1:7100\n",
      "f", &settings, &error))
      << error;
  EXPECT_EQ(settings.monitor_name, "mon east 1");
  EXPECT_EQ(settings.lease_ms, 5000);
  EXPECT_EQ(settings.lease_renew_ms, 2500);
  ASSERT_EQ(settings.databases.size(), 4u);
  ASSERT_NE(find_database(settings, "monitor.db"), nullptr);
  EXPECT_EQ(find_database(settings, "monitor.db")->conninfo, "service=sentrel");
  EXPECT_EQ(find_database(settings, "monitor.db")->line, 5);
  EXPECT_EQ(find_database(settings, "farm two.db")->conninfo,
            "host=/run/postgresql dbname=sentrel");
  EXPECT_EQ(find_database(settings, "uri.db")->conninfo,
            "postgresql://mon@db1:5432,db2:5432/sentrel?target_session_attrs=read-write");
  EXPECT_EQ(find_database(settings, "other.db"), nullptr);  // a file
  EXPECT_EQ(find_database(settings, "MONITOR.DB"), nullptr);
  EXPECT_EQ(settings.connections.size(), 1u);
}

TEST(SettingsTest, RefusesPasswordsAndBadDatabaseLinesWithoutRepeatingThem) {
  const std::string password =
      "/data/notes.conf:2: database 'monitor.db': the connection string holds a password: keep "
      "it in libpq's password file (PGPASSFILE) or service file (PGSERVICEFILE), not in "
      "notes.conf";
  const std::string malformed =
      "/data/notes.conf:2: database 'monitor.db': malformed connection string (libpq cannot "
      "parse it: an unknown keyword, a value without '=' or an unclosed quote?)";
  std::string key_as_database = malformed;
  key_as_database.replace(key_as_database.find("monitor.db"), 10, "lease_ms");
  const BadCase cases[] = {
      {"[databases]\nmonitor.db = host=db1 password=s3cret", password.c_str()},
      {"[databases]\nmonitor.db = host=db1 password = 's3cret x' dbname=sentrel", password.c_str()},
      {"[databases]\nmonitor.db = host=db1 password=", password.c_str()},
      {"[databases]\nmonitor.db = postgresql://mon:s3cret@db1/sentrel", password.c_str()},
      {"[databases]\nmonitor.db = postgres://mon:s3cret@db1,db2/sentrel", password.c_str()},
      {"[databases]\nmonitor.db = postgresql://mon:%73%33cret@db1/sentrel", password.c_str()},
      {"[databases]\nmonitor.db = postgresql://db1/sentrel?password=s3cret", password.c_str()},
      {"[databases]\nmonitor.db = dbname='host=db1 password=s3cret'", password.c_str()},
      {"[databases]\nmonitor.db = dbname=postgresql://mon:s3cret@db1/x", password.c_str()},
      {"[databases]\nmonitor.db = host=db1 PASSWORD=s3cret", malformed.c_str()},
      {"[databases]\nmonitor.db = host=db1 hots=db2", malformed.c_str()},
      {"[databases]\nmonitor.db = host='db1 s3cret", malformed.c_str()},
      {"[databases]\nmonitor.db = s3cret", malformed.c_str()},
      {"[databases]\nmonitor.db",
       "/data/notes.conf:2: expected 'database name = connection string'"},
      {"[databases]\nmonitor.db = host=db1\r \n",
       "/data/notes.conf:2: database 'monitor.db': the connection string holds a control "
       "character"},

      {"[databases]\n= host=db1", "/data/notes.conf:2: missing database name before '='"},
      {"[databases]\nmonitor.db =  # none",
       "/data/notes.conf:2: missing connection string for 'monitor.db'"},
      {"[databases]\na.db = host=db1\na.db = host=db2",
       "/data/notes.conf:3: database 'a.db' given twice (first on line 2)"},
      {"[databases]\n[connections]\n[databases]", "/data/notes.conf:3: second [databases] section"},
      // After the section every line is a database, so a key there is one.
      {"[databases]\nlease_ms = 5000", key_as_database.c_str()},
      {"lease_ms = 4999",
       "/data/notes.conf:1: 'lease_ms' must be a whole number of milliseconds from 5000 to "
       "3600000, got '4999'"},
      {"lease_ms = 3600001",
       "/data/notes.conf:1: 'lease_ms' must be a whole number of milliseconds from 5000 to "
       "3600000, got '3600001'"},
      {"lease_renew_ms = 99",
       "/data/notes.conf:1: 'lease_renew_ms' must be a whole number of milliseconds from 100 to "
       "1800000, got '99'"},
      {"lease_ms = 6000\nlease_renew_ms = 3001",
       "/data/notes.conf:2: 'lease_renew_ms' (3001) must be at most half of 'lease_ms' (6000)"},
      {"lease_renew_ms = 3000\n\nlease_ms = 5000",
       "/data/notes.conf:3: 'lease_renew_ms' (3000) must be at most half of 'lease_ms' (5000)"},
      {"lease_renew_ms = 6000",
       "/data/notes.conf:1: 'lease_renew_ms' (6000) must be at most half of 'lease_ms' (10000)"},
      {"monitor_name = a\x01b",
       "/data/notes.conf:1: 'monitor_name' must be at most 128 printable characters, got "
       "'a\x01b'"},
      {"monitor_name = a\nmonitor_name = b",
       "/data/notes.conf:2: 'monitor_name' given twice (first on line 1)"},
  };
  for (const BadCase& c : cases) {
    Settings settings;
    settings.probe_timeout_ms = 77;
    std::string error;
    EXPECT_FALSE(parse_settings(c.text, "/data/notes.conf", &settings, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_EQ(settings.probe_timeout_ms, 77) << "settings changed on failure: " << c.text;
  }
  Settings settings;
  std::string error;
  // libpq would read up to the NUL only.
  using namespace std::string_literals;
  EXPECT_FALSE(parse_settings("[databases]\nmonitor.db = host=db1\0password=s3cret"s, "f",
                              &settings, &error));
  EXPECT_EQ(error, "f:2: the line holds a NUL byte (a settings file is text)");
  EXPECT_FALSE(parse_settings("monitor_name = " + std::string(129, 'm'), "f", &settings, &error));
  EXPECT_TRUE(parse_settings("monitor_name = " + std::string(128, 'm'), "f", &settings, &error));
}

// Every error of a file is found, in the order of its lines: the administrator mends them all
// at once.
TEST(SettingsTest, ListsEveryErrorWithItsLine) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"probe_timeout = 5\nparallel_checks = 0\nrecovery_alerts = yes\n",
       {"f:1: unknown key 'probe_timeout'",
        "f:2: 'parallel_checks' must be a whole number from 1 to 4096, got '0'",
        "f:3: 'recovery_alerts' must be on or off, got 'yes'"}},
      // A refused header's lines are skipped: they would each be an error of no use.
      {"[servers]\nmail1 = bad\nhub = bad\n[connections]\nmail1 = mail1\n",
       {"f:1: unknown section '[servers]'", "f:5: malformed address 'mail1' (expected host:port)"}},
      {"[connections\nmail1 = x\n[connections]\nhub = hub:0\n",
       {"f:1: malformed section header '[connections'", "f:4: bad port '0' (expected 1 to 65535)"}},
      // A second section is read on, and its own faults said.
      {"[connections]\nmail1 = a:7100\n[connections]\nmail1 = b:7100\n",
       {"f:3: second [connections] section", "f:4: server 'mail1' given twice"}},
      // A NUL cuts no message: the line is named and what follows is read.
      {"monitor_name = a\0b\nlease_ms = 1\n"s,
       {"f:1: the line holds a NUL byte (a settings file is text)",
        "f:2: 'lease_ms' must be a whole number of milliseconds from 5000 to 3600000, got '1'"}},
      {"\0"s, {"f:1: the line holds a NUL byte (a settings file is text)"}},
      // What only the whole file tells waits until its lines are good.
      {"lease_renew_ms = 6000\nbusy_timeout_ms = x\n",
       {"f:2: 'busy_timeout_ms' must be a positive whole number of milliseconds, got 'x'"}},
      // A byte-order mark is skipped only at the very start.
      {"\xEF\xBB\xBFprobe_timeout_ms = 5\n\xEF\xBB\xBF"
       "console_timeout_ms = 5\n",
       {"f:2: unknown key '\xEF\xBB\xBF"
        "console_timeout_ms'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Settings settings;
    settings.probe_timeout_ms = 77;
    std::vector<std::string> errors;
    EXPECT_FALSE(parse_settings(c.text, "f", &settings, &errors));
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(settings.probe_timeout_ms, 77) << "settings changed on failure";
    // The one text holds them all, one a line.
    std::string joined;
    for (const std::string& error : c.errors) joined += (joined.empty() ? "" : "\n") + error;
    std::string error;
    EXPECT_FALSE(parse_settings(c.text, "f", &settings, &error));
    EXPECT_EQ(error, joined);
  }
}

TEST(SettingsTest, AByteOrderMarkBeforeTheFirstLineIsNoPartOfIt) {
  Settings settings;
  std::vector<std::string> errors;
  for (const char* text : {"\xEF\xBB\xBFprobe_timeout_ms = 300\n",
                           "\xEF\xBB\xBF# a comment\r\nprobe_timeout_ms = 300\r\n"}) {
    ASSERT_TRUE(parse_settings(text, "f", &settings, &errors)) << errors.front();
    EXPECT_EQ(settings.probe_timeout_ms, 300);
  }
  EXPECT_TRUE(parse_settings("\xEF\xBB\xBF", "f", &settings, &errors));
  EXPECT_TRUE(parse_settings("\xEF\xBB\xBF[connections]\n* = hub:7100\n", "f", &settings, &errors));
  EXPECT_TRUE(settings.has_default_connection);
}

TEST(SettingsTest, AStartListsAtMostFiftyErrors) {
  testing_support::TempDir dir;
  std::string text;
  for (int i = 0; i < 60; ++i) text += "nothing_of_ours = 1\n";
  dir.write("notes.conf", text);
  Settings settings;
  std::vector<std::string> errors;
  bool unreadable = true;
  EXPECT_FALSE(load_settings(dir.file("notes.conf"), &settings, &errors, &unreadable));
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(errors.size(), 60u);
  std::string error;
  EXPECT_FALSE(load_settings(dir.file("notes.conf"), &settings, &error, &unreadable));
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 50) << error;
  EXPECT_TRUE(error.ends_with("\n... and 10 more errors (sentrel --check-settings lists them all)"))
      << error;
}

TEST(SettingsTest, LoadsFilesAndTellsUnreadableFromMalformed) {
  testing_support::TempDir dir;
  Settings settings;
  std::string error;
  // Starts as true so that the first load has to clear it, even though that load succeeds.
  bool unreadable = true;

  EXPECT_TRUE(load_settings(dir.file("notes.conf"), &settings, &error, &unreadable));
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(settings.probe_timeout_ms, 2000);

  dir.write("notes.conf", "probe_timeout_ms = 300\n[connections]\n* = 127.0.0.1:7\n");
  EXPECT_TRUE(load_settings(dir.file("notes.conf"), &settings, &error, &unreadable)) << error;
  EXPECT_EQ(settings.probe_timeout_ms, 300);
  EXPECT_TRUE(settings.has_default_connection);

  dir.write("notes.conf", "probe_timeout_ms = 300\nbogus = 1\n");
  // This file can be read but not parsed, so unreadable is false and the error carries a line
  // number.
  EXPECT_FALSE(load_settings(dir.file("notes.conf"), &settings, &error, &unreadable));
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(error, dir.file("notes.conf") + ":2: unknown key 'bogus'");

  ASSERT_EQ(mkdir(dir.file("conf.d").c_str(), 0755), 0);
  EXPECT_FALSE(load_settings(dir.file("conf.d"), &settings, &error, &unreadable));
  EXPECT_TRUE(unreadable);
  EXPECT_NE(error.find(dir.file("conf.d")), std::string::npos) << error;

  // A link to nowhere is no missing file: it would drop every [connections] line unseen.
  ASSERT_EQ(symlink(dir.file("gone.conf").c_str(), dir.file("dangling.conf").c_str()), 0);
  // Opening a dangling link fails with the same ENOENT as opening a missing file, so the loader
  // has to look at the link itself to tell them apart.
  EXPECT_FALSE(load_settings(dir.file("dangling.conf"), &settings, &error, &unreadable));
  EXPECT_TRUE(unreadable);
  EXPECT_EQ(error, dir.file("dangling.conf") +
                       ": cannot read: a symbolic link to a file that does not exist");

  if (geteuid() != 0) {  // root reads the file whatever its mode
    dir.write("locked.conf", "probe_timeout_ms = 300\n");
    // Mode 0 takes the read right from the owner as well. It is set after the write, which needs a
    // writable file.
    ASSERT_EQ(chmod(dir.file("locked.conf").c_str(), 0), 0);
    EXPECT_FALSE(load_settings(dir.file("locked.conf"), &settings, &error, &unreadable));
    EXPECT_TRUE(unreadable);
    // No line number follows the path, because the failure comes before any text is parsed.
    EXPECT_EQ(error, dir.file("locked.conf") + ": cannot read: Permission denied");
  }
}

// A farm of a million servers may give each its own address line (some 30 MB); a file past
// 64 MiB is the wrong file, refused with its limit.
TEST(SettingsTest, ReadsAMillionAddressLinesAndRefusesAFileBeyondItsLimit) {
  testing_support::TempDir dir;
  Settings settings;
  std::string error;
  bool unreadable = false;
  std::string text = "[connections]\n";
  for (int i = 0; i < 1000000; ++i)
    text += "srv" + std::to_string(i) + " = 127.0.0.1:" + std::to_string(7100 + i % 900) + "\n";
  dir.write("notes.conf", text);
  ASSERT_TRUE(load_settings(dir.file("notes.conf"), &settings, &error, &unreadable)) << error;
  EXPECT_EQ(settings.connections.size(), 1000000u);
  const Endpoint* last = find_endpoint(settings, "srv999999");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->port, 7100 + 999999 % 900);

  dir.write("notes.conf", "# " + std::string(64 * 1024 * 1024, 'x') + "\n");
  EXPECT_FALSE(load_settings(dir.file("notes.conf"), &settings, &error, &unreadable));
  EXPECT_TRUE(unreadable);
  EXPECT_EQ(error, dir.file("notes.conf") +
                       ": cannot read: file too large for a settings file (at most 64 MiB)");
  EXPECT_EQ(settings.connections.size(), 1000000u);  // unchanged by the refused file
}

}  // namespace
}  // namespace notes_local
