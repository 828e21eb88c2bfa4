// The real sentrel with metrics_file set: after its cycle the file holds the cycle's figures
// in the Prometheus text format, as the format's own parser reads them, whatever the server
// names hold; a file that cannot be written is said once and stops nothing; a setting aimed
// at the database, its log files, the settings file or a file the monitor did not write is
// refused at start with nothing touched; a link is followed and keeps working.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/testing.h"

namespace {

using testing_support::bin_path;
using testing_support::NotesSim;
using testing_support::run_command;
using testing_support::TempDir;

std::string admin(const TempDir& data, const std::vector<std::string>& arguments) {
  return testing_support::run_admin(data.path(), arguments);
}

// Makes monitor.db in `data` with the one server document of "hub", watched.
void make_hub_database(const TempDir& data) {
  admin(data, {"init", "monitor.db"});
  admin(data, {"add", "monitor.db", "server=hub", "status=1"});
}

// sentrel on monitor.db in `data` at an interval of 1 s, `keys` on its standard input: a key
// ends the run after its first cycle; without one, the run goes on until `timeout_ms` ends it.
testing_support::CommandResult run_monitor(const TempDir& data, const std::string& keys = "q",
                                           int timeout_ms = 60000) {
  return run_command({bin_path("sentrel"), "monitor.db", "1"}, keys, {{"NOTES_DATA", data.path()}},
                     timeout_ms);
}

// The samples of the file as the reference parser reads them, one "name labels value" line
// each; empty when it refused the file.
std::string parsed(const std::string& path, std::string* error) {
  const char* script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in family.samples:\n"
      "        print(s.name, sorted(s.labels.items()), s.value)\n";
  auto result = run_command({"/usr/bin/python3", "-c", script, path});
  *error = result.err;
  return result.status == 0 ? result.out : "";
}

TEST(MetricsMonitorTest, TheFileHoldsTheCycleForTheFormatsOwnParser) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  TempDir data;
  const std::string odd = "mail \"1\"\\east\nline";
  NotesSim sim(data.file("farm.json"),
               R"({"servers": {"mail \"1\"\\east\nline": {"stats": {"Users": "120"}},
                                "hub": {"state": "down"}}})");
  ASSERT_EQ(mkdir(data.file("metrics").c_str(), 0755), 0);
  data.write("notes.conf",
             "metrics_file = metrics/sentrel.prom\nparallel_checks = 4\n"
             "[connections]\n* = " +
                 sim.address() + "\n");
  admin(data, {"init", "monitor.db"});
  admin(data, {"add", "monitor.db", "server=" + odd, "status=1", "stat_name=Users",
               "stat_value=100", "stat_compare=>"});
  admin(data, {"add", "monitor.db", "server=hub", "status=1"});
  auto result = run_monitor(data);
  EXPECT_EQ(result.status, 0) << result.err;

  std::string error;
  std::string samples = parsed(data.file("metrics/sentrel.prom"), &error);
  if (error.find("No module named") != std::string::npos)
    GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/setup installs it)";
  ASSERT_FALSE(samples.empty()) << error << data.read("metrics/sentrel.prom");
  for (const std::string& line :
       {std::string("sentrel_server_up [('server', 'hub')] 0.0"),
        "sentrel_server_up [('server', " + std::string("'mail \"1\"\\\\east\\nline'") + ")] 1.0",
        std::string("sentrel_server_status [('server', 'hub')] 99.0"),
        std::string("sentrel_cycle_servers_checked [] 2.0"),
        std::string("sentrel_alerts_raised_total [] 2.0")}) {
    EXPECT_NE(samples.find(line + "\n"), std::string::npos) << line << "\n" << samples;
  }
  EXPECT_NE(samples.find("sentrel_statistic_value [('compare', '>'), ('server', "),
            std::string::npos)
      << samples;
}

TEST(MetricsMonitorTest, AFileThatCannotBeWrittenIsSaidOnceAndStopsNothing) {
  TempDir data;
  NotesSim sim(data.file("farm.json"), R"({"servers": {"hub": {}}})");
  data.write("notes.conf",
             "metrics_file = no/such/dir/sentrel.prom\n[connections]\n* = " + sim.address() + "\n");
  make_hub_database(data);
  auto result = run_monitor(data);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("hub responded in "), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("program stopped\n")) << result.out;
  EXPECT_NE(result.err.find("no/such/dir/sentrel.prom"), std::string::npos) << result.err;
}

// A metrics_file aimed at data: each case makes the files it needs in the data directory
// (which holds monitor.db with one server and the settings file, whose second line sets
// metrics_file) and names what the refusal must say.
struct AimedCase {
  const char* name;
  const char* setting;
  std::function<void(const TempDir&)> make;
  const char* says;
};

