// The editing API judged by a client nobody here wrote against our code: a Python script
// using only urllib speaks to the built server with a key, drafts, publishes and reads back
// a news item, and is refused once the key is revoked; with a key from issue-api-key it
// creates a priced product and reads it back.
#include "base/timefmt/timefmt.h"
#include "e2e/server_fixture.h"
#include "internal/persistence/store.h"
#include "internal/platform/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace tavermoss::e2e {
namespace {

const base::Context kCtx = base::Context::Background();

struct ScriptResult {
  int status = -1;
  std::string output;
};

// Runs the client script with Debian's python3; its standard output and error together.
ScriptResult runClient(const std::string& phase, const std::string& base, const std::string& token) {
  const std::string command = "/usr/bin/python3 '" TAVERMOSS_E2E_DIR "/editing_api_client.py' " + phase + " '" + base +
                              "' '" + token + "' 2>&1";
  ScriptResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) result.output += buffer.data();
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class EditingAPIClient : public ServerFixture {
 protected:
  // A key for the publisher, issued straight through the store.
  std::string issueKey(const std::string& id) {
    return IssueEditingKey(id, "publisher_01", {"content:read", "content:write", "content:publish"}, "release script");
  }

  void revokeKey(const std::string& id) {
    auto store = persistence::Open(DatabasePath());
    ASSERT_TRUE(store) << store.error().Message();
    const base::Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto revoked = store->RevokeEditingKey(kCtx, kHomeOrganization, "publisher_01", id,
                                           {.ID = "audit_revoke_" + id,
                                            .OrganizationID = std::string(kHomeOrganization),
                                            .ActorUserID = "publisher_01",
                                            .Action = "editing-key.revoke",
                                            .ResourceType = "editing-key",
                                            .ResourceID = id,
                                            .Summary = "Editing key revoked",
                                            .CreatedAt = now});
    ASSERT_TRUE(revoked) << revoked.error().Message();
    (void)store->Close();
  }
};

TEST_F(EditingAPIClient, DraftPublishReadThenRevoked) {
  platform::testing::Database db(DatabasePath());
  db.insertUser("publisher_01");
  db.insertMember(kHomeOrganization, "publisher_01", "publisher");
  const std::string token = issueKey("key_client_0001");
  ASSERT_FALSE(token.empty());
  Start();
  const std::string base = "http://" + Address();

  const ScriptResult published = runClient("publish", base, token);
  EXPECT_EQ(published.status, 0) << published.output;

  revokeKey("key_client_0001");
  const ScriptResult refused = runClient("revoked", base, token);
  EXPECT_EQ(refused.status, 0) << refused.output;
  EXPECT_EQ(Stop(), 0);
}

// A key made the operator's way, by issue-api-key, drives the catalog.
TEST_F(EditingAPIClient, CatalogThroughAnIssuedKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "issue-api-key needs the superuser";
  platform::testing::Database db(DatabasePath());
  db.insertUser("manager_0001");
  db.insertMember(kHomeOrganization, "manager_0001", "store-manager");
  const std::string output = Dir() + "/catalog-key";
  const CommandResult issued =
      RunCommand({"admin", "issue-api-key", "-user", "manager_0001", "-label", "catalog script", "-scopes",
                  "catalog:read,catalog:write", "-output-file", output},
                 Environment());
  ASSERT_EQ(issued.status, 0) << issued.err;
  std::ifstream file(output);
  std::string token;
  std::getline(file, token);
  ASSERT_EQ(token.size(), 51u);
  Start();

  const ScriptResult result = runClient("catalog", "http://" + Address(), token);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(db.one<std::string>("SELECT summary FROM commerce_audit_events WHERE resource_id = 'product_script_mug'")
                .value_or(""),
            "Draft catalog product created via API key " + issued.out.substr(issued.out.find("id=") + 3, 28));
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace tavermoss::e2e
