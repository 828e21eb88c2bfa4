#include "notes/postgres/connection.h"

#include <poll.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <iostream>
#include <vector>

#include "notes/local/session.h"
#include "notes/notes_errors.h"
#include "platform/clock.h"

namespace notes_postgres {
namespace {

using notes_local::fail;

constexpr int kFirstBackoffMs = 100;
// The client waits this much longer than the server's own statement_timeout, so that a slow
// statement comes back as the server's cancel (the connection kept) rather than as a drop.
constexpr int kClientSlackMs = 1000;

// libpq's messages end with a line feed, sometimes more than one line.
std::string one_line(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? "no message from libpq" : text;
}

void say(const std::string& line) { std::cerr << line + "\n" << std::flush; }

// Waits until `conn`'s socket has one of `events` (POLLIN, POLLOUT); false when the deadline
// passed first.
bool wait_socket(PGconn* conn, short events, std::int64_t deadline_ms) {
  for (;;) {
    std::int64_t left = deadline_ms - platform::monotonic_ms();
    if (left <= 0) return false;
    pollfd fd{PQsocket(conn), events, 0};
    if (fd.fd < 0) return true;  // libpq has no socket: the next call of it says why
    int ready = poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

// A connection-level failure: the session is gone or going (class 08, the server shutting
// down or not yet accepting).
bool connection_gone(const std::string& sqlstate) {
  return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" ||
         sqlstate == "57P03";
}

// The least share of the connect bound that one host of several is given.
constexpr int kLeastHostShareMs = 500;

// The values that point one connect at one host of a multi-host string ("host", "hostaddr",
// "port", each the host's own entry of its list); one attempt with none when the string has
// at most one host, or names its hosts where the client cannot read them (a service file).
using HostAttempt = std::vector<std::pair<const char*, std::string>>;

std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    parts.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

std::vector<HostAttempt> host_attempts(const std::string& conninfo) {
  std::vector<HostAttempt> one(1);
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
  if (error) PQfreemem(error);
  if (!parsed) return one;
  std::string host, hostaddr, port;
  for (PQconninfoOption* option = parsed; option->keyword; ++option) {
    if (!option->val) continue;
    std::string_view keyword = option->keyword;
    if (keyword == "host") host = option->val;
    if (keyword == "hostaddr") hostaddr = option->val;
    if (keyword == "port") port = option->val;
  }
  PQconninfoFree(parsed);
  std::vector<std::string> hosts = split_list(host), addrs = split_list(hostaddr),
                           ports = split_list(port);
  const std::size_t count = std::max(host.empty() ? 0 : hosts.size(),
                                     hostaddr.empty() ? 0 : addrs.size());
  if (count < 2) return one;
  // libpq's own rule: each list has one entry per host, a port list may have one for all.
  if ((!host.empty() && hosts.size() != count) || (!hostaddr.empty() && addrs.size() != count) ||
      (!port.empty() && ports.size() != 1 && ports.size() != count))
    return one;  // libpq says what is wrong
  std::vector<HostAttempt> attempts(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!host.empty()) attempts[i].emplace_back("host", hosts[i]);
    if (!hostaddr.empty()) attempts[i].emplace_back("hostaddr", addrs[i]);
    if (!port.empty()) attempts[i].emplace_back("port", ports.size() == 1 ? ports[0] : ports[i]);
  }
  return attempts;
}

}  // namespace

// One connect with these parameters, within `deadline`: "" with *conn set when it is made,
// else why not (and *conn null).
std::string Connection::connect_one(const char* const* keywords, const char* const* values,
                                    std::int64_t deadline, int bound_ms, PGconn** made) {
  *made = nullptr;
  PGconn* conn = PQconnectStartParams(keywords, values, 1);
  std::string why;
  if (!conn) return "out of memory";
  if (PQstatus(conn) == CONNECTION_BAD) {
    why = one_line(PQerrorMessage(conn));
  } else {
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
      if (!wait_socket(conn, state == PGRES_POLLING_WRITING ? POLLOUT : POLLIN, deadline)) {
        why = "no connection within " + std::to_string(bound_ms) + " ms";
        break;
      }
      state = PQconnectPoll(conn);
    }
    if (state == PGRES_POLLING_FAILED) why = one_line(PQerrorMessage(conn));
    if (state == PGRES_POLLING_OK && PQsetnonblocking(conn, 1) != 0)
      why = one_line(PQerrorMessage(conn));
  }
  if (!why.empty()) {
    PQfinish(conn);
    return why;
  }
  *made = conn;
  return "";
}

int Result::rows() const { return result_ ? PQntuples(result_.get()) : 0; }
int Result::columns() const { return result_ ? PQnfields(result_.get()) : 0; }

bool Result::is_null(int row, int column) const {
  assert(row >= 0 && row < rows() && column >= 0 && column < columns());
  return PQgetisnull(result_.get(), row, column) != 0;
}

std::string Result::text(int row, int column) const {
  if (is_null(row, column)) return {};
  return std::string(PQgetvalue(result_.get(), row, column),
                     PQgetlength(result_.get(), row, column));
}

std::int64_t Result::integer(int row, int column) const {
  std::string cell = text(row, column);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
  if (is_null(row, column) || error != std::errc() || end != cell.data() + cell.size())
    fail(notes_error::kDatabaseFailure, "not a whole number in a result: '" + cell + "'");
  return value;
}

std::string_view Result::bytes(int row, int column) const {
  if (is_null(row, column)) return {};
  return std::string_view(PQgetvalue(result_.get(), row, column),
                          PQgetlength(result_.get(), row, column));
}

unsigned Result::type(int column) const { return result_ ? PQftype(result_.get(), column) : 0; }

bool Result::boolean(int row, int column) const { return text(row, column) == "t"; }

std::int64_t Result::affected() const {
  const char* count = result_ ? PQcmdTuples(result_.get()) : "";
  return *count ? std::stoll(count) : 0;
}

std::string Result::command() const { return result_ ? PQcmdStatus(result_.get()) : ""; }

Connection::Connection(ConnectionOptions options) : options_(std::move(options)) {}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

void Connection::disconnect() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  // What was sent ahead went with the connection.
  batch_.clear();
}

