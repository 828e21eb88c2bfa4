// The metrics file against real parts: server documents of a SQLite database in a temporary
// data directory, the text read back by the format's reference parser (the Python client's),
// and files written into real directories.
#include "monitor/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <csignal>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alerts/alert_dispatch.h"
#include "notes/notes_admin.h"
#include "schema/server_document.h"
#include "support/testing.h"

namespace {

using testing_support::TempDir;

// Reads the file given as its argument with the reference parser and prints its samples as
// JSON; fails (exit 1, the reason on standard error) on anything the parser refuses, on bytes
// that are not UTF-8, on a family without # HELP or # TYPE, and on a repeated series.
constexpr const char* kParserScript = R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1], encoding="utf-8", errors="strict", newline="").read()
samples, seen = [], set()
for family in text_string_to_metric_families(text):
    if family.type == "unknown" or not family.documentation:
        sys.exit("family without # TYPE or # HELP: " + family.name)
    for sample in family.samples:
        key = (sample.name, tuple(sorted(sample.labels.items())))
        if key in seen:
            sys.exit("repeated series: " + repr(key))
        seen.add(key)
        samples.append({"family": family.name, "type": family.type, "name": sample.name,
                        "labels": sample.labels, "value": sample.value})
print(json.dumps(samples))
)";

// The Python that has the reference parser; empty when none has it.
std::string parser_python() {
  static const std::string found = [] {
    for (std::vector<std::string> python :
         {std::vector<std::string>{"/usr/bin/python3"}, {"/usr/bin/env", "python3"}}) {
      python.insert(python.end(), {"-c", "import prometheus_client.parser"});
      if (access(python[0].c_str(), X_OK) != 0) continue;
      if (testing_support::run_command(python).status == 0) return python[0];
    }
    return std::string();
  }();
  return found;
}

struct Parsed {
  bool ok = false;
  std::string error;
  nlohmann::json samples;
};

Parsed parse_with_reference(const TempDir& dir, const std::string& file) {
  Parsed parsed;
  dir.write("parse.py", kParserScript);
  std::vector<std::string> command = {parser_python()};
  if (command[0] == "/usr/bin/env") command.push_back("python3");
  command.insert(command.end(), {dir.file("parse.py"), file});
  testing_support::CommandResult result = testing_support::run_command(command);
  parsed.ok = result.status == 0;
  parsed.error = result.err;
  if (parsed.ok) parsed.samples = nlohmann::json::parse(result.out);
  return parsed;
}

#define SKIP_WITHOUT_PARSER()                                                                \
  if (parser_python().empty())                                                               \
  GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/setup installs it): " \
                  "the format's reference parser is missing"

// A sample's name and labels as one key, such as
// sentrel_statistic_value{compare=<,server=mail1,statistic=Mem.Free}.
using Series = std::map<std::string, double>;

Series series_of(const nlohmann::json& samples) {
  Series series;
  for (const auto& sample : samples) {
    std::string key = sample["name"].get<std::string>() + "{";
    bool first = true;
    for (const auto& [label, value] : sample["labels"].items()) {  // sorted by label
      key += (first ? "" : ",") + label + "=" + value.get<std::string>();
      first = false;
    }
    series[key + "}"] = sample["value"].get<double>();
  }
  return series;
}

// One session for the suite, and a fresh database for each test.
class MetricsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new TempDir;
    env_ = new testing_support::ScopedEnv("NOTES_DATA", data_->path());
    start_session(session_, 0, 0, nullptr, kReserved);
  }
  static void TearDownTestSuite() {
    end_session(session_, kReserved);
    delete env_;
    delete data_;
  }
  void SetUp() override {
    static int counter = 0;
    std::string file = "metrics" + std::to_string(++counter) + ".db";
    create_database(file);
    find_database(file, "", database_);
    open_database(database_);
  }
  void TearDown() override { close_database(database_); }

  using Values = std::vector<std::string>;
  // An open, never-stored server document with text items of the given values.
  LNDocument document(const std::vector<std::pair<const char*, Values>>& items) {
    LNDocument document;
    create_document(database_, document);
    for (const auto& [name, values] : items) {
      LNText list;
      for (const std::string& value : values) append_text(list, value);
      add_item(document, name, list, kItemFlags, kItemReplace, kReserved);
    }
    return document;
  }
  // Gives the document "server_response_ms" as the check writes it: a number item.
  static void add_response(LNDocument& document, double ms) {
    LNNumbers response;
    set_numbers(response, ms);
    add_item(document, item::kServerResponseMs, response, kItemFlags, kItemReplace, kReserved);
  }

  LNDatabase database_;
  static inline LNNotesSession session_;
  static inline TempDir* data_ = nullptr;
  static inline testing_support::ScopedEnv* env_ = nullptr;
};

