/*
 * Table-driven tests pin the input rules of the access layer: the identifier and name checks,
 * bounded text, scope validation and containment, and policy validation with its size limits. Each
 * case gives an input and the exact result or error message expected, so a changed rule or message
 * text fails here first. smallPolicy supplies a minimal valid policy that each error case changes
 * in one way.
 */
#include "web/access/access.h"

#include <gtest/gtest.h>

#include <string>

namespace tavermoss::access {
namespace {

// The cases expect 8 to 128 characters of letters, digits, underscore and hyphen, and sit on both
// sides of each length bound; a dot, a space, a two-byte UTF-8 letter and an embedded NUL each
// fail.
TEST(ValidIdentifier, Bounds) {
  struct Case {
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {std::string(7, 'a'), false},
      {std::string(8, 'a'), true},
      {std::string(128, 'Z'), true},
      {std::string(129, 'a'), false},
      {"user_01-AB", true},
      {"user.0001", false},
      {"user 0001", false},
      {"us\xC3\xA9r-0001", false},
      {std::string("user\0-0001", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidIdentifier(c.value), c.valid) << c.value;
}

// Names run 2 to 128 characters and start with a lower-case letter: "a" plus 127 b's is 128 and
// passes, plus 128 is 129 and fails; a leading capital, digit, dot or hyphen, a space, a newline
// or a non-ASCII letter each fails.
TEST(ValidName, Bounds) {
  struct Case {
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {"a", false},  // at least two characters
      {"ab", true},
      {"content.publish", true},
      {"site-admin", true},
      {"role_x.9", true},
      {"a" + std::string(127, 'b'), true},
      {"a" + std::string(128, 'b'), false},
      {"Owner", false},
      {"9lives", false},
      {".owner", false},
      {"-owner", false},
      {"own er", false},
      {"owner\n", false},
      {"own\xC3\xA9r", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.value), c.valid) << c.value;
}

// The third argument says whether empty text is allowed. The limit is inclusive, so 8 passes and 9
// fails. A tab is accepted; line feed, carriage return, NUL and malformed UTF-8 are not; a
// well-formed two-byte sequence passes.
TEST(ValidBoundedText, Rules) {
  EXPECT_TRUE(ValidBoundedText("", 8, true));
  EXPECT_FALSE(ValidBoundedText("", 8, false));
  EXPECT_TRUE(ValidBoundedText(std::string(8, 'x'), 8, false));
  EXPECT_FALSE(ValidBoundedText(std::string(9, 'x'), 8, false));
  EXPECT_TRUE(ValidBoundedText("tab\there", 64, false));
  EXPECT_FALSE(ValidBoundedText("line\nbreak", 64, false));
  EXPECT_FALSE(ValidBoundedText("carriage\rreturn", 64, false));
  // The explicit length keeps the NUL and the bytes after it; built from the literal alone, the
  // string would stop at the NUL.
  EXPECT_FALSE(ValidBoundedText(std::string("nul\0byte", 8), 64, false));
  EXPECT_FALSE(ValidBoundedText("bad \xFF byte", 64, false));
  EXPECT_TRUE(ValidBoundedText("caf\xC3\xA9", 64, false));
}

// Valid identifiers of at least eight characters for each scope level, shared by the scope tests
// below.
const std::string kOrg = "org-00000001";
const std::string kProject = "project-0001";
const std::string kEnv = "environment-1";
const std::string kService = "service-00001";

// Each ID that is set must be a valid identifier ("short" has five characters, "x" one), and a
// level may be set only when every level above it is. A malformed ID gives "invalid scope"; a gap
// gives "incomplete scope hierarchy".
TEST(ScopeValidate, Errors) {
  struct Case {
    Scope scope;
    std::string err;  // empty when valid
  };
  const Case cases[] = {
      {{kOrg, "", "", ""}, ""},
      {{kOrg, kProject, "", ""}, ""},
      {{kOrg, kProject, kEnv, ""}, ""},
      {{kOrg, kProject, kEnv, kService}, ""},
      {{"", "", "", ""}, "access: invalid scope"},
      {{"short", "", "", ""}, "access: invalid scope"},
      {{kOrg, "bad id!", "", ""}, "access: invalid scope"},
      {{kOrg, kProject, "x", ""}, "access: invalid scope"},
      {{kOrg, kProject, kEnv, "bad.service"}, "access: invalid scope"},
      {{kOrg, "", kEnv, ""}, "access: incomplete scope hierarchy"},
      {{kOrg, kProject, "", kService}, "access: incomplete scope hierarchy"},
      {{kOrg, "", "", kService}, "access: incomplete scope hierarchy"},
  };
  for (const auto& c : cases) {
    auto r = c.scope.Validate();
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// The cases expect each level a binding leaves empty to be open and each level it sets to equal
// the requested one. So an organization binding covers every deeper scope of that organization, a
// project binding covers nothing at organization level, and another organization or project never
// matches.
TEST(ScopeContains, EachLevelJudgedByItself) {
  const Scope org{kOrg, "", "", ""};
  const Scope project{kOrg, kProject, "", ""};
  const Scope env{kOrg, kProject, kEnv, ""};
  const Scope service{kOrg, kProject, kEnv, kService};
  struct Case {
    Scope binding;
    Scope requested;
    bool contains;
  };
  const Case cases[] = {
      {org, org, true},
      {org, project, true},
      {org, env, true},
      {org, service, true},
      {project, org, false},  // a narrower binding grants nothing above it
      {project, project, true},
      {project, service, true},
      {project, {kOrg, "project-0002", "", ""}, false},
      {env, project, false},
      {env, service, true},
      {service, env, false},
      {service, service, true},
      {org, {"org-00000002", "", "", ""}, false},
      // A binding naming only a service still needs that service, whatever the levels above.
      {{kOrg, "", "", kService}, service, true},
      {{kOrg, "", "", kService}, env, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.binding.Contains(c.requested), c.contains)
        << c.binding.ProjectID << "/" << c.binding.EnvironmentID << "/" << c.binding.ServiceID << " at "
        << c.requested.ProjectID << "/" << c.requested.EnvironmentID << "/" << c.requested.ServiceID;
  }
}

// Two roles, two permissions, and grants that name only those, so Validate accepts it; "reader"
// keeps an empty description.
Policy smallPolicy() {
  Policy p;
  p.Roles = {{"owner", "Everything."}, {"reader", ""}};
  p.Permissions = {{"doc.read", "Read documents."}, {"doc.write", "Write documents."}};
  p.Grants = {{"owner", {"doc.read", "doc.write"}}, {"reader", {"doc.read"}}};
  return p;
}

TEST(PolicyValidate, AcceptsAWellFormedPolicy) {
  auto r = smallPolicy().Validate();
  EXPECT_TRUE(r) << r.error().Message();
  Policy noGrants = smallPolicy();
  noGrants.Grants.clear();
  EXPECT_TRUE(noGrants.Validate());
}

// Each case starts from smallPolicy and changes one thing, so the expected message names the
// single rule broken. The "no roles" and "no permissions" cases also clear the grants, which would
// otherwise name entries that no longer exist.
TEST(PolicyValidate, Errors) {
  struct Case {
    const char* name;
    void (*mutate)(Policy&);
    std::string err;
  };
  const Case cases[] = {
      {"no roles",
       [](Policy& p) {
         p.Roles.clear();
         p.Grants.clear();
       },
       "access: invalid policy size"},
      {"no permissions",
       [](Policy& p) {
         p.Permissions.clear();
         p.Grants.clear();
       },
       "access: invalid policy size"},
      {"1001 roles",
       [](Policy& p) {
         // The two existing roles plus 1000 added make 1002, past the 1000 that LimitsAreInclusive
         // accepts.
         for (int i = 0; i < 1000; ++i) p.Roles["role-" + std::to_string(i)] = "";
       },
       "access: invalid policy size"},
      {"10001 permissions",
       [](Policy& p) {
         for (int i = 0; i < 10000; ++i) p.Permissions["perm-" + std::to_string(i)] = "";
       },
       "access: invalid policy size"},
      {"1001 grant lists",
       [](Policy& p) {
         // These new grant keys name no role, yet the size error comes back, so the grant-list
         // count is judged before grants are matched to roles.
         for (int i = 0; i < 1001; ++i) p.Grants["role-" + std::to_string(i)] = {};
       },
       "access: invalid policy size"},
      {"role name", [](Policy& p) { p.Roles["Admin"] = ""; }, "access: invalid role"},
      {"role description bytes", [](Policy& p) { p.Roles["owner"] = std::string(513, 'x'); }, "access: invalid role"},
      {"role description line", [](Policy& p) { p.Roles["owner"] = "two\nlines"; }, "access: invalid role"},
      {"permission name", [](Policy& p) { p.Permissions["x"] = ""; }, "access: invalid permission"},
      {"permission description", [](Policy& p) { p.Permissions["doc.read"] = std::string("nul\0", 4); },
       "access: invalid permission"},
      {"grant of unknown role", [](Policy& p) { p.Grants["editor"] = {"doc.read"}; }, "access: invalid role grant"},
      {"grant list too long", [](Policy& p) { p.Grants["reader"] = std::vector<std::string>(10001, "doc.read"); },
       "access: invalid role grant"},
      {"grant of unknown permission", [](Policy& p) { p.Grants["reader"].push_back("doc.delete"); },
       "access: role references unknown permission"},
  };
  for (const auto& c : cases) {
    Policy p = smallPolicy();
    c.mutate(p);
    auto r = p.Validate();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
}

// Each limit passes at its exact value: a 512-character description, 1000 roles and a 10000-entry
// grant list. The repeated "doc.read" entries show that duplicates within one list are accepted.
TEST(PolicyValidate, LimitsAreInclusive) {
  Policy p = smallPolicy();
  p.Roles["owner"] = std::string(512, 'x');
  // The loop stops on the map's size, not on i, so the two existing roles count toward the 1000.
  for (int i = 0; p.Roles.size() < 1000; ++i) p.Roles["role-" + std::to_string(i)] = "";
  p.Grants["reader"] = std::vector<std::string>(10000, "doc.read");
  auto r = p.Validate();
  EXPECT_TRUE(r) << r.error().Message();
}

}  // namespace
}  // namespace tavermoss::access
