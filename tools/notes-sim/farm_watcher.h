// The farm that notes-sim serves, kept current with its file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "farm.h"
#include "farm_file.h"
#include "platform/thread_annotations.h"

namespace notes_sim {

// The farm every event loop serves. The main thread replaces it whole; a loop takes the new
// one before its next event, and keeps serving the one it has until then. A farm stays alive
// while any loop or connection still holds it.
class SharedFarm {
 public:
  explicit SharedFarm(std::shared_ptr<const Farm> farm) : farm_(std::move(farm)) {}

  // The current farm if it is newer than the one of *generation (then updated), else null.
  // A generation of 0 is older than any farm.
  std::shared_ptr<const Farm> newer_than(uint64_t* generation) const;

  void replace(std::shared_ptr<const Farm> farm);

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<const Farm> farm_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> generation_{1};
};

// Reads the farm file again whenever it changes; a version that cannot be read or parsed is
// reported on standard error once, and the last good farm is kept.
class FarmWatcher {
 public:
  // `signature` is that of the version already loaded into *farm.
  FarmWatcher(std::string path, FileSignature signature, SharedFarm* farm)
      : path_(std::move(path)), signature_(signature), farm_(farm) {}

  // Looks at the file once, and loads it if it has changed.
  void check();

 private:
  std::string path_;
  FileSignature signature_;
  SharedFarm* farm_;
};

}  // namespace notes_sim