// A name that needs every escape of the format, and holds a byte that is no UTF-8.
const std::string kAwkwardName = "we\"ird\\name\nwith \"quotes\" \xff caf\xc3\xa9";
const std::string kAwkwardNameRead = "we\"ird\\name\nwith \"quotes\" \xef\xbf\xbd caf\xc3\xa9";

TEST_F(MetricsTest, ACycleOfServersReadsBackThroughTheReferenceParser) {
  SKIP_WITHOUT_PARSER();
  CycleFigures figures;
  // Up, with three statistics: one without a recorded value (a reply without one) and one
  // whose comparison alerts on nothing.
  LNDocument mail1 = document({{item::kServer, {"mail1"}},
                               {item::kStatus, {status_code::kAnswered}},
                               {item::kStatName, {"Mem.Free", "Disk.Used", "Users"}},
                               {item::kStatValue, {"100", "90", "5"}},
                               {item::kStatCompare, {"<", ">", "="}},
                               {item::kStatResult, {"", "250", "", "3"}}});
  add_response(mail1, 12);
  record_server(figures, mail1);
  // Not answering: no response time, and its values of a cycle ago are not shown.
  record_server(figures, document({{item::kServer, {"old"}},
                                   {item::kStatus, {status_code::kNotAnswering}},
                                   {item::kStatName, {"Users"}},
                                   {item::kStatValue, {"10"}},
                                   {item::kStatCompare, {">"}},
                                   {item::kStatResult, {"", "7"}}}));
  // A statistic alert is up; the list ends at the first statistic without a comparison; a
  // repeated statistic is shown once.
  LNDocument hub = document({{item::kServer, {"hub"}},
                             {item::kStatus, {status_code::kStatisticAlert}},
                             {item::kStatName, {"Queue", "Queue", "Lost"}},
                             {item::kStatValue, {"50", "60", "1"}},
                             {item::kStatCompare, {">", ">"}},
                             {item::kStatResult, {"", "75", "80"}}});
  add_response(hub, 3.5);
  record_server(figures, hub);
  // Every escape; a status that is no number; a target that is no number.
  LNDocument awkward = document({{item::kServer, {kAwkwardName}},
                                 {item::kStatus, {"x"}},
                                 {item::kStatName, {"a\"b\\c\nd"}},
                                 {item::kStatValue, {"lots"}},
                                 {item::kStatCompare, {"\""}}});
  record_server(figures, awkward);
  // The second document of a name, and one without a name: checked, but no series.
  record_server(figures, document({{item::kServer, {"mail1"}}, {item::kStatus, {"99"}}}));
  record_server(figures, document({{item::kStatus, {status_code::kAnswered}}}));
  figures.duration_seconds = 1.5;
  figures.completed_at_seconds = 1767225600.25;

  TempDir dir;
  MetricsFile file(dir.file("sentrel.prom"));
  ASSERT_TRUE(file.write_text(metrics_text(figures, AlertCounts{7, 2})));
  Parsed parsed = parse_with_reference(dir, file.path());
  ASSERT_TRUE(parsed.ok) << parsed.error << "\n" << dir.read("sentrel.prom");

  const std::string a = kAwkwardNameRead;
  const Series expected = {
      {"sentrel_server_up{server=mail1}", 1},
      {"sentrel_server_up{server=old}", 0},
      {"sentrel_server_up{server=hub}", 1},
      {"sentrel_server_up{server=" + a + "}", 0},
      {"sentrel_server_response_milliseconds{server=mail1}", 12},
      {"sentrel_server_response_milliseconds{server=hub}", 3.5},
      {"sentrel_server_status{server=mail1}", 1},
      {"sentrel_server_status{server=old}", 99},
      {"sentrel_server_status{server=hub}", 66},
      {"sentrel_statistic_value{compare=<,server=mail1,statistic=Mem.Free}", 250},
      {"sentrel_statistic_value{compare==,server=mail1,statistic=Users}", 3},
      {"sentrel_statistic_value{compare=>,server=hub,statistic=Queue}", 75},
      // Disk.Used was answered without a value: unknown to the server, so no value above.
      {"sentrel_statistic_known{compare=<,server=mail1,statistic=Mem.Free}", 1},
      {"sentrel_statistic_known{compare=>,server=mail1,statistic=Disk.Used}", 0},
      {"sentrel_statistic_known{compare==,server=mail1,statistic=Users}", 1},
      {"sentrel_statistic_known{compare=>,server=hub,statistic=Queue}", 1},
      {"sentrel_statistic_target{compare=<,server=mail1,statistic=Mem.Free}", 100},
      {"sentrel_statistic_target{compare=>,server=mail1,statistic=Disk.Used}", 90},
      {"sentrel_statistic_target{compare==,server=mail1,statistic=Users}", 5},
      {"sentrel_statistic_target{compare=>,server=old,statistic=Users}", 10},
      {"sentrel_statistic_target{compare=>,server=hub,statistic=Queue}", 50},
      {"sentrel_cycle_duration_seconds{}", 1.5},
      {"sentrel_cycle_servers_checked{}", 6},
      {"sentrel_cycle_last_completed_timestamp_seconds{}", 1767225600.25},
      {"sentrel_alerts_raised_total{}", 7},
      {"sentrel_alerts_failed_total{}", 2},
  };
  EXPECT_EQ(series_of(parsed.samples), expected) << dir.read("sentrel.prom");
  for (const auto& sample : parsed.samples) {
    std::string name = sample["name"];
    bool counter = name.ends_with("_total");
    EXPECT_EQ(sample["type"], counter ? "counter" : "gauge") << name;
  }
}

