/*
 * Reads processes out of /proc as text. list_processes takes the folder names that are numbers and
 * hands each to read_process, which parses the stat and cmdline files fetched by read_proc_file.
 * The two filters build on these, so a process that vanishes between two reads simply yields no
 * entry.
 */
#include "support/core/proc_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace plenwarth::test {

std::string read_proc_file(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    // Reads until end of file, but at most 1024 times 4096 bytes (4 MiB), so a file that never
    // ends cannot hold up a test.
    for (int i = 0; i < 1024; ++i) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<ProcEntry> read_process(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = read_proc_file(base + "/stat");
    // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
    // ')': "7 (a) b) S 1" gives the name "a) b", state S and parent 1.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ProcEntry p;
    p.pid = pid;
    p.comm = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &p.state, &ppid) != 2) return std::nullopt;
    p.ppid = static_cast<pid_t>(ppid);
    p.raw_cmdline = read_proc_file(base + "/cmdline");
    // Empty arguments are kept: "ls\0\0-a\0" gives "ls", "" and "-a".
    for (std::size_t at = 0; at < p.raw_cmdline.size();) {
        auto end = p.raw_cmdline.find('\0', at);
        if (end == std::string::npos) end = p.raw_cmdline.size();
        p.argv.push_back(p.raw_cmdline.substr(at, end - at));
        at = end + 1;
    }
    return p;
}

bool process_ended(pid_t pid) {
    const auto p = read_process(pid);
    return !p || p->state == 'Z';
}

std::vector<ProcEntry> list_processes() {
    std::vector<ProcEntry> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto p = read_process(static_cast<pid_t>(std::stol(name)));
        if (!p) continue;
        out.push_back(std::move(*p));
    }
    return out;
}

std::vector<ProcEntry> live_processes_naming(std::string_view needle) {
    std::vector<ProcEntry> out;
    // The search runs over the raw bytes, where '\0' parts the arguments, so "-p 80" does not
    // match the two arguments "-p" and "80".
    for (auto& p : list_processes())
        if (p.state != 'Z' && p.raw_cmdline.find(needle) != std::string::npos)
            out.push_back(std::move(p));
    return out;
}

}  // namespace plenwarth::test
