#pragma once
// Scale actions of the local API: "scale.list" (configured scales with a live
// state word), "scale.read" (one reading), "scale.stream.start" and
// "scale.stream.stop" (a stream of readings that reaches every page as
// "scale.weight" events, and status changes as "device.status_changed").
//
// Every scale access goes through the station's one ScaleEngine. The local API
// keeps one stream slot per scale in HubState::scale_slots, shared by all
// connections and counted by holds; each connection records its own holds in
// ConnectionResources::scale_streams (one entry per hold) so its clean-up can release
// them.
//
// One event forwarder per slot: it is started with the slot and ends with it
// (it publishes only while its slot is the scale's current slot), so a scale
// that another consumer keeps open between two streams still yields exactly
// one event per reading. Forwarders run detached on HubState::tasks.
//
// The handlers block (device open, waiting for a reading): the connection runs
// them on the server's blocking pool.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config/scales.hpp"
#include "devices/scale_engine.hpp"
#include "localapi/handler.hpp"

namespace plenwarth {

Response handle_scale_list(const std::shared_ptr<HubState>& state, const Request& req,
                           const RequestCtx& ctx);
Response handle_scale_read(const std::shared_ptr<HubState>& state, const Request& req,
                           const RequestCtx& ctx);
Response handle_scale_stream_start(const std::shared_ptr<HubState>& state, const Request& req,
                                   const RequestCtx& ctx);
Response handle_scale_stream_stop(const std::shared_ptr<HubState>& state, const Request& req,
                                  const RequestCtx& ctx);

// Takes one hold on the scale's stream slot. The first hold subscribes to the
// engine (blocking), creates the slot and starts its event forwarder; two
// first holds racing each other both subscribe, and the later one joins the
// slot of the earlier and gives its own subscription up. On failure no slot
// is made and no hold is taken.
std::expected<void, ScaleEngineError> scale_stream_acquire(const std::shared_ptr<HubState>& state,
                                                           const ScaleEntry& entry);

// Drops one hold on the scale's stream slot; the last hold removes the slot,
// which gives up its subscription and ends its forwarder. Nothing happens for
// a scale without a slot. Called by "scale.stream.stop" and, once per entry
// of a connection's `scale_streams`, by the connection's clean-up.
void scale_stream_release(HubState& state, const std::string& device_id);

// A copy of the first configured scale whose device id equals `device_id`
// byte for byte (configuration read lock held for the look-up only).
std::optional<ScaleEntry> find_scale_entry(const HubState& state, const std::string& device_id);

// The "device_id" parameter when it is a JSON string, exactly as sent (no
// trimming); otherwise the empty text.
std::string scale_device_id_param(const Request& req);

inline constexpr std::chrono::milliseconds kScaleReadDefaultTimeout{5000};
inline constexpr std::chrono::milliseconds kScaleReadMinTimeout{500};
inline constexpr std::chrono::milliseconds kScaleReadMaxTimeout{30000};

// The "timeout_ms" of "scale.read": 5000 when the key is missing or null, a
// JSON integer within 500..30000 as given; anything else is the refusal text
// naming the key and its range.
std::expected<std::chrono::milliseconds, std::string> scale_read_timeout(const Request& req);

// The failure Response of an engine error: Failed -> INTERNAL with its text,
// Busy -> SCALE_BUSY with its text, Timeout -> SCALE_TIMEOUT with the
// engine's no-answer sentence.
Response scale_engine_err_response(const std::string& id, const ScaleEngineError& error);

}  // namespace plenwarth
