/*
 * Reads a minisign public key and checks an update package's signature with libsodium. Both entry
 * points decode Base64, split the text into lines and insist on an exact line count and byte
 * length before any field is used. The key from readMinisignPublicKey is passed to verifyMinisign,
 * which checks the package's signature first and then the global one over the comment. Failures
 * come back as user-facing text, and in verifyMinisign an empty optional means success.
 */
#include "atualizacao_minisign.h"

#include "text.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vp {

namespace {

// A key line decodes to 2 + 8 + 32 = 42 bytes and a signature line to 2 + 8 + 64 = 74, in this
// field order.
constexpr std::size_t ALGORITHM_BYTES = 2;
constexpr std::size_t KEY_ID_BYTES = 8;
constexpr std::size_t SIGNATURE_BYTES = crypto_sign_BYTES;
constexpr std::size_t KEY_BYTES = crypto_sign_PUBLICKEYBYTES;
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// A signature file is four short lines; anything much longer is not one.
constexpr std::size_t MAX_SIGNATURE_TEXT = 4096;

// Ties libsodium's sizes to the fixed 32-byte array in MinisignPublicKey, which the key is copied
// into.
static_assert(SIGNATURE_BYTES == 64 && KEY_BYTES == 32);

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so both 0
// and 1 count as ready.
bool sodiumReady() {
  // Safe to call from several threads and more than once.
  return sodium_init() >= 0;
}

// The lines of a small text file, without their line ends ("\n" or "\r\n"); a last empty line is dropped.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", while
  // "a\n\n" gives "a" and an empty line, which the callers' line counts then see.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    out.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The signature file's text: as given, or decoded from Base64 (the form update manifests usually carry).
std::optional<std::string> signatureFileText(std::string_view given) {
  // Bounds the work before decoding. 4096 bytes take 5464 Base64 characters, so twice the limit
  // leaves room for line breaks.
  if (given.size() > MAX_SIGNATURE_TEXT * 2)
    return std::nullopt;
  if (startsWith(given, UNTRUSTED_PREFIX))
    return std::string(given);
  std::string compact;
  for (char c : given)
    if (c != '\n' && c != '\r' && c != ' ')
      compact += c;
  auto decoded = decodeBase64(compact);
  if (!decoded || decoded->size() > MAX_SIGNATURE_TEXT)
    return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  if (!startsWith(text, UNTRUSTED_PREFIX))
    return std::nullopt;
  return text;
}

} // namespace

// The whole file is Base64, and its second line is Base64 again, hence two decodes. The key's own
// tag is "Ed" whichever signature form it later verifies.
std::variant<MinisignPublicKey, std::string> readMinisignPublicKey(std::string_view base64Text) {
  const std::string invalid = "a chave pública das atualizações é inválida";
  auto file = decodeBase64(base64Text);
  if (!file)
    return invalid;
  std::string text(file->begin(), file->end());
  auto parts = lines(text);
  if (parts.size() != 2 || !startsWith(parts[0], UNTRUSTED_PREFIX))
    return invalid;
  auto bytes = decodeBase64(parts[1]);
  if (!bytes || bytes->size() != ALGORITHM_BYTES + KEY_ID_BYTES + KEY_BYTES || (*bytes)[0] != 'E' ||
      (*bytes)[1] != 'd')
    return invalid;
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + ALGORITHM_BYTES, KEY_ID_BYTES, key.keyId.begin());
  std::copy_n(bytes->begin() + ALGORITHM_BYTES + KEY_ID_BYTES, KEY_BYTES, key.key.begin());
  return key;
}

std::optional<std::string> verifyMinisign(const MinisignPublicKey& key, std::string_view signature,
                                          std::span<const std::uint8_t> message) {
  if (!sodiumReady())
    return std::string("a biblioteca de criptografia não iniciou");
  auto text = signatureFileText(signature);
  if (!text)
    return std::string("a assinatura do pacote não pôde ser lida");
  // `parts` holds views into `*text`, so `text` has to stay alive until the comment is checked
  // below.
  auto parts = lines(*text);
  if (parts.size() != 4 || !startsWith(parts[0], UNTRUSTED_PREFIX) || !startsWith(parts[2], TRUSTED_PREFIX))
    return std::string("a assinatura do pacote não pôde ser lida");
  auto signed_ = decodeBase64(parts[1]);
  auto global = decodeBase64(parts[3]);
  if (!signed_ || signed_->size() != ALGORITHM_BYTES + KEY_ID_BYTES + SIGNATURE_BYTES || !global ||
      global->size() != SIGNATURE_BYTES)
    return std::string("a assinatura do pacote não pôde ser lida");

  // These pointers walk the 74 bytes whose size was just checked: tag at 0, key ID at 2, signature
  // at 10.
  const std::uint8_t* algorithm = signed_->data();
  const std::uint8_t* keyId = algorithm + ALGORITHM_BYTES;
  const std::uint8_t* sig = keyId + KEY_ID_BYTES;
  bool prehashed = algorithm[0] == 'E' && algorithm[1] == 'D';
  bool legacy = algorithm[0] == 'E' && algorithm[1] == 'd';
  if (!prehashed && !legacy)
    return std::string("a assinatura do pacote usa um algoritmo desconhecido");
  // The ID only tells which key was used, giving a clearer message than a failed check; the proof
  // is the signature itself.
  if (std::memcmp(keyId, key.keyId.data(), KEY_ID_BYTES) != 0)
    return std::string("o pacote foi assinado com outra chave");

  int result;
  if (prehashed) {
    // The hash must be the full 64 bytes with no key, since the signature was made over exactly
    // that digest.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    result = crypto_sign_verify_detached(sig, hash.data(), hash.size(), key.key.data());
  } else {
    result = crypto_sign_verify_detached(sig, message.data(), message.size(), key.key.data());
  }
  if (result != 0)
    return std::string("a assinatura não confere com o pacote baixado");

  // The global signature covers the file's signature followed by the trusted comment's text.
  std::string_view comment = parts[2].substr(TRUSTED_PREFIX.size());
  std::vector<std::uint8_t> covered(sig, sig + SIGNATURE_BYTES);
  covered.insert(covered.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.key.data()) != 0)
    return std::string("o comentário confiável da assinatura foi alterado");
  return std::nullopt;
}

} // namespace vp
