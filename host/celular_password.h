#pragma once
// The link password: the phone server's only access control, carried in the link as the query member t.
#include <optional>
#include <string>
#include <string_view>

namespace vp {

// 24 lowercase hexadecimal digits from 12 bytes of the system's cryptographic random source; nullopt when the
// source fails.
std::optional<std::string> makeLinkPassword();

// A stored password is reused while it holds at least this many bytes.
inline constexpr std::size_t MIN_STORED_PASSWORD = 16;

// True when one of the query's members, split at "&", is exactly "t=" + password, with no decoding. The
// comparison takes the same time wherever the member differs, so response times tell nothing of the password.
bool queryAuthorised(std::string_view query, std::string_view password);

} // namespace vp
