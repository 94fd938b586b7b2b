// Test-time signing on the system's CNG provider (bcrypt.dll).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstring>
#include <string>

#include "crypto/bcrypt_digest.h"
#include "support/test_signer.h"

namespace quenlith::support {

// Owns the key but not the provider, which stays open after the key is destroyed. Copying is
// deleted because two owners would destroy the same key twice; copies of a TestKeyPair share one
// Handle instead.
struct TestKeyPair::Handle {
  Handle(BCRYPT_ALG_HANDLE from, BCRYPT_KEY_HANDLE made, std::size_t size)
      : provider(from), key(made), coordinate_size(size) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { ::BCryptDestroyKey(key); }

  BCRYPT_ALG_HANDLE provider;
  BCRYPT_KEY_HANDLE key;
  // Also serves as the key's type: PublicNumbers reads 0 as RSA and picks the blob layout by it.
  std::size_t coordinate_size;             // 0 for RSA
  // Filled by Rsa() and left empty by Ec(); Sign imports a private copy of the key from it
  // whenever it is not empty.
  std::vector<std::uint8_t> private_blob;  // RSA only
};

namespace {

// Errors and warnings are negative NTSTATUS values; zero and the positive informational codes
// count as success.
bool Succeeded(NTSTATUS status) { return status >= 0; }

// The cast prints the status as an unsigned decimal, so 0xC000000D appears as 3221225485 and not
// as a negative number.
std::unexpected<Error> Failure(std::string what, NTSTATUS status) {
  return Fail(what + " (status " + std::to_string(static_cast<unsigned long>(status)) + ")");
}

// Opens the provider and makes the key pair in two steps: a generated key cannot be used until it
// has been finalized. On success the caller owns the key and must destroy it.
Result<std::pair<BCRYPT_ALG_HANDLE, BCRYPT_KEY_HANDLE>> Generate(LPCWSTR algorithm, ULONG bits) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, 0);
  if (!Succeeded(status)) {
    return Failure("no provider", status);
  }
  BCRYPT_KEY_HANDLE key = nullptr;
  status = ::BCryptGenerateKeyPair(provider, &key, bits, 0);
  if (Succeeded(status)) {
    status = ::BCryptFinalizeKeyPair(key, 0);
  }
  // The provider stays open: keys must not outlive it, and test keys live to the end.
  if (!Succeeded(status)) {
    // Set when generation worked but finalizing failed; no Handle owns the key yet, so it is
    // destroyed here.
    if (key != nullptr) {
      ::BCryptDestroyKey(key);
    }
    return Failure("key generation failed", status);
  }
  return std::pair(provider, key);
}

// Asks for the size first, then exports into a buffer of that size. `blob_type` decides the layout
// and whether the private part is included.
Result<std::vector<std::uint8_t>> Exported(BCRYPT_KEY_HANDLE key, LPCWSTR blob_type) {
  ULONG size = 0;
  NTSTATUS status = ::BCryptExportKey(key, nullptr, blob_type, nullptr, 0, &size, 0);
  if (!Succeeded(status)) {
    return Failure("cannot size the public key", status);
  }
  std::vector<std::uint8_t> blob(size);
  status = ::BCryptExportKey(key, nullptr, blob_type, blob.data(), size, &size, 0);
  if (!Succeeded(status)) {
    return Failure("cannot export the public key", status);
  }
  // The second call stores the number of bytes really written in `size`, so the buffer is cut to
  // that.
  blob.resize(size);
  return blob;
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble. If
// the blob is shorter than T, the missing fields stay zero, so T must be a plain C structure.
template <typename T>
T HeaderOf(const std::vector<std::uint8_t>& blob) {
  T header{};
  std::memcpy(&header, blob.data(), std::min(sizeof(header), blob.size()));
  return header;
}

// A range that runs past the end gives an empty vector, so lengths read from a blob's header
// cannot cause a read outside it.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& blob, std::size_t at,
                                std::size_t size) {
  if (at + size > blob.size()) {
    return {};
  }
  return {blob.begin() + static_cast<std::ptrdiff_t>(at),
          blob.begin() + static_cast<std::ptrdiff_t>(at + size)};
}

}  // namespace

