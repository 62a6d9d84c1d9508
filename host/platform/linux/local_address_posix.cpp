/*
 * Finds the local IPv4 address the system would use to reach a target, by connecting a datagram
 * socket, which sends no packet, and reading back the address the socket was given.
 */
#include "platform/local_address.h"

#include "platform/linux/posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vp::platform {

std::optional<std::string> localAddressToward(const std::string& target) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  // Only dotted IPv4 text passes; a host name or an IPv6 address ends here.
  if (::inet_pton(AF_INET, target.c_str(), &peer.sin_addr) != 1)
    return std::nullopt;

  OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // The wildcard bind leaves the address open, so connect() picks it from the route.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.sin_addr.s_addr != htonl(INADDR_ANY) &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
    return std::string(text);
  return std::nullopt;
}

} // namespace vp::platform
