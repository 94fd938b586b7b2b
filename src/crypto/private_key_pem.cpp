#include "crypto/private_key_pem.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "crypto/rsa_rules.h"
#include "text/base64url.h"

namespace quenlith::crypto {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kNoKeyReason =
    "no private key in PEM form (BEGIN PRIVATE KEY, RSA PRIVATE KEY or EC PRIVATE KEY)";
constexpr std::string_view kEncryptedReason = "the key is encrypted: store it without a passphrase";
constexpr std::string_view kBrokenPemReason = "the key's PEM block is broken";
constexpr std::string_view kBrokenDerReason = "the key's DER encoding is broken";
constexpr std::string_view kOtherTypeReason = "a key of a type other than RSA and EC";
constexpr std::string_view kOtherCurveReason = "an EC key on a curve other than P-256 and P-384";
constexpr std::string_view kNoPointReason = "an EC key without its uncompressed public point";

// DER tags.
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kContext0 = 0xA0;
constexpr std::uint8_t kContext1 = 0xA1;

// The object identifiers' content bytes.
constexpr std::array<std::uint8_t, 9> kRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                        0x0D, 0x01, 0x01, 0x01};
constexpr std::array<std::uint8_t, 7> kEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kP256 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 5> kP384 = {0x2B, 0x81, 0x04, 0x00, 0x22};

constexpr std::uint8_t kUncompressedPoint = 0x04;
constexpr std::size_t kMostLengthBytes = 4;

std::unexpected<Error> Refuse(std::string_view reason) { return Fail(std::string(reason)); }

bool Equal(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

// Reads the elements of one DER content, one at a time.
class DerReader {
 public:
  explicit DerReader(Bytes content) : rest_(content) {}

  bool AtEnd() const { return rest_.empty(); }

  // The content of the next element if it has `tag`; nothing (and nothing consumed) otherwise or
  // when the element is broken.
  std::optional<Bytes> Next(std::uint8_t tag) {
    if (rest_.size() < 2 || rest_[0] != tag) return std::nullopt;
    std::size_t length = rest_[1];
    std::size_t header = 2;
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      if (count == 0 || count > kMostLengthBytes || rest_.size() < 2 + count) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest_[2 + i];
      header += count;
    }
    if (rest_.size() - header < length) return std::nullopt;
    const Bytes content = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return content;
  }

 private:
  Bytes rest_;
};

// A non-negative INTEGER's value without leading zeros.
std::optional<std::vector<std::uint8_t>> Unsigned(std::optional<Bytes> integer) {
  if (!integer || integer->empty() || ((*integer)[0] & 0x80) != 0) return std::nullopt;
  const auto first = std::ranges::find_if(*integer, [](std::uint8_t b) { return b != 0; });
  return std::vector<std::uint8_t>(first, integer->end());
}

// The fields of the SEQUENCE that `der` holds.
std::optional<DerReader> SequenceFields(Bytes der) {
  const auto sequence = DerReader(der).Next(kSequence);
  if (!sequence) return std::nullopt;
  return DerReader(*sequence);
}

// PKCS#1 RSAPrivateKey: version, n, e, d, p, q, then the CRT values.
Result<void> ReadRsa(Bytes der, PrivateKeyDocument& key) {
  auto fields = SequenceFields(der);
  if (!fields) return Refuse(kBrokenDerReason);
  const auto version = fields->Next(kInteger);
  auto modulus = Unsigned(fields->Next(kInteger));
  auto exponent = Unsigned(fields->Next(kInteger));
  const auto private_exponent = fields->Next(kInteger);
  auto prime1 = Unsigned(fields->Next(kInteger));
  auto prime2 = Unsigned(fields->Next(kInteger));
  if (!version || !modulus || !exponent || !private_exponent || !prime1 || !prime2 ||
      modulus->empty() || exponent->empty() || prime1->empty() || prime2->empty()) {
    return Refuse(kBrokenDerReason);
  }
  if (const std::size_t bits = SignificantBits(*modulus); bits < kMinRsaBits) {
    return Fail(fmt::format("an RSA key of {} bits: at least {} are needed", bits, kMinRsaBits));
  }
  key.algorithm = SigningAlgorithm::kRs256;
  key.modulus = std::move(*modulus);
  key.exponent = std::move(*exponent);
  key.prime1 = std::move(*prime1);
  key.prime2 = std::move(*prime2);
  return {};
}

std::optional<SigningAlgorithm> CurveAlgorithm(Bytes curve_id) {
  if (Equal(curve_id, kP256)) return SigningAlgorithm::kEs256;
  if (Equal(curve_id, kP384)) return SigningAlgorithm::kEs384;
  return std::nullopt;
}