Result<TestKeyPair> TestKeyPair::Rsa(unsigned bits) {
  auto made = Generate(BCRYPT_RSA_ALGORITHM, bits);
  if (!made) {
    return std::unexpected(made.error());
  }
  // Made before the export so that the key is destroyed if the export fails. It is not const yet,
  // because the blob is still to be stored in it.
  auto handle = std::make_shared<Handle>(made->first, made->second, 0);
  auto blob = Exported(handle->key, BCRYPT_RSAPRIVATE_BLOB);
  if (!blob) {
    return std::unexpected(blob.error());
  }
  handle->private_blob = *std::move(blob);
  return TestKeyPair(std::move(handle));
}

Result<TestKeyPair> TestKeyPair::Ec(crypto::Curve curve) {
  const LPCWSTR algorithm = curve == crypto::Curve::kP256   ? BCRYPT_ECDSA_P256_ALGORITHM
                            : curve == crypto::Curve::kP384 ? BCRYPT_ECDSA_P384_ALGORITHM
                                                            : BCRYPT_ECDSA_P521_ALGORITHM;
  // Rounded up to whole bytes below, this gives the coordinate size: 256 bits make 32 bytes, 384
  // make 48, and 521 make (521 + 7) / 8 = 66.
  const ULONG bits = curve == crypto::Curve::kP256   ? 256
                     : curve == crypto::Curve::kP384 ? 384
                                                     : 521;
  auto made = Generate(algorithm, bits);
  if (!made) {
    return std::unexpected(made.error());
  }
  return TestKeyPair(std::make_shared<const Handle>(made->first, made->second, (bits + 7) / 8));
}

Result<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> TestKeyPair::PublicNumbers()
    const {
  if (handle_->coordinate_size == 0) {
    // BCRYPT_RSAKEY_BLOB, then the exponent and the modulus.
    auto blob = Exported(handle_->key, BCRYPT_RSAPUBLIC_BLOB);
    if (!blob) {
      return std::unexpected(blob.error());
    }
    const auto header = HeaderOf<BCRYPT_RSAKEY_BLOB>(*blob);
    const std::size_t at = sizeof(header);
    // The blob holds the exponent first, but the modulus is returned first. With a 3-byte exponent
    // and a 256-byte modulus, the modulus starts 3 bytes after the header's end.
    return std::pair(Slice(*blob, at + header.cbPublicExp, header.cbModulus),
                     Slice(*blob, at, header.cbPublicExp));
  }
  // BCRYPT_ECCKEY_BLOB, then x and y.
  auto blob = Exported(handle_->key, BCRYPT_ECCPUBLIC_BLOB);
  if (!blob) {
    return std::unexpected(blob.error());
  }
  // `cbKey` is the size of one coordinate, so y starts that many bytes after x.
  const auto header = HeaderOf<BCRYPT_ECCKEY_BLOB>(*blob);
  const std::size_t at = sizeof(header);
  return std::pair(Slice(*blob, at, header.cbKey), Slice(*blob, at + header.cbKey, header.cbKey));
}

