/*
 * Checks which line a waiter is given for the wake-ups gathered since its last take. The tests
 * notify with a text, an empty text or nothing, call try_take, which consumes all pending wakes at
 * once, and then read taken_line for that take. The rows fix a ranking: the first non-empty text
 * wins, then a plain wake, and an empty text counts only when nothing else came.
 */
#include "base/notify.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace plenwarth {
namespace {

// Which line a waiter logs when several wake-ups came before its wait: the
// one that says most about what happened.
TEST(NotifyLine, TheWakeThatSaysMostNamesTheWait) {
    using Line = std::optional<std::string>;
    struct Row {
        const char* why;
        std::vector<Line> wakes;  // nullopt: a plain notify()
        Line taken;
    };
    const Row rows[] = {
        {"a named wake", {"upgrade signal"}, "upgrade signal"},
        {"a plain wake leaves the waiter's own line", {std::nullopt}, std::nullopt},
        {"a silent wake writes nothing", {""}, ""},
        {"a routine heartbeat before a real signal", {"", "upgrade signal"}, "upgrade signal"},
        {"a routine heartbeat before a plain signal", {"", std::nullopt}, std::nullopt},
        {"a routine heartbeat after a real signal", {"upgrade signal", ""}, "upgrade signal"},
        {"a named wake after a plain one", {std::nullopt, "subscribed"}, "subscribed"},
        {"a plain wake after a named one", {"subscribed", std::nullopt}, "subscribed"},
        {"of two named wakes the first", {"first", "second"}, "first"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Notify wake;
        // The test is on the optional, not on its text, so an empty string still goes through the
        // overload that takes a line.
        for (const auto& w : row.wakes) w ? wake.notify(*w) : wake.notify();
        ASSERT_TRUE(wake.try_take());
        EXPECT_EQ(wake.taken_line(), row.taken);
        EXPECT_FALSE(wake.try_take()) << "several wake-ups count as one";
    }
}

TEST(NotifyLine, EachWaitGetsTheLinesOfItsOwnWakes) {
    Notify wake;
    wake.notify("upgrade signal");
    ASSERT_TRUE(wake.try_take());
    wake.notify("");
    ASSERT_TRUE(wake.try_take());
    // A named line outranks an empty one, so a leftover from the first take would show up here
    // instead of "".
    EXPECT_EQ(wake.taken_line(), "") << "the earlier wait's name is not carried over";
}

}  // namespace
}  // namespace plenwarth
