#pragma once
// A certificate authority made for one run of the stand-in, and a server certificate it signs
// for 127.0.0.1 and localhost. Nothing is kept between runs.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace brisel::fakes {

struct TestPki {
  X509* ca_cert = nullptr;
  EVP_PKEY* ca_key = nullptr;
  X509* server_cert = nullptr;
  EVP_PKEY* server_key = nullptr;
  ~TestPki();
};

// Makes the authority and the server certificate; false when OpenSSL fails.
bool make_test_pki(TestPki& out);
// The authority's certificate as PEM text, for the clients to trust.
std::string ca_pem(const TestPki& pki);

}  // namespace brisel::fakes
