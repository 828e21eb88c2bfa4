// The early exchanges of notes.h: one server's exchanges handed to the session's exchange
// loop, their outcomes collected on the caller's thread.
#include <chrono>

#include "notes/local/early_exchanges_job.h"
#include "notes/local/exchange_loops.h"
#include "notes/local/session.h"
#include "notes/local/state.h"
#include "notes/notes.h"

namespace notes_local {

// Behind the handle: the job, and the loops that run it. When the last handle goes, the job
// is dropped with it.
struct EarlyExchangesState {
  std::shared_ptr<EarlyExchangesJob> job;
  std::weak_ptr<ExchangeLoops> loops;

  ~EarlyExchangesState() { cancel(); }
  void cancel() {
    if (std::shared_ptr<ExchangeLoops> running = loops.lock()) {
      running->cancel(job);
    } else {
      platform::MutexLock lock(job->mutex);
      job->finished = true;  // the loop is gone with its session: nothing more will come
    }
  }
};

}  // namespace notes_local

using notes_local::EarlyExchangesJob;

void start_early_exchanges(const LNString& server, const std::vector<LNString>& commands,
                           LNReplyRule go_on, LNEarlyExchanges& check) {
  std::shared_ptr<notes_local::ExchangeLoops> loops = notes_local::exchange_loops();
  auto job = std::make_shared<EarlyExchangesJob>();
  job->server = server.str();
  job->commands.reserve(commands.size());
  for (const LNString& command : commands) job->commands.push_back(command.str());
  job->go_on = std::move(go_on);
  auto state = std::make_shared<notes_local::EarlyExchangesState>();
  state->job = job;
  state->loops = loops;
  loops->submit(std::move(job));
  check = notes_local::Access::make<LNEarlyExchanges>(std::move(state));
}

bool early_exchanges_done(const LNEarlyExchanges& check) {
  const auto& state = notes_local::Access::state(check);
  if (!state) return true;
  platform::MutexLock lock(state->job->mutex);
  return state->job->finished;
}

bool early_exchanges_probe(const LNEarlyExchanges& check, LNDatetime* started,
                           std::uint32_t* response_ms) {
  EarlyExchangesJob& job = *notes_local::object(check).job;
  platform::MutexLock lock(job.mutex);
  while (!job.probe_known && !job.finished) job.changed.wait();
  if (started) *started = LNDatetime(job.started_ms);
  if (!job.probe_known) return false;  // dropped before its answer
  if (response_ms) *response_ms = job.response_ms;
  return job.answered;
}

bool early_exchanges_reply(const LNEarlyExchanges& check, std::size_t index, LNString& reply) {
  EarlyExchangesJob& job = *notes_local::object(check).job;
  EarlyExchangesJob::Reply found;
  {
    platform::MutexLock lock(job.mutex);
    while (job.replies.size() <= index && !job.finished) job.changed.wait();
    if (job.replies.size() <= index) return false;
    found = job.replies[index];
  }
  if (found.code != 0) notes_local::fail(found.code, found.text);
  reply = LNString(std::move(found.text));
  return true;
}

void cancel_early_exchanges(LNEarlyExchanges& check) {
  const auto& state = notes_local::Access::state(check);
  if (state) state->cancel();
}
