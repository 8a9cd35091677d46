// Test certificates for the local service: a throw-away CA and a server
// certificate it signs, generated with the OpenSSL API at start.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "testkit/service.hpp"

namespace testkit {
namespace {

// Builds a throw-away certificate authority and one server certificate signed by it, and returns
// both certificates and the server's private key as PEM text. Each certificate gets a fresh P-256
// key, a random positive serial and a validity window from one hour ago to seven days ahead, and
// extensions are added only after the subject name and issuer are set. The CA signs itself, and
// its key then signs the server certificate, whose subject alternative names list every requested
// name. Any OpenSSL failure throws std::runtime_error with a "test pki: " prefix, and the
// unique_ptr aliases free whatever was built so far.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void die(const char* what) { throw std::runtime_error(std::string("test pki: ") + what); }

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) die("key generation failed");
  return k;
}

// Fills the certificate's own serial number in place with 16 random bytes.
void set_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) die("random source failed");
  // Clearing the top bit of the first big-endian byte keeps the serial positive, because a set top
  // bit would read as negative in DER.
  bytes[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) die("serial failed");
}

// The context names the issuer and the subject so that "hash" can read the subject's public key
// and "keyid:always" can read the issuer's subject key identifier. That identifier must therefore
// be added to the issuer before any authority key identifier that points at it.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) die("extension failed");
  // X509_add_ext stores its own copy, so the local extension is freed whether or not the add
  // succeeded.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) die("extension failed");
}

// Returns an unsigned certificate, and the caller must add extensions and sign it. A null issuer
// makes the certificate its own issuer by name.
Cert new_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer) {
  Cert c(X509_new());
  if (!c) die("out of memory");
  // Version 2 is the zero-based encoding of X.509 v3, which extensions need.
  X509_set_version(c.get(), 2);
  set_serial(c.get());
  // Starting an hour back allows for clock differences between the test host and the program that
  // checks the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("deza-vezi tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(c.get(), X509_get_subject_name(issuer ? issuer : c.get()));
  return c;
}

// BIO_get_mem_data points into the BIO's buffer, so the bytes are copied into the string before
// the BIO is freed.
std::string pem_of(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1) die("pem failed");
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) die("pem failed");
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// inet_pton returns 1 only for a full valid address, and the 16-byte buffer holds either an IPv4
// or an IPv6 result.
bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& names) {
  if (names.empty()) die("no names");
  Key ca_key = new_key();
  Cert ca = new_cert("deza-vezi test CA", ca_key.get(), nullptr);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier comes before the authority key identifier because the self-signed
  // CA is its own issuer, and "keyid:always" fails without it.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_ext(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0) die("signing the CA failed");

  Key key = new_key();
  Cert cert = new_cert(names.front(), key.get(), ca.get());
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (is_ip(n) ? "IP:" : "DNS:") + n;
  }
  add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca.get(), NID_subject_alt_name, san);
  add_ext(cert.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // The server certificate is signed with the CA key, not its own key, so a client that trusts
  // only the CA PEM accepts it.
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0) die("signing the server certificate failed");

  return TestPki{pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace testkit
