/*
 * Checks how notes.conf text becomes a Settings object, how a server name finds its endpoint and
 * what a rejected file reports. Most tests pass literal text to parse_settings, with a path that
 * only shows up in error texts; the last one runs load_settings on real files in a temporary
 * directory. Objects often hold other values before a parse, which shows that success starts again
 * from the defaults and failure changes nothing.
 */
#include "notes/local/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // 77 is neither the default nor a value in the table, so a write of either shows. In the
    // 'given twice' case the first line is good and the second fails, yet 77 must remain: values
    // may reach the caller's object only once the whole text has passed.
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
  EXPECT_EQ(settings.metrics_file, "");
  // 4096 and 100 are the upper limits of their keys. 0 is allowed for alert_repeat_cycles alone,
  // where it means one alert per problem.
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
  // The comment and the blanks before it are cut off, and the path stays relative: parsing does
  // not join it to the data directory.
  EXPECT_EQ(settings.metrics_file, "metrics/sentrel.prom");
  EXPECT_EQ(settings.metrics_file_line, 5);
  ASSERT_TRUE(
      parse_settings("recovery_alerts = off\nparallel_checks = 1\n", "f", &settings, &error));
  // The object held true from the parse before, so false shows that the new text took effect.
  EXPECT_FALSE(settings.recovery_alerts);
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

}  // namespace
}  // namespace notes_local