std::string Connection::setting(const char* keyword) const {
  if (!conn_) return {};
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfo(conn_),
                                                                       PQconninfoFree);
  for (PQconninfoOption* option = options.get(); option && option->keyword; ++option)
    if (std::string_view(option->keyword) == keyword) return option->val ? option->val : "";
  return {};
}

void Connection::connect() {
  if (conn_) return;
  std::int64_t now = platform::monotonic_ms();
  if (now < next_attempt_ms_)
    fail(notes_error::kDatabaseUnreachable,
         options_.label + ": " + last_failure_ + " (next try in " +
             std::to_string(next_attempt_ms_ - now) + " ms)");

  // The string's own values first; ours after it win, as the lease relies on them.
  int dead_s = std::max(1, options_.dead_path_ms / 3000);
  std::string keepalive = std::to_string(dead_s);
  std::string user_timeout = std::to_string(options_.dead_path_ms);
  // Each host of a multi-host string is tried on its own, with its share of the bound: a
  // first host that answers nothing (a frozen path) must not spend the whole of it, as one
  // connect through libpq's polling would (its connect_timeout holds only in its blocking
  // connect).
  std::vector<HostAttempt> attempts = host_attempts(options_.conninfo);
  const int share_ms = std::max<int>(kLeastHostShareMs,
                                     options_.timeout_ms / static_cast<int>(attempts.size()));
  std::string connect_timeout = std::to_string(std::max(2, share_ms / 1000));
  PGconn* conn = nullptr;
  std::string why;
  for (const HostAttempt& attempt : attempts) {
    std::vector<const char*> keywords = {"application_name", "dbname", "connect_timeout",
                                         "keepalives", "keepalives_idle",
                                         "keepalives_interval", "keepalives_count",
                                         "tcp_user_timeout"};
    std::vector<const char*> values = {"sentrel",         options_.conninfo.c_str(),
                                       connect_timeout.c_str(), "1",
                                       keepalive.c_str(),  keepalive.c_str(),
                                       "2",                user_timeout.c_str()};
    for (const auto& [keyword, value] : attempt) {
      keywords.push_back(keyword);
      values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    std::int64_t deadline = platform::monotonic_ms() + share_ms;
    std::string failed = connect_one(keywords.data(), values.data(), deadline, share_ms, &conn);
    if (failed.empty()) {
      why.clear();
      break;
    }
    // Of several hosts, the first one's failure is the telling one unless a later says more.
    why = why.empty() ? failed : why + "; " + failed;
  }
  if (!why.empty()) {
    if (!lost_) {
      say(options_.label + ": cannot reach the database (" + why + "); trying again");
      lost_ = true;
      lost_at_ms_ = now;
    }
    backoff_ms_ = backoff_ms_ == 0 ? kFirstBackoffMs
                                   : std::min(backoff_ms_ * 2, options_.max_backoff_ms);
    next_attempt_ms_ = platform::monotonic_ms() + backoff_ms_;
    last_failure_ = why;
    fail(notes_error::kDatabaseUnreachable, options_.label + ": " + why);
  }
  // The server's notices (a warning, a notice of a statement) are not ours to print.
  PQsetNoticeReceiver(conn, [](void*, const PGresult*) {}, nullptr);
  conn_ = conn;
  ++generation_;
  // The server's own bounds: a statement or a lock wait that runs past the time-out is
  // cancelled; a session left idle in a transaction (its client paused or gone) is ended, so
  // that its locks never hold the others up for long; a vanished client is noticed within a
  // second even while its statement runs.
  // (A lock wait ends first, as the more telling of the two.)
  std::string timeout = std::to_string(options_.timeout_ms);
  std::string statement_timeout =
      std::to_string(std::int64_t{options_.timeout_ms} + kClientSlackMs / 2);
  std::string check = std::to_string(std::min(1000, options_.dead_path_ms));
  exec(
      "SELECT set_config('lock_timeout', $1, false), set_config('statement_timeout', $2, false),"
      " set_config('idle_in_transaction_session_timeout', $1, false),"
      " set_config('client_connection_check_interval', $3, false)",
      {timeout, statement_timeout, check});
  if (lost_)
    say(options_.label + ": connected to the database again after " +
        std::to_string(platform::monotonic_ms() - lost_at_ms_) + " ms");
  lost_ = false;
  backoff_ms_ = 0;
  next_attempt_ms_ = 0;
}

void Connection::lost(const std::string& why) {
  disconnect();
  if (!lost_) {
    say(options_.label + ": connection to the database lost (" + why + "); reconnecting");
    lost_ = true;
    lost_at_ms_ = platform::monotonic_ms();
    // The first reconnect is tried at once, the later ones after the backoff.
    backoff_ms_ = 0;
    next_attempt_ms_ = 0;
  }
  last_sqlstate_.clear();
  last_failure_ = why;
  fail(notes_error::kDatabaseUnreachable, options_.label + ": " + why);
}

void Connection::fail_result(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  last_sqlstate_ = state ? state : "";
  std::string message = one_line(primary ? primary : PQresultErrorMessage(result));
  if (connection_gone(last_sqlstate_)) lost(message);
  using namespace notes_error;
  unsigned long code = kDatabaseFailure;
  if (last_sqlstate_ == "55P03" || last_sqlstate_ == "57014" || last_sqlstate_ == "40001" ||
      last_sqlstate_ == "40P01")
    code = kDatabaseBusy;
  else if (last_sqlstate_ == "25006")
    code = kDatabaseReadOnly;
  else if (last_sqlstate_ == "53100")
    code = kDatabaseFull;
  else if (last_sqlstate_ == kFenceSqlstate)
    code = kLeaseNotHeld;
  else if (last_sqlstate_ == "23503")
    code = kDocumentNotFound;  // the one reference: an item written to a note no longer there
  fail(code, options_.label + ": " + message +
                 (last_sqlstate_.empty() ? "" : " (SQLSTATE " + last_sqlstate_ + ")"));
}

// The values of text parameters as libpq takes them: a null pointer for SQL NULL.
static std::vector<const char*> text_values(std::initializer_list<Param> params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& param : params)
    values.push_back(param.text() ? param.text()->c_str() : nullptr);
  return values;
}

