// The stores of a parallel cycle, grouped: one write transaction for a run of documents
// instead of one each.
//
// A store of its own costs a transaction's begin and commit (the log's frame, the file's
// locks, the check that the file is still the one opened) beside the document's few upserts;
// in a group each document's store is a savepoint of the group's transaction, and the group
// pays that once. Every promise of a store of its own holds for each document of a group:
// - it writes only the items the check changed, and of those only the ones no other writer
//   changed since the document was read (the layer's store, unchanged);
// - a crash leaves each document as it was before the group or as stored (one commit);
// - a lock held by another process is waited out at the group's start, as a store waits it
//   out today, the stop (a key, a stop signal) ending the wait;
// - the file is checked to be the one opened at the group's start, with the write lock held,
//   and again at each store;
// - a full disk keeps the documents' results: a group whose commit fails is rolled back, its
//   documents hold their changes again (WriteTransaction), and each is stored on its own as
//   today: stored, or kept for the next check when there is still no room.
//
// A group is short, so that an administrator's edit waits at most that long for the lock:
// it ends after kGroupDocuments documents or kGroupMs milliseconds from its start, whichever
// comes first, and before anything the main thread may wait on: a check whose exchanges have
// not all ended (its probe would wait for the network), a check that does its own exchanges,
// a reaction handed to the alert runner (an agent may write to the database), and the end of
// the cycle. The one-at-a-time cycle waits on the network at every check and groups nothing.
//
// Threads: the session's thread only, as the database; one group open at a time.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "monitor/server_check.h"
#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "notes/page_records.h"

class StoreGroup {
 public:
  // A group ends after this many documents ...
  static constexpr std::size_t kGroupDocuments = 64;
  // ... or this long after its start, whichever comes first (looked at after each store and
  // before each check).
  static constexpr std::chrono::milliseconds kGroupMs{4};

  // The stores of `database` go into groups from now until the end of this object, which
  // ends the group open then (end()). Registers itself as the group open on this thread.
  explicit StoreGroup(LNDatabase database);
  ~StoreGroup();
  StoreGroup(const StoreGroup&) = delete;
  StoreGroup& operator=(const StoreGroup&) = delete;

  // The StoreGroup of this thread, or null.
  static StoreGroup* current();

  // Stores the document in the open group, starting one first (waiting out another
  // process's lock as a store of its own does, with the same lines on standard error). As
  // check_server_entry's store: returns false when the disk had no room and `unstored` keeps
  // the document; throws StoppedWhileWaiting, and every other Notes error of the store, the
  // document not stored. A stored document stays open, held by the group, until the group
  // commits; the group closes it then.
  bool store(LNDocument& document, const LNString& server, UnstoredResults* unstored);

  // True when the open group has reached its bound and is to end before the next check.
  bool due() const;

  // Ends the open group: commits it and closes its documents. Never throws: a commit that
  // fails leaves the documents holding their changes, for settle() (or the next store) to
  // store each on its own.
  void end();
  // end(), then stores on its own each document of a group whose commit failed, as store
  // does (throws as store does).
  void settle(UnstoredResults* unstored);

 private:
  struct Member {
    LNDocument document;
    LNString server;
  };

  LNDatabase database_;
  std::unique_ptr<WriteTransaction> transaction_;
  std::chrono::steady_clock::time_point started_;
  std::vector<Member> members_;  // stored in the open group
  std::vector<Member> failed_;   // of a group whose commit failed, still to be stored
};

// Ends the group of stores open on this thread, if any (StoreGroup::end). Never throws.
void end_store_group();

// Stores the document on its own, waiting out a lock that another process holds: each try
// waits up to busy_timeout_ms inside the layer, and between two tries a stop is looked for.
// With the document go the records of `pages`, and the records of the pages that ended are
// marked done (given back when the store fails). Returns whether it was stored; false for a
// full disk when `unstored` keeps the document. Throws StoppedWhileWaiting, and every other
// Notes error.
bool store_alone(LNDocument& document, const LNString& server, UnstoredResults* unstored,
                 const std::vector<PageRecord>& pages = {});
