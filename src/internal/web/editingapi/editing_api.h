// The editing API under "/api/admin/v1/": the JSON interface of scripts and agents,
// authenticated by editing keys presented as bearer tokens. Every call needs a key of the
// home organization carrying the endpoint's scope, a user who is active now and who holds
// the scope's capability now, and a token of that user's editing bucket.
//
// The content and commerce settings endpoints are served here, publication through the
// shared transition routine, and the order actions and catalog changes through the
// commerce rules below the areas (internal/commerceadmin).
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "internal/commerceadmin/commerceadmin.h"
#include "internal/editorial/editorial.h"
#include "internal/persistence/records.h"
#include "internal/web/kit.h"
#include "internal/web/routes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::commerceadmin {
struct Settings;
}

namespace tavermoss::web::editingapi {

// Where every path of the editing API starts.
inline constexpr std::string_view kPathPrefix = "/api/admin/v1/";

// A time in the API's replies: RFC 3339 with nanoseconds, the zero time as the first
// instant of year 1.
std::string replyTime(base::Time t);

// The most items a list returns; the store is asked for one more to learn whether more exist.
inline constexpr int kMaxListedItems = 100;
// The largest content save body.
inline constexpr std::size_t kMaxContentBodyBytes = 196608;

// The content record of the editing API: the body of a save and every item it returns.
struct editingContent {
  std::string id{};           // empty in a save that creates an item
  std::string kind{};         // news, writing, project or policy
  std::int64_t revision = 0;  // replies: the current revision; saves: the one the client read
  std::string state{};        // replies only; left out of the JSON when empty, ignored in a save
  std::string slug{}, title{}, summary{}, markdown{};
  // The kind's typed metadata as JSON text, written into the reply as a value.
  std::string metadata{};
};

// Reads a save body: Content-Type exactly "application/json", at most 196,608 bytes, one
// object of the record's members and nothing else (unknown members, wrong types and
// trailing data refused). The metadata member may be any JSON value and is kept as its text.
base::Result<editingContent> readEditingContent(const http::Request& r);

// Writes the record as one JSON object, members in the record's order, metadata as a value.
void writeEditingContent(base::json::Writer& out, const editingContent& c);

// The reply record of a stored item: its identifier, kind and state, its current revision
// number, and the fields of the revision carried with it.
editingContent editingContentFromRecord(const persistence::ContentRecord& record);

class EditingAPI {
 public:
  // fixedPages tells the content rules which addresses the public site renders at start-up.
  EditingAPI(RequestKit& kit, editorial::FixedPages fixedPages);
  EditingAPI(const EditingAPI&) = delete;
  EditingAPI& operator=(const EditingAPI&) = delete;

  // Every path under "/api/admin/v1/"; false, having written nothing, for any other path.
  bool editingAPIRoute(http::ResponseWriter& w, http::Request& r);

  const Routes& routes() const { return routes_; }

 private:
  // A handler of an endpoint: the writer, the request whose context names the key, the
  // key, and the identifier taken from the path (empty for endpoints without one).
  using endpointHandler = void (EditingAPI::*)(http::ResponseWriter&, const http::Request&,
                                               const persistence::EditingKey&, std::string_view id);
  struct endpoint {
    std::string_view path;  // the rest after the prefix; with an identifier, the part before it
    bool identified;        // the path is followed by an identifier without "/"
    Methods methods;        // one method each: a HEAD is no GET here
    std::string_view scope;
    endpointHandler handle;
  };
  static const endpoint kEndpoints[];
  static const Route<EditingAPI> kRoutes[];

  // The endpoint of the rest of a path, testing the rows in order, and its identifier.
  static const endpoint* find(std::string_view rest, std::string_view& id);

  // The key that authorizes this call for scope; nothing once the refusal is written.
  std::optional<persistence::EditingKey> editingAPIPrincipal(http::ResponseWriter& w, const http::Request& r,
                                                             std::string_view scope);

  // ---- content (content.cpp) ----
  void contentList(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                   std::string_view id);
  void contentRead(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                   std::string_view id);
  void contentSave(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                   std::string_view id);
  void contentTransition(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                         std::string_view id);
  void saveAPIContent(http::ResponseWriter& w, const http::Request& r, std::string_view actorUserID);
  // What the content use cases work on.
  editorial::Stores contentStores() const;

  // ---- orders (orders.cpp) ----
  void orderList(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                 std::string_view id);
  void orderRead(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                 std::string_view id);
  void orderMutation(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                     std::string_view id);
  // An order action of the key's user through the endpoint (the path after the prefix).
  void apiOrderMutation(http::ResponseWriter& w, const http::Request& r, const commerceadmin::Actor& actor,
                        std::string_view endpoint);

  // ---- commerce settings (commerce.cpp) ----
 public:
  // The storefront's merchant, tax mode and shipping rates, which the status reports.
  void setCommerceSettings(const commerceadmin::Settings* settings) { commerceSettings_ = settings; }

 private:
  const commerceadmin::Settings& commerceSettings() const;
  void apiCommerceStatus(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                         std::string_view id);
  void apiCommerceReconciliation(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                                 std::string_view id);
  void apiCommerceCredentials(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                              std::string_view id);
  const commerceadmin::Settings* commerceSettings_ = nullptr;

  // ---- the catalog (catalog.cpp) ----
  void catalogList(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                   std::string_view id);
  void catalogRead(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                   std::string_view id);
  void catalogMutation(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                       std::string_view id);

  RequestKit& kit_;
  const editorial::FixedPages fixedPages_;
  const RouteTable<EditingAPI> routes_;
};

inline const Route<EditingAPI> EditingAPI::kRoutes[] = {
    {.path = "/api/admin/v1/", .match = Match::Below},
};

}  // namespace tavermoss::web::editingapi
