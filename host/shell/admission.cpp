#include "shell/admission.h"

#include <utility>

namespace vp {

Admission::Ticket Admission::admit(std::function<void()> evict) {
  while (pending_.size() >= PENDING_LIMIT && evictOldest()) {
  }
  Ticket ticket = next_++;
  pending_.emplace(ticket, std::move(evict));
  return ticket;
}

void Admission::release(Ticket ticket) {
  pending_.erase(ticket);
}

bool Admission::evictOldest() {
  if (pending_.empty())
    return false;
  // Taken out first: closing may call release() for the same ticket.
  auto evict = std::move(pending_.begin()->second);
  pending_.erase(pending_.begin());
  if (evict)
    evict();
  return true;
}

} // namespace vp
