#include "notes/postgres/lease.h"
#include "notes/postgres/store_connection.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <thread>

#include "notes/local/session.h"
#include "notes/notes_errors.h"
#include "platform/clock.h"

namespace notes_postgres {
namespace {

using notes_local::fail;

// PostgreSQL's type ids of the columns the layer reads (pg_type.oid).
constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
                   kFloat4 = 700, kFloat8 = 701;

// The layer's `?` and `?N` as `$N` (a bare `?` is one more than the highest so far, as
// SQLite numbers it), outside quoted text; `count` gets the highest number.
std::string dollar_placeholders(const char* sql, int* count) {
  std::string text;
  int highest = 0;
  char quote = 0;
  for (const char* p = sql; *p; ++p) {
    if (quote) {
      if (*p == quote) quote = 0;
      text += *p;
    } else if (*p == '\'' || *p == '"') {
      quote = *p;
      text += *p;
    } else if (*p == '?') {
      int number = 0;
      while (p[1] >= '0' && p[1] <= '9') number = number * 10 + (*++p - '0');
      if (number == 0) number = highest + 1;
      highest = std::max(highest, number);
      text += '$';
      text += std::to_string(number);
    } else {
      text += *p;
    }
  }
  *count = highest;
  return text;
}

// True for an INSERT, UPDATE or DELETE that gives no rows back.
bool gives_no_rows(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string::npos) return false;
  std::string head;
  for (std::size_t i = start; i < text.size() && i < start + 6; ++i)
    head += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  if (head != "INSERT" && head != "UPDATE" && head != "DELETE") return false;
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("RETURNING") == std::string::npos;
}

std::int64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (unsigned char c : bytes) value = (value << 8) | c;
  // Sign-extended from the cell's width.
  int shift = 64 - 8 * static_cast<int>(bytes.size());
  return shift > 0 && shift < 64 ? static_cast<std::int64_t>(value << shift) >> shift
                                 : static_cast<std::int64_t>(value);
}

}  // namespace

template <typename Wait>
auto StoreConnection::waited(Wait wait) -> decltype(wait()) {
  try {
    return wait();
  } catch (unsigned long) {
    if (pq_->failed_ahead() && before_savepoint({pq_->batches_answered(), pq_->failed_at()}))
      abandon();
    moment_sent_ = false;
    throw;
  }
}

bool StoreConnection::before_savepoint(Place place) const {
  if (savepoint_starts_.empty()) return false;
  const Place& start = savepoint_starts_.back();
  return place.batch < start.batch || (place.batch == start.batch && place.at < start.at);
}

bool StoreConnection::unanswered_in_savepoint() const {
  if (pq_->sent() == 0) return false;
  if (savepoint_starts_.empty()) return true;
  // The latest statement sent, after the savepoint's own start.
  const Place& start = savepoint_starts_.back();
  Place latest{pq_->batches_answered() + 1, pq_->sent() - 1};
  return start.batch < latest.batch || (start.batch == latest.batch && start.at < latest.at);
}

StoreStatement::StoreStatement(StoreConnection& connection, const char* sql)
    : connection_(connection) {
  int count = 0;
  text_ = dollar_placeholders(sql, &count);
  name_ = "sentrel_" + std::to_string(++connection.statements_made_);
  sends_ahead_ = gives_no_rows(text_);
  values_.resize(count);
  pointers_.assign(count, nullptr);
  lengths_.assign(count, 0);
  formats_.assign(count, 0);
}

void StoreStatement::check_index(int index) const {
  if (index < 1 || index > static_cast<int>(values_.size()))
    fail(notes_error::kDatabaseFailure,
         connection_.path() + ": value " + std::to_string(index) + " out of range");
}

StoreStatement& StoreStatement::reset() {
  std::fill(pointers_.begin(), pointers_.end(), nullptr);
  result_ = Result();
  ran_ = false;
  row_ = -1;
  return *this;
}

