// sentrel-web's HTTP side, end to end: the real program on a real database, spoken to with
// raw bytes.
#include <crypt.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/testing.h"
#include "web_process.h"

namespace {

using testing_support::run_admin;
using testing_support::TempDir;
using web_testing::get;
using web_testing::HttpReply;
using web_testing::WebProcess;

// Each test gets a new fixture, and with it a directory and database of its own. Tests make their
// WebProcess as a local variable, so the server has ended by the time `data` removes the directory
// it was using.
class WebHttp : public ::testing::Test {
 protected:
  // Later tests count on exactly these two rows: mail1 with status 1 counts as answering, hub with
  // status 99 as not responding. Adding a server here changes the totals they expect, such as 250
  // rows in the paging test.
  void SetUp() override {
    run_admin(data.path(), {"init", "m.db"});
    run_admin(data.path(),
              {"add", "m.db", "server=mail1", "status=1", "server_response_ms:number=47",
               "server_check_dt:datetime=2026-12-21T07:30:00Z"});
    run_admin(data.path(), {"add", "m.db", "server=hub", "status=99"});
  }
  TempDir data;
};

void expect_safety_headers(const HttpReply& reply, const std::string& what) {
  // A missing header reads as an empty string, which would satisfy the "unsafe-inline" check below
  // on its own. This check is the one that fails when there is no policy at all.
  EXPECT_NE(reply.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos)
      << what;
  EXPECT_EQ(reply.header("Content-Security-Policy").find("unsafe-inline"), std::string::npos)
      << what;
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << what;
}

TEST_F(WebHttp, AnswersKnownPathsAndRefusesTheRest) {
  WebProcess web(data.path(), "m.db");
  // The targets go out exactly as written, with no client tidying "..", so the server itself has
  // to deal with them. "h%75b" decodes to "hub" (0x75 is "u") and must find that server;
  // "hub%00evil" must not, as it would if the name were cut at the zero byte.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1", 200},
      {"HEAD / HTTP/1.1", 200},
      {"GET /?state=problem&sort=name&order=desc&page=1&name=ma HTTP/1.1", 200},
      {"GET /servers/mail1 HTTP/1.1", 200},
      {"GET /api/v1/summary HTTP/1.1", 200},
      {"GET /api/v1/servers?state=not_responding HTTP/1.1", 200},
      {"GET /api/v1/servers/hub HTTP/1.1", 200},
      {"GET /assets/style.css HTTP/1.1", 200},
      {"GET /servers/h%75b HTTP/1.1", 200},
      {"GET /servers/hub%00evil HTTP/1.1", 404},
      {"GET /servers/nobody HTTP/1.1", 404},
      {"GET /api/v1/servers/nobody HTTP/1.1", 404},
      {"GET /api/v2/summary HTTP/1.1", 404},
      {"GET /etc/passwd HTTP/1.1", 404},
      {"GET /assets/../m.db HTTP/1.1", 404},
      {"GET /m.db HTTP/1.1", 404},
      {"GET /?state=sideways HTTP/1.1", 400},
      {"GET /api/v1/servers?page=0 HTTP/1.1", 400},
      {"POST / HTTP/1.1", 405},
      {"PUT /api/v1/summary HTTP/1.1", 405},
      {"DELETE /servers/mail1 HTTP/1.1", 405},
      {"OPTIONS * HTTP/1.1", 405},
  };
  for (const auto& c : cases) {
    // Each case is only a request line; the headers are added here. "Connection: close" matters
    // because http_exchange reads until the server closes, and would otherwise wait for its own 20
    // second deadline.
    const HttpReply reply = web_testing::http_exchange(
        web.port(), c.request + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, c.status) << c.request << "\n" << reply.head;
    // Checked for every status, so the error replies have to carry these headers as well as the
    // pages.
    expect_safety_headers(reply, c.request);
    if (c.status == 405) {
      EXPECT_EQ(reply.header("Allow"), "GET, HEAD") << c.request;
    }
  }
}