TEST_F(MetricsTest, TheParserRefusesABrokenLabelSoItsVerdictMeansSomething) {
  SKIP_WITHOUT_PARSER();
  TempDir dir;
  dir.write("broken.prom", "# HELP a A.\n# TYPE a gauge\na{server=\"we\"ird\"} 1\n");
  EXPECT_FALSE(parse_with_reference(dir, dir.file("broken.prom")).ok);
  dir.write("twice.prom", "# HELP a A.\n# TYPE a gauge\na{server=\"x\"} 1\na{server=\"x\"} 2\n");
  EXPECT_FALSE(parse_with_reference(dir, dir.file("twice.prom")).ok);
}

TEST_F(MetricsTest, AlertsRaisedAndFailedAreCountedByTheDispatch) {
  TempDir work;
  work.write("fails.sh", "#!/bin/sh\nexit 3\n", true);
  set_agent(database_, "(Server Alert)", work.file("fails.sh"), {});
  AlertCounts before = alert_counts();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // No "server": nothing raised.
  dispatch_alert(database_, document({{item::kCmdEnabled, {"0"}}}), "server");
  // Raised, with no reaction switched on.
  dispatch_alert(database_, document({{item::kServer, {"mail1"}}}), "server");
  // Raised, and the agent fails.
  dispatch_alert(database_, document({{item::kServer, {"mail2"}}, {item::kAgentEnabled, {"1"}}}),
                 "server");
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(out, "alert could not be completed\n");
  AlertCounts after = alert_counts();
  EXPECT_EQ(after.raised - before.raised, 2u);
  EXPECT_EQ(after.failed - before.failed, 1u);
}