Result Connection::exec(std::string_view sql, std::initializer_list<Param> params) {
  std::vector<const char*> values = text_values(params);
  std::string statement(sql);
  return exec_values(statement.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                     nullptr, false);
}

template <typename Send>
Result Connection::send_and_wait(Send send) {
  std::int64_t bound_ms = std::int64_t{options_.timeout_ms} + kClientSlackMs;
  std::int64_t deadline = platform::monotonic_ms() + bound_ms;
  if (!send()) lost(one_line(PQerrorMessage(conn_)));
  std::string timed_out = "no answer within " + std::to_string(bound_ms) + " ms";
  for (;;) {
    int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) lost(one_line(PQerrorMessage(conn_)));
    // Writable, or an answer to read first (libpq's rule for a flush that did not finish).
    if (!wait_socket(conn_, POLLOUT | POLLIN, deadline)) lost(timed_out);
    if (!PQconsumeInput(conn_)) lost(one_line(PQerrorMessage(conn_)));
  }
  // One statement gives one result; should it give more, the first failure (or else the
  // last result) stands.
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!wait_socket(conn_, POLLIN, deadline)) {
        if (kept) PQclear(kept);
        lost(timed_out);
      }
      if (!PQconsumeInput(conn_)) {
        if (kept) PQclear(kept);
        lost(one_line(PQerrorMessage(conn_)));
      }
    }
    PGresult* next = PQgetResult(conn_);
    if (!next) break;
    if (!kept) {
      kept = next;
    } else if (PQresultStatus(kept) == PGRES_FATAL_ERROR) {
      PQclear(next);
    } else {
      PQclear(kept);
      kept = next;
    }
  }
  Result result(kept);
  // The session is over (the server ended it, or the socket closed): whatever the result
  // says, the connection is lost, and the next statement makes a new one.
  if (!kept || PQstatus(conn_) == CONNECTION_BAD) {
    const char* primary = kept ? PQresultErrorField(kept, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    lost(one_line(primary ? primary : PQerrorMessage(conn_)));
  }
  ExecStatusType status = PQresultStatus(kept);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    last_sqlstate_.clear();
    return result;
  }
  fail_result(kept);
}