TEST_F(WebHttp, EntityTagsAnswerNotModifiedUntilTheDatabaseChanges) {
  WebProcess web(data.path(), "m.db");
  for (const std::string path :
       {"/api/v1/summary", "/api/v1/servers", "/api/v1/servers/mail1", "/servers/mail1"}) {
    const HttpReply first = get(web.port(), path);
    ASSERT_EQ(first.status, 200) << path;
    const std::string tag = first.header("ETag");
    ASSERT_FALSE(tag.empty()) << path;
    // If-None-Match may hold a list. The current tag stands second here, so a server that compared
    // only the first entry, or the whole header value, would answer 200.
    const HttpReply again = get(web.port(), path, "If-None-Match: \"other\", " + tag + "\r\n");
    EXPECT_EQ(again.status, 304) << path;
    EXPECT_EQ(again.body, "") << path;
    // The reverse case: a tag that does not match must bring the full reply, not a 304.
    EXPECT_EQ(get(web.port(), path, "If-None-Match: \"other\"\r\n").status, 200) << path;
  }
  // The tag is taken before the database changes, so it describes the old content when it is sent
  // again below.
  const std::string tag = get(web.port(), "/api/v1/summary").header("ETag");
  run_admin(data.path(), {"set", "m.db", "hub", "status=1"});
  HttpReply changed;
  // The change need not show in the very next reply, so the old tag is sent until it stops
  // matching. `changed` is captured by reference and keeps the last reply for the check that
  // follows.
  EXPECT_TRUE(testing_support::wait_until([&] {
    changed = get(web.port(), "/api/v1/summary", "If-None-Match: " + tag + "\r\n");
    return changed.status == 200;
  }));
  // mail1 was answering already, and hub has just gone from status 99 to 1, which makes two.
  EXPECT_EQ(nlohmann::json::parse(changed.body)["counts"]["answering"], 2);
}

