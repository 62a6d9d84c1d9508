#pragma once
// The connections to the host's server that have not proved the channel's secret: page-file requests and
// channel connections before their first message. Anyone on the machine can open them, so they are few and
// short-lived: at most PENDING_LIMIT at a time (a new one pushes out the oldest, so that idle connections can
// never lock the page out), each with a few seconds to say what it wants. Runs on the event loop's thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace vp {

class Admission {
public:
  static constexpr std::size_t PENDING_LIMIT = 64;
  // How long a connection may take to send a request, or the secret after opening the channel.
  static constexpr std::chrono::seconds PENDING_TIME{10};

  using Ticket = std::uint64_t;
  // Admits a connection; `evict` closes it when it has to give way. Returns its ticket.
  Ticket admit(std::function<void()> evict);
  // The connection closed or proved the secret. Unknown tickets are ignored.
  void release(Ticket ticket);
  // Closes the oldest pending connection, to free its descriptor; false when there is none.
  bool evictOldest();
  std::size_t pending() const { return pending_.size(); }

private:
  std::map<Ticket, std::function<void()>> pending_; // in admission order
  Ticket next_ = 1;
};

} // namespace vp
