// The real sentrel with metrics_file set: after its cycle the file holds the cycle's figures
// in the Prometheus text format, as the format's own parser reads them, whatever the server
// names hold; a file that cannot be written is said once and stops nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  auto result =
      run_command({bin_path("sentrel"), "monitor.db", "1"}, "q", {{"NOTES_DATA", data.path()}});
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
  admin(data, {"init", "monitor.db"});
  admin(data, {"add", "monitor.db", "server=hub", "status=1"});
  auto result =
      run_command({bin_path("sentrel"), "monitor.db", "1"}, "q", {{"NOTES_DATA", data.path()}});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("hub responded in "), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("program stopped\n")) << result.out;
  EXPECT_NE(result.err.find("no/such/dir/sentrel.prom"), std::string::npos) << result.err;
}

}  // namespace