// SEC 1 ECPrivateKey: version 1, the private scalar, then optionally [0] the curve and [1] the
// public point. `curve_id` comes from PKCS#8's algorithm when the key sits inside one.
Result<void> ReadEc(Bytes der, std::optional<Bytes> curve_id, PrivateKeyDocument& key) {
  auto fields = SequenceFields(der);
  if (!fields) return Refuse(kBrokenDerReason);
  const auto version = fields->Next(kInteger);
  const auto scalar = fields->Next(kOctetString);
  if (!version || !scalar) return Refuse(kBrokenDerReason);
  if (const auto parameters = fields->Next(kContext0)) {
    const auto named = DerReader(*parameters).Next(kObjectId);
    if (!named) return Refuse(kOtherCurveReason);
    if (curve_id && !Equal(*curve_id, *named)) return Refuse(kBrokenDerReason);
    curve_id = named;
  }
  if (!curve_id) return Refuse(kBrokenDerReason);
  const auto algorithm = CurveAlgorithm(*curve_id);
  if (!algorithm) return Refuse(kOtherCurveReason);
  const std::size_t size = EcCoordinateSize(*algorithm);
  if (scalar->empty() || scalar->size() > size) return Refuse(kBrokenDerReason);
  const auto public_key = fields->Next(kContext1);
  const auto bits = public_key ? DerReader(*public_key).Next(kBitString) : std::nullopt;
  // The BIT STRING's first byte counts unused bits (none), then 0x04, x and y.
  if (!bits || bits->size() != 2 + 2 * size || (*bits)[0] != 0 ||
      (*bits)[1] != kUncompressedPoint) {
    return Refuse(kNoPointReason);
  }
  key.algorithm = *algorithm;
  key.x.assign(bits->begin() + 2, bits->begin() + 2 + static_cast<std::ptrdiff_t>(size));
  key.y.assign(bits->begin() + 2 + static_cast<std::ptrdiff_t>(size), bits->end());
  key.d.assign(size - scalar->size(), 0);
  key.d.insert(key.d.end(), scalar->begin(), scalar->end());
  return {};
}

// PKCS#8 PrivateKeyInfo: version, the algorithm (with the curve for EC), the key itself.
Result<void> ReadPkcs8(Bytes der, PrivateKeyDocument& key) {
  auto fields = SequenceFields(der);
  if (!fields) return Refuse(kBrokenDerReason);
  const auto version = fields->Next(kInteger);
  const auto algorithm = fields->Next(kSequence);
  const auto inner = fields->Next(kOctetString);
  if (!version || !algorithm || !inner) return Refuse(kBrokenDerReason);
  DerReader algorithm_fields(*algorithm);
  const auto type = algorithm_fields.Next(kObjectId);
  if (!type) return Refuse(kBrokenDerReason);
  if (Equal(*type, kRsaEncryption)) return ReadRsa(*inner, key);
  if (Equal(*type, kEcPublicKey)) {
    const auto curve = algorithm_fields.Next(kObjectId);
    if (!curve) return Refuse(kOtherCurveReason);
    return ReadEc(*inner, curve, key);
  }
  return Refuse(kOtherTypeReason);
}

enum class BlockKind { kPkcs8, kRsa, kEc };

struct PemBlock {
  BlockKind kind;
  std::string text;
  std::string base64;
};

std::string_view TrimmedLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// The first private key block of `pem`.
Result<PemBlock> FindBlock(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::optional<PemBlock> block;
  std::string end_line;
  bool in_other = false;
  std::string other_end;
  std::size_t at = 0;
  while (at < pem.size()) {
    const std::size_t line_end = std::min(pem.find('\n', at), pem.size());
    const std::string_view line = TrimmedLine(pem.substr(at, line_end - at));
    at = line_end + 1;
    if (block) {
      block->text.append(line).push_back('\n');
      if (line == end_line) return std::move(*block);
      if (line.find(':') != std::string_view::npos) {
        if (line.find("ENCRYPTED") != std::string_view::npos) return Refuse(kEncryptedReason);
        return Refuse(kBrokenPemReason);
      }
      block->base64.append(line);
      continue;
    }
    if (in_other) {
      in_other = line != other_end;
      continue;
    }
    if (!line.starts_with(kBegin) || !line.ends_with(kDashes) ||
        line.size() < kBegin.size() + kDashes.size()) {
      continue;
    }
    const std::string_view label =
        line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
    const std::string end = fmt::format("-----END {}-----", label);
    if (label == "ENCRYPTED PRIVATE KEY") return Refuse(kEncryptedReason);
    const std::optional<BlockKind> kind = label == "PRIVATE KEY"       ? BlockKind::kPkcs8
                                          : label == "RSA PRIVATE KEY" ? BlockKind::kRsa
                                          : label == "EC PRIVATE KEY"
                                              ? std::optional(BlockKind::kEc)
                                              : std::nullopt;
    if (!kind) {
      in_other = true;
      other_end = end;
      continue;
    }
    block = PemBlock{.kind = *kind, .text = std::string(line) + "\n", .base64 = {}};
    end_line = end;
  }
  return Refuse(block ? kBrokenPemReason : kNoKeyReason);
}

}  // namespace

Result<PrivateKeyDocument> ReadPrivateKeyPem(std::string_view pem) {
  auto block = FindBlock(pem);
  if (!block) return std::unexpected(std::move(block.error()));
  const auto der = text::Base64Decode(block->base64);
  if (!der || der->empty()) return Refuse(kBrokenPemReason);
  PrivateKeyDocument key;
  Result<void> read;
  switch (block->kind) {
    case BlockKind::kPkcs8:
      read = ReadPkcs8(*der, key);
      break;
    case BlockKind::kRsa:
      read = ReadRsa(*der, key);
      break;
    case BlockKind::kEc:
      read = ReadEc(*der, std::nullopt, key);
      break;
  }
  if (!read) return std::unexpected(std::move(read.error()));
  key.pem_block = std::move(block->text);
  return key;
}

}  // namespace quenlith::crypto
