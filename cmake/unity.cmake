# The file groups of the unity builds (see tavermoss_unity in package.cmake): each group is
# compiled as one translation unit. The files of a group define no two helpers of the same
# name. A file leaves its group by losing its name here; a new file is compiled on its own
# until it is named in a group.
tavermoss_unity(base/http SOURCES
  header.cpp url.cpp response.cpp cookie.cpp request.cpp
  GROUP wire.cpp body_limit.cpp client.cpp)
tavermoss_unity(base/http TESTS
  header_test.cpp url_test.cpp cookie_test.cpp request_test.cpp response_test.cpp wire_test.cpp
  GROUP server_test.cpp multipart_test.cpp body_limit_test.cpp file_body_test.cpp)
tavermoss_unity(base/sqlite SOURCES
  sqlite.cpp pool.cpp open.cpp schema_version.cpp)
tavermoss_unity(base/sqlite TESTS
  sqlite_test.cpp stmt_cache_test.cpp open_test.cpp schema_version_test.cpp schema_testing_test.cpp)
tavermoss_unity(base/url SOURCES
  url.cpp rules.cpp)
tavermoss_unity(base/url TESTS
  url_test.cpp rules_test.cpp)
tavermoss_unity(base/webauthn SOURCES
  cbor.cpp authdata.cpp attestation.cpp records.cpp webauthn.cpp)
tavermoss_unity(base/webauthn TESTS
  cbor_test.cpp authdata_test.cpp records_test.cpp response_test.cpp webauthn_test.cpp
    crosscheck_test.cpp)
tavermoss_unity(cmd/tavermoss SOURCES
  run.cpp handlers.cpp serve.cpp signals.cpp admin.cpp
  GROUP private_file.cpp admin_owner.cpp admin_keys.cpp admin_content.cpp)
tavermoss_unity(cmd/tavermoss TESTS
  run_test.cpp serve_test.cpp handlers_test.cpp admin_test.cpp
  GROUP admin_owner_test.cpp admin_keys_test.cpp main_test.cpp)
tavermoss_unity(e2e TESTS
  server_test.cpp stop_test.cpp owner_commands_test.cpp
  GROUP editing_key_command_test.cpp content_commands_test.cpp account_pages_test.cpp
    editing_api_client_test.cpp)
tavermoss_unity(internal/commerceadmin SOURCES
  commerceadmin.cpp orders.cpp settings.cpp buyers.cpp)
tavermoss_unity(internal/config SOURCES
  config.cpp reserved_slugs.cpp)
tavermoss_unity(internal/config TESTS
  config_test.cpp reserved_slugs_test.cpp)
tavermoss_unity(internal/content SOURCES
  markdown.cpp kinds.cpp metadata.cpp editorial_texts.cpp)
tavermoss_unity(internal/content TESTS
  markdown_test.cpp kinds_test.cpp metadata_test.cpp)
tavermoss_unity(internal/persistence SOURCES
  schema.cpp audit.cpp media.cpp settings.cpp import.cpp editing_keys.cpp)
tavermoss_unity(internal/persistence TESTS
  schema_test.cpp media_test.cpp import_test.cpp
  GROUP settings_test.cpp content_test.cpp)
tavermoss_unity(internal/platform SOURCES
  open.cpp stripe.cpp migrate.cpp)
tavermoss_unity(internal/policy TESTS
  policy_test.cpp policy_store_test.cpp)
tavermoss_unity(internal/site SOURCES
  chrome.cpp document.cpp editing_keys.cpp pages_core.cpp account.cpp public_common.cpp
    public_entries.cpp pages_fixed.cpp
  GROUP pages_index.cpp pages_content.cpp pages_projects.cpp pages_notes.cpp pages_modules.cpp
    pages_admin.cpp billing_page.cpp
  GROUP storefront_page.cpp invitations.cpp access_admin.cpp order_admin.cpp commerce_settings.cpp
    catalog_admin.cpp order_lines.cpp order_records.cpp)
tavermoss_unity(internal/site TESTS
  chrome_test.cpp embedded_test.cpp
  GROUP pages_core_test.cpp account_test.cpp public_pages_test.cpp invitations_test.cpp
  GROUP order_lines_test.cpp order_records_test.cpp)
tavermoss_unity(internal/web SOURCES
  handler.cpp routes.cpp response.cpp kit.cpp respond.cpp guards.cpp navigation.cpp
  GROUP editing.cpp staff_guards.cpp commerce_kit.cpp publicsite/public_site.cpp
    publicsite/discovery.cpp publicsite/published.cpp publicsite/feed.cpp
  GROUP publicsite/lists.cpp publicsite/addresses.cpp publicsite/sitemap.cpp
    publicsite/xml_text.cpp accountpages/account_pages.cpp accountpages/sign_in.cpp
  GROUP publicsite/content.cpp accountpages/recovery.cpp content_transitions.cpp
  GROUP accountpages/account.cpp storefront_paths.cpp storefront/storefront.cpp
    storefront/cart_form.cpp
  GROUP storefront/lookups.cpp storefront/pages.cpp accountpages/billing.cpp
    webhook/stripe_webhook.cpp mediapages/media_pages.cpp mediapages/media_admin_page.cpp
  GROUP backoffice/back_office.cpp backoffice/dashboard.cpp backoffice/content_editor.cpp
    backoffice/publication.cpp accountpages/join.cpp
  GROUP editingapi/editing_api.cpp editingapi/content.cpp editingapi/editing_keys.cpp
    editingapi/catalog.cpp editingapi/commerce.cpp editingapi/orders.cpp
  GROUP catalog_mutation.cpp backoffice/catalog_mutation.cpp backoffice/catalog_pages.cpp
    storefront/checkout.cpp backoffice/reconciliation.cpp
  GROUP backoffice/commerce_settings.cpp backoffice/commerce_settings_credentials.cpp
    backoffice/orders.cpp backoffice/order_binding.cpp
  GROUP backoffice/invitations.cpp backoffice/access_rules.cpp
    backoffice/access.cpp)