TEST_F(WebHttp, LimitsTheRequestAndRefusesBodies) {
  WebProcess web(data.path(), "m.db");
  const std::string long_target = "/?name=" + std::string(40000, 'a');
  const HttpReply long_line = get(web.port(), long_target);
  // Any 4xx will do here and for the header flood: the test fixes that the request is refused as
  // the client's error, not which code says so.
  EXPECT_GE(long_line.status, 400) << long_line.head;
  EXPECT_LT(long_line.status, 500) << long_line.head;
  std::string many_headers;
  // About 53 kB of headers in all, each of them short, so this tests the total size or number and
  // not the length of one line.
  for (int i = 0; i < 2000; ++i)
    many_headers += "X-Filler-" + std::to_string(i) + ": 0123456789\r\n";
  const HttpReply flood = get(web.port(), "/", many_headers);
  EXPECT_GE(flood.status, 400) << flood.head;
  EXPECT_LT(flood.status, 500) << flood.head;
  const HttpReply body = web_testing::http_exchange(
      web.port(),
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(body.status, 413);
  // A chunked body declares no length in advance, so a check of Content-Length alone would miss
  // it.
  const HttpReply chunked =
      web_testing::http_exchange(web.port(),
                                 "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 413);
  // The same process must still serve an ordinary request after the four refusals.
  EXPECT_EQ(get(web.port(), "/").status, 200);
}

// Slow clients hold a connection each, never a thread: with 500 of them sending their
// request a byte at a time, the page still answers, and a connection that goes quiet is
// closed after the idle time.
TEST_F(WebHttp, FiveHundredSlowConnectionsDoNotStopThePage) {
  // A short idle time lets the closing be seen well within the 30 seconds allowed at the end.
  WebProcess web(data.path(), "m.db", {"--idle-timeout", "3"});
  std::vector<int> slow;
  for (int i = 0; i < 500; ++i) {
    const int fd = web_testing::connect_loopback(web.port());
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
    slow.push_back(fd);
  }
  // Follows the "G" already sent. The four rounds send only "E", "T", " " and "/", so no request
  // is ever completed and each connection stays waiting for more.
  const std::string trickle = "ET / HTTP/1.1\r\nHost: x\r\n";
  for (std::size_t k = 0; k < 4; ++k) {
    // MSG_NOSIGNAL matters here: if the server had closed a connection, a plain send could raise
    // SIGPIPE and end the whole test process.
    for (int fd : slow) ::send(fd, trickle.data() + k, 1, MSG_NOSIGNAL);
    const auto start = std::chrono::steady_clock::now();
    const HttpReply page = get(web.port(), "/");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(page.status, 200) << "round " << k;
    EXPECT_LT(took, std::chrono::seconds(5)) << "round " << k;
  }
  // Gone quiet: each is closed once the idle time has passed.
  std::size_t closed = 0;
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        // Every pass counts again from zero. A connection that has ended keeps reporting it, so it
        // is counted in each later pass too.
        closed = 0;
        for (int fd : slow) {
          pollfd ready{fd, POLLIN, 0};
          char byte;
          // Zero from recv is an orderly close and a negative value, once poll has reported the
          // socket, a reset; both count as closed. If the server sends bytes before closing, each
          // pass takes one of them, and the connection counts as open until they are used up.
          if (::poll(&ready, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
        }
        return closed == slow.size();
      },
      30000))
      << closed << " of " << slow.size() << " closed";
  for (int fd : slow) ::close(fd);
}

// On loopback without a password, a request must name this machine as its Host: a web site
// that points its own name at 127.0.0.1 cannot have a visitor's browser read the page.
TEST_F(WebHttp, RefusesHostNamesOtherThanLoopbacks) {
  WebProcess web(data.path(), "m.db", {"--host-name", "status.example.org"});
  struct Case {
    std::string host_line;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: 127.0.0.2:7180\r\n", 200},
      {"Host: localhost:7180\r\n", 200},
      {"Host: LocalHost\r\n", 200},
      {"Host: [::1]:7180\r\n", 200},
      {"Host: Status.Example.org:443\r\n", 200},
      {"Host: attacker.example\r\n", 421},
      {"Host: attacker.example:7180\r\n", 421},
      {"Host: 127.0.0.1.attacker.example\r\n", 421},
      {"Host: 10.0.0.1\r\n", 421},
      {"Host: [::1\r\n", 421},
  };
  for (const auto& c : cases) {
    // Not sent with get(), which would add a Host line of its own.
    const HttpReply reply = web_testing::http_exchange(
        web.port(), "GET /api/v1/summary HTTP/1.1\r\n" + c.host_line + "Connection: close\r\n\r\n");
    EXPECT_EQ(reply.status, c.status) << c.host_line;
  }
  // HTTP/1.0 allows a request without Host, so this is a well-formed request whose only problem is
  // the missing name.
  const HttpReply none =
      web_testing::http_exchange(web.port(), "GET /api/v1/summary HTTP/1.0\r\n\r\n");
  EXPECT_EQ(none.status, 421);
}

// Gives UTC in the form the database items use, such as 2026-12-21T07:30:00Z. That is 20
// characters and the closing zero, well inside the buffer.
std::string iso_time_seconds_ago(int seconds) {
  const std::time_t when = std::time(nullptr) - seconds;
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// No watched server checked for two intervals: the monitor seems stopped. A server not
// watched keeps its old check and does not count.
TEST_F(WebHttp, WarnsWhenNoServerWasCheckedForTwoIntervals) {
  // hub is taken out of the watched servers but given a check from this moment. If it counted, its
  // fresh time would hide that mail1 is overdue.
  run_admin(data.path(), {"set", "m.db", "hub", "status=0",
                          "server_check_dt:datetime=" + iso_time_seconds_ago(0)});
  // At 100 seconds old, this check is past two intervals of 45 (90 seconds) but within two of 80
  // (160 seconds). The same data therefore gives a warning in the first run below and none in the
  // second, with a minute to spare for a slow machine.
  run_admin(data.path(),
            {"set", "m.db", "mail1", "server_check_dt:datetime=" + iso_time_seconds_ago(100)});
  {
    WebProcess web(data.path(), "m.db", {"--interval", "45"});
    const HttpReply page = get(web.port(), "/");
    EXPECT_NE(page.body.find("The monitor seems stopped since"), std::string::npos);
    EXPECT_EQ(
        nlohmann::json::parse(get(web.port(), "/api/v1/summary").body)["monitor_seems_stopped"],
        true);
  }
  WebProcess web(data.path(), "m.db", {"--interval", "80"});
  EXPECT_EQ(get(web.port(), "/").body.find("seems stopped"), std::string::npos);
  const auto summary = nlohmann::json::parse(get(web.port(), "/api/v1/summary").body);
  EXPECT_EQ(summary["monitor_seems_stopped"], false);
  EXPECT_EQ(summary["interval_seconds"], 80);
}

// Moves on by one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The list is cut into pages on the server: a hundred rows a page, with links between them.
TEST_F(WebHttp, PagesTheListOnTheServer) {
  std::string lines;
  // With mail1 and hub from SetUp this makes 250 servers, so pages of 100, 100 and 50. The zero
  // padding makes order by name the same as order by number, which puts srv247 at the very end of
  // the last page.
  for (int i = 0; i < 248; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "srv%03d", i);
    lines += std::string("{\"items\": {\"server\": {\"kind\": \"text\", \"values\": [\"") + name +
             "\"]}, \"status\": {\"kind\": \"text\", \"values\": [\"1\"]}}}\n";
  }
  data.write("many.jsonl", lines);
  run_admin(data.path(), {"import", "m.db", data.file("many.jsonl")});
  WebProcess web(data.path(), "m.db");
  // Counts only the rows after the element with id "all", so rows in an earlier part of the page
  // cannot disturb the number. A page without that element counts as 0.
  auto rows = [](const std::string& page) {
    const auto all = page.find("id=\"all\"");
    return all == std::string::npos ? 0 : count_of(page.substr(all), "<tr class=\"row-");
  };
  const HttpReply first = get(web.port(), "/?sort=name");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(rows(first.body), 100u);
  EXPECT_NE(first.body.find("page 1 of 3"), std::string::npos);
  // The link must keep the chosen sort order, and its "&" is written as "&amp;" because it stands
  // in an HTML attribute.
  EXPECT_NE(first.body.find("href=\"/?sort=name&amp;page=2\" rel=\"next\""), std::string::npos);
  const HttpReply last = get(web.port(), "/?sort=name&page=3");
  EXPECT_EQ(rows(last.body), 50u);
  EXPECT_NE(last.body.find(">srv247<"), std::string::npos);
  const auto api = nlohmann::json::parse(get(web.port(), "/api/v1/servers?page=3").body);
  EXPECT_EQ(api["pages"], 3);
  EXPECT_EQ(api["matching"], 250);
  EXPECT_EQ(api["servers"].size(), 50u);
}

TEST_F(WebHttp, BeyondLoopbackNeedsAPasswordFileOrAnExplicitChoice) {
  // Run with run_command because the program is expected to exit; WebProcess would report that as
  // a failure to start. If it served instead, it would be killed after 20 seconds and the status
  // would be 137, not 1.
  const auto refused = testing_support::run_command(
      {testing_support::bin_path("sentrel-web"), "m.db", "--listen", "0.0.0.0:0"}, "",
      {{"NOTES_DATA", data.path()}}, 20000);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--password-file"), std::string::npos) << refused.err;
  // A name in place of an address, no port, a port above 65535, and a bracket left open. These are
  // usage errors with status 2, set apart from the status 1 of a well-formed command that is
  // refused.
  for (const std::string bad : {"nowhere:80", "127.0.0.1", "127.0.0.1:99999", "[::1:80"}) {
    const auto wrong = testing_support::run_command(
        {testing_support::bin_path("sentrel-web"), "m.db", "--listen", bad}, "",
        {{"NOTES_DATA", data.path()}}, 20000);
    EXPECT_EQ(wrong.status, 2) << bad;
  }
  const auto missing = testing_support::run_command(
      {testing_support::bin_path("sentrel-web"), "absent.db", "--listen", "127.0.0.1:0"}, "",
      {{"NOTES_DATA", data.path()}}, 20000);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("not found"), std::string::npos) << missing.err;
}