StoreStatement& StoreStatement::bind(int index, std::int64_t value) {
  check_index(index);
  std::string& text = values_[index - 1];
  text = std::to_string(value);
  pointers_[index - 1] = text.c_str();
  lengths_[index - 1] = static_cast<int>(text.size());
  formats_[index - 1] = 0;
  return *this;
}

StoreStatement& StoreStatement::bind(int index, std::string_view text) {
  return bind_blob(index, text);
}

StoreStatement& StoreStatement::bind_blob(int index, std::string_view bytes) {
  check_index(index);
  std::string& value = values_[index - 1];
  value.assign(bytes.data(), bytes.size());
  pointers_[index - 1] = value.data();
  lengths_[index - 1] = static_cast<int>(value.size());
  formats_[index - 1] = 1;
  return *this;
}

StoreStatement& StoreStatement::bind_double(int index, double value) {
  check_index(index);
  // As text, to the digits that read back as the same double.
  char digits[32];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string& text = values_[index - 1];
  text.assign(digits, end);
  pointers_[index - 1] = text.c_str();
  lengths_[index - 1] = static_cast<int>(text.size());
  formats_[index - 1] = 0;
  return *this;
}

StoreStatement& StoreStatement::bind_null(int index) {
  check_index(index);
  pointers_[index - 1] = nullptr;
  return *this;
}

bool StoreStatement::step() {
  if (!ran_) {
    ran_ = true;
    result_ = Result();
    Connection& pq = *connection_.pq_;
    if (sends_ahead_ && connection_.writing_) {
      connection_.changes_batch_ = pq.batches_answered();
      connection_.changes_at_ = pq.send_prepared(
          name_.c_str(), text_.c_str(), &prepared_on_, static_cast<int>(values_.size()),
          pointers_.data(), lengths_.data(), formats_.data(), true);
      connection_.changes_sent_ = true;
      return false;
    }
    bool changes = pq.sent() > 0 && connection_.changes_sent_;
    std::uint64_t batch = pq.batches_answered();
    result_ = connection_.waited([&] {
      return pq.exec_prepared(name_.c_str(), text_.c_str(), &prepared_on_,
                              static_cast<int>(values_.size()), pointers_.data(),
                              lengths_.data(), formats_.data(), true);
    });
    // A write sent ahead that this answered gives its count, should changes() ask for it.
    if (changes && pq.batches_answered() == batch + 1) {
      connection_.changes_ = pq.answer(connection_.changes_at_).affected();
      connection_.changes_sent_ = false;
    }
    if (!sends_ahead_) {
      connection_.changes_ = result_.affected();
      connection_.changes_sent_ = false;
    }
    connection_.take_moment_count();
  }
  ++row_;
  return row_ < result_.rows();
}

std::int64_t StoreStatement::column_int(int index) const {
  std::string_view cell = result_.bytes(row_, index);
  switch (result_.type(index)) {
    case kInt8:
    case kInt4:
    case kInt2:
    case kBool:
      return big_endian(cell);
    case kBytea:
    case kText: {
      // A number kept as its text (the modified time among a note's items).
      std::int64_t value = 0;
      std::from_chars(cell.data(), cell.data() + cell.size(), value);
      return value;
    }
    default:
      fail(notes_error::kDatabaseFailure,
           connection_.path() + ": a column of type " + std::to_string(result_.type(index)) +
               " read as a number");
  }
}

