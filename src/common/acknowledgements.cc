#include "common/acknowledgements.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <mutex>
#include <random>
#include <unordered_map>

namespace qor {

struct Acknowledgements::State {
  explicit State(std::size_t max) : max_in_flight(max == 0 ? 1 : max) {
    // Tokens of this listener only: an acknowledgement meant for an earlier
    // listener of the same agent never names a message of ours.
    std::random_device source;
    static constexpr char kHex[] = "0123456789abcdef";
    const std::uint32_t word = source();
    for (int shift = 28; shift >= 0; shift -= 4) prefix += kHex[(word >> shift) & 15];
  }

  // Until the deadline, the stop or the close, or `done` holds.
  template <typename Done>
  bool wait_until(std::unique_lock<std::mutex>& hold, const platform::Deadline& deadline,
                  const std::atomic<bool>* stop, Done done) {
    for (;;) {
      if (done()) return true;
      if (closed || (stop && *stop) || deadline.expired()) return false;
      if (deadline.is_none()) {
        changed.wait(hold);
      } else {
        changed.wait_for(hold, std::chrono::milliseconds(deadline.remaining_ms()));
      }
    }
  }

  const std::size_t max_in_flight;
  std::string prefix;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t next = 1;
  std::size_t waiting = 0;  // tokens not yet acknowledged
  bool closed = false;
  // Every token handed out and not yet waited for or given up: whether the
  // agent acknowledged it.
  std::unordered_map<std::string, bool> tokens;
  // The tokens given up on last, so that an acknowledgement that comes too
  // late is told from one that names nothing at all.
  static constexpr std::size_t kGivenUpKept = 1024;
  std::deque<std::string> given_up_order;
  std::unordered_set<std::string> given_up;
};

Acknowledgements::Acknowledgements(std::size_t max_in_flight) : state_(std::make_unique<State>(max_in_flight)) {}
Acknowledgements::~Acknowledgements() = default;

Acknowledgements::Outcome Acknowledgements::acknowledge(std::string_view token) {
  std::lock_guard hold(state_->mutex);
  const std::string key(token);
  const auto it = state_->tokens.find(key);
  if (it == state_->tokens.end() || it->second) {
    return state_->given_up.count(key) ? Outcome::TooLate : Outcome::Unknown;
  }
  it->second = true;
  --state_->waiting;
  state_->changed.notify_all();
  return Outcome::Taken;
}

void Acknowledgements::close() {
  std::lock_guard hold(state_->mutex);
  state_->closed = true;
  state_->changed.notify_all();
}

bool Acknowledgements::closed() const {
  std::lock_guard hold(state_->mutex);
  return state_->closed;
}

std::size_t Acknowledgements::max_in_flight() const { return state_->max_in_flight; }

std::optional<std::string> AckAccess::open(Acknowledgements& acks, const platform::Deadline& deadline,
                                           const std::atomic<bool>* stop) {
  Acknowledgements::State& s = *acks.state_;
  std::unique_lock hold(s.mutex);
  if (!s.wait_until(hold, deadline, stop, [&] { return s.waiting < s.max_in_flight; })) return std::nullopt;
  // The check above lets a slot free at once be taken although the stop came.
  if (s.closed || (stop && *stop)) return std::nullopt;
  std::string token = s.prefix + "-" + std::to_string(s.next++);
  s.tokens.emplace(token, false);
  ++s.waiting;
  return token;
}

AckAccess::Waited AckAccess::wait(Acknowledgements& acks, const std::string& token, const platform::Deadline& deadline,
                                  const std::atomic<bool>* stop) {
  Acknowledgements::State& s = *acks.state_;
  std::unique_lock hold(s.mutex);
  const auto it = s.tokens.find(token);
  if (it == s.tokens.end()) return Waited::Closed;
  if (s.wait_until(hold, deadline, stop, [&] { return it->second; })) {
    s.tokens.erase(it);
    return Waited::Acknowledged;
  }
  if (s.closed) return Waited::Closed;
  return stop && *stop ? Waited::Stopped : Waited::TimedOut;
}

void AckAccess::give_up(Acknowledgements& acks, const std::string& token) {
  Acknowledgements::State& s = *acks.state_;
  std::lock_guard hold(s.mutex);
  const auto it = s.tokens.find(token);
  if (it == s.tokens.end()) return;
  if (!it->second) {
    --s.waiting;
    if (s.given_up.insert(token).second) s.given_up_order.push_back(token);
    if (s.given_up_order.size() > Acknowledgements::State::kGivenUpKept) {
      s.given_up.erase(s.given_up_order.front());
      s.given_up_order.pop_front();
    }
  }
  s.tokens.erase(it);
  s.changed.notify_all();
}

bool AckAccess::wait_closed(Acknowledgements& acks, const platform::Deadline& deadline,
                            const std::atomic<bool>* stop) {
  Acknowledgements::State& s = *acks.state_;
  std::unique_lock hold(s.mutex);
  (void)s.wait_until(hold, deadline, stop, [] { return false; });
  return s.closed;
}

void AckAccess::interrupt(Acknowledgements& acks) {
  std::lock_guard hold(acks.state_->mutex);
  acks.state_->changed.notify_all();
}

}  // namespace qor
