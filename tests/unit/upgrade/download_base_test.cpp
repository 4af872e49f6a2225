// Where release manifests and packages come from.
#include "upgrade/download_base.hpp"

#include <gtest/gtest.h>

#include "base/build_info.hpp"
#include "support/temp_dir.hpp"

namespace plenwarth::upgrade {
namespace {

TEST(DownloadBase, EnvironmentOverridesTheBuildOnlyWhenItPasses) {
    const std::string built(build_download_base());
    struct Case {
        std::optional<std::string> env;
        std::string want;
    };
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

}  // namespace
}  // namespace plenwarth::upgrade
