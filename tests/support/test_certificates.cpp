/*
 * Builds a throwaway certificate authority and four server certificates in memory with OpenSSL,
 * then puts the CA certificate on disk for clients to load. MakeTestCertificates drives it: the CA
 * is made first, signs itself, and is lent to MakeLeaf through an Issuer of bare pointers, so the
 * CA's key and certificate must stay alive until the last leaf is signed. Each leaf leaves
 * MakeLeaf as PEM text only. Failures travel up as Result values, and only SharedTestCertificates
 * turns one into the end of the process.
 */
#include "support/test_certificates.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlith::support {
namespace {

constexpr long kDay = 24L * 60 * 60;  // NOLINT(google-runtime-int): OpenSSL's type
constexpr long kHour = 60L * 60;      // NOLINT(google-runtime-int)
constexpr long kValidDays = 30;       // NOLINT(google-runtime-int)
// OpenSSL's extension syntax: comma-separated "type:value" pairs. "IP:::1" is the prefix "IP:"
// followed by the address "::1".
constexpr std::string_view kGoodNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
constexpr std::string_view kWrongName = "DNS:wrong-host.example";

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure cannot pick
// up a stale reason. Call it right after the failing step, before another OpenSSL call changes the
// queue.
std::unexpected<Error> OpenSslFailure(std::string_view step) {
  std::array<char, 256> reason{};
  ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
  ERR_clear_error();
  return Fail(fmt::format("{}: {}", step, reason.data()));
}

Result<Key> MakeKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslFailure("EVP_EC_gen");
  return key;
}

enum class Role { kAuthority, kServer };

struct Validity {
  long not_before_seconds;  // NOLINT(google-runtime-int): relative to now, as OpenSSL takes it
  long not_after_seconds;   // NOLINT(google-runtime-int)
};

// Begins an hour in the past, so a verifier whose clock lags a little does not find the
// certificate not yet valid.
constexpr Validity kCurrent{-kHour, kValidDays* kDay};
// Runs from ten days ago to one day ago: the start still precedes the end, so expiry is the one
// thing wrong with the window.
constexpr Validity kExpired{-10 * kDay, -kDay};

// Who signs: the CA, or nobody (the certificate signs itself with its own key).
struct Issuer {
  // Both pointers are borrowed, and both are set or both are null. MakeCertificate tests them
  // separately, so setting just one would pair one party's name with another's key.
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
};

struct CertificateOptions {
  std::string_view common_name;
  Role role;
  std::string_view alt_names;  // empty for the CA
  Validity validity;
};

// Fills in the fields, names and extensions of `key`'s certificate and signs last, because the
// signature covers everything set before it.
Result<Certificate> MakeCertificate(const CertificateOptions& wanted, EVP_PKEY* key,
                                    Issuer issuer) {
  // Shared by the whole process and atomic, so certificates made on several threads still get
  // distinct serials; an issuer must not use one twice. In a process's first set the CA takes 1
  // and the leaves 2 to 5.
  static std::atomic<long> next_serial{1};  // NOLINT(google-runtime-int)
  Certificate certificate(X509_new());
  if (!certificate) return OpenSslFailure("X509_new");
  X509* x = certificate.get();
  // The two times are offsets from the current clock. The certificate takes its own reference to
  // the public key, so `key` stays the caller's to free.
  if (X509_set_version(x, X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(x), next_serial++) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x), wanted.validity.not_before_seconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), wanted.validity.not_after_seconds) == nullptr ||
      X509_set_pubkey(x, key) != 1) {
    return OpenSslFailure("certificate fields");
  }
  // Points into the certificate, so the entry added below lands there directly and nothing has to
  // be set back or freed.
  X509_NAME* subject = X509_get_subject_name(x);
  // A string_view need not end in a null character, but the length -1 below makes OpenSSL look for
  // one; hence the copy.
  const std::string common_name(wanted.common_name);
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1) {
    return OpenSslFailure("subject name");
  }
  // Without an issuer the certificate is its own signer. Its subject must already be filled in
  // here, since the issuer name is copied from it.
  X509* signer = issuer.certificate != nullptr ? issuer.certificate : x;
  EVP_PKEY* signing_key = issuer.key != nullptr ? issuer.key : key;
  if (X509_set_issuer_name(x, X509_get_subject_name(signer)) != 1) {
    return OpenSslFailure("issuer name");
  }

  // The order matters for a self-signed leaf: "keyid:always" reads the signer's subject key
  // identifier, and there the signer is the certificate under construction, so "hash" must have
  // been added before it.
  std::vector<std::pair<int, std::string>> extensions;
  if (wanted.role == Role::kAuthority) {
    extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}};
  } else {
    extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, "serverAuth"},
                  {NID_subject_alt_name, std::string(wanted.alt_names)},
                  {NID_subject_key_identifier, "hash"},
                  {NID_authority_key_identifier, "keyid:always"}};
  }
  // The context tells the extension code whose key to hash and whose identifier to copy. It starts
  // uninitialized, so its configuration database is cleared first.
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, signer, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) return OpenSslFailure(fmt::format("extension {}", value));
    // X509_add_ext stores a copy, so the extension is freed whether or not adding worked; the
    // result is kept until after that.
    const int added = X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) return OpenSslFailure("X509_add_ext");
  }
  // Returns the signature's size on success, not 1, so only 0 means failure.
  if (X509_sign(x, signing_key, EVP_sha256()) == 0) return OpenSslFailure("X509_sign");
  return certificate;
}

