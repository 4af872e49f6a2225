/*
 * Turns a stream of active or inactive samples into events with a start, updates and a recovery.
 * Each key moves through Idle, Pending, Active, Recovered and Relapsing; feed takes one step per
 * sample and returns the resulting outputs. Starts and flaps are also counted per pause key, and
 * going over a limit pauses that key, after which feed ignores its samples. close_open ends open
 * events early, and forget_stale drops keys that are no longer fed. No method here takes a lock,
 * so callers must serialise access.
 */
#include "vision/vision_event.hpp"

#include "base/crypto.hpp"
#include "base/time_units.hpp"

namespace plenwarth {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kSweepEvery{60};

// The elapsed time compared unsigned: a negative difference is very long.
std::uint64_t elapsed(UtcTime now, UtcTime t) {
    // If the clock steps back 10 s, the difference of -10 becomes 2^64 - 10. Persistence and
    // recovery holds then count as met, and the aggregation window as over.
    return static_cast<std::uint64_t>(whole_secs(now - t));
}

std::uint64_t secs(std::chrono::seconds d) { return static_cast<std::uint64_t>(d.count()); }

// JSON equality in which an integer never equals a floating-point number
// (nlohmann's operator== compares numbers by value: 1 == 1.0).
bool same_json(const json& a, const json& b) {
    // Numbers are settled before the type test because nlohmann gives signed and unsigned integers
    // different types: 1 stored either way is equal here, while 1 and 1.0 are not.
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Walking both objects in step works because nlohmann::json keeps its members sorted by
        // key, so equal objects list them in the same order.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same_json(*ia, *ib)) return false;
        return true;
    }
    return a == b;
}

}  // namespace