double StoreStatement::column_double(int index) const {
  std::string_view cell = result_.bytes(row_, index);
  switch (result_.type(index)) {
    case kFloat8:
    case kFloat4: {
      // IEEE, big-endian, of the cell's width.
      std::uint64_t bits = static_cast<std::uint64_t>(big_endian(cell));
      if (cell.size() == 4) {
        std::uint32_t narrow = static_cast<std::uint32_t>(bits);
        float value;
        std::memcpy(&value, &narrow, sizeof value);
        return value;
      }
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
    default:
      return static_cast<double>(column_int(index));
  }
}

bool StoreStatement::column_is_null(int index) const { return result_.is_null(row_, index); }

std::string_view StoreStatement::column_text(int index) const {
  return result_.bytes(row_, index);
}

std::string_view StoreStatement::column_blob(int index) const {
  return result_.bytes(row_, index);
}

StoreConnection::StoreConnection(const std::string& name, ConnectionOptions options,
                                 int busy_timeout_ms, bool read_only)
    : Connection(name),
      pq_(std::make_unique<notes_postgres::Connection>(std::move(options))),
      busy_timeout_ms_(busy_timeout_ms),
      read_only_(read_only) {}

StoreConnection::StoreConnection(const std::string& name,
                                 std::unique_ptr<notes_postgres::Connection> session,
                                 int busy_timeout_ms, bool read_only)
    : Connection(name),
      pq_(std::move(session)),
      busy_timeout_ms_(busy_timeout_ms),
      read_only_(read_only) {
  // This connection's statements are prepared anew, under names the last one used.
  if (pq_->connected()) pq_->send("DEALLOCATE ALL");
}

std::unique_ptr<notes_postgres::Connection> StoreConnection::give_up_session() {
  if (transaction_ || !pq_->connected() || pq_->sent() > 0 ||
      PQtransactionStatus(pq_->raw()) != PQTRANS_IDLE)
    return nullptr;
  statements_.clear();
  return std::move(pq_);
}

StoreStatement& StoreConnection::statement(const char* sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end())
    found = statements_.emplace(sql, std::make_unique<StoreStatement>(*this, sql)).first;
  return found->second->reset();
}

void StoreConnection::abandon() {
  if (!transaction_) return;
  transaction_.reset();  // rolls back
  writing_ = false;
  savepoints_ = 0;
  savepoint_starts_.clear();
  changes_sent_ = false;
  seen_count_ = -1;  // the next read counts the commits anew
}

std::int64_t StoreConnection::changes() {
  if (changes_sent_) {
    if (pq_->batches_answered() == changes_batch_) waited([&] { pq_->sync(); });
    if (pq_->batches_answered() != changes_batch_ + 1)
      fail(notes_error::kDatabaseFailure,
           path() + ": the count of changed rows was asked for too late");
    changes_ = pq_->answer(changes_at_).affected();
    changes_sent_ = false;
  }
  return changes_;
}

void StoreConnection::take_moment_count() {
  if (!moment_sent_) return;
  if (pq_->batches_answered() == moment_batch_) waited([&] { pq_->sync(); });
  moment_sent_ = false;
  moment_read_ = true;
  const Result& count = pq_->answer(moment_at_);
  if (pq_->batches_answered() == moment_batch_ + 1 && count.rows() == 1)
    saw_count(count.integer(0, 0));
}

void StoreConnection::saw_count(std::int64_t count) {
  if (seen_count_ >= 0 && count != seen_count_) ++others_;
  seen_count_ = count;
}

std::int64_t StoreConnection::writer_epoch() const { return fence_ ? fence_->epoch() : 0; }

bool StoreConnection::begin_moment() {
  if (transaction_) return false;
  // Sent ahead: it goes out with the statement of the moment, in one round trip.
  moment_read_ = false;
  moment_batch_ = pq_->batches_answered();
  moment_at_ = pq_->send("SELECT count FROM sentrel_commits");
  moment_sent_ = true;
  return false;
}

std::int64_t StoreConnection::changed_elsewhere() {
  if (writing_) return others_;
  take_moment_count();
  if (moment_read_) {
    moment_read_ = false;
    return others_;
  }
  Result count = waited([&] { return pq_->exec("SELECT count FROM sentrel_commits"); });
  if (count.rows() == 1) saw_count(count.integer(0, 0));
  return others_;
}

