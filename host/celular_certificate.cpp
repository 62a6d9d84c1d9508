/*
 * Makes the phone server's self-signed certificate with OpenSSL and decides whether a stored one
 * can still be used. makeCertificate creates a key, fills in the certificate, signs it and returns
 * both as PEM text; certificateUsable parses such a pair back. Each OpenSSL object is held by a
 * unique_ptr, so every early return frees what was built so far. Errors are read from OpenSSL's
 * per-thread queue, which is emptied around the work.
 */
#include "celular_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vp {

namespace {

// Carries the library's free function as a template argument, so the smart pointers need no stored
// deleter.
template <auto Free> struct Deleter {
  template <class T> void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// The whole span, counting the day before creation: one day back plus 824 days ahead makes 825.
constexpr long VALID_DAYS = 825;
constexpr long DAY_SECONDS = 24 * 60 * 60;

// The text of the library's oldest queued error, and the queue emptied.
std::string libraryError(const char* step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return std::string(step) + " falhou";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// `write` returns 1 on success. The memory BIO owns the bytes behind `data`, so they are copied
// into a string before it is freed. Failure gives an empty string.
std::string toPem(int (*write)(BIO*, void*), void* object) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1)
    return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, std::size_t(length)) : std::string();
}

} // namespace

std::variant<CertificatePair, std::string> makeCertificate(const std::string& ip,
                                                           const std::string& hostName) {
  // Drops errors left by earlier calls on this thread, which libraryError would otherwise report
  // as the cause.
  ERR_clear_error();
  Key key(EVP_EC_gen("P-256"));
  if (!key)
    return libraryError("a chave");

  Cert cert(X509_new());
  if (!cert)
    return libraryError("o certificado");
  std::unique_ptr<BIGNUM, Deleter<BN_free>> serialNumber(BN_new());
  // At most 127 random bits keep the serial within 16 bytes with the top bit clear, so its
  // encoding needs no extra sign byte.
  if (!serialNumber || BN_rand(serialNumber.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get())))
    return libraryError("o número de série");

  // `name` belongs to the certificate, so adding the entry edits the subject in place. The issuer
  // is copied from it afterwards; the other order would leave the issuer empty.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* commonName = reinterpret_cast<const unsigned char*>("Vandrel Pradnel");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, commonName, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -DAY_SECONDS) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), (VALID_DAYS - 1) * DAY_SECONDS) ||
      X509_set_pubkey(cert.get(), key.get()) != 1)
    return libraryError("o certificado");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same certificate because it is self-signed.
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string names = "IP:" + ip + ",DNS:localhost,DNS:" + hostName + ".local";
  const std::pair<int, std::string> extensions[] = {
      {NID_subject_alt_name, names},
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
  };
  for (const auto& [nid, value] : extensions) {
    Extension ext(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    // X509_add_ext stores a copy, so `ext` still frees its own object.
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1)
      return libraryError("os nomes do certificado");
  }
  // Signing comes after every field and extension, since the signature covers them all. X509_sign
  // returns the signature's size, and 0 means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return libraryError("a assinatura");

  CertificatePair pair;
  pair.certPem =
      toPem([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert.get());
  pair.keyPem = toPem(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  if (pair.certPem.empty() || pair.keyPem.empty())
    return libraryError("o PEM");
  return pair;
}

bool certificateUsable(const CertificatePair& pair) {
  // These BIOs read the strings in place, so `pair` must stay unchanged while they exist.
  Bio certBio(BIO_new_mem_buf(pair.certPem.data(), int(pair.certPem.size())));
  Bio keyBio(BIO_new_mem_buf(pair.keyPem.data(), int(pair.keyPem.size())));
  if (!certBio || !keyBio)
    return false;
  Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  // The pointer tests come first because text that does not parse gives null.
  // X509_cmp_current_time returns 0 on error, so an unreadable expiry also counts as unusable.
  bool usable = cert && key && X509_check_private_key(cert.get(), key.get()) == 1 &&
                X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
  // Failed parsing is an expected outcome here, so its errors are not left for a later call.
  ERR_clear_error();
  return usable;
}

} // namespace vp
