#pragma once
// The updater's downloads: HTTPS only (redirects too), bounded in size and time, with the running byte count
// reported after every received block. libcurl does the transfer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vp {

struct HttpsGet {
  std::string url;
  // A file of certificate authorities to trust instead of the system's; empty for the system's.
  std::string caFile;
  std::uint64_t maxBytes = 0;
  std::chrono::seconds timeout{60};
  // Called after every received block with the bytes so far and the size the server announced, if any.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
  // When it becomes true the transfer ends at its next block or tick, with an error.
  const std::atomic<bool>* cancel = nullptr;
};

// The body of a successful (2xx) answer, or why there is none, as a text for the user.
std::variant<std::vector<std::uint8_t>, std::string> httpsGet(const HttpsGet& request);

} // namespace vp
