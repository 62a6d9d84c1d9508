#pragma once
// Checking an update package against a minisign signature. Both of minisign's forms are read: the legacy
// one signs the file itself ("Ed"), the current one signs the file's BLAKE2b-512 hash ("ED"). The trusted
// comment is bound to the signature by the global signature, which is checked too.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vp {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 32> key{};
};

// The key from the Base64 text of a whole minisign public key file (its untrusted-comment line and its key
// line), the form the updater's configuration carries. The error is a text for the user.
std::variant<MinisignPublicKey, std::string> readMinisignPublicKey(std::string_view base64Text);

// nullopt when `signature` (the text of a minisign signature file, or that text in Base64) is a valid
// signature of `message` by `key`; otherwise why it is not, as a text for the user.
std::optional<std::string> verifyMinisign(const MinisignPublicKey& key, std::string_view signature,
                                          std::span<const std::uint8_t> message);

} // namespace vp
