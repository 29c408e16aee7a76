// What the handler's and the request kit's tests share: embedded files whose digests the
// tests know independently, and the three content security policies as the site states them.
#pragma once

#include "base/crypto/crypto.h"
#include "base/embed/embed.h"
#include "base/encoding/encoding.h"
#include "internal/web/kit.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::web::testing {

inline constexpr std::string_view kScriptedPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'none'; connect-src 'self'; "
    "media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
inline constexpr std::string_view kFormPolicy =
    "default-src 'none'; script-src 'none'; style-src 'self'; img-src 'self'; font-src 'none'; connect-src 'self'; "
    "media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
inline constexpr std::string_view kPublicPolicy =
    "default-src 'none'; script-src 'none'; style-src 'self'; img-src 'self'; font-src 'none'; connect-src 'self'; "
    "media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

inline std::string sha256Hex(std::string_view data) { return base::encoding::EncodeHex(*base::crypto::Sha256(data)); }

// Embedded files with contents whose digests the tests know independently.
inline std::vector<base::embed::File> fixtureFiles() {
  std::vector<base::embed::File> files = {
      {"assets/access-admin.js", "access();\n"},
      {"assets/catalog-admin.js", "catalog();\n"},
      {"assets/commerce-settings.js", "commerce();\n"},
      {"assets/content-admin.js", "content();\n"},
      {"assets/editing-keys.js", "keys();\n"},
      {"assets/favicon.svg", "<svg/>"},
      {"assets/invitations.js", "invitations();\n"},
      {"assets/landing.css", "body{}"},
      {"assets/order-admin.js", "orders();\n"},
      {"assets/passkeys.js", "abc"},
      {"assets/ysmer.css", "p{}"},
      {"public/llms.txt", "# Ferrolin\n"},
      {"public/robots.txt", "User-agent: *\n"},
      {"public/sitemap.xml", "<urlset/>\n"},
  };
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// Every page script's address and integrity digest, in the order they are read.
inline std::vector<std::pair<std::string, std::string>> scriptList(const pageScripts& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const pageScript* p :
       {&s.editingKeys, &s.passkeys, &s.access, &s.invitations, &s.content, &s.catalog, &s.commerce, &s.orders}) {
    out.emplace_back(p->url, p->sri);
  }
  return out;
}

}  // namespace tavermoss::web::testing
