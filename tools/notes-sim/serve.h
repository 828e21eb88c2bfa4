// notes-sim at work: its event loops serving, the main thread watching the farm file and the
// stop signals.
#pragma once

#include "farm_watcher.h"
#include "platform/unique_fd.h"

namespace notes_sim {

// SIGTERM and SIGINT as readable events of a descriptor (not valid on failure, errno set),
// blocked from here on so that a stop sent right after start is kept. SIGPIPE is ignored.
platform::UniqueFd stop_signals();

// Starts `threads` event loops on `listener`, then checks the farm file with *watcher until
// `signals` is readable or a loop fails, then stops every loop. Returns the exit status.
int serve(int threads, int listener, int signals, SharedFarm* farm, FarmWatcher* watcher);

}  // namespace notes_sim
