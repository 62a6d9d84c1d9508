#pragma once
// Protection of secrets for the current user: bytes protected here can be read back only by the same
// user on the same machine. Failures are nullopt; no secret is ever logged.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/environment.h"

namespace vp::platform {

class Secrets {
public:
  virtual ~Secrets() = default;
  virtual std::optional<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) = 0;
  virtual std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) = 0;
};

// The user's secret protection. Here it keeps a per-user key in the file keyFile (created with owner-only
// access on the first protect).
std::shared_ptr<Secrets> makeUserSecrets(std::filesystem::path keyFile);

// Where the current user's key lives: outside the app data folder, so that a copied data folder does not
// carry the key with it. nullopt when the user has no configuration folder.
std::optional<std::filesystem::path> userKeyFile(const Environment& env);

} // namespace vp::platform
