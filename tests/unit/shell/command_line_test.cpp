// The command line, read before the station starts.
#include "shell/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/build_info.hpp"

namespace plenwarth::shell {
namespace {

// What a call printed on each stream, and its verdict.
struct Outcome {
    // Nothing means that the start goes on; a number means that the call has settled the matter, 0
    // after printing what was asked for and 2 after an option it does not know.
    std::optional<int> status;
    std::string out, err;
};

// Closes the stream as well, which deletes the tmpfile, so a stream can be drained once. The
// rewind is needed because the position stands at the end after writing.
std::string drain(std::FILE* f) {
    std::rewind(f);
    std::string text;
    char buf[1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
}

Outcome run(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome o;
    o.status = handle_command_line(args, out, err);
    o.out = drain(out);
    o.err = drain(err);
    return o;
}

TEST(CommandLine, WhatEachArgumentDoes) {
    const std::string usage = usage_text();
    const std::string version = std::string(build_version()) + "\n";
    struct Case {
        std::vector<std::string> args;
        std::optional<int> status;
        std::string out, err;
    };
    // A word without a dash is let through, the case of an option matters, and "--help" or an
    // unknown option is found behind "--minimized" too.
    const std::vector<Case> cases{
        {{}, std::nullopt, "", ""},
        {{"--minimized"}, std::nullopt, "", ""},
        {{"some-word"}, std::nullopt, "", ""},
        {{"--version"}, 0, version, ""},
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--minimized", "--help"}, 0, usage, ""},
        {{"--bogus"}, 2, "", "plenwarth: unknown option --bogus\n\n" + usage},
        {{"--minimized", "-m"}, 2, "", "plenwarth: unknown option -m\n\n" + usage},
        {{"--Minimized"}, 2, "", "plenwarth: unknown option --Minimized\n\n" + usage},
    };
    for (const auto& c : cases) {
        // The last argument names a row, since in the longer rows it is the one that decides.
        const std::string why = c.args.empty() ? "<none>" : c.args.back();
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status) << why;
        EXPECT_EQ(o.out, c.out) << why;
        EXPECT_EQ(o.err, c.err) << why;
    }
}

TEST(CommandLine, TheUsageNamesTheOptionsAndTheEnvironment) {
    const std::string usage = usage_text();
    for (const char* word :
         {"--minimized", "--version", "-h, --help", "PLENWARTH_WS_PORT", "DISPLAY", "HOME",
          "SPDLOG_LEVEL", "CUPS_SERVER", "SSL_CERT_FILE", "18443"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace plenwarth::shell
