#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

// POSIX only: OpenSSL objects owned by std::unique_ptr, each freed with its own function.
namespace quenlith::crypto {

template <auto Free>
struct OpenSslFreer {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <typename T, auto Free>
using OpenSslOwned = std::unique_ptr<T, OpenSslFreer<Free>>;

using BigNumber = OpenSslOwned<BIGNUM, BN_free>;
using DigestContext = OpenSslOwned<EVP_MD_CTX, EVP_MD_CTX_free>;
using EcdsaSignature = OpenSslOwned<ECDSA_SIG, ECDSA_SIG_free>;

}  // namespace quenlith::crypto
