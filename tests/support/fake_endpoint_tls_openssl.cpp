// TLS on OpenSSL. The session reads and writes through memory buffers that it fills from and
// empties into the plain stream, so that a Stop of the connection ends its blocked steps too.
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <array>
#include <string>
#include <string_view>

#include "support/fake_endpoint_tls.h"

namespace quenlith::support {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

std::unexpected<Error> OpenSslFailure(std::string_view step) {
  std::array<char, 256> reason{};
  ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
  ERR_clear_error();
  return Fail(fmt::format("{}: {}", step, reason.data()));
}

class OpenSslSession final : public ByteStream {
 public:
  // Takes `ssl`, whose memory buffers are `in` and `out`.
  OpenSslSession(SSL* ssl, BIO* in, BIO* out, ByteStream& plain)
      : ssl_(ssl), in_(in), out_(out), plain_(plain) {}

  ~OpenSslSession() override {
    SSL_shutdown(ssl_);  // a clean close_notify, so the client sees an orderly end
    SendWritten();
    SSL_free(ssl_);
  }

  OpenSslSession(const OpenSslSession&) = delete;
  OpenSslSession& operator=(const OpenSslSession&) = delete;

  bool Handshake() {
    return Drive([this] { return SSL_accept(ssl_); }) == 1;
  }

  std::size_t Read(char* out, std::size_t size) override {
    const int got = Drive([&] { return SSL_read(ssl_, out, static_cast<int>(size)); });
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  bool WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      const int wrote =
          Drive([&] { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); });
      if (wrote <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
  }

 private:
  // Runs an OpenSSL step until it no longer waits for bytes from the client, sending what it
  // wrote each time; its result, or -1 when the plain stream failed or ended.
  template <typename Step>
  int Drive(const Step& step) {
    for (;;) {
      const int result = step();
      const int reason = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
      if (!SendWritten()) return -1;
      if (reason != SSL_ERROR_WANT_READ) return result;
      std::array<char, kReadChunk> chunk{};
      const std::size_t got = plain_.Read(chunk.data(), chunk.size());
      if (got == 0) return -1;
      if (BIO_write(in_, chunk.data(), static_cast<int>(got)) != static_cast<int>(got)) return -1;
    }
  }

  // Sends what OpenSSL wrote so far.
  bool SendWritten() {
    const std::size_t pending = BIO_ctrl_pending(out_);
    if (pending == 0) return true;
    std::string bytes(pending, '\0');
    const int got = BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    return got > 0 &&
           plain_.WriteAll(std::string_view(bytes).substr(0, static_cast<std::size_t>(got)));
  }

  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  ByteStream& plain_;
};

class OpenSslServer final : public TlsServer {
 public:
  explicit OpenSslServer(SSL_CTX* context) : context_(context) {}
  ~OpenSslServer() override { SSL_CTX_free(context_); }
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;

  std::unique_ptr<ByteStream> Accept(ByteStream& plain) const override {
    SSL* ssl = SSL_new(context_);
    if (ssl == nullptr) return nullptr;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      SSL_free(ssl);
      return nullptr;
    }
    SSL_set_bio(ssl, in, out);  // `ssl` owns them now
    auto session = std::make_unique<OpenSslSession>(ssl, in, out, plain);
    if (!session->Handshake()) return nullptr;
    return session;
  }

 private:
  SSL_CTX* context_;
};

}  // namespace

Result<std::unique_ptr<TlsServer>> TlsServer::Make(const CertificateAndKey& identity) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return OpenSslFailure("SSL_CTX_new");
  auto server = std::make_unique<OpenSslServer>(context);
  BIO* certificate_bio = BIO_new_mem_buf(identity.certificate_pem.data(),
                                         static_cast<int>(identity.certificate_pem.size()));
  X509* certificate = PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr);
  BIO_free(certificate_bio);
  BIO* key_bio =
      BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  const bool loaded = certificate != nullptr && key != nullptr &&
                      SSL_CTX_use_certificate(context, certificate) == 1 &&
                      SSL_CTX_use_PrivateKey(context, key) == 1;
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!loaded) return OpenSslFailure("server certificate");
  return server;
}

}  // namespace quenlith::support
