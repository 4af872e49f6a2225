// Time limits of the raw TCP client that the network printer paths use.
#include "devices/net_io.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "devices/printer.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

// A name server that does not answer until the test lets it (at most 10 s).
struct StuckLookup {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;  // guarded by mutex

    int wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 10s, [&] { return released; });
        return EAI_AGAIN;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
};

class NameLookupSeam : public ::testing::Test {
protected:
    ~NameLookupSeam() override {
        stuck->release();
        set_name_lookup_for_testing(nullptr);
    }
    std::shared_ptr<StuckLookup> stuck = std::make_shared<StuckLookup>();
};

TEST_F(NameLookupSeam, ASlowNameLookupCountsInsideTheConnectLimit) {
    set_name_lookup_for_testing(
        [s = stuck](const char*, const char*, const addrinfo*, addrinfo**) { return s->wait(); });
    const auto t0 = std::chrono::steady_clock::now();
    auto conn = TcpConn::connect("printer.test", 9100, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().timed_out);

    // The printer paths see it as their connect time-out.
    const PrinterTarget printer{.device_id = "net:printer.test:9100",
                                .name = "Zebra",
                                .connection = "network",
                                .address = "printer.test:9100"};
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(query_status(printer), PrinterState::Offline) << "status connect limit: 3 s";
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 6s);
}

TEST_F(NameLookupSeam, AFailedLookupStillSaysWhy) {
    set_name_lookup_for_testing(
        [](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; });
    auto conn = TcpConn::connect("printer.test", 9100, 2s);
    ASSERT_FALSE(conn);
    EXPECT_FALSE(conn.error().timed_out);
    EXPECT_EQ(conn.error().text, ::gai_strerror(EAI_NONAME));
}

}  // namespace
}  // namespace plenwarth
