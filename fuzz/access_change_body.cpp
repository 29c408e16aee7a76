// The bodies of the access changes' begin and finish calls, as hostile clients send them.
// The first byte picks the change and the step, the rest is the JSON body. The reader and
// the checks must refuse anything outside their rules without crashing; a change they
// accept must give a binding document that is valid JSON holding exactly the checked
// values, and the same change read again must give the same bytes.
#include "base/http/request.h"
#include "base/json/json.h"
#include "internal/web/approval.h"
#include "internal/web/backoffice/access.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace tavermoss;
using web::backoffice::accessInput;
using web::backoffice::accessKind;

base::http::Request jsonRequest(std::string_view body) {
  auto r = base::http::Request::New("POST", "/admin/access/role/begin", std::string(body));
  if (!r) std::abort();
  r->Header().Set("Content-Type", "application/json");
  return std::move(*r);
}

// Reads, checks and writes the document of one body; empty when refused.
std::string document(accessKind kind, bool finish, std::string_view body, accessInput* checked) {
  auto read = web::backoffice::readAccessInput(jsonRequest(body), kind, finish);
  if (!read) return {};
  accessInput in = *read;
  bool valid = false;
  switch (kind) {
    case accessKind::Role: valid = web::backoffice::validAccessRoleChange(in); break;
    case accessKind::Membership: valid = web::backoffice::validAccessMembershipChange(in); break;
    case accessKind::Recovery: valid = web::backoffice::validAccessRecoveryChange(in); break;
  }
  std::optional<web::ApprovalAnswer> answer;
  if (finish) answer = web::approvalAnswerOf(in.ceremonyToken, in.credential);
  if (!valid || (finish && !answer)) return {};
  if (checked != nullptr) {
    *checked = in;
    if (answer) {
      checked->ceremonyToken = answer->ceremonyToken();
      checked->credential = answer->credential();
    }
  }
  switch (kind) {
    case accessKind::Role: return web::backoffice::accessRoleBinding("org_home_0001", "user_owner_01", in);
    case accessKind::Membership: return web::backoffice::accessMembershipBinding("org_home_0001", "user_owner_01", in);
    case accessKind::Recovery: return web::backoffice::accessRecoveryBinding("org_home_0001", "user_owner_01", in);
  }
  return {};
}

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const accessKind kind = static_cast<accessKind>(data[0] % 3);
  const bool finish = (data[0] & 4) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  accessInput in;
  const std::string doc = document(kind, finish, body, &in);
  if (doc.empty()) return 0;
  // The same body gives the same bytes.
  require(document(kind, finish, body, nullptr) == doc);

  auto parsed = base::json::Parse(doc);
  require(parsed.has_value());
  const auto& root = parsed->Root().as_object();
  require(root.at("target_user_id").as_string() == in.target);
  require(web::backoffice::validAccessOpaqueID(in.target));
  switch (kind) {
    case accessKind::Role: {
      require(root.at("role").as_string() == in.role);
      const auto& ids = root.at("expected_binding_ids");
      require(in.expectedBindingIDs.size() <= 16);
      require(std::is_sorted(in.expectedBindingIDs.begin(), in.expectedBindingIDs.end()));
      require(std::adjacent_find(in.expectedBindingIDs.begin(), in.expectedBindingIDs.end()) ==
              in.expectedBindingIDs.end());
      if (in.expectedBindingIDs.empty()) {
        require(ids.is_null());
      } else {
        require(ids.as_array().size() == in.expectedBindingIDs.size());
        for (std::size_t i = 0; i < in.expectedBindingIDs.size(); ++i) {
          require(ids.as_array()[i].as_string() == in.expectedBindingIDs[i]);
        }
      }
      break;
    }
    case accessKind::Membership:
      require(root.at("expected_status").as_string() == in.expectedStatus);
      require(root.at("action").as_string() == in.action);
      break;
    case accessKind::Recovery:
      require(root.at("reason").as_string() == in.reason);
      require(in.reason.size() >= 8 && in.reason.size() <= 240);
      require(in.reason.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos);
      break;
  }
  if (finish) {
    require(in.ceremonyToken.size() >= 32 && in.ceremonyToken.size() <= 128);
    require(base::json::Valid(in.credential));
  }
  return 0;
}
