// The exact bytes of every store-backed page of a seeded site, against the record in
// testdata/seeded_pages.txt: status, cache header, content type and the SHA-256 of the body
// of each address, as an anonymous visitor receives them. The record was taken before the
// page renderers and store reads were made faster; any change of a page's bytes fails here.
//
// After an intended change of the pages, TAVERMOSS_UPDATE_PAGES=1 writes the record anew.
// On a mismatch the bodies received are kept in a temporary folder named in the failure.
#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/log/log.h"
#include "base/sqlite/test_support.h"
#include "base/timefmt/timefmt.h"
#include "internal/persistence/store.h"
#include "internal/platform/state.h"
#include "internal/web/handler.h"
#include "internal/web/publicsite/public_test_support.h"
#include "internal/web/publicsite/sample_site.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tavermoss::web::publicsite {
namespace {

constexpr int kItemsPerKind = 6;
constexpr int kPolicyRevisions = 3;

std::filesystem::path recordPath() {
  const char* env = std::getenv("TAVERMOSS_TESTDATA");
  const std::filesystem::path dir =
      env != nullptr ? std::filesystem::path(env) : std::filesystem::path(__FILE__).parent_path().parent_path();
  return dir / "testdata" / "seeded_pages.txt";
}

std::string describe(const publictest::Response& res) {
  return std::to_string(res.status) + "\t" + res.header.Get("Cache-Control") + "\t" + res.header.Get("Content-Type") +
         "\t" + base::encoding::EncodeHex(*base::crypto::Sha256(res.body));
}

TEST(SeededPageBytes, EveryStoreBackedPageKeepsItsBytes) {
  base::sqlite::testing::TempDir dir;
  auto store = persistence::Open(dir / "app.db");
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE(store->Migrate(base::Context::Background()));
  platform::State state;
  state.AppStore = std::make_unique<persistence::Store>(std::move(*store));
  auto seeded = sample::Seeder(*state.AppStore).Seed(kItemsPerKind, kPolicyRevisions);
  ASSERT_TRUE(seeded) << seeded.error().Message();

  // The landing page shows its rendering time.
  base::FakeClock clock(*base::timefmt::ParseRFC3339("2026-10-01T08:00:00.123456789Z"));
  Options o;
  o.AllowedHosts = {"example.com"};
  o.Logger = base::log::Logger::Discard();
  o.Platform = &state;
  o.Clock = &clock;
  auto handler = Handler::New(std::move(o));
  ASSERT_TRUE(handler) << handler.error().Message();

  std::map<std::string, std::string> got;
  std::map<std::string, std::string> bodies;
  for (const std::string& path : sample::StoreBackedPaths(kItemsPerKind, kPolicyRevisions)) {
    auto res = publictest::Serve(**handler, "GET", path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.header.Get("ETag"), publictest::QuotedSha256(res.body)) << path;
    got[path] = describe(res);
    bodies[path] = std::move(res.body);
  }

  if (std::getenv("TAVERMOSS_UPDATE_PAGES") != nullptr) {
    std::ofstream out(recordPath(), std::ios::binary | std::ios::trunc);
    for (const auto& [path, line] : got) out << path << "\t" << line << "\n";
    GTEST_SKIP() << "wrote " << recordPath();
  }

  std::map<std::string, std::string> want;
  std::ifstream in(recordPath());
  ASSERT_TRUE(in) << "no record at " << recordPath();
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    want[line.substr(0, tab)] = line.substr(tab + 1);
  }

  std::filesystem::path kept;
  for (const auto& [path, line] : got) {
    if (want[path] == line) continue;
    if (kept.empty()) {
      kept = std::filesystem::temp_directory_path() / ("tm-seeded-pages-" + std::to_string(::getpid()));
      std::filesystem::create_directories(kept);
    }
    std::string name = path;
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    std::ofstream(kept / (name + ".body"), std::ios::binary) << bodies[path];
    ADD_FAILURE() << path << "\n  recorded: " << want[path] << "\n  received: " << line << "\n  body kept in "
                  << (kept / (name + ".body"));
  }
  EXPECT_EQ(want.size(), got.size()) << "the record lists other addresses than the seeded site has";
}

}  // namespace
}  // namespace tavermoss::web::publicsite
