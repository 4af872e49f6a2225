#pragma once
// The machine's processes as /proc shows them, for tests that check which
// tools a run left behind. A process that ends while the list is read is
// left out, never an error.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth::test {

struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = 0;           // 'R', 'S', ..., 'Z' for a zombie
    std::string comm;         // the name between the parentheses of its stat line
    std::string raw_cmdline;  // the arguments, each ended by '\0'
    std::vector<std::string> argv;
};

std::vector<ProcEntry> list_processes();

// One process; nothing once it has gone.
std::optional<ProcEntry> read_process(pid_t pid);

// Whether `pid` has ended: gone, or a zombie waiting for its parent.
bool process_ended(pid_t pid);

// The bytes of a /proc file (or any file); empty when it cannot be read,
// as a /proc file of a process that has gone (ESRCH).
std::string read_proc_file(const std::string& path);

// Live (not zombie) processes whose command line holds `needle`.
std::vector<ProcEntry> live_processes_naming(std::string_view needle);

}  // namespace plenwarth::test
