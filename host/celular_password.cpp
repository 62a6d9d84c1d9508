/*
 * Makes the link password from random bytes and checks a request's query against it. Both sides
 * treat the password as plain text, which works undecoded because hexadecimal digits need no
 * escaping in a link.
 */
#include "celular_password.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace vp {

std::optional<std::string> makeLinkPassword() {
  std::array<unsigned char, 12> bytes{};
  if (RAND_bytes(bytes.data(), int(bytes.size())) != 1)
    return std::nullopt;
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string password;
  for (unsigned char b : bytes) {
    // High half first: byte 0xA7 becomes "a7".
    password += DIGITS[b >> 4];
    password += DIGITS[b & 15];
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return password;
}

bool queryAuthorised(std::string_view query, std::string_view password) {
  const std::size_t wanted = 2 + password.size();
  bool found = false;
  while (true) {
    std::size_t amp = query.find('&');
    // Without a further "&", amp is npos and substr takes the rest, so the last member is tested
    // before the return.
    std::string_view member = query.substr(0, amp);
    if (member.size() == wanted && member[0] == 't' && member[1] == '=' &&
        CRYPTO_memcmp(member.data() + 2, password.data(), password.size()) == 0)
      found = true;
    if (amp == std::string_view::npos)
      return found;
    query.remove_prefix(amp + 1);
  }
}

} // namespace vp