std::string basic(const std::string& user_and_password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const auto& s = user_and_password;
  // Three bytes form a 24-bit number, written as four 6-bit digits from the top: "adm" becomes
  // "YWRt". The casts keep a byte above 127 from being sign-extended over its neighbours, and `i +
  // 2 < s.size()` avoids a subtraction that would wrap for short input.
  for (; i + 2 < s.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(s[i]) << 16) |
                 (static_cast<unsigned char>(s[i + 1]) << 8) | static_cast<unsigned char>(s[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(n >> (6 * k)) & 63];
  }
  // One byte left over gives two digits and "==", two give three digits and "=": the "in" of
  // "admin" becomes "aW4=".
  if (i < s.size()) {
    unsigned n = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < s.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return "Authorization: Basic " + out + "\r\n";
}

TEST_F(WebHttp, APasswordFileAsksEveryRequestForAUser) {
  crypt_data salt{};
  // "$6$" selects SHA-512 crypt, 0 its default cost, and the null pointer has the library draw the
  // random bytes itself. The returned setting points into `salt`, which must stay alive until
  // crypt_rn has used it.
  const char* setting = crypt_gensalt_rn("$6$", 0, nullptr, 0, salt.setting, sizeof salt.setting);
  ASSERT_NE(setting, nullptr);
  crypt_data made{};
  const std::string hash = crypt_rn("s3cret pass", setting, &made, sizeof made);
  // The comment line is part of the test: it has to be skipped, not read as an entry.
  data.write("users", "# who may read the page\nadmin:" + hash + "\n");
  WebProcess web(data.path(), "m.db", {"--password-file", data.file("users")});
  const HttpReply none = get(web.port(), "/");
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.header("WWW-Authenticate").find("Basic"), std::string::npos);
  expect_safety_headers(none, "401");
  // A wrong password for a known user and the right password for an unknown one must give the same
  // status.
  EXPECT_EQ(get(web.port(), "/", basic("admin:wrong")).status, 401);
  EXPECT_EQ(get(web.port(), "/", basic("nobody:s3cret pass")).status, 401);
  EXPECT_EQ(get(web.port(), "/api/v1/summary", basic("admin:s3cret pass")).status, 200);

  // A password that is not hashed must stop the program at startup, with an error that says which
  // line is at fault.
  data.write("plain", "admin:secret\n");
  const auto refused = testing_support::run_command(
      {testing_support::bin_path("sentrel-web"), "m.db", "--password-file", data.file("plain")}, "",
      {{"NOTES_DATA", data.path()}}, 20000);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("line 1"), std::string::npos) << refused.err;
}