std::size_t EventKeyHash::operator()(const EventKey& k) const {
    const std::hash<std::string> h;
    std::size_t seed = h(k.camera_id);
    for (const auto* s : {&k.event_type, &k.entity_key})
        seed ^= h(*s) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

std::string pause_key(const std::string& camera_id, const std::string& detector_code) {
    return camera_id + "|" + detector_code;
}

// For key "door1", {"n":2} gives {"entity_key":"door1","n":2}, and a bare 5 is stored under
// "observation". A detail with its own "entity_key" overrides the one set first; null adds
// nothing.
json merge_detail(const std::string& entity_key, const json& detail) {
    json out = json::object();
    out["entity_key"] = entity_key;
    if (detail.is_object()) {
        for (const auto& [k, v] : detail.items()) out[k] = v;
    } else if (!detail.is_null()) {
        out["observation"] = detail;
    }
    return out;
}

void EventEngine::set_tuning(const EventKey& key, const EventTuning& tuning) {
    // Creates the key's state if there is none, so tuning may come before the first sample. It is
    // lost when forget_stale drops the key and must then be set again.
    states_[key].tuning = tuning;
}

void EventEngine::restore_paused(const std::vector<std::string>& pause_keys) {
    paused_.insert(pause_keys.begin(), pause_keys.end());
}

// Records this start and tells whether the window now holds more than the limit: with a limit of
// 3, the fourth start returns true. A start exactly as old as the window still counts.
bool EventEngine::note_start(const std::string& pk, UtcTime now) {
    auto& q = start_times_[pk];
    while (!q.empty() && whole_secs(now - q.front()) > kStartWindow.count()) q.pop_front();
    q.push_back(now);
    return q.size() > start_limit_;
}

bool EventEngine::note_flap(const std::string& pk, UtcTime now) {
    auto& q = flap_times_[pk];
    while (!q.empty() && whole_secs(now - q.front()) > kFlapWindow.count()) q.pop_front();
    q.push_back(now);
    return q.size() > flap_limit_;
}

void EventEngine::trip_pause(const std::string& pk, const char* reason,
                             std::vector<MachineOutput>& out) {
    paused_.insert(pk);
    // Splits at the first bar. Without one, find gives npos, so the whole key becomes the camera
    // id and the detector code stays empty.
    const auto bar = pk.find('|');
    MachineOutput o;
    o.kind = MachineOutput::Kind::Paused;
    o.camera_id = pk.substr(0, bar);
    o.detector_code = bar == std::string::npos ? std::string() : pk.substr(bar + 1);
    o.reason = reason;
    out.push_back(std::move(o));
}

void EventEngine::flap(const std::string& pk, UtcTime now, std::vector<MachineOutput>& out) {
    if (note_flap(pk, now)) trip_pause(pk, kPauseReasonFlaps, out);
}

EventEngine::Phase EventEngine::start(const EventKey& key, const std::string& pk,
                                      const SampleMeta& meta, UtcTime since, UtcTime now,
                                      std::vector<MachineOutput>& out) {
    VisionEventRecord r;
    r.event_id = uuid_v4();
    r.event_type = key.event_type;
    r.category = meta.category;
    r.severity = meta.severity;
    r.lifecycle = "triggered";
    // The event begins when the condition was first seen, not when it was confirmed: pending at
    // 100 s with a persistence of 10 s gives a start of 100 and a last sighting of 110.
    r.started_at = since;
    r.last_seen_at = now;
    r.trigger_count = 1;
    r.confidence = meta.confidence;
    r.detector_code = meta.detector_code;
    r.detector_version = meta.detector_version;
    r.pack_version = meta.pack_version;
    r.shadow = meta.shadow;
    r.detail = merge_detail(key.entity_key, meta.detail);
    const bool over = note_start(pk, now);
    // The start that exceeds the limit is still reported, and ahead of its pause. The record is
    // copied here because the Active phase takes the original below.
    out.push_back({MachineOutput::Kind::Started, r, {}, {}, {}});
    if (over) trip_pause(pk, kPauseReasonStarts, out);
    return Active{std::move(r), std::nullopt};
}

// Continues the recovered event under its old event id and start time. A reopening is not entered
// in the start times, so it does not count towards the start limit.
EventEngine::Phase EventEngine::reopen(VisionEventRecord r, UtcTime now,
                                       std::vector<MachineOutput>& out) {
    r.lifecycle = "ongoing";
    r.recovered_at.reset();
    ++r.trigger_count;
    r.last_seen_at = now;
    out.push_back({MachineOutput::Kind::Reopened, r, {}, {}, {}});
    return Active{std::move(r), std::nullopt};
}

std::vector<std::pair<EventKey, MachineOutput>> EventEngine::close_open(UtcTime now) {
    std::vector<std::pair<EventKey, MachineOutput>> out;
    for (auto& [key, st] : states_) {
        auto* a = std::get_if<Active>(&st.phase);
        // Only Active events are still open to the outside; Recovered and Relapsing ones have
        // already been reported as recovered. Paused keys are not skipped, so an event left open
        // by a pause can be closed here.
        if (!a) continue;
        VisionEventRecord r = std::move(a->record);
        r.lifecycle = "recovered";
        // If the condition had already cleared and was waiting out its hold, the recovery is dated
        // to that moment rather than to now.
        r.recovered_at = a->cleared_since.value_or(now);
        st.phase = Idle{};
        out.push_back(
            {key, MachineOutput{MachineOutput::Kind::Recovered, std::move(r), {}, {}, {}}});
    }
    return out;
}

std::vector<MachineOutput> EventEngine::feed(const EventKey& key, bool active, UtcTime now,
                                             const SampleMeta& meta) {
    std::vector<MachineOutput> out;
    // A recorder group's key has no camera: it pauses under the group's own
    // name ("nvr:<host>|…"), never under one key every group would share.
    const std::string pk =
        pause_key(key.camera_id.empty() && !key.entity_key.empty() ? key.entity_key : key.camera_id,
                  meta.detector_code);
    // Checked before the state is looked up, so a paused key creates no state and its last_fed
    // stands still, which lets forget_stale age it out.
    if (paused_.contains(pk)) return out;

    KeyState& st = states_[key];
    st.last_fed = now;
    const EventTuning t = st.tuning;
    // The phase is moved out and worked on locally, so each path below must reach the line that
    // stores it back.
    Phase ph = std::move(st.phase);

    if (std::holds_alternative<Idle>(ph)) {
        // The new Pending falls straight into the next test, so with zero persistence it starts
        // within this same sample.
        if (active) ph = Pending{now};
    }
    if (auto* p = std::get_if<Pending>(&ph)) {
        if (!active) {
            // A condition that vanishes before its persistence is met opens no event but counts as
            // a flap.
            flap(pk, now, out);
            ph = Idle{};
        } else if (elapsed(now, p->since) >= secs(t.persistence)) {
            ph = start(key, pk, meta, p->since, now, out);
        }
    } else if (auto* a = std::get_if<Active>(&ph)) {
        if (active) {
            VisionEventRecord& r = a->record;
            bool changed = false;
            // The condition returned during the recovery hold, so the same event goes on: cleared
            // at 100 s with a hold of 30 s, a sample at 110 raises trigger_count and counts a
            // flap.
            if (a->cleared_since) {
                ++r.trigger_count;
                flap(pk, now, out);
                changed = true;
            }
            if (meta.severity != r.severity) {
                r.severity = meta.severity;
                changed = true;
            }
            json detail = merge_detail(key.entity_key, meta.detail);
            if (!same_json(detail, r.detail)) {
                r.detail = std::move(detail);
                changed = true;
            }
            // Advances on every active sample but causes no output by itself; a steady condition
            // stays silent and the new time travels with the next output.
            r.last_seen_at = now;
            r.lifecycle = "ongoing";
            a->cleared_since.reset();
            if (changed) out.push_back({MachineOutput::Kind::Updated, r, {}, {}, {}});
        } else {
            // Only the first inactive sample sets this, so the hold runs from there. With a hold
            // of 30 s, clearing at 100 recovers at 130 with recovered_at 100; a hold of zero
            // recovers at once.
            if (!a->cleared_since) a->cleared_since = now;
            if (elapsed(now, *a->cleared_since) >= secs(t.recovery_hold)) {
                VisionEventRecord r = std::move(a->record);
                const UtcTime cleared = *a->cleared_since;
                r.lifecycle = "recovered";
                r.recovered_at = cleared;
                out.push_back({MachineOutput::Kind::Recovered, r, {}, {}, {}});
                ph = Recovered{std::move(r), cleared};
            }
        }
    } else if (auto* rc = std::get_if<Recovered>(&ph)) {
        if (active) {
            // The window runs from the moment the condition cleared, not from the recovery output.
            // Cleared at 100 s with a window of 60 s, a return at 160 can reopen the event, while
            // one at 161 begins a new one.
            if (elapsed(now, rc->recovered_since) <= secs(t.aggregation_window))
                ph = Relapsing{std::move(rc->record), rc->recovered_since, now};
            else
                ph = Pending{now};
        }
    } else if (auto* rl = std::get_if<Relapsing>(&ph)) {
        if (!active) {
            flap(pk, now, out);
            // The original recovery time is kept, so failed relapses do not extend the aggregation
            // window.
            ph = Recovered{std::move(rl->record), rl->recovered_since};
        } else if (elapsed(now, rl->recovered_since) > secs(t.aggregation_window)) {
            ph = Pending{now};
        } else if (elapsed(now, rl->relapse_since) >= secs(t.persistence)) {
            ph = reopen(std::move(rl->record), now, out);
        }
    }

    // Zero persistence: a condition that just became pending or relapsing
    // opens or reopens at once.
    if (active && t.persistence.count() == 0) {
        // A Pending set by the Recovered or Relapsing branch has not been tested yet, because the
        // chain above handles one phase per sample.
        if (auto* p = std::get_if<Pending>(&ph))
            ph = start(key, pk, meta, p->since, now, out);
        else if (auto* rl = std::get_if<Relapsing>(&ph))
            ph = reopen(std::move(rl->record), now, out);
    }

    // `st` may not outlive a rehash; start() and reopen() do not touch states_.
    st.phase = std::move(ph);
    return out;
}

std::vector<EventKey> EventEngine::forget_stale(UtcTime now) {
    std::vector<EventKey> gone;
    // Sweeps at most once a minute, but a clock that has gone back sweeps at once instead of
    // waiting to catch up with the old time.
    if (last_sweep_ && whole_secs(now - *last_sweep_) < kSweepEvery.count() &&
        whole_secs(now - *last_sweep_) >= 0)
        return gone;
    last_sweep_ = now;
    for (auto it = states_.begin(); it != states_.end();) {
        // A state created only by set_tuning has no feed time yet, so its age counts from the
        // first sweep that sees it.
        if (!it->second.last_fed) it->second.last_fed = now;
        // The difference stays signed here, unlike in elapsed, so a clock set back does not make
        // fresh keys look stale. An open event is dropped without a Recovered output; the caller
        // learns of it only from the returned keys.
        if (whole_secs(now - *it->second.last_fed) >= kStaleAfter.count()) {
            gone.push_back(it->first);
            it = states_.erase(it);
        } else {
            ++it;
        }
    }
    // Start and flap times whose newest lies outside the window no longer count.
    auto prune = [&](auto& book, std::chrono::seconds window) {
        std::erase_if(book, [&](const auto& kv) {
            // Times are appended at the back, so if the last one is outside the window the older
            // ones no longer matter.
            return kv.second.empty() || whole_secs(now - kv.second.back()) > window.count();
        });
    };
    prune(start_times_, kStartWindow);
    prune(flap_times_, kFlapWindow);
    return gone;
}

}  // namespace plenwarth
