#include "web/auth/context.h"

#include <gtest/gtest.h>

namespace tavermoss::auth {
namespace {

TEST(PrincipalContext, RoundTripAndAbsence) {
  const base::Context root = base::Context::Background();
  EXPECT_FALSE(PrincipalFromContext(root));

  Principal p;
  p.User.ID = "user-0001";
  p.Roles = {"editor"};
  p.Permissions = {"read"};
  const base::Context signedIn = WithPrincipal(root, p);
  auto got = PrincipalFromContext(signedIn);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->User.ID, "user-0001");
  EXPECT_EQ(got->Roles, p.Roles);
  EXPECT_EQ(got->Permissions, p.Permissions);

  // Children see it; the parent does not.
  auto [child, stop] = signedIn.WithCancel();
  EXPECT_TRUE(PrincipalFromContext(child));
  EXPECT_FALSE(PrincipalFromContext(root));

  // A copy is stored: changing the original later changes nothing.
  p.User.ID = "user-0002";
  EXPECT_EQ(PrincipalFromContext(signedIn)->User.ID, "user-0001");
}

}  // namespace
}  // namespace tavermoss::auth
