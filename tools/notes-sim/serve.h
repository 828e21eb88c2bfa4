// notes-sim at work: its event loops serving, the main thread watching the farm file and the
// stop signals.
#pragma once

#include "farm_watcher.h"
#include "platform/socket.h"

namespace notes_sim {

// Starts `threads` event loops on `listener`, then checks the farm file with *watcher until a
// stop is asked for (platform/stop_signals.h: a platform::StopSignals must live meanwhile) or
// a loop fails, then stops every loop. Returns the exit status.
int serve(int threads, const platform::Socket& listener, SharedFarm* farm,
          FarmWatcher* watcher);

}  // namespace notes_sim
