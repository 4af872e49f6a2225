#pragma once
// The machine's processes as /proc shows them, for tests that check which
// tools a run left behind. A process that ends while the list is read is
// left out, never an error.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace plenwarth::test {

struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = 0;     // 'R', 'S', ..., 'Z' for a zombie
    std::string comm;   // the name between the parentheses of its stat line
    std::string raw_cmdline;  // the arguments, each ended by '\0'
    std::vector<std::string> argv;
};

std::vector<ProcEntry> list_processes();

// Live (not zombie) processes whose command line holds `needle`.
std::vector<ProcEntry> live_processes_naming(std::string_view needle);

}  // namespace plenwarth::test
