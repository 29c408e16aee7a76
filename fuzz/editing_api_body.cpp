// The bodies and the bearer credential of the editing API and the editing-keys calls, as
// hostile clients send them. The first line of the input is the Authorization value, the
// rest the JSON body. The readers must refuse anything outside their record without
// crashing, and what they accept must survive being written and read again unchanged;
// the credential check must accept only the one token form.
#include "base/http/request.h"
#include "internal/persistence/store.h"
#include "internal/web/editingapi/editing_api.h"
#include "internal/web/editingapi/editing_keys.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace tavermoss;

base::http::Request jsonRequest(std::string body) {
  auto r = base::http::Request::New("POST", "/api/admin/v1/content/save", std::move(body));
  if (!r) std::abort();
  r->Header().Set("Content-Type", "application/json");
  return std::move(*r);
}

bool same(const web::editingapi::editingContent& a, const web::editingapi::editingContent& b) {
  return a.id == b.id && a.kind == b.kind && a.revision == b.revision && a.state == b.state && a.slug == b.slug &&
         a.title == b.title && a.summary == b.summary && a.markdown == b.markdown && a.metadata == b.metadata;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view authorization = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  // The credential: only "Bearer " and a well-formed token pass the form check.
  if (authorization.starts_with("Bearer ")) {
    const std::string_view token = authorization.substr(7);
    if (persistence::WellFormedEditingKeyToken(token) && (token.size() != 51 || !token.starts_with("fr_edit_"))) {
      std::abort();
    }
  }

  // A content save: what is accepted writes out and reads back as the same record, once
  // the metadata is in its compact form.
  if (auto first = web::editingapi::readEditingContent(jsonRequest(std::string(body)))) {
    base::json::Writer out;
    web::editingapi::writeEditingContent(out, *first);
    if (out.Err()) {
      auto again = web::editingapi::readEditingContent(jsonRequest(out.Bytes()));
      if (!again) std::abort();
      base::json::Writer twice;
      web::editingapi::writeEditingContent(twice, *again);
      if (!twice.Err() || twice.Bytes() != out.Bytes()) std::abort();
      web::editingapi::editingContent expected = *first;
      expected.metadata.clear();
      if (!base::json::AppendCompact(expected.metadata, first->metadata)) std::abort();
      if (!same(expected, *again)) std::abort();
    }
  }

  // A key creation body: the binding document of what is accepted is one JSON object.
  if (auto key = web::editingapi::readEditingKeyInput(jsonRequest(std::string(body)))) {
    const std::string document = web::editingapi::editingKeyIssueBindingDocument(
        "org_home_0001", "user_0001", key->label, key->scopes, key->lifetime_hours);
    if (!base::json::Valid(document)) std::abort();
  }
  return 0;
}
