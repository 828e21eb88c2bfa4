// The command lines of Windows, on both systems: the lines themselves here; on Windows also
// the real cmd.exe running a command file with every hostile server name, which must arrive
// as one argument, byte for byte, with nothing else run.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Server names that a shell or cmd.exe would read as syntax, and names that only cmd.exe or
// the C runtime cares about: each is text, nothing more.
const std::vector<std::string> kHostileNames = {
    "mail1&echo ran>ran.txt",
    "mail1|echo ran>ran.txt",
    "mail1^&echo ran>ran.txt",
    "mail1>ran.txt",
    "mail1<ran.txt",
    "mail1 & echo ran > ran.txt",
    "(mail1)&(echo ran>ran.txt)",
    "mail1!PATH!",
    "mail1!",
    "mail1\\",
    "mail1\\\\",
    "C:\\monitor data\\",
    "mail1;echo ran>ran.txt",
    "mail1`echo ran>ran.txt`",
    "$(echo ran>ran.txt)",
    "mail1,hub",
    "mail1=hub",
    "mail 1",
    "caf\xc3\xa9",
    "-rf",
    "/c echo ran>ran.txt",
    // The Linux suite's names, less their quote (which is refused below).
    "Mail;touch${IFS}p1&&touch${IFS}p2|$(touch${IFS}p3)`touch${IFS}p4`'",
    "x;touch${IFS}p1&&touch${IFS}p2|touch${IFS}p3$(touch${IFS}p4)`touch${IFS}p5`'\\>p6",
};

// Names that cmd.exe cannot be given within quotes: refused, with the reason.
struct Refused {
  std::string name;
  std::string reason;
};
const Refused kRefusedNames[] = {
    {"mail1\"&echo ran>ran.txt&\"", "a quote (\")"},
    {"mail1%PATH%", "a percent sign (%)"},
    {"%COMSPEC% /c echo ran", "a percent sign (%)"},
    {"mail1\necho ran>ran.txt", "a line feed"},
    {"mail1\recho ran>ran.txt", "a carriage return"},
    {std::string("mail1\0echo", 10), "a NUL byte"},
    {"Mail;touch${IFS}p1&&touch${IFS}p2|$(touch${IFS}p3)`touch${IFS}p4`'\"", "a quote (\")"},
    {"x;touch${IFS}p1&&touch${IFS}p2|touch${IFS}p3$(touch${IFS}p4)`touch${IFS}p5`'\"\\>p6",
     "a quote (\")"},
};

TEST(CommandFileLine, QuotesEveryArgumentForCmdExe) {
  std::string line;
  std::string error;
  ASSERT_TRUE(command_file_line("C:\\monitor data\\serveralert.cmd",
                                {"mail1&hub", "14:7:30", "Threshold_exceeded"}, &line, &error));
  EXPECT_EQ(line,
            "cmd.exe /d /e:on /v:off /s /c \"\"C:\\monitor data\\serveralert.cmd\" \"mail1&hub\" "
            "\"14:7:30\" \"Threshold_exceeded\"\"");
  for (const std::string& name : kHostileNames) {
    ASSERT_TRUE(command_file_line("a.cmd", {name, "14:7:30"}, &line, &error)) << name;
    EXPECT_EQ(line, "cmd.exe /d /e:on /v:off /s /c \"\"a.cmd\" \"" + name + "\" \"14:7:30\"\"");
  }
}

