#pragma once
// How long a test may wait on the station's own events (an answer, a job's
// end, a page's frame) when how long they take depends on the machine and
// not on the code: large messages parsed under the sanitizers, on a desk or a
// CI runner that is busy with other work. It stays under ctest's limit on
// every test (TIMEOUT 300 in tests/CMakeLists.txt), so a wait that runs out
// ends the test with what it waited for instead of ctest killing it. A bound
// the code itself keeps (a time-out of the station's) is tested with its own
// figures, never with this one.
#include <chrono>

namespace plenwarth::test {

inline constexpr std::chrono::seconds kCaseLimit{240};

}  // namespace plenwarth::test
