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
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files.h"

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

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void run();

  sqlite3* writer_;
  std::string path_;
  sqlite3* db_ = nullptr;  // its own connection; null when it could not be opened
  // Touched by the writer's thread only:
  int next_request_ = kPagesPerCheckpoint;  // the log's size (pages) that asks for the next one
  int last_pages_ = 0;                      // the log's size after the last commit
  // Shared with the thread:
  std::mutex mutex_;
  std::condition_variable wake_;  // the thread: a checkpoint asked for, or the end
  std::condition_variable done_;  // the writer: the checkpoint beside it has ended
  bool requested_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace notes_local
