// start_session reads notes.conf, and a settings file it cannot use stops the session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "notes/notes.h"
#include "support/testing.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string message_of(unsigned long code) {
  char buffer[512];
  error_text(code, buffer, sizeof buffer, kReserved);
  return buffer;
}

// The code start_session throws, or 0 when the session started (it is then ended again).
unsigned long start_error() {
  LNNotesSession session;
  try {
    start_session(session, kNotesApiVersion, 0, nullptr, kReserved);
    end_session(session, kReserved);
  } catch (unsigned long code) {
    return code;
  }
  return 0;
}

TEST(SessionSettingsTest, BadSettingsStopTheSessionNamingFileAndLine) {
  TempDir dir;
  ScopedEnv data("NOTES_DATA", dir.path());
  dir.write("notes.conf", "probe_timeout_ms = 100\nprobe_timeout = 5\n");
  unsigned long code = start_error();
  ASSERT_EQ(code, notes_error::kSettingsMalformed);
  EXPECT_NE(message_of(code).find(dir.file("notes.conf") + ":2: unknown key 'probe_timeout'"),
            std::string::npos)
      << message_of(code);

  std::remove(dir.file("notes.conf").c_str());
  ASSERT_EQ(mkdir(dir.file("notes.conf").c_str(), 0755), 0);
  code = start_error();
  ASSERT_EQ(code, notes_error::kSettingsUnreadable);
  EXPECT_NE(message_of(code).find(dir.file("notes.conf")), std::string::npos) << message_of(code);
}

}  // namespace
