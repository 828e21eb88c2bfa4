#include "notes/local/exchange.h"

#include <cassert>

#include "platform/printable.h"

namespace notes_local {
namespace {

Outcome connect_failure(const platform::SocketResult& result) {
  return result.status == platform::SocketStatus::kRefused ? Outcome::kRefused
                                                           : Outcome::kUnreachable;
}

}  // namespace

Exchange::Exchange(std::uint64_t id, std::shared_ptr<EarlyExchangesJob> job, int index,
                   const Settings& settings, platform::Poller& poller, ReplyBudget& budget)
    : id_(id),
      job_(std::move(job)),
      index_(index),
      poller_(poller),
      budget_(budget),
      timeout_ms_(index == kProbe ? settings.probe_timeout_ms : settings.console_timeout_ms),
      started_(Clock::now()),
      deadline_(started_ + std::chrono::milliseconds(timeout_ms_)),
      answer_(index != kProbe) {
  assert(job_ && index_ >= kProbe &&
         (index_ == kProbe || index_ < static_cast<int>(job_->commands.size())));
}

Exchange::~Exchange() {
  close_socket();
  budget_.release(reserved_);
}

Exchange::Step Exchange::start(const Settings& settings,
                               const std::shared_ptr<LookupListener>& listener) {
  assert(phase_ == Phase::kResolving && !lookup_);
  bool probe = index_ == kProbe;
  const EarlyExchangesJob& check = *job_;
  const Endpoint* endpoint = find_endpoint(settings, check.server);
  if (endpoint == nullptr) {
    if (probe) report_missing_address(settings, check.server);
    return Step::ended(kNoConnection, "server '" + check.server + "'");
  }
  endpoint_ = *endpoint;
  request_ =
      probe ? probe_request(check.server) : console_request(check.server, check.commands[index_]);
  Lookup lookup = look_up(endpoint_, probe ? std::string_view(check.server) : "", listener);
  if (!lookup.done) {
    lookup_ = std::move(lookup.handle);
    return Step::waits(Step::kLooksUp);
  }
  return resolved(lookup);
}

Exchange::Step Exchange::lookup_changed() {
  assert(phase_ == Phase::kResolving && lookup_);
  Lookup lookup = lookup_state(lookup_);
  if (!lookup.done) return Step::waits(Step::kLooksUp);
  return resolved(lookup);
}

// Goes on with the lookup that ended.
Exchange::Step Exchange::resolved(const Lookup& lookup) {
  assert(phase_ == Phase::kResolving);
  lookup_.reset();
  if (!lookup.ok) {
    if (index_ == kProbe) report_lookup_failure(endpoint_, lookup);
    return Step::ended(Outcome::kUnreachable, lookup_failure_text(lookup));
  }
  addresses_ = lookup.addresses;
  next_address_ = 0;
  return connect_next();
}

// Tries the endpoint's addresses in turn until one connects or is on its way.
Exchange::Step Exchange::connect_next() {
  assert(phase_ == Phase::kResolving || phase_ == Phase::kConnecting);
  phase_ = Phase::kConnecting;
  while (next_address_ < addresses_->size()) {
    const platform::SocketAddress& address = (*addresses_)[next_address_++];
    close_socket();
    socket_ = platform::Socket::open_for(address, &why_);
    if (!socket_.valid()) continue;
    platform::SocketResult result = platform::start_connect(socket_, address);
    if (result.status == platform::SocketStatus::kDone) {
      phase_ = Phase::kSending;
      std::string why;
      if (!watch(platform::Readiness::kWritable, &why)) return Step::ended(Outcome::kClosed, why);
      return send_request();
    }
    if (result.status == platform::SocketStatus::kWouldBlock) {
      std::string why;
      if (!watch(platform::Readiness::kWritable, &why)) return Step::ended(Outcome::kClosed, why);
      return Step::waits(Step::kGoesOn);
    }
    failure_ = connect_failure(result);
    why_ = result.why;
  }
  close_socket();
  return Step::ended(failure_, why_);
}

Exchange::Step Exchange::ready() {
  switch (phase_) {
    case Phase::kConnecting: {
      platform::SocketResult result = platform::finish_connect(socket_);
      if (result.status != platform::SocketStatus::kDone) {
        failure_ = connect_failure(result);
        why_ = result.why;
        return connect_next();
      }
      phase_ = Phase::kSending;
      return send_request();
    }
    case Phase::kSending:
      return send_request();
    case Phase::kReceiving:
      return receive();
    case Phase::kResolving:
      break;
  }
  return Step::waits(Step::kGoesOn);
}

Exchange::Step Exchange::send_request() {
  assert(phase_ == Phase::kSending && socket_.valid());
  while (sent_ < request_.size()) {
    platform::SocketResult result =
        platform::send_some(socket_, request_.data() + sent_, request_.size() - sent_);
    if (result.status == platform::SocketStatus::kWouldBlock) return Step::waits(Step::kGoesOn);
    if (result.status != platform::SocketStatus::kDone)
      return Step::ended(Outcome::kClosed, result.why);
    sent_ += result.count;
  }
  assert(sent_ == request_.size());
  phase_ = Phase::kReceiving;
  std::string why;
  if (!watch(platform::Readiness::kReadable, &why)) return Step::ended(Outcome::kClosed, why);
  return Step::waits(Step::kGoesOn);
}

Exchange::Step Exchange::receive() {
  assert(phase_ == Phase::kReceiving && socket_.valid());
  char chunk[65536];
  for (;;) {
    if (std::optional<Step> waits = reserve_reply()) return std::move(*waits);
    std::size_t want = answer_.wanted();
    platform::SocketResult result =
        platform::receive_some(socket_, chunk, want < sizeof chunk ? want : sizeof chunk);
    if (result.status == platform::SocketStatus::kWouldBlock) return Step::waits(Step::kGoesOn);
    if (result.status != platform::SocketStatus::kDone)
      return Step::ended(Outcome::kClosed, result.why);
    if (result.count == 0) {
      Outcome outcome = answer_.closed();
      return Step::ended(outcome, answer_.why());
    }
    std::optional<Outcome> outcome = answer_.take(chunk, result.count);
    if (!outcome) continue;
    // The answer is whole and nothing more comes on this connection: it ends with a reset
    // when the exchange closes it, without the closing handshake and its wait afterwards.
    if (*outcome == Outcome::kAnswered) platform::reset_on_close(socket_);
    return Step::ended(*outcome, answer_.why());
  }
}

// Once a console answer announced its length, takes that much of the reply budget before
// the reply is read. When it does not fit, the exchange waits, its socket unwatched and its
// deadline stopped, until bytes come free (take_budget): the step it returns then says so, the
// first time.
std::optional<Exchange::Step> Exchange::reserve_reply() {
  if (reserved_ > 0 || !answer_.in_body()) return std::nullopt;
  std::uint64_t bytes = answer_.announced();
  if (bytes == 0) return std::nullopt;
  if (budget_.reserve(job_->number, bytes)) {
    reserved_ = bytes;
    return std::nullopt;
  }
  if (waits_for_budget_) return Step::waits(Step::kGoesOn);  // it said so already
  waits_for_budget_ = true;
  left_ = deadline_ - Clock::now();
  unwatch();
  return Step::waits(Step::kWaitsForBudget);
}

bool Exchange::take_budget() {
  assert(waits_for_budget_ && !watched_ && reserved_ == 0);
  std::uint64_t bytes = answer_.announced();
  if (!budget_.reserve(job_->number, bytes)) return false;
  reserved_ = bytes;
  waits_for_budget_ = false;
  deadline_ = Clock::now() + left_;
  return true;
}

Exchange::Step Exchange::read_on() {
  assert(!waits_for_budget_ && reserved_ > 0);
  std::string why;
  if (!watch(platform::Readiness::kReadable, &why)) return Step::ended(Outcome::kClosed, why);
  return receive();
}

Exchange::Step Exchange::expired() {
  assert(!waits_for_budget_);  // its deadline stops while it waits
  std::string why;
  switch (phase_) {
    case Phase::kResolving:
      if (index_ == kProbe && lookup_) {
        Lookup late = lookup_state(lookup_);
        late.late = true;
        report_lookup_failure(endpoint_, late);
      }
      return Step::ended(Outcome::kUnreachable, lookup_timeout_text());
    case Phase::kConnecting:
      why = "no connection " + within();
      break;
    case Phase::kSending:
      why = "request not taken " + within();
      break;
    case Phase::kReceiving:
      why = "no complete answer " + within();
      break;
  }
  return Step::ended(Outcome::kTimeout, std::move(why));
}

Exchange::Result Exchange::conclude(Step ending) {
  assert(ending.kind == Step::kEnded);
  Result result;
  result.answered = ending.outcome == static_cast<int>(Outcome::kAnswered);
  EarlyExchangesJob::Reply& reply = result.reply;
  if (index_ != kProbe) {
    if (result.answered) {
      reply.text = std::move(answer_.reply());
    } else if (ending.outcome == kNoConnection) {
      reply.code = notes_error::kServerUnknown;
      reply.text = std::move(ending.why);
    } else {
      reply.code = console_error_code(static_cast<Outcome>(ending.outcome));
      reply.text =
          "server '" + platform::printable(job_->server) + "' at " + address_text(endpoint_);
      if (!ending.why.empty()) reply.text += ": " + ending.why;
    }
  }
  // What the reply keeps of the budget: its length, taken already or now (a short reply read
  // with its first line); the rest goes back.
  result.kept = result.answered && index_ != kProbe ? reply.text.size() : 0;
  if (result.kept > reserved_) {
    budget_.force(result.kept - reserved_);
  } else {
    budget_.release(reserved_ - result.kept);
  }
  reserved_ = 0;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  result.elapsed_ms = static_cast<std::uint32_t>(elapsed.count());
  return result;
}

// Puts the socket in the poller's set for `readiness`. False (with *why set) when the poller
// refused it: the exchange has then ended, as a connection closed.
bool Exchange::watch(platform::Readiness readiness, std::string* why) {
  bool ok = watched_ ? poller_.change(socket_, id_, readiness, why)
                     : poller_.add(socket_, id_, readiness, why);
  if (ok) watched_ = true;
  return ok;
}

void Exchange::unwatch() {
  if (watched_) poller_.remove(socket_);
  watched_ = false;
}

void Exchange::close_socket() {
  if (watched_) poller_.forget(socket_);
  watched_ = false;
  socket_.close();
}

}  // namespace notes_local
