/*
 * Checks that the host and each tools page link are built from the one origin setting, each page
 * carrying the tarrow_app=1 query.
 */
#include "bridge/website.hpp"

#include <gtest/gtest.h>

#include "bridge_app.hpp"

namespace tarrow::bridge {
namespace {

TEST(Website, LinksAreMadeFromTheOneOriginSetting) {
  EXPECT_EQ(website::host(), test::expected_host());
  EXPECT_EQ(website::default_page(), test::kOrigin + "/tools/sts2/reward-card-helper?tarrow_app=1");
  EXPECT_EQ(website::lol_tools_page(), test::kOrigin + "/tools/lol?tarrow_app=1");
  EXPECT_EQ(website::subnautica_tools_page(), test::kOrigin + "/tools/subnautica?tarrow_app=1");
}

}  // namespace
}  // namespace tarrow::bridge
