// Checkpoints of a read-write connection's write-ahead log, done beside the writer.
//
// A checkpoint copies the log's pages into the database file and syncs both files, and the
// syncs wait on the disk: done by the committing thread (SQLite's own automatic checkpoint),
// that thread stands still for them. Here a thread of its own, with a connection of its own
// to the same file, does the passive checkpoints (which never block a writer) while the writer
// goes on. A passive checkpoint cannot end the log while commits keep coming, and only the
// writer's own checkpoint lets the log start again from its beginning: so the writer still
// checkpoints itself when the log has grown to kLogLimit pages (while none runs beside it),
// and then finds little left to copy and sync.
//
// Threads. The writer's thread (the one that uses the writer's connection: the session's
// thread) makes the checkpointer, ends it, and runs the hook after each of its commits; the
// checkpoints beside it run on the checkpointer's own thread, started at the first one and
// ended by the destructor. The writer's connection outlives the checkpointer: it is made
// after that connection opened and ended before it closes (Connection::stop_checkpoints and
// ~Connection).
//
// States, guarded by mutex_: idle (nothing requested, nothing running), requested (a
// checkpoint beside the writer is due), running (one runs; requested again meanwhile, it runs
// once more after it), and stopping (the thread ends at its next wake; nothing runs after).
// The writer waits while one is requested or running only past twice kLogLimit.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/thread_annotations.h"

namespace notes_local {

class Checkpointer {
 public:
  // Pages written to the log since the last checkpoint that start one beside the writer:
  // SQLite's own default for its automatic checkpoint.
  static constexpr int kPagesPerCheckpoint = 1000;
  // Pages in the log at which the writer checkpoints itself, at its first commit while no
  // checkpoint runs beside it, so that the log starts again: it stays within about 16 MiB at
  // 4 KiB pages, and within twice that whatever the disk's speed.
  static constexpr int kLogLimit = 4 * kPagesPerCheckpoint;

  // Takes the checkpoints of `writer`, a read-write connection just opened to `path`, the
  // file `identity`, from now on, in place of its automatic checkpoint. The thread starts at
  // the first checkpoint.
  Checkpointer(sqlite3* writer, std::string path, const platform::FileIdentity& identity);
  // Waits for the checkpoint running, if any, and closes its connection; the writer's
  // automatic checkpoint is back.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Whether the checkpoints are done beside the writer: false when the connection of their
  // own could not be had, and the writer checkpoints itself.
  bool beside() const { return db_ != nullptr; }

  // For tests, on the writer's thread. The log's size in pages after the writer's last commit.
  int log_pages() const { return last_pages_; }
  // The checkpoints made beside the writer so far.
  int checkpoints_beside() EXCLUDES(mutex_);
  // Waits until no checkpoint beside the writer is requested or running.
  void wait_until_idle() EXCLUDES(mutex_);
  // Whether the writer waits for the checkpoint beside it (past twice kLogLimit); asked from
  // another thread while the writer waits.
  bool writer_waits() EXCLUDES(mutex_);
  // Runs `hook` on the checkpointer's thread before each checkpoint beside the writer; given
  // before the first one is asked for.
  void run_before_each_checkpoint(std::function<void()> hook);

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void run() EXCLUDES(mutex_);
  bool idle() const REQUIRES(mutex_) { return !running_ && !requested_; }
  bool on_writers_thread() const { return std::this_thread::get_id() == writers_thread_; }

  sqlite3* writer_;
  std::string path_;
  sqlite3* db_ = nullptr;  // its own connection; null when it could not be opened
  const std::thread::id writers_thread_ = std::this_thread::get_id();
  // Touched by the writer's thread only:
  int next_request_ = kPagesPerCheckpoint;  // the log's size (pages) that asks for the next one
  int last_pages_ = 0;                      // the log's size after the last commit
  std::thread thread_;                      // started at the first request
  // Set before the thread starts, read by it:
  std::function<void()> before_checkpoint_;
  // Shared with the thread:
  platform::Mutex mutex_;
  platform::CondVar wake_{mutex_};  // the thread: a checkpoint asked for, or the end
  platform::CondVar done_{mutex_};  // the writer: the checkpoint beside it has ended
  bool requested_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool writer_waits_ GUARDED_BY(mutex_) = false;
  int made_ GUARDED_BY(mutex_) = 0;  // checkpoints made beside the writer
};

}  // namespace notes_local
