// sevenvane driven over its socket as the host drives it.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::sevenvane {
namespace {

using testing::PluginSession;

TEST(SevenvaneProtocol, GreetsAsSevenZ) {
    test_support::TempFolder tmp;
    PluginSession s(tmp.sub("missing.7z"));
    EXPECT_EQ(s.hello().plugin_id, "7z");
    EXPECT_TRUE(s.list("/").empty());
}

}  // namespace
}  // namespace zorvik::sevenvane
