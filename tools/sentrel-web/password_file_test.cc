/*
 * Runs the parser and the password check together on hashes made at run time, then feeds the
 * parser texts it must refuse.
 */
#include "password_file.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace web {
namespace {

std::string hash_of(const std::string& password, const char* prefix) {
  crypt_data salt{};
  const char* setting = crypt_gensalt_rn(prefix, 0, nullptr, 0, salt.setting, sizeof salt.setting);
  crypt_data made{};
  return crypt_rn(password.c_str(), setting, &made, sizeof made);
}

TEST(PasswordFile, AcceptsOnlyTheUsersOwnPassword) {
  // One text covers a comment, a blank line, a CRLF ending and two hash methods.
  const PasswordFile file = PasswordFile::parse(
      "# readers\n\nalice:" + hash_of("apple pie", "$y$") + "\r\nbob:" + hash_of("b", "$6$") + "\n",
      "users");
  EXPECT_TRUE(file.accepts("alice", "apple pie"));
  EXPECT_TRUE(file.accepts("bob", "b"));
  EXPECT_FALSE(file.accepts("alice", "b"));
  EXPECT_FALSE(file.accepts("alice", "apple pie "));
  EXPECT_FALSE(file.accepts("carol", "apple pie"));
  EXPECT_FALSE(file.accepts("", ""));
}

TEST(PasswordFile, RefusesWhatIsNotASaltedHash) {
  // In order: no colon, empty name, plain text, empty hash, a hash without "$", no text, only a
  // comment, a name given twice.
  for (const std::string text :
       {"alice\n", ":$6$abc$def\n", "alice:secret\n", "alice:\n", "alice:abJnggxhB/yJU\n", "",
        "# nobody\n", "a:$6$x$y\na:$6$x$z\n"}) {
    EXPECT_THROW(PasswordFile::parse(text, "users"), std::runtime_error) << text;
  }
  try {
    // Skipped lines count too, so the comment makes alice's line number 2.
    PasswordFile::parse("# first\nalice:plain\n", "users");
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("users, line 2"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace web