bool StoreConnection::begin_reads() {
  if (transaction_) return false;
  try {
    // Both go out with the transaction's first read.
    transaction_ = std::make_unique<notes_postgres::Transaction>(*pq_, true);
    pq_->send("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  } catch (unsigned long) {
    transaction_.reset();
    return false;
  }
  return true;
}

void StoreConnection::end_reads() {
  if (!transaction_ || writing_) return;
  try {
    transaction_->commit();
  } catch (unsigned long) {
    // Nothing was written: the end of a read transaction cannot lose anything.
  }
  transaction_.reset();
  savepoints_ = 0;
  savepoint_starts_.clear();
}

void StoreConnection::take_write_lock(bool fresh) {
  // At once when no one holds it (one statement). Otherwise in short lock waits until the
  // lock is free, the busy time-out has passed or the stop came: a wait for the write lock
  // ends at the time-out, for the caller to try again, as the file's does. Each try is a
  // savepoint of the transaction open, or, in a `fresh` one (that has run nothing yet), a
  // new transaction.
  std::int64_t until = platform::monotonic_ms() + busy_timeout_ms_;
  bool waiting = false;
  for (;;) {
    if (!fresh) pq_->exec("SAVEPOINT write_lock");
    try {
      if (fresh && !waiting) {
        // The first try of a fresh transaction in one round trip: its BEGIN (sent ahead),
        // the lock, the store id and the fence.
        std::size_t at = pq_->send(
            "UPDATE sentrel_commits SET count = count + 1 "
            "WHERE (SELECT one FROM sentrel_commits FOR UPDATE NOWAIT) "
            "RETURNING count, (SELECT value FROM sentrel_meta WHERE key = 'store_id')");
        if (fence_) fence_->send_fence(*transaction_);
        pq_->sync();
        Result row = pq_->answer(at);
        if (row.rows() != 1)
          fail(notes_error::kNotADatabase, path() + " (it lacks its commit count)");
        std::int64_t count = row.integer(0, 0);
        saw_count(count - 1);
        seen_count_ = count;
        store_id_at_write_ = row.text(0, 1);
        return;
      }
      if (waiting)
        pq_->exec("SELECT set_config('lock_timeout', $1, true)",
                 {std::to_string(std::clamp<std::int64_t>(until - platform::monotonic_ms(), 1,
                                                          100))});
      Result row = pq_->exec(
          waiting ? "UPDATE sentrel_commits SET count = count + 1 RETURNING count, "
                    "(SELECT value FROM sentrel_meta WHERE key = 'store_id')"
                  : "UPDATE sentrel_commits SET count = count + 1 "
                    "WHERE (SELECT one FROM sentrel_commits FOR UPDATE NOWAIT) "
                    "RETURNING count, (SELECT value FROM sentrel_meta WHERE key = 'store_id')");
      if (!fresh) pq_->exec("RELEASE write_lock");
      if (waiting)
        pq_->exec("SELECT set_config('lock_timeout', $1, true)",
                 {std::to_string(pq_->options().timeout_ms)});
      if (row.rows() != 1)
        fail(notes_error::kNotADatabase, path() + " (it lacks its commit count)");
      std::int64_t count = row.integer(0, 0);
      // The count before this transaction's own step is what the others left.
      saw_count(count - 1);
      seen_count_ = count;
      store_id_at_write_ = row.text(0, 1);
      // The writer's epoch, checked under the write lock: a monitor that no longer holds the
      // lease writes nothing (the failed statement fails the whole transaction).
      if (fence_) fence_->fence(*transaction_);
      return;
    } catch (unsigned long code) {
      if (code != notes_error::kDatabaseBusy || pq_->last_sqlstate() != "55P03") throw;
      if (fresh) {
        transaction_.reset();
        transaction_ = std::make_unique<notes_postgres::Transaction>(*pq_, true);
      } else {
        pq_->exec("ROLLBACK TO write_lock");
        pq_->exec("RELEASE write_lock");
      }
      if (waiting && (platform::monotonic_ms() >= until || (busy_stop_ && busy_stop_())))
        fail(notes_error::kDatabaseBusy,
             path() + " (database is busy: the write lock is held by another session)");
      waiting = true;
    }
  }
}

bool StoreConnection::begin_transaction(bool immediate) {
  if (immediate && read_only_)
    fail(notes_error::kDatabaseReadOnly, path() + " (opened for reading only)");
  if (transaction_) {
    if (immediate && !writing_) {
      // The lock's tries below handle their own failures: what was sent ahead is answered
      // first.
      waited([&] { pq_->sync(); });
      pq_->exec("SAVEPOINT step");
      savepoint_starts_.push_back({pq_->batches_answered(), SIZE_MAX});
    } else {
      std::uint64_t batch = pq_->batches_answered() + 1;
      savepoint_starts_.push_back({batch, pq_->send("SAVEPOINT step")});
    }
    ++savepoints_;
    if (immediate && !writing_) {
      try {
        take_write_lock(false);
      } catch (...) {
        try {
          pq_->exec("ROLLBACK TO step");
          pq_->exec("RELEASE step");
        } catch (unsigned long) {
        }
        --savepoints_;
        if (!savepoint_starts_.empty()) savepoint_starts_.pop_back();
        throw;
      }
      writing_ = true;
      writing_from_ = savepoints_;
    }
    return true;
  }
  // The BEGIN goes out with the transaction's first statement.
  transaction_ = std::make_unique<notes_postgres::Transaction>(*pq_, true);
  savepoints_ = 0;
  if (immediate) {
    try {
      take_write_lock(true);
    } catch (...) {
      transaction_.reset();
      throw;
    }
    writing_ = true;
    writing_from_ = 0;
  }
  return false;
}

void StoreConnection::commit_transaction(bool nested) {
  if (!transaction_)
    fail(notes_error::kDatabaseFailure,
         path() + ": the transaction was rolled back (a statement of it had failed)");
  if (nested) {
    // What the savepoint sent ahead is answered now, with its release, so that a failure of
    // it is the savepoint's own; a release with nothing before it goes out with the next
    // statement.
    if (unanswered_in_savepoint()) {
      pq_->send("RELEASE step");
      waited([&] { pq_->sync(); });
    } else {
      pq_->send("RELEASE step");
    }
    --savepoints_;
    if (!savepoint_starts_.empty()) savepoint_starts_.pop_back();
    return;
  }
  std::unique_ptr<notes_postgres::Transaction> transaction = std::move(transaction_);
  writing_ = false;
  savepoints_ = 0;
  savepoint_starts_.clear();
  changes_sent_ = false;
  try {
    transaction->commit();
  } catch (...) {
    seen_count_ = -1;  // unknown whether the count moved: the next read counts it anew
    throw;
  }
}

void StoreConnection::rollback_transaction(bool nested) {
  if (!transaction_) {
    // Rolled back whole already (abandon): nothing of it is left to undo.
    savepoints_ = 0;
    return;
  }
  if (nested) {
    changes_sent_ = false;
    try {
      pq_->exec("ROLLBACK TO step");
      pq_->exec("RELEASE step");
    } catch (unsigned long) {
      // A statement sent ahead of an earlier step failed (the transaction goes whole); or the
      // connection was lost with the transaction, and the outer end finds it gone.
      if (pq_->failed_ahead() && before_savepoint({pq_->batches_answered(), pq_->failed_at()})) {
        abandon();
        return;
      }
    }
    if (!savepoint_starts_.empty()) savepoint_starts_.pop_back();
    if (writing_ && writing_from_ == savepoints_) {
      writing_ = false;
      --seen_count_;  // this savepoint's own step of the count is undone
    }
    --savepoints_;
    return;
  }
  bool wrote = writing_;
  transaction_.reset();  // rolls back
  writing_ = false;
  savepoints_ = 0;
  savepoint_starts_.clear();
  changes_sent_ = false;
  if (wrote) --seen_count_;
}

}  // namespace notes_postgres
