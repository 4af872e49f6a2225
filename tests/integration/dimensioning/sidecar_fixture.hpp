#pragma once
// What the sidecar tests share: a sandbox home with the measuring sidecar
// stand-in in "<home>/sidecar", its section, and a way to run a command to
// its end on a private event loop.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/dimensioning_section.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/measure_sidecar.hpp"

namespace plenwarth::dimensioning::testing {

template <class T>
T run(boost::asio::awaitable<T> a) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    io.run();
    return done.get();
}

class SidecarFixture : public test::SandboxTest {
protected:
    SidecarFixture() : sidecar_(home() / "sidecar") {}
    test::MeasureSidecar sidecar_;
    DimensioningSection section_ = sidecar_.section();
};

}  // namespace plenwarth::dimensioning::testing
