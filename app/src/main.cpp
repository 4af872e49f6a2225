// The station program.
#include "shell/startup.hpp"

int main(int argc, char** argv) { plenwarth::shell::run_station(argc, argv); }