// Hashes the message first, then signs the digest, since BCryptSignHash takes a finished hash. An
// ECDSA scheme uses neither padding structure and passes null with no flags.
Result<std::vector<std::uint8_t>> TestKeyPair::Sign(crypto::SignatureScheme scheme,
                                                    crypto::Digest digest,
                                                    std::string_view message) const {
  auto hash = crypto::BcryptDigest(digest, message);
  if (!hash) {
    return Fail("digest failed");
  }
  // Both structures live at function scope because `padding` points to one of them until the
  // signing call returns. The PSS salt is as long as the digest, 32 bytes for SHA-256, which is
  // also what the OpenSSL version uses.
  BCRYPT_PKCS1_PADDING_INFO pkcs1{.pszAlgId = crypto::BcryptDigestAlgorithm(digest)};
  BCRYPT_PSS_PADDING_INFO pss{.pszAlgId = crypto::BcryptDigestAlgorithm(digest),
                              .cbSalt = static_cast<ULONG>(hash->size())};
  void* padding = nullptr;
  ULONG flags = 0;
  if (scheme == crypto::SignatureScheme::kRsaPkcs1) {
    padding = &pkcs1;
    flags = BCRYPT_PAD_PKCS1;
  } else if (scheme == crypto::SignatureScheme::kRsaPss) {
    padding = &pss;
    flags = BCRYPT_PAD_PSS;
  }
  // Room for any signature of these keys; the size query is not relied on, as some
  // implementations answer it wrongly for ECDSA.
  constexpr ULONG kRoom = 1024;
  // 1024 bytes hold an RSA signature of up to 8192 bits; ECDSA on P-521 needs 2 * 66 = 132.
  std::vector<std::uint8_t> signature(kRoom);
  ULONG size = 0;
  // An RSA key signs through a copy of its own: Wine's BCrypt binds a key to PSS once it
  // signed with PSS, and refuses PKCS#1 v1.5 with it afterwards.
  BCRYPT_KEY_HANDLE key = handle_->key;
  if (!handle_->private_blob.empty()) {
    // The import takes a non-const pointer while the handle is const, so it works on a copy of the
    // blob.
    std::vector<std::uint8_t> blob = handle_->private_blob;
    const NTSTATUS status =
        ::BCryptImportKeyPair(handle_->provider, nullptr, BCRYPT_RSAPRIVATE_BLOB, &key, blob.data(),
                              static_cast<ULONG>(blob.size()), 0);
    if (!Succeeded(status)) {
      return Failure("cannot copy the RSA key", status);
    }
  }
  // ECDSA gives r and s side by side, as JWS carries them.
  const NTSTATUS status =
      ::BCryptSignHash(key, padding, hash->data(), static_cast<ULONG>(hash->size()),
                       signature.data(), kRoom, &size, flags);
  // Destroys only the imported copy, since the original belongs to the Handle. This comes before
  // the status check so that a failed signing frees the copy too.
  if (key != handle_->key) {
    ::BCryptDestroyKey(key);
  }
  if (!Succeeded(status)) {
    return Failure("signing failed", status);
  }
  signature.resize(size);
  return signature;
}

bool SystemCryptoIsWine() {
  // Wine's ntdll has an export of its own that Windows lacks.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The HMAC flag makes the provider accept `secret` as the key when the hash is created. Each step
// runs only if the one before succeeded, so `status` keeps the first failure while the cleanup
// still runs.
Result<std::vector<std::uint8_t>> HmacSha256(std::span<const std::uint8_t> secret,
                                             std::string_view message) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                  BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (!Succeeded(status)) {
    return Failure("no HMAC provider", status);
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  // SHA-256 gives 32 bytes, and BCryptFinishHash wants a buffer of exactly the hash's length.
  std::vector<std::uint8_t> mac(32);
  // Inputs are only read; the API's parameters lack const.
  status = ::BCryptCreateHash(provider, &hash, nullptr, 0, const_cast<PUCHAR>(secret.data()),
                              static_cast<ULONG>(secret.size()), 0);
  if (Succeeded(status)) {
    status = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                              static_cast<ULONG>(message.size()), 0);
  }
  if (Succeeded(status)) {
    status = ::BCryptFinishHash(hash, mac.data(), static_cast<ULONG>(mac.size()), 0);
  }
  // The hash must go before the provider it was created from is closed.
  if (hash != nullptr) {
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(provider, 0);
  if (!Succeeded(status)) {
    return Failure("HMAC failed", status);
  }
  return mac;
}

}  // namespace quenlith::support