tavermoss_unity(internal/web TESTS
  handler_test.cpp accountpages/account_navigation_test.cpp editing_test.cpp
    publicsite/public_test.cpp
  GROUP kit_test.cpp publicsite/public_store_test.cpp publicsite/page_bytes_test.cpp
    storefront/cart_form_test.cpp storefront/storefront_test.cpp
  GROUP accountpages/billing_test.cpp storefront/standin_test.cpp
  GROUP backoffice/back_office_test.cpp backoffice/content_test.cpp mediapages/media_pages_test.cpp
    accountpages/join_test.cpp
  GROUP editingapi/editing_api_test.cpp editingapi/content_test.cpp editingapi/editing_keys_test.cpp
  GROUP editingapi/commerce_test.cpp editingapi/catalog_test.cpp editingapi/orders_test.cpp
  GROUP backoffice/commerce_settings_test.cpp backoffice/catalog_test.cpp backoffice/orders_test.cpp
  GROUP backoffice/invitations_test.cpp
    backoffice/access_rules_test.cpp backoffice/access_test.cpp)
tavermoss_unity(vintra SOURCES
  write.cpp component.cpp)
tavermoss_unity(vintra TESTS
  write_test.cpp url_test.cpp component_test.cpp)
tavermoss_unity(web/access SOURCES
  access.cpp service.cpp)
tavermoss_unity(web/auth SOURCES
  password.cpp service.cpp context.cpp)
tavermoss_unity(web/auth TESTS
  password_test.cpp service_test.cpp context_test.cpp)
tavermoss_unity(web/authhttp SOURCES
  cookie.cpp session.cpp passkey.cpp)
tavermoss_unity(web/authhttp TESTS
  cookie_test.cpp session_test.cpp passkey_test.cpp csrf_test.cpp)
tavermoss_unity(web/authrecovery SOURCES
  codes.cpp service.cpp assisted.cpp)
tavermoss_unity(web/authrecovery TESTS
  codes_test.cpp service_test.cpp assisted_test.cpp)
tavermoss_unity(web/authsqlite SOURCES
  store.cpp schema.cpp checks.cpp audit.cpp users.cpp auth_repository.cpp
  GROUP access_audit.cpp access_repository.cpp organizations_rules.cpp organizations_repository.cpp
    invitations_repository.cpp passkey_rules.cpp
  GROUP passkey_repository.cpp recovery_rules.cpp registration_repository.cpp
    bootstrap_repository.cpp)
tavermoss_unity(web/authsqlite TESTS
  checks_test.cpp store_test.cpp schema_test.cpp audit_test.cpp auth_repository_test.cpp
  GROUP access_repository_test.cpp registration_repository_test.cpp passkey_repository_test.cpp
  GROUP organizations_repository_test.cpp recovery_repository_test.cpp
  GROUP invitations_repository_test.cpp bootstrap_repository_test.cpp)
tavermoss_unity(web/authwebauthn SOURCES
  service.cpp registration.cpp)
tavermoss_unity(web/authwebauthn TESTS
  service_test.cpp registration_test.cpp login_test.cpp faults_test.cpp)
tavermoss_unity(web/commerce SOURCES
  mode.cpp rules.cpp catalog.cpp order.cpp cart.cpp document.cpp)
tavermoss_unity(web/commerce TESTS
  mode_test.cpp catalog_test.cpp order_test.cpp cart_test.cpp document_test.cpp)
tavermoss_unity(web/commerce/sqlite SOURCES
  schema.cpp audit.cpp catalog.cpp orders.cpp inbox.cpp reconcile.cpp refunds.cpp subscriptions.cpp)
tavermoss_unity(web/commerce/sqlite TESTS
  schema_test.cpp catalog_test.cpp audit_test.cpp cart_test.cpp orders_test.cpp
  GROUP inbox_test.cpp reconcile_test.cpp refunds_test.cpp subscriptions_test.cpp
    concurrency_test.cpp)
tavermoss_unity(web/commerce/stripe SOURCES
  client.cpp api.cpp refunds.cpp webhook.cpp)
tavermoss_unity(web/commerce/stripe TESTS
  client_test.cpp gateway_test.cpp webhook_test.cpp)
tavermoss_unity(web/media SOURCES
  prepare.cpp sanitize.cpp slots.cpp)
tavermoss_unity(web/media TESTS
  prepare_test.cpp slots_test.cpp peer_test.cpp)
tavermoss_unity(web/organizations SOURCES
  organizations.cpp service.cpp)
tavermoss_unity(web/organizations TESTS
  organizations_test.cpp service_test.cpp)
tavermoss_unity(web/requestlog SOURCES
  record.cpp jsonl.cpp middleware.cpp)
tavermoss_unity(web/requestlog TESTS
  record_test.cpp jsonl_test.cpp middleware_test.cpp)
tavermoss_unity(web/websec SOURCES
  limiter.cpp origin.cpp csrf.cpp body.cpp)
tavermoss_unity(web/websec TESTS
  limiter_test.cpp origin_test.cpp csrf_test.cpp body_test.cpp)
