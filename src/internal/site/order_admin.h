// The staff order pages: the list of the newest orders and one order's record with its
// customer, its latest refund and the forms of the actions the viewer may take now. The
// actions run through order-admin.js, each approved by a passkey.
#pragma once

#include "internal/site/chrome.h"
#include "internal/site/commerce_views.h"
#include "vintra/component.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavermoss::site {

// One row of the list.
struct OrderAdminSummaryView {
  std::string ID{};
  std::string URL{};
  std::string Status{};
  std::string Total{};
  std::string BillingEmail{};
  std::string Created{};
  std::string Updated{};
  std::int64_t LineCount = 0;
  bool Physical = false;
};

// The order's latest refund; an empty ID means the order has none.
struct OrderRefundView {
  std::string ID{};
  std::string Status{};
  std::string Amount{};
  std::string Reason{};
  std::string ProviderID{};
  std::string Failure{};
  std::string Created{};
  std::string Updated{};
};

struct OrderAdminView {
  PageView Page{};
  std::string Title{};
  std::string BackURL{};
  std::string BackLabel{};
  // Set only when an action is shown, like the script.
  std::string CSRFToken{};
  std::string PasskeyScriptURL{};
  std::string PasskeyScriptIntegrity{};
  bool IsIndex = false;
  std::vector<OrderAdminSummaryView> Orders{};
  BillingOrderView Order{};
  std::string CustomerOrganizationID{};
  std::string CustomerUserID{};
  bool ShowPack = false;
  bool ShowFulfill = false;
  bool ShowCancel = false;
  bool ShowRefund = false;
  OrderRefundView Refund{};
};

vintra::ComponentFunc OrderAdminPage(OrderAdminView v);

}  // namespace tavermoss::site
