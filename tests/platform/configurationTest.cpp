// The deployment values and their run-time override.
#include "platform/Configuration.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Configuration, ThePortalFollowsItsVariable) {
    const struct {
        const char* variable;  // null: unset
        const char* address;
        const char* host;
    } cases[] = {
        {nullptr, "http://portal.velmora.invalid", "portal.velmora.invalid"},
        {"", "http://portal.velmora.invalid", "portal.velmora.invalid"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "127.0.0.1:8080"},
        {"https://parents.example/base//", "https://parents.example/base", "parents.example"},
    };
    for (const auto& c : cases) {
        if (c.variable)
            ::setenv(platform::kPortalUrlVariable, c.variable, 1);
        else
            ::unsetenv(platform::kPortalUrlVariable);
        // The streamed text names the case, or "unset", in any failure message.
        EXPECT_EQ(platform::portalAddress(), c.address) << (c.variable ? c.variable : "unset");
        EXPECT_EQ(platform::portalHostName(), c.host) << (c.variable ? c.variable : "unset");
    }
    ::unsetenv(platform::kPortalUrlVariable);
}

}  // namespace
