// A software authenticator for tests, standing in for a browser and its authenticator: it
// answers the options a begin step made exactly as navigator.credentials.create and .get
// do, then as the passkey script posts them (client data JSON, attestation object through
// libcbor, authenticator data, an ECDSA P-256 signature from a key held in OpenSSL), and it
// can be told to break one rule per response.
#pragma once

#include "base/error/error.h"
#include "base/random/random.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::webauthn::testing {

// The one rule a response breaks.
enum class Fault {
  None,
  WrongOrigin,              // client data names "https://evil.test"
  WrongChallenge,           // client data challenge differs from the options' in one bit
  WrongType,                // client data type of the other ceremony
  CrossOrigin,              // client data says crossOrigin: true
  UserPresenceCleared,      // UP flag not set
  UserVerificationCleared,  // UV flag not set
  WrongRPID,                // authenticator data hashes "evil.test"
  RawIDMismatch,            // rawId names another credential than id
  TrailingAuthData,         // one byte after the authenticator data
  AlgorithmRS256,           // registration: an RSA key with algorithm -257
  PointOffCurve,            // registration: the key's y coordinate moved off the curve
  WrongSignature,           // the attestation or assertion signature covers other bytes
  IndefiniteLengthCBOR,     // registration: the attestation object is an indefinite-length map
};

enum class Attestation { None, PackedSelf, PackedCertificate };

struct CreateOptions {
  std::string Origin{};  // empty: "https://" and the options' RP ID
  testing::Attestation Attestation = Attestation::None;
  testing::Fault Fault = Fault::None;
  uint32_t SignCount = 0;
  bool BackupEligible = false;
  bool BackupState = false;
  std::vector<std::string> Transports{"internal", "hybrid"};
  std::string Attachment = "platform";
};

struct GetOptions {
  std::string Origin{};
  testing::Fault Fault = Fault::None;
  uint32_t SignCount = 0;
  bool OmitUserHandle = false;  // userHandle null, as an authenticator without one sends
};

// 16 bytes every credential of this authenticator reports as its AAGUID.
inline constexpr std::string_view kAAGUID = "tavermoss-softAA";

class Authenticator {
 public:
  // An authenticator without a credential; credential IDs (32 bytes) come from random.
  static Result<Authenticator> New(Random& random);

  // Makes a new credential for the creation options (JSON text, as a begin step writes
  // them) and answers the credential JSON the browser would post. Refuses, as a browser
  // does, options without ES256 and options that exclude this authenticator's credential.
  Result<std::string> Create(std::string_view options, const CreateOptions& how = {});
  // Signs in with the credential made last, for the request options (JSON text). Refuses
  // another RP ID and an allow list without its credential.
  Result<std::string> Get(std::string_view options, const GetOptions& how = {});

  // The credential made last.
  const std::string& CredentialID() const;
  const std::string& UserHandle() const;

 private:
  struct State;
  explicit Authenticator(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavermoss::base::webauthn::testing
