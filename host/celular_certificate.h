#pragma once
// The phone server's self-signed certificate and its private key, as PEM text.
#include <string>
#include <variant>

namespace vp {

struct CertificatePair {
  std::string certPem;
  std::string keyPem;
};

// A new self-signed certificate (ECDSA P-256, valid from a day ago for 825 days, the most a phone's browser
// accepts for a server certificate) whose subject alternative names are, in this order: the IP address
// `ip`, "localhost" and `hostName` + ".local". The error is the library's text.
std::variant<CertificatePair, std::string> makeCertificate(const std::string& ip,
                                                           const std::string& hostName);

// True when the pair can serve TLS: both parse, the key belongs to the certificate and the certificate has
// not expired. A stored pair that fails this is replaced rather than left to break every connection.
bool certificateUsable(const CertificatePair& pair);

} // namespace vp
