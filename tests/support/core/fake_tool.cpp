/*
 * Writes shell scripts that stand in for real programs, and reads back how they were called. The
 * fake video tool is a script assembled from fragments according to its options; its texts, output
 * bytes and exit codes lie in side files named after it, so arbitrary bytes never have to be
 * quoted into the script. Each run appends its arguments to the .runs file, which both numbers the
 * runs for the script and feeds fake_tool_runs().
 */
#include "support/core/fake_tool.hpp"

#include <fmt/format.h>

#include <sstream>

#include "support/core/temp_dir.hpp"

namespace plenwarth::test {

namespace {

// One word for sh: single quotes, each inner quote closed, escaped, reopened.
std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // For example, it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::filesystem::path runs_file(const std::filesystem::path& tool) {
    auto p = tool;
    // Appends to the whole name, so a tool called a.sh records in a.sh.runs.
    p += ".runs";
    return p;
}

}  // namespace

std::filesystem::path make_fake_tool(const std::filesystem::path& dir, std::string_view name,
                                     std::string_view body) {
    auto path = dir / std::string(name);
    write_all(path, "#!/bin/sh\n" + std::string(body) + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
    return path;
}

std::filesystem::path make_fake_video_tool(const std::filesystem::path& dir, std::string_view name,
                                           const FakeVideoTool& tool) {
    // Absolute, because the side file paths are written into the script, which may run in another
    // working directory.
    const auto base = std::filesystem::absolute(dir) / std::string(name);
    auto side = [&](std::string_view suffix) {
        auto p = base;
        p += std::string(suffix);
        return p;
    };
    write_all(side(".stderr"), tool.stderr_text);
    write_all(side(".bytes"), tool.file_bytes);
    write_all(side(".stdout"), tool.stdout_bytes);
    std::string codes;
    for (int c : tool.exit_codes) codes += fmt::format("{}\n", c);
    write_all(side(".codes"), codes);
    // Emptied here, so a tool made again under the same name counts its runs from 0.
    write_all(runs_file(base), "");

    // Signal dispositions first, so that a signal sent as soon as the run is
    // recorded meets them.
    std::string body = "pid=\n";
    if (tool.ignore_sigint) {
        body += "trap '' INT\n";
    } else {
        body += "trap '[ -n \"$pid\" ] && kill $pid 2>/dev/null; exit 255' INT\n";
    }
    body += "trap '[ -n \"$pid\" ] && kill $pid 2>/dev/null; exit 255' TERM\n";
    body += fmt::format(
        "runs={runs}\n"
        // Runs started together record one after another (each printf is a
        // write of its own): the record is taken under a lock on the file.
        "exec 9>>\"$runs\"\n"
        "flock 9\n"
        // The run's index is the number of runs recorded before it.
        "n=$(grep -c '^argc ' \"$runs\")\n"
        "{{ printf 'argc %s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }} >&9\n"
        "exec 9>&-\n"
        "cat {err} >&2\n"
        "code=$(sed -n \"$((n + 1))p\" {codes})\n"
        "[ -n \"$code\" ] || code=$(tail -n 1 {codes})\n"
        "[ -n \"$code\" ] || code=0\n"
        "[ -s {out} ] && cat {out}\n",
        fmt::arg("runs", sh_quote(runs_file(base).string())),
        fmt::arg("err", sh_quote(side(".stderr").string())),
        fmt::arg("codes", sh_quote(side(".codes").string())),
        fmt::arg("out", sh_quote(side(".stdout").string())));
    // The loop remembers the two arguments before the current one to spot a name that follows
    // -strftime 1. A last argument that is empty or starts with a dash is not taken for an output
    // either.
    if (tool.writes_files) {
        body += fmt::format(
            "prev2= ; prev= ; last=\n"
            "for a in \"$@\"; do\n"
            "  if [ \"$prev2\" = -strftime ] && [ \"$prev\" = 1 ]; then\n"
            "    cat {bytes} >\"$(date +\"$a\")\"\n"
            "  fi\n"
            "  prev2=$prev; prev=$a; last=$a\n"
            "done\n"
            "case \"$last\" in *://*|pipe:*|-*|'') ;; *) cat {bytes} >\"$last\" ;; esac\n",
            fmt::arg("bytes", sh_quote(side(".bytes").string())));
    }
    // The sleep runs in the background because a shell holds a trap back until its foreground
    // command ends, whereas a signal interrupts wait at once. The trap needs pid to end the sleep
    // as well.
    if (tool.sleep_seconds > 0) {
        body += fmt::format(
            "sleep {} & pid=$!\n"
            "while kill -0 $pid 2>/dev/null; do wait $pid; done\n",
            tool.sleep_seconds);
    }
    body += "exit \"$code\"";
    return make_fake_tool(dir, name, body);
}

std::vector<std::vector<std::string>> fake_tool_runs(const std::filesystem::path& tool) {
    std::vector<std::vector<std::string>> runs;
    std::istringstream in(read_all(runs_file(tool)));
    std::string line;
    // Argument lines still due for the current run. While it is above 0 a line is taken as an
    // argument even if it starts with "argc "; "argc 0" adds an empty list and the next line is a
    // header again.
    std::size_t left = 0;
    while (std::getline(in, line)) {
        if (left == 0) {
            if (!line.starts_with("argc ")) continue;
            left = std::stoul(line.substr(5));
            runs.emplace_back();
            continue;
        }
        runs.back().push_back(line);
        --left;
    }
    return runs;
}

}  // namespace plenwarth::test
