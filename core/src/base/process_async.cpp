/*
 * Runs the blocking run_process on a worker and resumes the awaiting coroutine on its own executor
 * with the result. Cancelling the await and the caller's stop token both feed one stop source, the
 * only one run_process sees.
 */
#include "base/process_async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/async_wait.hpp"

namespace plenwarth {
namespace asio = boost::asio;

asio::awaitable<Result<ProcessResult>> run_process_async(ProcessOptions opts) {
    auto stop = std::make_shared<std::stop_source>();
    auto result = std::make_shared<std::optional<Result<ProcessResult>>>();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            // The handler is move-only; the shared pointer lets the worker's closure and the
            // posted one both hold it.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto ex = asio::get_associated_executor(*h);
            auto slot = asio::get_associated_cancellation_slot(*h);
            // The slot is cleared on the coroutine's executor, where it is also
            // emitted, so the stop request never outlives the operation.
            if (slot.is_connected())
                slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
            detail::post_blocking([h, ex, slot, stop, result, opts = std::move(opts)]() mutable {
                // Built before opts.stop is replaced below, since it must watch the caller's
                // token. If that token is already stopped, the callback runs right here.
                std::optional<std::stop_callback<std::function<void()>>> outer;
                if (opts.stop.stop_possible())
                    outer.emplace(opts.stop,
                                  std::function<void()>([stop] { stop->request_stop(); }));
                opts.stop = stop->get_token();
                result->emplace(run_process(opts));
                asio::post(ex, [h, slot]() mutable {
                    if (slot.is_connected()) slot.clear();
                    (*h)();
                });
            });
        },
        asio::use_awaitable);
    // The worker fills the optional before posting the handler, so it holds a result here.
    co_return std::move(**result);
}

}  // namespace plenwarth