void Connection::check_transaction() const {
  if (transaction_generation_ != 0 && (!conn_ || transaction_generation_ != generation_))
    fail(notes_error::kDatabaseUnreachable,
         options_.label + ": the connection was lost during the transaction");
}

Result Connection::exec_values(const char* sql, int count, const char* const* values,
                               const int* lengths, const int* formats, bool binary_rows) {
  check_transaction();
  connect();
  if (!batch_.empty()) {
    std::size_t own = send_values(sql, count, values, lengths, formats, binary_rows);
    return finish_batch(own);
  }
  failed_ahead_ = false;
  return send_and_wait([&] {
    return PQsendQueryParams(conn_, sql, count, nullptr, values, lengths, formats,
                             binary_rows ? 1 : 0);
  });
}

Result Connection::exec_prepared(const char* name, const char* sql, std::uint64_t* prepared_on,
                                 int count, const char* const* values, const int* lengths,
                                 const int* formats, bool binary_rows) {
  check_transaction();
  connect();
  // A statement to prepare first goes out with its run, in one round trip.
  if (!batch_.empty() || *prepared_on != generation_) {
    std::size_t own = batch_.size();
    send_prepared(name, sql, prepared_on, count, values, lengths, formats, binary_rows);
    return finish_batch(own);
  }
  failed_ahead_ = false;
  return send_and_wait([&] {
    return PQsendQueryPrepared(conn_, name, count, values, lengths, formats, binary_rows ? 1 : 0);
  });
}

void Connection::start_batch() {
  if (!batch_.empty()) return;
  answers_.clear();
  if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && !PQenterPipelineMode(conn_))
    lost(one_line(PQerrorMessage(conn_)));
}

std::size_t Connection::sent_one(int sent_ok, std::uint64_t* prepared_on) {
  if (!sent_ok) lost(one_line(PQerrorMessage(conn_)));
  batch_.push_back(Sent{prepared_on});
  // Out as far as the socket takes it now, without waiting: the rest goes with the sync.
  if (PQflush(conn_) < 0) lost(one_line(PQerrorMessage(conn_)));
  return batch_.size() - 1;
}

std::size_t Connection::send(std::string_view sql, std::initializer_list<Param> params) {
  std::vector<const char*> values = text_values(params);
  std::string statement(sql);
  return send_values(statement.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                     nullptr, false);
}

std::size_t Connection::send_values(const char* sql, int count, const char* const* values,
                                    const int* lengths, const int* formats, bool binary_rows) {
  check_transaction();
  connect();
  start_batch();
  // libpq copies the values into its buffer here: the caller's may change right after.
  return sent_one(PQsendQueryParams(conn_, sql, count, nullptr, values, lengths, formats,
                                    binary_rows ? 1 : 0),
                  nullptr);
}

std::size_t Connection::send_prepared(const char* name, const char* sql,
                                      std::uint64_t* prepared_on, int count,
                                      const char* const* values, const int* lengths,
                                      const int* formats, bool binary_rows) {
  check_transaction();
  connect();
  start_batch();
  if (*prepared_on != generation_) {
    sent_one(PQsendPrepare(conn_, name, sql, count, nullptr), prepared_on);
    *prepared_on = generation_;
  }
  return sent_one(
      PQsendQueryPrepared(conn_, name, count, values, lengths, formats, binary_rows ? 1 : 0),
      nullptr);
}

void Connection::sync() {
  if (batch_.empty()) return;
  finish_batch(batch_.size());
}

const Result& Connection::answer(std::size_t index) const {
  static const Result none;
  return index < answers_.size() ? answers_[index] : none;
}

