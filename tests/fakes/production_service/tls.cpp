/*
 * Generates P-256 keys and two X.509 certificates in memory through OpenSSL: a self-signed
 * authority first, then a server certificate that names the authority as its issuer and is signed
 * with the authority's key. The results hang off one TestPki, whose destructor frees them,
 * including the null members a failed build leaves behind. The PEM export reads the authority's
 * certificate, so it has to follow a successful build.
 */
#include "tls.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace brisel::fakes {

TestPki::~TestPki() {
  X509_free(ca_cert);
  X509_free(server_cert);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
}

namespace {

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509* new_cert(const char* common_name, EVP_PKEY* key) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the DER integer needs no extra zero byte and stays within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour back tolerates a client whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

}  // namespace

bool make_test_pki(TestPki& out) {
  out.ca_key = new_key();
  out.server_key = new_key();
  if (!out.ca_key || !out.server_key) return false;

  out.ca_cert = new_cert("Brisel stand-in test CA", out.ca_key);
  X509_set_issuer_name(out.ca_cert, X509_get_subject_name(out.ca_cert));
  if (!add_ext(out.ca_cert, out.ca_cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(out.ca_cert, out.ca_cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(out.ca_cert, out.ca_cert, NID_subject_key_identifier, "hash") ||
      X509_sign(out.ca_cert, out.ca_key, EVP_sha256()) == 0)
    return false;

  out.server_cert = new_cert("127.0.0.1", out.server_key);
  X509_set_issuer_name(out.server_cert, X509_get_subject_name(out.ca_cert));
  // Signing comes last because the signature covers the issuer name and extensions. The key
  // identifier copies the authority's, so that one must exist already.
  if (!add_ext(out.server_cert, out.ca_cert, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(out.server_cert, out.ca_cert, NID_key_usage, "critical,digitalSignature") ||
      !add_ext(out.server_cert, out.ca_cert, NID_ext_key_usage, "serverAuth") ||
      !add_ext(out.server_cert, out.ca_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !add_ext(out.server_cert, out.ca_cert, NID_authority_key_identifier, "keyid:always") ||
      X509_sign(out.server_cert, out.ca_key, EVP_sha256()) == 0)
    return false;
  return true;
}

std::string ca_pem(const TestPki& pki) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, pki.ca_cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO owns these bytes and they carry no terminator, so they are copied by length before it
  // is freed.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace brisel::fakes