// The memory belongs to the BIO and has no terminating null, so the text is copied out by its size
// before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);  // NOLINT(google-runtime-int)
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> CertificatePem(X509* certificate) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    return OpenSslFailure("PEM_write_bio_X509");
  }
  return BioText(bio.get());
}

// With no cipher and no passphrase given, the private key is written unencrypted.
Result<std::string> KeyPem(EVP_PKEY* key) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslFailure("PEM_write_bio_PrivateKey");
  }
  return BioText(bio.get());
}

// Gives each leaf a key of its own. The OpenSSL objects are freed on return, and only their PEM
// text survives.
Result<CertificateAndKey> MakeLeaf(const CertificateOptions& wanted, Issuer issuer) {
  auto key = MakeKey();
  if (!key) return std::unexpected(key.error());
  auto certificate = MakeCertificate(wanted, key->get(), issuer);
  if (!certificate) return std::unexpected(certificate.error());
  auto certificate_pem = CertificatePem(certificate->get());
  auto key_pem = KeyPem(key->get());
  if (!certificate_pem) return std::unexpected(certificate_pem.error());
  if (!key_pem) return std::unexpected(key_pem.error());
  return CertificateAndKey{std::move(*certificate_pem), std::move(*key_pem)};
}

}  // namespace

Result<TestCertificates> MakeTestCertificates() {
  auto ca_key = MakeKey();
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca = MakeCertificate({"Quenlith Test CA", Role::kAuthority, "", kCurrent}, ca_key->get(),
                            Issuer{});
  if (!ca) return std::unexpected(ca.error());
  auto ca_pem = CertificatePem(ca->get());
  if (!ca_pem) return std::unexpected(ca_pem.error());

  const Issuer by_ca{ca->get(), ca_key->get()};
  auto server = MakeLeaf({"localhost", Role::kServer, kGoodNames, kCurrent}, by_ca);
  auto self_signed = MakeLeaf({"localhost", Role::kServer, kGoodNames, kCurrent}, Issuer{});
  auto wrong_host = MakeLeaf({"wrong-host.example", Role::kServer, kWrongName, kCurrent}, by_ca);
  auto expired = MakeLeaf({"localhost", Role::kServer, kGoodNames, kExpired}, by_ca);
  // Goes through pointers because a braced list of the results themselves would copy every
  // certificate and key. The first failure in this order is the one reported.
  for (const auto* leaf : {&server, &self_signed, &wrong_host, &expired}) {
    if (!*leaf) return std::unexpected(leaf->error());
  }

  auto directory = TempDir::Create("quenlith-certificates-");
  if (!directory) return std::unexpected(directory.error());
  // Taken before `directory` is moved into the result below.
  std::string ca_file = directory->PathOf("ca.pem");
  if (auto written = WriteWholeFile(ca_file, *ca_pem); !written) {
    return std::unexpected(written.error());
  }
  return TestCertificates{
      .directory = std::move(*directory),
      .ca_certificate_pem = std::move(*ca_pem),
      .ca_file = std::move(ca_file),
      .server = std::move(*server),
      .self_signed = std::move(*self_signed),
      .wrong_host = std::move(*wrong_host),
      .expired = std::move(*expired),
  };
}

const TestCertificates& SharedTestCertificates() {
  // A local static is initialized once even when several threads arrive together; the others wait
  // for the first. At normal exit it is destroyed, and its directory goes with it.
  static const TestCertificates shared = [] {
    auto made = MakeTestCertificates();
    if (!made) {
      std::fprintf(stderr, "cannot make test certificates: %s\n", made.error().message.c_str());
      std::abort();
    }
    // The set holds a TempDir, which cannot be copied, so it has to be moved out.
    return std::move(*made);
  }();
  return shared;
}

}  // namespace quenlith::support
