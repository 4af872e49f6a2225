#include "localapi/scale_actions.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <utility>

#include "localapi/params.hpp"
#include "state/hub_state.hpp"
#include "state/scale_stream_slot.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

constexpr const char* kScaleNotFound = "找不到这台电子秤，请先在 Plenwarth 里添加这台秤";
constexpr const char* kScaleIdMissing = "device_id 必填";

// How often a forwarder with nothing to forward checks that its slot still
// exists (a scale kept open by another consumer sends nothing that would wake it).
constexpr auto kForwarderSlotCheck = 200ms;

using SlotMap = std::map<std::string, std::shared_ptr<ScaleStreamSlot>>;

bool is_slot(const std::shared_ptr<ScaleStreamSlot>& current,
             const std::weak_ptr<ScaleStreamSlot>& mine) {
    return !current.owner_before(mine) && !mine.owner_before(current);
}

HubEvent event_for(const std::string& device_id, const ScaleEvent& e) {
    if (e.kind == ScaleEvent::Kind::Status)
        return HubEvent{HubEvent::DeviceStatusChanged{device_id, e.status}};
    return HubEvent{
        HubEvent::ScaleWeight{device_id, e.reading.weight_g, e.reading.unit, e.reading.stable}};
}

// The event forwarder of one slot. It publishes each event of the scale's
// channel on the station bus while its slot is the scale's current slot, and
// ends when the channel closes, when the slot is gone or when the station
// state is gone. The slot check and the publish happen under the slot map's
// mutex, so once a release has removed the slot this forwarder publishes
// nothing more, and a later slot's forwarder is the only one left publishing.
void forward_scale_events(std::weak_ptr<HubState> weak_state, std::string device_id,
                          std::weak_ptr<ScaleStreamSlot> slot,
                          std::shared_ptr<BroadcastReceiver<ScaleEvent>> rx) {
    for (;;) {
        auto got = rx->recv_for(kForwarderSlotCheck);
        if (got.kind == BroadcastRecv<ScaleEvent>::Kind::Closed) return;
        auto state = weak_state.lock();
        if (!state) return;
        // Lagged: older events were lost; go on with the next one.
        std::optional<HubEvent> event;
        if (got.has_value()) event = event_for(device_id, *got.value);
        const bool current = state->scale_slots.with([&](SlotMap& slots) {
            auto it = slots.find(device_id);
            if (it == slots.end() || !is_slot(it->second, slot)) return false;
            if (event) state->events.send(std::move(*event));  // no subscriber: dropped
            return true;
        });
        if (!current) return;
    }
}

}  // namespace

std::string scale_device_id_param(const Request& req) { return params::raw(req, "device_id"); }

std::expected<std::chrono::milliseconds, std::string> scale_read_timeout(const Request& req) {
    auto ms = params::int_in_range(req, "timeout_ms", kScaleReadMinTimeout.count(),
                                   kScaleReadMaxTimeout.count(), kScaleReadDefaultTimeout.count());
    if (!ms) return std::unexpected(std::move(ms.error()));
    return std::chrono::milliseconds(*ms);
}

Response scale_engine_err_response(const std::string& id, const ScaleEngineError& error) {
    switch (error.kind()) {
        case ScaleEngineError::Kind::Failed:
            return Response::err(id, ErrorCode::Internal, error.message());
        case ScaleEngineError::Kind::Busy:
            return Response::err(id, ErrorCode::ScaleBusy, error.message());
        case ScaleEngineError::Kind::Timeout: break;
    }
    return Response::err(id, ErrorCode::ScaleTimeout, error.message());
}

std::optional<ScaleEntry> find_scale_entry(const HubState& state, const std::string& device_id) {
    return state.config.read([&](const HubConfig& c) -> std::optional<ScaleEntry> {
        for (const ScaleEntry& s : c.scales)
            if (s.device_id == device_id) return s;
        return std::nullopt;
    });
}