// Names and items are hostile: what the page holds of them is text, in valid UTF-8, with no
// control character and no quote that could end an attribute.
TEST_F(WebHttp, HostileNamesAreEscapedWhereverTheyStand) {
  // Between them: a tag, both kinds of quote that end an attribute, control characters, bytes that
  // are not UTF-8 (the last a sequence cut short), the right-to-left override U+202E, and
  // characters with a meaning of their own in a URL.
  const std::vector<std::string> names = {"<script>alert(1)</script>",
                                          "\"><img src=x onerror=alert(2)>",
                                          "' onmouseover='alert(3)",
                                          "bell\x07tab\tline\nend",
                                          "bad\xff\xfe utf8 \xc3",
                                          "rtl\xe2\x80\xaemoc.exe",
                                          "a/b?c#d&e"};
  for (const auto& name : names)
    run_admin(data.path(), {"add", "m.db", "server=" + name, "status=99", "note=" + name});
  WebProcess web(data.path(), "m.db");
  const HttpReply overview = get(web.port(), "/");
  ASSERT_EQ(overview.status, 200);
  auto expect_clean = [](const std::string& body, const std::string& what) {
    EXPECT_EQ(body.find("<script>alert"), std::string::npos) << what;
    EXPECT_EQ(body.find("<img"), std::string::npos) << what;
    EXPECT_EQ(body.find("' onmouseover"), std::string::npos) << what;
    EXPECT_EQ(body.find("\xe2\x80\xae"), std::string::npos) << what;
    // Newline is the one control character allowed, so the tab and the bell from the names must
    // not come through.
    for (char c : body) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << what;
    EXPECT_NO_THROW((void)nlohmann::json(body).dump()) << what;  // valid UTF-8
  };
  expect_clean(overview.body, "/");
  EXPECT_NE(overview.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(overview.body.find("href=\"/servers/a%2Fb%3Fc%23d%26e\""), std::string::npos);
  // Each server's own page, reached by the link the overview gives.
  for (const std::string name : {"<script>alert(1)</script>", "a/b?c#d&e"}) {
    std::string link;
    // Escapes everything but letters and digits, so "a/b" becomes "a%2Fb". The loop variable is
    // unsigned because isalnum is undefined for negative values and "%02X" would print a
    // sign-extended number.
    for (unsigned char c : name) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      link += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    const HttpReply page = get(web.port(), "/servers/" + link);
    EXPECT_EQ(page.status, 200) << name;
    expect_clean(page.body, name);
    const HttpReply api = get(web.port(), "/api/v1/servers/" + link);
    ASSERT_EQ(api.status, 200) << name;
    // Unlike the HTML, the JSON must give back the stored value unchanged once parsed.
    EXPECT_EQ(nlohmann::json::parse(api.body)["documents"][0]["items"]["note"]["values"][0], name);
  }
  const HttpReply list = get(web.port(), "/api/v1/servers?state=not_responding");
  ASSERT_EQ(list.status, 200);
  const auto rows = nlohmann::json::parse(list.body)["servers"];
  // The seven names were added with status 99, and hub has it from SetUp; mail1 is answering and
  // stays out.
  EXPECT_EQ(rows.size(), names.size() + 1);
}

}  // namespace
