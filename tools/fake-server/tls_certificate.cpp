#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "fake_server.h"

namespace telvor::fake {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy at the end of the list (-1), so ext must still be freed here.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

}  // namespace

std::optional<TlsCertificate> writeSelfSignedCertificate(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!key || !cert) return std::nullopt;
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::nullopt;
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (!serialSet) return std::nullopt;
  // The field is zero-based: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Starting an hour back tolerates a client clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This pointer belongs to the certificate, so it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // The "hash" key identifier is computed from the public key, so X509_set_pubkey has to come
  // first.
  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,keyCertSign,digitalSignature") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    return std::nullopt;
  }
  // The signature covers all fields above, so later changes would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return std::nullopt;

  TlsCertificate files{dir + "/cert.pem", dir + "/key.pem"};
  // The directory must already exist; "w" truncates earlier files.
  std::unique_ptr<std::FILE, FileClose> certFile(std::fopen(files.certPath.c_str(), "w"));
  std::unique_ptr<std::FILE, FileClose> keyFile(std::fopen(files.keyPath.c_str(), "w"));
  if (!certFile || !keyFile) return std::nullopt;
  if (PEM_write_X509(certFile.get(), cert.get()) != 1) return std::nullopt;
  if (PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  return files;
}

}  // namespace telvor::fake