TEST(CommandFileLine, RefusesWhatCmdExeCannotBeGivenSafely) {
  for (const Refused& refused : kRefusedNames) {
    std::string line = "unchanged";
    std::string error;
    EXPECT_FALSE(command_file_line("a.cmd", {"ok", refused.name}, &line, &error));
    EXPECT_EQ(line, "unchanged");
    EXPECT_NE(error.find("argument 2"), std::string::npos) << error;
    EXPECT_NE(error.find(refused.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "the reason is one line";
  }
  std::string line;
  std::string error;
  EXPECT_FALSE(command_file_line("C:\\100%\\a.cmd", {}, &line, &error));
  EXPECT_NE(error.find("path"), std::string::npos) << error;
  EXPECT_FALSE(command_file_line("a.cmd", {std::string(9000, 'x')}, &line, &error));
  EXPECT_NE(error.find("longer"), std::string::npos) << error;
}

// cmd.exe reads at most 8,191 characters of its line: a line of exactly that many is given to
// it whole, one more is refused rather than cut short.
TEST(CommandFileLine, TakesALineOfCmdExesLimitAndRefusesOneCharacterMore) {
  constexpr std::size_t kLimit = 8191;
  std::string line;
  std::string error;
  ASSERT_TRUE(command_file_line("C:\\alerts\\serveralert.cmd", {"14:7:30", ""}, &line, &error));
  const std::size_t room = kLimit - line.size();  // what the empty argument may hold
  for (std::size_t size : {room - 1, room, room + 1}) {
    SCOPED_TRACE(size);
    line.clear();
    error.clear();
    const std::string argument(size, 'x');
    bool taken = command_file_line("C:\\alerts\\serveralert.cmd", {"14:7:30", argument}, &line,
                                   &error);
    if (size <= room) {
      ASSERT_TRUE(taken) << error;
      EXPECT_EQ(line.size(), kLimit - room + size);
      EXPECT_EQ(line.substr(line.size() - size - 2), argument + "\"\"");
    } else {
      EXPECT_FALSE(taken);
      EXPECT_TRUE(line.empty());
      EXPECT_EQ(error, "the command line is longer than cmd.exe reads (8191 characters)");
    }
  }
}

TEST(ProgramLine, QuotesAsTheCRuntimeSplits) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"trailing\\ ", "\"trailing\\ \""},
      {"end in space\\", "\"end in space\\\\\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"a&b|c^d%e%!f", "a&b|c^d%e%!f"},
  };
  for (const Case& c : cases) {
    std::string line;
    std::string error;
    ASSERT_TRUE(program_line("C:\\agents\\page.exe", {c.argument}, &line, &error));
    EXPECT_EQ(line, "\"C:\\agents\\page.exe\" " + c.quoted) << c.argument;
  }
  std::string line;
  std::string error;
  EXPECT_FALSE(program_line("page.exe", {std::string("a\0b", 3)}, &line, &error));
  EXPECT_EQ(error, "argument 1 holds a NUL byte");
}

#ifdef _WIN32
// Whether a file is there that a name above would have made, had any of it run.
bool something_ran(const fs::path& directory) {
  for (const char* made : {"ran.txt", "p1", "p2", "p3", "p4", "p5", "p6"}) {
    if (fs::exists(directory / made)) return true;
  }
  return false;
}

// The real thing: cmd.exe runs a command file that hands all its arguments (%*) to a program
// that records the command line it received: each name must be there as one quoted argument,
// byte for byte, and nothing else may have run.
const char kRecordingCommandFile[] = "@\"%~dp0recorder.exe\" raw \"%~dp0args.txt\" %*\r\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CommandFileUnderCmdExe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sentrel-cmd " +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "serveralert.cmd", std::ios::binary) << kRecordingCommandFile;
    fs::copy_file(SENTREL_TEST_CHILD, dir_ / "recorder.exe");
    saved_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(saved_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Starts the command file as an alert does; the arguments that it received, or "" when it
  // wrote none within a while.
  std::string alert(const std::string& name, std::string* error) {
    std::error_code ignored;
    fs::remove(dir_ / "args.txt", ignored);
    if (!start_detached("serveralert.cmd", {name, "14:7:30", "Threshold_exceeded"}, error)) {
      return "refused";
    }
    // Wine's rename is not always seen whole at once: the record counts once it reads.
    std::string line;
    for (int i = 0; i < 6000 && (line = read_file(dir_ / "args.txt")).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::size_t arguments = line.find("args.txt\" ");
    return arguments == std::string::npos ? line : line.substr(arguments + 10);
  }
  fs::path dir_;
  fs::path saved_;
};

TEST_F(CommandFileUnderCmdExe, EveryHostileNameArrivesAsOneArgumentByteForByte) {
  for (const std::string& name : kHostileNames) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_EQ(alert(name, &error), "\"" + name + "\" \"14:7:30\" \"Threshold_exceeded\"") << error;
    EXPECT_FALSE(something_ran(dir_)) << "nothing else may run";
  }
}

TEST_F(CommandFileUnderCmdExe, NamesItCannotPassAreRefusedAndNothingRuns) {
  for (const Refused& refused : kRefusedNames) {
    std::string error;
    EXPECT_EQ(alert(refused.name, &error), "refused");
    EXPECT_NE(error.find("serveralert.cmd: argument 1"), std::string::npos) << error;
    EXPECT_FALSE(something_ran(dir_));
  }
}
#endif

}  // namespace
}  // namespace platform