Result Connection::finish_batch(std::size_t own_from) {
  std::int64_t bound_ms = std::int64_t{options_.timeout_ms} + kClientSlackMs;
  std::int64_t deadline = platform::monotonic_ms() + bound_ms;
  std::string timed_out = "no answer within " + std::to_string(bound_ms) + " ms";
  if (!PQpipelineSync(conn_)) lost(one_line(PQerrorMessage(conn_)));
  for (;;) {
    int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) lost(one_line(PQerrorMessage(conn_)));
    if (!wait_socket(conn_, POLLOUT | POLLIN, deadline)) lost(timed_out);
    if (!PQconsumeInput(conn_)) lost(one_line(PQerrorMessage(conn_)));
  }
  std::vector<Sent> batch = std::move(batch_);
  batch_.clear();
  answers_.assign(batch.size(), Result());
  ++batches_answered_;
  failed_ahead_ = false;
  // Each statement gives its result and then a null; the sync ends the batch. A statement
  // after a failure gives PGRES_PIPELINE_ABORTED.
  std::size_t at = 0;
  bool answered = false;  // the statement at `at` has given its result
  std::size_t failed = batch.size();
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!wait_socket(conn_, POLLIN, deadline)) lost(timed_out);
      if (!PQconsumeInput(conn_)) lost(one_line(PQerrorMessage(conn_)));
    }
    PGresult* next = PQgetResult(conn_);
    if (!next) {
      if (PQstatus(conn_) == CONNECTION_BAD) lost(one_line(PQerrorMessage(conn_)));
      if (answered) ++at;
      answered = false;
      continue;
    }
    Result result(next);
    ExecStatusType status = PQresultStatus(next);
    if (status == PGRES_PIPELINE_SYNC) break;
    if (PQstatus(conn_) == CONNECTION_BAD) {
      const char* primary = PQresultErrorField(next, PG_DIAG_MESSAGE_PRIMARY);
      lost(one_line(primary ? primary : PQerrorMessage(conn_)));
    }
    if (at >= batch.size()) continue;  // not ours: passed over
    if (!answered) {
      answered = true;
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        answers_[at] = result;
        continue;
      }
      // A prepare that did not go in is made again at the statement's next run.
      if (batch[at].prepared_on) *batch[at].prepared_on = 0;
      if (status != PGRES_PIPELINE_ABORTED && failed == batch.size()) {
        failed = at;
        answers_[at] = result;
      }
    }
  }
  if (PQexitPipelineMode(conn_) != 1) lost(one_line(PQerrorMessage(conn_)));
  if (failed < batch.size()) {
    failed_ahead_ = failed < own_from;
    failed_at_ = failed;
    Result failure = answers_[failed];
    answers_[failed] = Result();
    fail_result(failure.raw());
  }
  failed_ahead_ = false;
  last_sqlstate_.clear();
  return answers_.empty() ? Result() : answers_.back();
}

Transaction::Transaction(Connection& connection, bool ahead) : connection_(connection) {
  assert(connection_.transaction_generation_ == 0);  // no nesting
  if (ahead)
    connection_.send("BEGIN");
  else
    connection_.exec("BEGIN");
  connection_.transaction_generation_ = connection_.generation_;
}

Transaction::~Transaction() {
  if (!open_) return;
  bool same = connection_.conn_ && connection_.transaction_generation_ == connection_.generation_;
  if (same) {
    try {
      connection_.exec("ROLLBACK");
    } catch (unsigned long) {
      // The connection went with the transaction (the next statement makes a new one), or a
      // statement sent ahead failed and the ROLLBACK after it did not run.
      if (connection_.conn_ && PQtransactionStatus(connection_.conn_) == PQTRANS_INERROR) {
        try {
          connection_.exec("ROLLBACK");
        } catch (unsigned long) {
        }
      }
    }
  }
  connection_.transaction_generation_ = 0;
}

void Transaction::commit() {
  assert(open_);
  Result result;
  try {
    result = connection_.exec("COMMIT");
  } catch (unsigned long) {
    open_ = false;
    connection_.transaction_generation_ = 0;
    // A statement sent ahead failed and the COMMIT did not run: the transaction is still
    // open on the server, aborted, and ends here.
    if (connection_.conn_ && PQtransactionStatus(connection_.conn_) == PQTRANS_INERROR) {
      try {
        connection_.exec("ROLLBACK");
      } catch (unsigned long) {
      }
    }
    throw;
  }
  open_ = false;
  connection_.transaction_generation_ = 0;
  // The server answers a COMMIT of a failed transaction with ROLLBACK, not with an error.
  if (result.command() != "COMMIT")
    fail(notes_error::kDatabaseFailure,
         connection_.options_.label + ": the transaction was rolled back (a statement of it " +
             "had failed)");
}

}  // namespace notes_postgres