TEST(MetricsMonitorTest, ASettingAimedAtDataIsRefusedAtStartWithNothingTouched) {
  auto linked = [](const std::string& target, const std::string& name) {
    return [=](const TempDir& data) {
      ASSERT_EQ(symlink(target.c_str(), data.file(name).c_str()), 0) << name;
    };
  };
  const AimedCase cases[] = {
      {"the database by name", "monitor.db", [](const TempDir&) {},
       "notes.conf:2: 'metrics_file' must be a file whose name ends in .prom"},
      {"the database through a link", "db.prom", linked("monitor.db", "db.prom"),
       "is the monitoring database "},
      {"the database through a link of a link", "/LINKDIR/db.prom",
       [](const TempDir& data) {
         ASSERT_EQ(mkdir(data.file("links").c_str(), 0755), 0);
         ASSERT_EQ(symlink("../monitor.db", data.file("links/next").c_str()), 0);
         ASSERT_EQ(symlink("next", data.file("links/db.prom").c_str()), 0);
       },
       "is the monitoring database "},
      {"the database by a hard link", "hard.prom",
       [](const TempDir& data) {
         ASSERT_EQ(::link(data.file("monitor.db").c_str(), data.file("hard.prom").c_str()), 0);
       },
       "is the monitoring database "},
      {"the log, which does not exist between runs", "wal.prom",
       linked("monitor.db-wal", "wal.prom"), "is the monitoring database's log "},
      {"the shared-memory file", "shm.prom", linked("monitor.db-shm", "shm.prom"),
       "is the monitoring database's shared-memory file "},
      {"the settings file", "conf.prom", linked("notes.conf", "conf.prom"),
       "is the settings file "},
      {"a file of someone else's", "other.prom",
       [](const TempDir& data) { data.write("other.prom", "node_load1 0.5\n"); },
       "it is not a metrics file this monitor wrote (its first line is \"node_load1 0.5\")"},
      {"an empty file", "empty.prom", [](const TempDir& data) { data.write("empty.prom", ""); },
       "it is an empty file"},
      {"a directory", "dir.prom",
       [](const TempDir& data) { ASSERT_EQ(mkdir(data.file("dir.prom").c_str(), 0755), 0); },
       "is not a regular file"},
      {"links in a loop", "loop.prom", linked("loop.prom", "loop.prom"), "go round in a loop"},
  };
  for (const AimedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    make_hub_database(data);
    std::string setting = c.setting;
    if (setting.starts_with("/LINKDIR/")) setting = data.file("links/") + setting.substr(9);
    data.write("notes.conf", "# the collector's file\nmetrics_file = " + setting +
                                 "\n[connections]\n* = 127.0.0.1:1\n");
    c.make(data);
    std::string database = data.read("monitor.db");
    std::string settings = data.read("notes.conf");
    std::string target = data.read(c.setting);

    // No key: a monitor that wrongly starts runs until it is killed.
    auto result = run_monitor(data, "", 20000);

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    std::string said = result.out + result.err;
    EXPECT_NE(said.find(data.file("notes.conf") + ":2: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find("Checking servers"), std::string::npos) << said;
    EXPECT_EQ(data.read("monitor.db"), database);
    EXPECT_EQ(data.read("notes.conf"), settings);
    EXPECT_EQ(data.read(c.setting), target);
    EXPECT_NE(access(data.file("monitor.db-wal").c_str(), F_OK), 0) << "the database was opened";
  }
}

TEST(MetricsMonitorTest, ALinkIsFollowedAndAFileOfAnEarlierRunIsReplaced) {
  TempDir data;
  make_hub_database(data);
  ASSERT_EQ(mkdir(data.file("collector").c_str(), 0755), 0);
  // The collector's directory holds the file; the data directory only a link to it. The file
  // is one that an earlier version of the monitor wrote: it began with its first family.
  data.write("collector/sentrel.prom", "# HELP sentrel_server_up Old.\n");
  ASSERT_EQ(symlink("collector/sentrel.prom", data.file("sentrel.prom").c_str()), 0);
  data.write("notes.conf", "metrics_file = sentrel.prom\n[connections]\n* = 127.0.0.1:1\n");

  for (int run = 0; run < 2; ++run) {
    auto result = run_monitor(data);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    struct stat info {};
    ASSERT_EQ(lstat(data.file("sentrel.prom").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
    std::string text = data.read("collector/sentrel.prom");
    EXPECT_TRUE(text.starts_with("# sentrel metrics")) << text;
    EXPECT_NE(text.find("sentrel_server_up{server=\"hub\"} 0\n"), std::string::npos) << text;
  }
}

}  // namespace
