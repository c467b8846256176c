// What the listener does with Acknowledgements: a slot and a token for each
// message handed on, and waits for the agent's word. Internal to the library.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include <qor/listener.h>

#include "common/platform/deadline.h"

namespace qor {

struct AckAccess {
  // A slot for one message, once fewer than max_in_flight are waiting for
  // their acknowledgement: its token. Nothing when the deadline passed, the
  // stop was set or the acknowledgements closed first.
  static std::optional<std::string> open(Acknowledgements& acks, const platform::Deadline& deadline,
                                         const std::atomic<bool>* stop);

  enum class Waited { Acknowledged, TimedOut, Stopped, Closed };
  // Waits for the acknowledgement of `token` until the deadline, the stop
  // or the close. Once acknowledged the token is forgotten; otherwise it
  // stays in flight (wait again, or give_up).
  static Waited wait(Acknowledgements& acks, const std::string& token, const platform::Deadline& deadline,
                     const std::atomic<bool>* stop);

  // Gives up on `token`: its slot is free, and a later acknowledgement of it
  // names nothing in flight.
  static void give_up(Acknowledgements& acks, const std::string& token);

  // Waits until the acknowledgements close (true), or the deadline or the
  // stop (false).
  static bool wait_closed(Acknowledgements& acks, const platform::Deadline& deadline, const std::atomic<bool>* stop);

  // Wakes every wait, to look at its stop again.
  static void interrupt(Acknowledgements& acks);
};

}  // namespace qor
