#pragma once
// The station program's command line, read before anything starts: no data
// folder, log, thread or autostart entry exists yet when it ends the program.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace plenwarth::shell {

// The usage text: the options the program takes and the environment
// variables that change what it does.
std::string usage_text();

// Reads the arguments after the program's name. "--version" prints the
// version on `out` and ends with 0; "-h" or "--help" prints the usage on
// `out` and ends with 0; "--minimized" and arguments that are not options go
// on to the start (nothing returned); any other option prints a line naming
// it and the usage on `err` and ends with 2.
std::optional<int> handle_command_line(const std::vector<std::string>& args, std::FILE* out,
                                       std::FILE* err);

}  // namespace plenwarth::shell