TEST(MetricsNumber, IsTheFormatsFormInAnyLocale) {
  // A locale with a decimal comma, where the machine has one.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.125, "0.125"},
      {1767225600.25, "1767225600.25"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(metrics_number(value), text) << text;
  std::setlocale(LC_ALL, "C");
}

TEST(MetricsLabelValue, EscapesWhatTheFormatSaysAndReplacesBytesThatAreNoUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"mail1", "mail1"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tstays", "tab\tstays"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7"},
      {"latin1 caf\xe9", "latin1 caf\xef\xbf\xbd"},
      {"cut \xc3", "cut \xef\xbf\xbd"},                                  // ends mid-sequence
      {"over\xc0\xaf", "over\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong "/"
      {"half\xed\xa0\x80", "half\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"big\xf4\x90\x80\x80", "big\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"quote after bad \xff\"", "quote after bad \xef\xbf\xbd\\\""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(metrics_label_value(text), escaped) << text;
}

// The names in the directory, "." and ".." aside.
std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

TEST(MetricsFileWrite, ReplacesTheFileWholeByARenameWithMode0644) {
  TempDir dir;
  std::string path = dir.file("sentrel.prom");
  dir.write("sentrel.prom", "old content\n");
  int old_fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  struct stat before {};
  ASSERT_EQ(fstat(old_fd, &before), 0);

  mode_t old_mask = umask(077);  // the mode must not depend on the monitor's umask
  MetricsFile file(path);
  testing::internal::CaptureStderr();
  bool written = file.write_text("new content\n");
  std::string err = testing::internal::GetCapturedStderr();
  umask(old_mask);

  ASSERT_TRUE(written);
  EXPECT_EQ(err, "");
  EXPECT_EQ(dir.read("sentrel.prom"), "new content\n");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the file was rewritten in place";
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  // A reader that had the old file open still reads it whole.
  char buffer[64] = {};
  EXPECT_EQ(pread(old_fd, buffer, sizeof buffer - 1, 0), 12);
  EXPECT_STREQ(buffer, "old content\n");
  close(old_fd);
  // No temporary file is left beside it.
  EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"sentrel.prom"});
}

TEST(MetricsFileWrite, AFailureIsSaidOnceUntilAWriteSucceedsAgain) {
  TempDir dir;
  std::string directory = dir.file("collector");
  MetricsFile file(directory + "/sentrel.prom");
  auto write = [&](std::string* err) {
    testing::internal::CaptureStderr();
    bool written = file.write_text("sentrel_cycle_servers_checked 1\n");
    *err = testing::internal::GetCapturedStderr();
    return written;
  };
  std::string err;
  // The directory does not exist yet.
  EXPECT_FALSE(write(&err));
  EXPECT_EQ(err,
            "metrics file " + file.path() + " could not be written: No such file or directory\n");
  EXPECT_FALSE(write(&err));
  EXPECT_EQ(err, "");
  // It appears: the write succeeds, silently.
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  EXPECT_TRUE(write(&err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(dir.read("collector/sentrel.prom"), "sentrel_cycle_servers_checked 1\n");
  // It goes again: the next failure is said again, once.
  ASSERT_EQ(unlink(file.path().c_str()), 0);
  ASSERT_EQ(rmdir(directory.c_str()), 0);
  EXPECT_FALSE(write(&err));
  EXPECT_NE(err.find("could not be written"), std::string::npos) << err;
  EXPECT_FALSE(write(&err));
  EXPECT_EQ(err, "");
}

TEST(MetricsFileWrite, APathUnderAFileOrADirectoryItselfFailsWithoutThrowing) {
  TempDir dir;
  for (const std::string& path : {std::string("/dev/null/sentrel.prom"), dir.path() + "/"}) {
    MetricsFile file(path);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.write_text("x 1\n")) << path;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("metrics file " + path + " could not be written: ", 0), 0u) << err;
  }
  EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{});
}

