#include "monitor/store_group.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>

#include "alerts/alert_dispatch.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/printable.h"
#include "platform/stop_signals.h"

namespace {

StoreGroup* open_group = nullptr;

// The text of a Notes error, as the layer words it.
std::string notes_error_message(unsigned long code) {
  char text[512];
  text[0] = '\0';
  error_text(code, text, sizeof text, kReserved);
  return text;
}

double seconds_since(std::int64_t start_ms) {
  return static_cast<double>(platform::monotonic_ms() - start_ms) / 1000.0;
}

// Whether a store that failed with `code` keeps its results for the next check: a full disk,
// and a database out of reach (a restart, a cut), for the while (within the lease: past it the
// monitor stands down).
bool kept_for_later(unsigned long code) {
  return code == notes_error::kDatabaseFull || code == notes_error::kDatabaseUnreachable;
}

// Keeps the document whose store found no room on the disk, for its next check.
void keep_unstored(LNDocument& document, const LNString& server, unsigned long code,
                   UnstoredResults* unstored) {
  if (unstored->first_server.empty()) {
    unstored->first_server = server.str();
    unstored->first_error = notes_error_message(code);
  }
  unstored->this_cycle[note_id(document)] = document;
}

// Runs `attempt` (a store, or a group's start) until it goes in, waiting out a lock that
// another process holds: each try waits up to busy_timeout_ms inside the layer, and between
// two tries a stop is looked for. Returns false for a full disk when `unstored` keeps the
// document; *waited_since gets when the wait began, -1 when there was none. Throws
// StoppedWhileWaiting, and every other Notes error.
template <typename Attempt>
bool wait_out_lock(LNDocument& document, const LNString& server, UnstoredResults* unstored,
                   std::int64_t* waited_since, Attempt attempt) {
  std::int64_t start_ms = platform::monotonic_ms();
  *waited_since = -1;
  while (true) {
    try {
      attempt();
      return true;
    } catch (unsigned long code) {
      if (kept_for_later(code) && unstored) {
        keep_unstored(document, server, code, unstored);
        return false;
      }
      if (code != notes_error::kDatabaseBusy) throw;
      *waited_since = start_ms;
      // A short pause between two tries, so that a tiny busy_timeout_ms does not spin.
      if (platform::stop_requested() || platform::key_pressed() || platform::pause_ms(20) ||
          platform::key_pressed()) {
        std::cerr << platform::printable(server.str())
                  << ": the database stayed busy (a lock held by another "
                  << "process) for " << seconds_since(start_ms)
                  << " s until the stop; this check's results were not stored" << std::endl;
        throw StoppedWhileWaiting();
      }
    }
  }
}

void say_waited(const LNString& server, std::int64_t waited_since) {
  if (waited_since < 0) return;
  std::cerr << platform::printable(server.str())
            << ": the database was busy (a lock held by another process) for "
            << seconds_since(waited_since) << " s; this check's results waited and are stored"
            << std::endl;
}

void close_if_open(LNDocument& document) {
  if (note_is_open(document)) close_document(document);
}

}  // namespace

bool store_alone(LNDocument& document, const LNString& server, UnstoredResults* unstored,
                 const std::vector<PageRecord>& pages) {
  std::int64_t waited_since = -1;
  if (!wait_out_lock(document, server, unstored, &waited_since, [&] {
        std::vector<std::string> done = take_ended_pages();
        try {
          store_document_with_pages(document, pages, done);
        } catch (...) {
          give_back_ended_pages(done);
          throw;
        }
      }))
    return false;
  say_waited(server, waited_since);
  return true;
}

StoreGroup::StoreGroup(LNDatabase database, std::chrono::milliseconds longest)
    : database_(std::move(database)), longest_(longest) {
  members_.reserve(kGroupDocuments);
  open_group = this;
  set_before_reactions(&end_store_group);
}

StoreGroup::~StoreGroup() {
  end();
  set_before_reactions(nullptr);
  open_group = nullptr;
}

StoreGroup* StoreGroup::current() { return open_group; }

bool StoreGroup::due() const {
  return transaction_ && (members_.size() >= kGroupDocuments ||
                          std::chrono::steady_clock::now() - started_ >= longest_);
}

bool StoreGroup::store(LNDocument& document, const LNString& server, UnstoredResults* unstored) {
  if (!failed_.empty()) settle(unstored);
  std::int64_t waited_since = -1;
  if (!transaction_) {
    // The group's start takes the write lock and checks the file, before any of its writes.
    if (!wait_out_lock(document, server, unstored, &waited_since,
                       [&] { transaction_ = std::make_unique<WriteTransaction>(database_); }))
      return false;
    started_ = std::chrono::steady_clock::now();
  }
  try {
    store_document(document, kNoOptions);  // a savepoint of the group
  } catch (unsigned long code) {
    if (!transaction_->open()) {
      // The engine ended the whole group on this failure (a full disk): nothing of it went
      // in, and its documents hold their changes again. Each is stored on its own.
      transaction_.reset();
      failed_.insert(failed_.end(), std::make_move_iterator(members_.begin()),
                     std::make_move_iterator(members_.end()));
      members_.clear();
      settle(unstored);
      return store_alone(document, server, unstored);
    }
    // Only this document's store was undone; the group goes on.
    if (kept_for_later(code) && unstored) {
      keep_unstored(document, server, code, unstored);
      return false;
    }
    throw;
  }
  members_.push_back(Member{document, server});
  say_waited(server, waited_since);
  if (due()) end();
  return true;
}

void StoreGroup::end() {
  if (!transaction_) return;
  try {
    transaction_->commit();
  } catch (...) {
    // Rolled back: its documents hold their changes again, for settle().
    transaction_.reset();
    failed_.insert(failed_.end(), std::make_move_iterator(members_.begin()),
                   std::make_move_iterator(members_.end()));
    members_.clear();
    return;
  }
  transaction_.reset();
  for (Member& member : members_) close_if_open(member.document);
  members_.clear();
}

void StoreGroup::settle(UnstoredResults* unstored) {
  end();
  std::vector<Member> failed = std::move(failed_);
  failed_.clear();
  for (Member& member : failed)
    if (store_alone(member.document, member.server, unstored)) close_if_open(member.document);
}

void end_store_group() {
  if (open_group) open_group->end();
}