std::expected<void, ScaleEngineError> scale_stream_acquire(const std::shared_ptr<HubState>& state,
                                                           const ScaleEntry& entry) {
    const std::string& id = entry.device_id;
    const bool joined = state->scale_slots.with([&](SlotMap& slots) {
        auto it = slots.find(id);
        if (it == slots.end()) return false;
        ++it->second->holders;
        return true;
    });
    if (joined) return {};

    std::optional<std::expected<ScaleSubscription, ScaleEngineError>> sub;
    try {
        sub.emplace(state->scale_engine->subscribe(scale_settings_from(entry)));
    } catch (const std::exception& e) {
        return std::unexpected(
            ScaleEngineError::failed(fmt::format("打开电子秤的任务异常结束：{}", e.what())));
    }
    if (!*sub) return std::unexpected((*sub).error());

    // A copy of the receiver made at subscribe time: it sees the events the
    // reader sent since then, the first reading of a scale just opened among them.
    auto rx = std::make_shared<BroadcastReceiver<ScaleEvent>>((*sub)->events());
    std::weak_ptr<ScaleStreamSlot> made;
    state->scale_slots.with([&](SlotMap& slots) {
        auto it = slots.find(id);
        if (it != slots.end()) {
            // Another request made the slot meanwhile: join it; our own
            // subscription is given up below, outside the lock.
            ++it->second->holders;
            return;
        }
        auto slot = std::make_shared<ScaleStreamSlot>(ScaleStreamSlot{std::move(**sub), 1});
        made = slot;
        slots.emplace(id, std::move(slot));
    });
    if (made.expired()) return {};  // joined; `sub` and `rx` go with this scope

    state->tasks.spawn([weak = std::weak_ptr<HubState>(state), id, made, rx]() mutable {
        forward_scale_events(std::move(weak), std::move(id), std::move(made), std::move(rx));
    });
    return {};
}

void scale_stream_release(HubState& state, const std::string& device_id) {
    std::shared_ptr<ScaleStreamSlot> dropped;  // its subscription ends outside the lock
    state.scale_slots.with([&](SlotMap& slots) {
        auto it = slots.find(device_id);
        if (it == slots.end()) return;
        if (it->second->holders > 1) {
            --it->second->holders;
        } else {
            dropped = std::move(it->second);
            slots.erase(it);
        }
    });
}

Response handle_scale_list(const std::shared_ptr<HubState>& state, const Request& req,
                           const RequestCtx&) {
    nlohmann::json list = nlohmann::json::array();
    state->config.read([&](const HubConfig& c) {
        for (const ScaleEntry& s : c.scales) {
            list.push_back(
                {{"device_id", s.device_id},
                 {"name", s.name},
                 {"family", s.family},
                 {"protocol", s.protocol},
                 {"port", s.port},
                 {"is_default", s.is_default},
                 {"state", state->scale_engine->is_active(s.device_id) ? "ready" : "unknown"}});
        }
    });
    return Response::success(req.id, nlohmann::json{{"scales", std::move(list)}});
}

Response handle_scale_read(const std::shared_ptr<HubState>& state, const Request& req,
                           const RequestCtx&) {
    const std::string id = scale_device_id_param(req);
    if (id.empty()) return Response::err(req.id, ErrorCode::BadRequest, kScaleIdMissing);
    const auto timeout = scale_read_timeout(req);
    if (!timeout) return Response::err(req.id, ErrorCode::BadRequest, timeout.error());
    auto entry = find_scale_entry(*state, id);
    if (!entry) return Response::err(req.id, ErrorCode::DeviceNotFound, kScaleNotFound);
    std::optional<std::expected<ScaleReading, ScaleEngineError>> reading;
    try {
        reading.emplace(state->scale_engine->read_once(scale_settings_from(*entry), *timeout));
    } catch (const std::exception& e) {
        return Response::err(req.id, ErrorCode::Internal,
                             fmt::format("读取电子秤的任务异常结束：{}", e.what()));
    }
    if (!*reading) return scale_engine_err_response(req.id, reading->error());
    return Response::success(req.id, (*reading)->to_json());
}

Response handle_scale_stream_start(const std::shared_ptr<HubState>& state, const Request& req,
                                   const RequestCtx& ctx) {
    const std::string id = scale_device_id_param(req);
    if (id.empty()) return Response::err(req.id, ErrorCode::BadRequest, kScaleIdMissing);
    auto entry = find_scale_entry(*state, id);
    if (!entry) return Response::err(req.id, ErrorCode::DeviceNotFound, kScaleNotFound);
    if (auto r = scale_stream_acquire(state, *entry); !r)
        return scale_engine_err_response(req.id, r.error());
    ctx.connection.scale_streams->with([&](std::vector<std::string>& ids) { ids.push_back(id); });
    return Response::success(req.id, nlohmann::json{{"streaming", true}});
}

Response handle_scale_stream_stop(const std::shared_ptr<HubState>& state, const Request& req,
                                  const RequestCtx& ctx) {
    const std::string id = scale_device_id_param(req);
    const bool removed = ctx.connection.scale_streams->with([&](std::vector<std::string>& ids) {
        auto it = std::find(ids.begin(), ids.end(), id);
        if (it == ids.end()) return false;
        ids.erase(it);
        return true;
    });
    if (removed) scale_stream_release(*state, id);
    return Response::success(req.id, nlohmann::json{{"streaming", false}});
}

}  // namespace plenwarth