TEST(MetricsFileWrite, ALinkTurnedToAGuardedFileMeanwhileIsNeverWritten) {
  TempDir dir;
  dir.write("monitor.db", "the database\n");
  ASSERT_EQ(symlink("metrics.out", dir.file("sentrel.prom").c_str()), 0);
  MetricsFile file(dir.file("sentrel.prom"), guarded_files(dir.file("monitor.db"), dir.file("c")));
  ASSERT_TRUE(file.write_text("x 1\n"));
  EXPECT_EQ(dir.read("metrics.out"), "x 1\n");
  // Turned after the check at start: the write is refused, once, and the database kept.
  ASSERT_EQ(unlink(dir.file("sentrel.prom").c_str()), 0);
  ASSERT_EQ(symlink("monitor.db", dir.file("sentrel.prom").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(file.write_text("x 2\n"));
  EXPECT_FALSE(file.write_text("x 3\n"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "metrics file " + file.path() + " could not be written: " +
                     dir.file("monitor.db") + " is the monitoring database\n");
  EXPECT_EQ(dir.read("monitor.db"), "the database\n");
}

// A farm whose text takes many pieces: every family, and the first server down, so that the
// response and status families begin only at a later server.
CycleFigures large_farm(int servers) {
  CycleFigures figures;
  for (int i = 0; i < servers; ++i) {
    ServerFigures server;
    server.name = "srv" + std::to_string(i) + (i % 7 == 0 ? " \"east\"" : "");
    server.up = i != 0;
    if (i != 0) {
      server.status = 1;
      server.response_ms = 0.5 + i % 40;
    }
    server.statistics.push_back({"Mem.Free", "<", 1e9,
                                 server.up ? std::optional<double>(i) : std::nullopt,
                                 server.up ? std::optional<bool>(true) : std::nullopt});
    server.statistics.push_back({"Users", ">", 250, std::nullopt, std::optional<bool>(false)});
    figures.servers.push_back(std::move(server));
  }
  figures.servers_checked = servers;
  figures.duration_seconds = 2.25;
  figures.completed_at_seconds = 1767225600;
  return figures;
}

TEST(MetricsFileWrite, ALargeFarmGoesOutInBoundedPiecesWithTheBytesOfTheWholeText) {
  CycleFigures figures = large_farm(40000);
  const std::string whole = metrics_text(figures, alert_counts());
  ASSERT_GT(whole.size(), 8 * kMetricsPieceSize);

  std::string joined;
  std::size_t pieces = 0, largest = 0;
  ASSERT_TRUE(write_metrics(figures, alert_counts(), [&](std::string_view piece) {
    ++pieces;
    largest = std::max(largest, piece.size());
    joined.append(piece);
    return true;
  }));
  EXPECT_EQ(joined, whole);
  EXPECT_GT(pieces, 8u);
  EXPECT_LE(largest, kMetricsPieceSize + 1024);

  // A piece refused: nothing more is handed on.
  int handed = 0;
  EXPECT_FALSE(write_metrics(figures, alert_counts(), [&](std::string_view) {
    ++handed;
    return handed < 3;
  }));
  EXPECT_EQ(handed, 3);

  TempDir dir;
  dir.write("sentrel.prom", "old content\n");
  MetricsFile file(dir.file("sentrel.prom"));
  ASSERT_TRUE(file.write(figures));
  EXPECT_TRUE(dir.read("sentrel.prom") == whole) << "the file differs from the whole text";
  EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"sentrel.prom"});
}

// A write that fails after some pieces are on the disk (here at the file-size limit) says so
// once, removes the new file and leaves the old one whole; the next write after the limit is
// lifted succeeds.
TEST(MetricsFileWrite, AWriteStoppedPartWayLeavesTheOldFileAndNoPartialFile) {
  CycleFigures figures = large_farm(40000);
  TempDir dir;
  dir.write("sentrel.prom", "old content\n");
  MetricsFile file(dir.file("sentrel.prom"));

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = 3 * kMetricsPieceSize + 100;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  testing::internal::CaptureStderr();
  bool written = file.write(figures);
  std::string err = testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(written);
  EXPECT_EQ(err, "metrics file " + file.path() +
                     " could not be written: File too large (the file-size limit, ulimit -f)\n");
  EXPECT_EQ(dir.read("sentrel.prom"), "old content\n");
  EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"sentrel.prom"});

  testing::internal::CaptureStderr();
  EXPECT_TRUE(file.write(figures));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(dir.read("sentrel.prom") == metrics_text(figures, alert_counts()));
}

}  // namespace
