// Cross-checks against an independent WebAuthn implementation, python3-fido2 (with
// python3-cryptography): a verifier and an authenticator written together can share a
// mistake, and these tests are what rule that out.
//  - fido2's server must accept what our software authenticator makes, and refuse its
//    broken responses;
//  - our verifier must accept what fido2 and cryptography build, and refuse their forgeries.
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/webauthn/testing/authenticator.h"
#include "base/webauthn/webauthn.h"

namespace tavermoss::base::webauthn {
namespace {

namespace bj = boost::json;
using testing::Attestation;
using testing::Authenticator;
using testing::Fault;

constexpr const char* kPython = "/usr/bin/python3";  // Debian's interpreter, where python3-fido2 lives
// Printed whenever a script exits nonzero, so the likely cause appears beside the script's own
// output.
constexpr std::string_view kMissing =
    "the cross-check needs Debian's python3-fido2 and python3-cryptography "
    "(scripts/install-deps python3-fido2 python3-cryptography)";

// When TAVERMOSS_TESTDATA is set, the scripts are read from its testdata directory; otherwise from
// the directory compiled in as TAVERMOSS_WEBAUTHN_TESTDATA.
std::string script(std::string_view name) {
  const char* root = std::getenv("TAVERMOSS_TESTDATA");
  const std::string dir = root != nullptr ? std::string(root) + "/testdata" : std::string(TAVERMOSS_WEBAUTHN_TESTDATA);
  return dir + "/" + std::string(name);
}

// Single-quotes s for the shell that popen starts, closing and reopening the quote around each
// embedded quote: it's becomes 'it'\''s', so no argument is split or expanded.
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ScriptRun {
  int status = -1;
  std::string output;
};

// Runs a script with the arguments and collects what it prints (standard error included).
ScriptRun python(std::string_view name, const std::vector<std::string>& args) {
  std::string command = std::string(kPython) + " " + quote(script(name));
  for (const auto& a : args) command += " " + quote(a);
  // Standard error is merged so that a missing module's traceback lands in run.output and in the
  // failure message.
  command += " 2>&1";
  ScriptRun run;
  FILE* pipe = popen(command.c_str(), "r");
  // status stays -1 when the shell cannot be started.
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  // A script ended by a signal also yields -1, which no test accepts.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Unpadded Base64URL is the form in which the scripts receive the user handle and the challenges.
std::string b64(std::string_view bytes) { return encoding::EncodeBase64RawURL(bytes); }

// Each test gets a relying party for example.test whose randomness comes from random_; rp_ is
// optional because RelyingParty::New can fail and only runs in SetUp.
class CrossCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rp = RelyingParty::New(
        {.RPID = "example.test", .RPDisplayName = "Ferrolin", .Origins = {"https://example.test"}, .Random = &random_});
    ASSERT_TRUE(rp) << rp.error().Message();
    rp_.emplace(std::move(*rp));
  }

