// Places of pages without a token check under a stream of other local
// clients: a page waiting while the operator types the code, and a page
// being paired, against connections that never speak and connections that
// ask "hub.info". Everything on 127.0.0.1; every loop bounded.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/core/test_station.hpp"
#include "support/core/ws_client.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::WsClient;

const std::string kOrigin = "https://app.trevolan.example";

// Whether the connection still answers a request.
bool answers(WsClient& c) {
    try {
        return c.request({{"id", "i"}, {"action", "hub.info"}})["ok"] == true;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(WsPlaces, APageBeingPairedKeepsItsPlaceAndSilentClientsGoFirst) {
    struct Row {
        const char* why;
        std::optional<std::string> newcomer_origin;
        bool newcomers_speak;     // each newcomer asks "hub.info" once
        bool waiting_page_stays;  // the page that only asked "hub.info"
    };
    // Connections without a brand page's Origin go before every page that
    // carries one; among pages, silent ones go first.
    const Row rows[] = {
        {"newcomers that never send a frame", std::nullopt, false, true},
        {"newcomers that ask hub.info", std::nullopt, true, true},
        {"newcomers of another Origin that ask hub.info", "http://127.0.0.1:8000", true, true},
        {"silent pages of a brand's Origin", kOrigin, false, true},
        {"pages of a brand's Origin that ask hub.info", kOrigin, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        test::TestStationOptions opts;
        opts.page_token = "";
        opts.server.max_unauthenticated = 4;
        auto station = test::TestStation::start(std::move(opts));
        ASSERT_TRUE(station) << station.error();
        const std::uint16_t port = (*station)->port();

        // The operator opened the pairing page; it waits for the code...
        WsClient waiting(port, kOrigin, 3s);
        ASSERT_TRUE(answers(waiting));
        // ...and another page has had the code accepted.
        WsClient pairing(port, kOrigin, 3s);
        auto begun = pairing.request(
            {{"id", "b"}, {"action", "hub.pair_begin"}, {"params", {{"code", "234567"}}}});
        ASSERT_EQ(begun["ok"], true) << begun.dump();

        // Another local process opens connection after connection.
        std::vector<std::unique_ptr<WsClient>> newcomers;
        for (int i = 0; i < 12; ++i) {
            newcomers.push_back(std::make_unique<WsClient>(port, row.newcomer_origin, 3s));
            if (row.newcomers_speak) answers(*newcomers.back());
        }
        EXPECT_EQ(answers(waiting), row.waiting_page_stays);
        EXPECT_TRUE(answers(pairing));
        auto done = pairing.request({{"id", "c"},
                                     {"action", "hub.pair_complete"},
                                     {"params", {{"proof", begun["data"]["proof"]}}}});
        EXPECT_NE(done, nullptr);  // answered on its own connection, whatever the outcome
    }
}

}  // namespace
}  // namespace plenwarth
