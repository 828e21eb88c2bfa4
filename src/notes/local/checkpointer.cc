#include "notes/local/checkpointer.h"

#include <cassert>
#include <utility>

namespace notes_local {
namespace {

void checkpoint(sqlite3* db, const char* name) {
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace

Checkpointer::Checkpointer(sqlite3* writer, std::string path,
                           const platform::FileIdentity& identity)
    : writer_(writer), path_(std::move(path)) {
  // Opened now, just after the writer's own connection, and read at once: a connection
  // opens the file when it is made but its log and the log's index only when it first reads,
  // each by its name. So the path must still name the writer's file between the two, or this
  // connection would take the writer's log and index for those of the file now there: it
  // would rebuild the index under the writer and, closed, copy the writer's log into that
  // file. Checked so, the files are the writer's, and a file moved over the path later does
  // not change what this connection holds. Without a first read (another file there, or a
  // lock held during the log's recovery) there is no connection: the writer checkpoints
  // itself, as SQLite would.
  int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  platform::FileIdentity now;
  if (rc == SQLITE_OK && !(platform::file_identity(path_, &now) && now == identity))
    rc = SQLITE_CANTOPEN;
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  // The hook takes the place of SQLite's automatic checkpoint, which is a hook too; without
  // a connection of its own that one stays.
  if (db_) sqlite3_wal_hook(writer_, &Checkpointer::on_commit, this);
}

Checkpointer::~Checkpointer() {
  assert(on_writers_thread());
  // The writer's hook goes first (the automatic checkpoint takes its place): no request
  // comes after this.
  sqlite3_wal_autocheckpoint(writer_, kPagesPerCheckpoint);
  {
    platform::MutexLock lock(mutex_);
    assert(!stopping_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  {
    platform::MutexLock lock(mutex_);
    assert(!running_ && !writer_waits_);
  }
  sqlite3_close_v2(db_);
}

int Checkpointer::checkpoints_beside() {
  platform::MutexLock lock(mutex_);
  return made_;
}

void Checkpointer::wait_until_idle() {
  assert(on_writers_thread());
  platform::MutexLock lock(mutex_);
  while (!idle()) done_.wait();
}

bool Checkpointer::writer_waits() {
  platform::MutexLock lock(mutex_);
  return writer_waits_;
}

void Checkpointer::run_before_each_checkpoint(std::function<void()> hook) {
  assert(on_writers_thread() && !thread_.joinable());
  before_checkpoint_ = std::move(hook);
}

// After every commit of the writer, with the log's size in pages. What a checkpoint meets
// (a lock held, a reader of an older moment, a full disk) leaves the log as it is: it is
// whole, and a later checkpoint copies it; the commit itself stands.
int Checkpointer::on_commit(void* self, sqlite3* db, const char* name, int pages) {
  auto& checkpointer = *static_cast<Checkpointer*>(self);
  // The hook is set only with a connection of its own, and only on the writer.
  assert(checkpointer.beside() && db == checkpointer.writer_);
  assert(checkpointer.on_writers_thread());
  // A log smaller than after the last commit has started again from its beginning.
  if (pages < checkpointer.last_pages_) checkpointer.next_request_ = kPagesPerCheckpoint;
  checkpointer.last_pages_ = pages;
  if (pages >= kLogLimit) {
    checkpointer.mutex_.lock();
    assert(!checkpointer.stopping_);
    // Past twice the limit the checkpoints beside it do not keep up (a slow disk): the
    // writer waits for the one running, so that the log stays bounded.
    if (pages >= 2 * kLogLimit) {
      checkpointer.writer_waits_ = true;
      while (!checkpointer.idle()) checkpointer.done_.wait();
      checkpointer.writer_waits_ = false;
    }
    bool idle = checkpointer.idle();
    checkpointer.mutex_.unlock();
    if (idle) checkpoint(db, name);
    return SQLITE_OK;
  }
  if (pages >= checkpointer.next_request_) {
    checkpointer.next_request_ = pages + kPagesPerCheckpoint;
    try {
      platform::MutexLock lock(checkpointer.mutex_);
      assert(!checkpointer.stopping_);
      if (!checkpointer.thread_.joinable())
        checkpointer.thread_ = std::thread(&Checkpointer::run, &checkpointer);
      checkpointer.requested_ = true;
    } catch (...) {
      // No thread to be had (nor the memory for one): the writer does it. Nothing may leave
      // through SQLite, which called this in the midst of a step.
      checkpoint(db, name);
      return SQLITE_OK;
    }
    checkpointer.wake_.notify_one();
  }
  return SQLITE_OK;
}

void Checkpointer::run() {
  assert(!on_writers_thread() && beside());
  mutex_.lock();
  for (;;) {
    while (!requested_ && !stopping_) wake_.wait();
    if (stopping_) break;
    assert(!running_);
    requested_ = false;
    running_ = true;
    mutex_.unlock();
    if (before_checkpoint_) before_checkpoint_();
    checkpoint(db_, nullptr);
    mutex_.lock();
    running_ = false;
    ++made_;
    done_.notify_all();
  }
  mutex_.unlock();
}

}  // namespace notes_local
