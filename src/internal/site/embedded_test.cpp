#include "internal/site/embedded.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tavermoss::site {
namespace {

// The handler reads these at start-up and refuses to start when one is missing or empty.
TEST(EmbeddedFiles, EveryFileTheHandlerNeedsIsPresentAndNotEmpty) {
  const std::string_view paths[] = {
      "assets/editing-keys.js",  "assets/passkeys.js",      "assets/access-admin.js",      "assets/invitations.js",
      "assets/content-admin.js", "assets/catalog-admin.js", "assets/commerce-settings.js", "assets/order-admin.js",
      "assets/landing.css",      "assets/ysmer.css",        "assets/favicon.svg",          "public/llms.txt",
      "public/robots.txt",       "public/sitemap.xml",
  };
  for (std::string_view path : paths) {
    const base::embed::File* f = base::embed::Find(EmbeddedFiles(), path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_FALSE(f->data.empty()) << path;
  }
}

// The pages whose changes need a passkey approval share its browser code, written into each
// script by the build; the shared part is never served on its own.
TEST(EmbeddedFiles, ApprovalScriptsCarryTheSharedApprovalCode) {
  const std::string_view scripts[] = {"assets/editing-keys.js", "assets/access-admin.js", "assets/invitations.js",
                                      "assets/order-admin.js", "assets/commerce-settings.js"};
  for (std::string_view path : scripts) {
    const base::embed::File* f = base::embed::Find(EmbeddedFiles(), path);
    ASSERT_NE(f, nullptr) << path;
    for (std::string_view function :
         {"function fromBase64URL(text) {\n", "function toBase64URL(buffer) {\n",
          "function requestOptions(publicKey) {\n", "function credentialJSON(credential) {\n"}) {
      EXPECT_NE(f->data.find(function), std::string_view::npos) << path << ": " << function;
    }
    EXPECT_EQ(f->data.find("@include"), std::string_view::npos) << path;
  }
  EXPECT_EQ(base::embed::Find(EmbeddedFiles(), "assets/parts/passkey-approval.js"), nullptr);
}

}  // namespace
}  // namespace tavermoss::site
