// A P-256 key pair made for tests, with what a soft authenticator needs of it: its public
// point, ECDSA signatures and a self-signed attestation certificate.
#pragma once

#include "base/error/error.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavermoss::base::crypto::testing {

class P256Key {
 public:
  // A fresh key from the system's random source.
  static Result<P256Key> Generate();

  // The public point, 32 big-endian bytes each.
  const std::string& X() const;
  const std::string& Y() const;

  // An ECDSA signature with SHA-256 over message, as DER.
  Result<std::string> Sign(std::string_view message) const;

  // A self-signed X.509 version 3 certificate of this key, signed with SHA-256, valid for a
  // year from now, as DER: subject and issuer are the given entries (short names such as
  // "C", "O", "OU", "CN"), basic constraints say critical CA:FALSE, and one non-critical
  // extension carries extensionValue under the dotted extensionOID.
  Result<std::string> SelfSignedCertificate(std::span<const std::pair<std::string, std::string>> subject,
                                            std::string_view extensionOID, std::string_view extensionValue) const;

 private:
  struct State;
  explicit P256Key(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace tavermoss::base::crypto::testing