  // rp_ holds a pointer to random_; declaring random_ first makes it outlive rp_ on destruction.
  base::SeededRandom random_{11};
  std::optional<RelyingParty> rp_;
  User alice_{.ID = "user-alice-0001", .Name = "alice", .DisplayName = "Alice"};
};

// Our authenticator answers each case and our verifier judges it. The same bodies, with their
// challenges, then go to fido2_verify.py, which must exit 0 and print a line starting "ok " for
// each case.
TEST_F(CrossCheckTest, Fido2ServerJudgesOurAuthenticatorAsWeDo) {
  struct Registration {
    const char* name;
    testing::CreateOptions how;
    bool accept;
  };
  const Registration registrations[] = {
      {"none", {.SignCount = 0}, true},
      {"packed self",
       {.Attestation = Attestation::PackedSelf, .SignCount = 9, .BackupEligible = true, .BackupState = true},
       true},
      {"packed certificate", {.Attestation = Attestation::PackedCertificate, .SignCount = 1}, true},
      {"wrong origin", {.Fault = Fault::WrongOrigin}, false},
      {"wrong challenge", {.Fault = Fault::WrongChallenge}, false},
      {"wrong type", {.Fault = Fault::WrongType}, false},
      {"user verification cleared", {.Fault = Fault::UserVerificationCleared}, false},
      {"user presence cleared", {.Fault = Fault::UserPresenceCleared}, false},
      {"wrong RP ID", {.Fault = Fault::WrongRPID}, false},
      {"trailing authenticator data", {.Fault = Fault::TrailingAuthData}, false},
      {"algorithm -257", {.Fault = Fault::AlgorithmRS256}, false},
      {"point off the curve", {.Attestation = Attestation::PackedSelf, .Fault = Fault::PointOffCurve}, false},
      {"self attestation over other bytes",
       {.Attestation = Attestation::PackedSelf, .Fault = Fault::WrongSignature},
       false},
      {"certificate attestation over other bytes",
       {.Attestation = Attestation::PackedCertificate, .Fault = Fault::WrongSignature},
       false},
  };
  struct Login {
    const char* name;
    size_t registration;
    testing::GetOptions how;
    bool accept;
  };
  // logins refer to registrations by index, so 0, 1 and 2 must stay the three accepted cases; the
  // counters go up from registration to sign-in (9 to 10, 1 to 2), and the case after none keeps
  // both at 0.
  const Login logins[] = {
      {"sign-in after none", 0, {.SignCount = 0}, true},
      {"sign-in after packed self", 1, {.SignCount = 10}, true},
      {"sign-in after packed certificate", 2, {.SignCount = 2, .OmitUserHandle = true}, true},
      {"sign-in with another signature", 0, {.Fault = Fault::WrongSignature}, false},
      {"sign-in from another origin", 0, {.Fault = Fault::WrongOrigin}, false},
      {"sign-in with another challenge", 0, {.Fault = Fault::WrongChallenge}, false},
      {"sign-in without user verification", 0, {.Fault = Fault::UserVerificationCleared}, false},
      {"sign-in for another RP ID", 0, {.Fault = Fault::WrongRPID}, false},
      {"sign-in with trailing authenticator data", 0, {.Fault = Fault::TrailingAuthData}, false},
  };

  json::Writer cases;
  cases.BeginObject().StringMember("rp_id", "example.test").StringMember("origin", "https://example.test");
  cases.Key("registrations").BeginArray();
  std::vector<Authenticator> authenticators;
  // A copy of alice_ that collects each accepted credential; the logins are checked against it, so
  // a refused registration leaves no key to sign in with.
  User user = alice_;
  for (const auto& r : registrations) {
    // A fresh authenticator per case, so each credential and its later sign-in use their own key.
    Authenticator a = Authenticator::New(random_).value();
    // Each registration runs its own ceremony, and its challenge goes into the case so fido2
    // checks the body against the challenge it was made for.
    auto begun = rp_->BeginRegistration(alice_);
    ASSERT_TRUE(begun);
    auto body = a.Create(begun->Options, r.how);
    ASSERT_TRUE(body) << r.name << ": " << body.error().Message();
    // Our verdict first: the cross-check is only meaningful where we agree on the case.
    auto response = ParseCreationResponse(*body);
    auto ours =
        response ? rp_->FinishRegistration(alice_, begun->Session, *response) : Result<Credential>(response.error());
    ASSERT_EQ(static_cast<bool>(ours), r.accept) << r.name << (ours ? "" : ": " + ours.error().Message());
    if (ours) user.Credentials.push_back(*ours);
    // Refused cases are kept as well, so that positions in authenticators line up with the indices
    // that logins use.
    authenticators.push_back(a);
    cases.BeginObject().StringMember("name", r.name).StringMember("expect", r.accept ? "accept" : "refuse");
    cases.StringMember("user_id", b64(alice_.ID)).StringMember("challenge", b64(begun->Session.Challenge));
    // RawValue embeds the response JSON unchanged, so fido2 sees exactly the text our verifier
    // parsed.
    cases.Key("credential").RawValue(*body).EndObject();
  }
  cases.EndArray();
  cases.Key("assertions").BeginArray();
  for (const auto& l : logins) {
    // Discoverable sign-ins are finished against user, which holds every accepted credential.
    auto begun = rp_->BeginDiscoverableLogin();
    ASSERT_TRUE(begun);
    auto body = authenticators[l.registration].Get(begun->Options, l.how);
    ASSERT_TRUE(body) << l.name << ": " << body.error().Message();
    auto response = ParseAssertionResponse(*body);
    auto ours = response ? rp_->FinishLogin(user, begun->Session, *response) : Result<LoginResult>(response.error());
    ASSERT_EQ(static_cast<bool>(ours), l.accept) << l.name << (ours ? "" : ": " + ours.error().Message());
    cases.BeginObject().StringMember("name", l.name).StringMember("expect", l.accept ? "accept" : "refuse");
    cases.Key("registration").Uint(l.registration).StringMember("challenge", b64(begun->Session.Challenge));
    cases.Key("sign_count").Uint(l.how.SignCount);
    cases.Key("credential").RawValue(*body).EndObject();
  }
  cases.EndArray().EndObject();
  auto text = cases.Take();
  ASSERT_TRUE(text) << text.error().Message();

  // The process ID in the name keeps concurrent runs from overwriting each other's file.
  const auto path =
      std::filesystem::temp_directory_path() / ("tavermoss-webauthn-crosscheck-" + std::to_string(getpid()) + ".json");
  {
    std::ofstream out(path);
    out << *text;
  }
  const ScriptRun run = python("fido2_verify.py", {path.string()});
  // Removed before the expectations below, so the file is gone whatever they find.
  std::filesystem::remove(path);
  EXPECT_EQ(run.status, 0) << kMissing << "\n" << run.output;
  // Every case was judged, none skipped.
  size_t judged = 0;
  // Counts output lines that begin with "ok ". at moves past the next newline; when none is left,
  // find gives npos and npos + 1 wraps to 0, which would restart the scan, so the break below ends
  // the loop first.
  for (size_t at = 0; at < run.output.size(); at = run.output.find('\n', at) + 1) {
    if (run.output.compare(at, 3, "ok ") == 0) ++judged;
    if (run.output.find('\n', at) == std::string::npos) break;
  }
  // 14 registrations and 9 sign-ins make 23 lines.
  EXPECT_EQ(judged, std::size(registrations) + std::size(logins)) << run.output;
}

// fido2_make.py uses fido2 and cryptography to build registrations and assertions for our RP ID,
// origin, user handle and the two challenges, and prints them as one JSON document with its own
// verdict on each; our verifier must give the same verdicts.
TEST_F(CrossCheckTest, OurVerifierJudgesFido2ResponsesAsFido2Does) {
  // Both ceremonies begin before the script runs, so every fido2 registration answers this one
  // challenge and every assertion answers the login's.
  auto registration = rp_->BeginRegistration(alice_);
  auto login = rp_->BeginDiscoverableLogin();
  ASSERT_TRUE(registration && login);
  const ScriptRun run = python("fido2_make.py", {"example.test", "https://example.test", b64(alice_.ID),
                                                 b64(registration->Session.Challenge), b64(login->Session.Challenge)});
  ASSERT_EQ(run.status, 0) << kMissing << "\n" << run.output;
  bj::error_code ec;
  const bj::value made = bj::parse(run.output, ec);
  // Anything else the script printed, standard error included, makes the output fail to parse, and
  // the test stops here.
  ASSERT_FALSE(ec) << run.output;

  User user = alice_;
  std::vector<std::optional<Credential>> credentials;
  for (const auto& r : made.at("registrations").as_array()) {
    const std::string name(r.at("name").as_string());
    const bool accept = r.at("expect").as_string() == "accept";
    auto response = ParseCreationResponse(bj::serialize(r.at("credential")));
    ASSERT_TRUE(response) << name << ": " << response.error().Message();
    auto c = rp_->FinishRegistration(alice_, registration->Session, *response);
    EXPECT_EQ(static_cast<bool>(c), accept) << name << (c ? "" : ": " + c.error().Message());
    // A refused case stores nullopt, so indices still follow the script's order.
    credentials.push_back(c ? std::optional<Credential>(*c) : std::nullopt);
    if (c) {
      user.Credentials.push_back(*c);
      EXPECT_EQ(c->Transports, (std::vector<std::string>{"usb", "nfc"})) << name;
      EXPECT_EQ(c->Authenticator.AAGUID, encoding::DecodeHex("0123456789abcdef0123456789abcdef").value()) << name;
    }
  }
  // The script makes four registrations; the first three must be accepted, and their attestation
  // type, flags and counter are checked against what the script built.
  ASSERT_EQ(credentials.size(), 4u);
  ASSERT_TRUE(credentials[0] && credentials[1] && credentials[2]);
  EXPECT_EQ(credentials[0]->AttestationType, "none");
  EXPECT_EQ(credentials[1]->AttestationType, "self");
  EXPECT_TRUE(credentials[1]->Flags.BackupEligible && credentials[1]->Flags.BackupState);
  EXPECT_EQ(credentials[1]->Authenticator.SignCount, 7u);
  EXPECT_EQ(credentials[2]->AttestationType, "basic");

  // Ignores both arguments and always returns user, which holds every credential accepted above.
  const UserLookup lookup = [&user](std::string_view, std::string_view) -> Result<User> { return user; };
  for (const auto& a : made.at("assertions").as_array()) {
    const std::string name(a.at("name").as_string());
    const bool accept = a.at("expect").as_string() == "accept";
    auto response = ParseAssertionResponse(bj::serialize(a.at("credential")));
    ASSERT_TRUE(response) << name << ": " << response.error().Message();
    // Every assertion reuses the single login session.
    auto result = rp_->FinishDiscoverableLogin(lookup, login->Session, *response);
    EXPECT_EQ(static_cast<bool>(result), accept) << name << (result ? "" : ": " + result.error().Message());
    if (result) {
      // An accepted assertion must carry the counter the script reports and must not raise a clone
      // warning.
      EXPECT_EQ(result->Credential.Authenticator.SignCount, a.at("sign_count").as_int64()) << name;
      EXPECT_FALSE(result->CloneWarning) << name;
    }
  }
}

}  // namespace
}  // namespace tavermoss::base::webauthn
