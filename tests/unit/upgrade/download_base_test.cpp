// Where release manifests and packages come from.
#include "upgrade/download_base.hpp"

#include <gtest/gtest.h>

#include "base/build_info.hpp"
#include "base/process.hpp"
#include "config/api_base.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::upgrade {
namespace {

// Each case sets or unsets PLENWARTH_DOWNLOAD_BASE and reads download_base() again. A value that
// fails the rule gives no error: the base of the build is used in its place.
TEST(DownloadBase, EnvironmentOverridesTheBuildOnlyWhenItPasses) {
    // Read from the build rather than spelled out, so the fallback cases hold for whatever base
    // was configured.
    const std::string built(build_download_base());
    struct Case {
        // nullopt stands for an unset variable, which is a different state from the empty string
        // in the last case. Both end at the built-in base.
        std::optional<std::string> env;
        std::string want;
    };
    // Trailing slashes are cut from an accepted value, both of them in the 8443 case, so that a
    // path starting with a slash can be appended. A user part is refused even before a loopback
    // address.
    const Case cases[] = {
        {std::nullopt, built},
        {"http://127.0.0.1:8443//", "http://127.0.0.1:8443"},
        {"https://download.trevolan.example", "https://download.trevolan.example"},
        {"https://evil.example", built},
        {"http://download.trevolan.example", built},  // http only to a local server
        {"https://user@127.0.0.1", built},
        {"", built},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        test::ScopedEnv env("PLENWARTH_DOWNLOAD_BASE", c.env);
        EXPECT_EQ(download_base(), c.want);
    }
}

TEST(DownloadBase, TheBuildSettingIsCheckedByTheSameRuleAtConfigureTime) {
    const auto script =
        test::fixtures_dir().parent_path().parent_path() / "cmake" / "download_base.cmake";
    struct Case {
        const char* base;
        bool accepted;
    };
    // The host is compared without regard to case and a port may follow. "nottrevolan.example"
    // ends in an own domain's text but is refused, so a match on the bare suffix is not enough.
    const Case cases[] = {
        {"https://download.trevolan.example", true},
        {"https://TREVOLAN.example:443", true},
        {"http://127.0.0.1:8443", true},
        {"https://localhost", true},
        {"http://download.trevolan.example", false},  // http only to a local server
        {"https://evil.example", false},
        {"https://nottrevolan.example", false},
        {"https://user@127.0.0.1", false},
        {"ftp://127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        // The -D settings have to stand before -P, since cmake defines them before it runs the
        // script. The domain list is one argument, with cmake's own semicolon separator.
        auto ran = run_process(
            {.argv = {"cmake", std::string("-DDOWNLOAD_BASE=") + c.base,
                      "-DOWN_DOMAINS=trevolan.example;zorvella.example", "-P", script.string()},
             .timeout = std::chrono::seconds{30}});
        // A cmake that could not be run at all fails here, apart from a script that ran and
        // refused the base.
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->success(), c.accepted) << ran->err;
        // The station's own rule agrees.
        EXPECT_EQ(validate_diag_api_base(c.base).has_value(), c.accepted);
    }
}

}  // namespace
}  // namespace plenwarth::upgrade
