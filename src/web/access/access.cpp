/*
 * Checks that access records are well formed before use. It holds the three field validators,
 * Scope's well-formedness and containment tests, and Policy's check of sizes, entries and grants.
 * Each check stops at the first flaw and gives only false or a fixed message.
 */
#include "web/access/access.h"

#include "base/text/text.h"

#include <algorithm>

namespace tavermoss::access {

namespace {

// These are the caps Policy::Validate applies; kMaxGrantEntries bounds each role's grant list, not
// their total.
constexpr std::size_t kMaxRoles = 1000;
constexpr std::size_t kMaxPermissions = 10000;
constexpr std::size_t kMaxGrantLists = 1000;
constexpr std::size_t kMaxGrantEntries = 10000;
constexpr std::size_t kMaxDescriptionBytes = 512;

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A name with a description that fits on one line of the access page.
bool validEntry(std::string_view name, std::string_view description) {
  // Descriptions may be empty; names may not.
  return ValidName(name) && ValidBoundedText(description, kMaxDescriptionBytes, true);
}

}  // namespace

bool ValidIdentifier(std::string_view value) {
  // E.g. "org_1234" (8 bytes) passes and "org_123" (7 bytes) fails.
  if (value.size() < 8 || value.size() > 128) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return lowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; });
}

bool ValidName(std::string_view value) {
  // The first byte must be a lower-case letter even though later bytes may be digits or
  // punctuation; "a" fails on length alone.
  if (value.size() < 2 || value.size() > 128) return false;
  if (value.front() < 'a' || value.front() > 'z') return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return lowerOrDigit(c) || c == '.' || c == '_' || c == '-'; });
}

bool ValidBoundedText(std::string_view value, std::size_t maxBytes, bool optional) {
  // Empty text is decided by optional alone; otherwise the size test runs before either scan.
  if (value.empty()) return optional;
  return value.size() <= maxBytes && base::text::IsSingleLine(value) && base::text::ValidUTF8(value);
}

base::Result<void> Scope::Validate() const {
  auto optionalID = [](const std::string& id) { return id.empty() || ValidIdentifier(id); };
  if (!ValidIdentifier(OrganizationID) || !optionalID(ProjectID) || !optionalID(EnvironmentID) ||
      !optionalID(ServiceID)) {
    return base::NewError("access: invalid scope");
  }
  // Together these rules mean a service also requires a project.
  if ((!EnvironmentID.empty() && ProjectID.empty()) || (!ServiceID.empty() && EnvironmentID.empty())) {
    return base::NewError("access: incomplete scope hierarchy");
  }
  return base::Ok();
}

// E.g. a binding at {O, P} applies to a request at {O, P, E}, but not to one at {O} alone, because
// P is not open there.
bool Scope::Contains(const Scope& requested) const {
  auto level = [](const std::string& mine, const std::string& asked) { return mine.empty() || mine == asked; };
  return OrganizationID == requested.OrganizationID && level(ProjectID, requested.ProjectID) &&
         level(EnvironmentID, requested.EnvironmentID) && level(ServiceID, requested.ServiceID);
}

base::Result<void> Policy::Validate() const {
  // An empty Grants map passes; an empty Roles or Permissions map does not.
  if (Roles.empty() || Roles.size() > kMaxRoles || Permissions.empty() || Permissions.size() > kMaxPermissions ||
      Grants.size() > kMaxGrantLists) {
    return base::NewError("access: invalid policy size");
  }
  for (const auto& [name, description] : Roles) {
    if (!validEntry(name, description)) return base::NewError("access: invalid role");
  }
  for (const auto& [name, description] : Permissions) {
    if (!validEntry(name, description)) return base::NewError("access: invalid permission");
  }
  for (const auto& [role, permissions] : Grants) {
    // Only the role's existence and the list length are checked here; a permission listed twice in
    // one role's grants is not rejected.
    if (!Roles.contains(role) || permissions.size() > kMaxGrantEntries) {
      return base::NewError("access: invalid role grant");
    }
    for (const auto& permission : permissions) {
      if (!Permissions.contains(permission)) return base::NewError("access: role references unknown permission");
    }
  }
  return base::Ok();
}

}  // namespace tavermoss::access
