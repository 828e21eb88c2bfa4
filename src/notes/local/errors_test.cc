#include "notes/local/errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "notes/local/session.h"
#include "notes/notes.h"

namespace {

std::string message(unsigned long code, std::size_t size = 512) {
  std::string buffer(size, '\xff');
  error_text(code, buffer.data(), buffer.size(), kReserved);
  return buffer.c_str();
}

// Throws `code` with `detail` the way the layer's operations do.
void throw_with_detail(unsigned long code, const std::string& detail) {
  try {
    notes_local::fail(code, detail);
  } catch (unsigned long) {
  }
}

// Every code that the header of status codes declares: a code added there must get a text
// of its own in the table.
std::set<unsigned long> declared_codes() {
  std::string header = std::string(__FILE__);
  header = header.substr(0, header.rfind("/local/")) + "/notes_errors.h";
  std::ifstream in(header);
  std::stringstream text;
  text << in.rdbuf();
  std::set<unsigned long> codes;
  std::regex declaration(R"(constexpr unsigned long k\w+ = 0x([0-9A-Fa-f]+);)");
  std::string source = text.str();
  for (std::sregex_iterator it(source.begin(), source.end(), declaration), end; it != end; ++it)
    codes.insert(std::stoul((*it)[1].str(), nullptr, 16));
  return codes;
}

TEST(ErrorText, EveryCodeHasItsOwnTextFromTheTable) {
  std::set<unsigned long> codes;
  std::set<std::string> texts;
  for (const notes_local::ErrorText& entry : notes_local::error_texts()) {
    EXPECT_TRUE(codes.insert(entry.code).second) << "code twice: " << std::hex << entry.code;
    ASSERT_NE(entry.text, nullptr);
    EXPECT_NE(std::string(entry.text), "") << std::hex << entry.code;
    EXPECT_TRUE(texts.insert(entry.text).second) << "shared text: " << entry.text;
    throw_with_detail(entry.code, "");  // no detail left from an earlier failure
    EXPECT_EQ(message(entry.code), entry.text);
  }
  std::set<unsigned long> declared = declared_codes();
  ASSERT_FALSE(declared.empty()) << "notes_errors.h not read";
  EXPECT_EQ(codes, declared);
}

TEST(ErrorText, DetailsUnknownCodesAndShortBuffers) {
  throw_with_detail(notes_error::kDatabaseNotFound, "/srv/sentrel/monitor.db");
  EXPECT_EQ(message(notes_error::kDatabaseNotFound),
            "database file not found: /srv/sentrel/monitor.db");
  // The detail belongs to its code's last failure: one without a detail clears it.
  throw_with_detail(notes_error::kDatabaseNotFound, "");
  EXPECT_EQ(message(notes_error::kDatabaseNotFound), "database file not found");
  EXPECT_EQ(message(0x1234), "unknown Notes error 0x1234");
  EXPECT_EQ(message(notes_error::kDatabaseBusy, 8), "databas");
  error_text(notes_error::kDatabaseBusy, nullptr, 0, kReserved);  // nothing to write into
}

}  // namespace
