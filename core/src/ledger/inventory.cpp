/*
 * Brings the cloud rows of one hub and its printers and scales in line with the local
 * configuration. A round works on a private copy of the shared configuration: it settles which hub
 * row is its own, then writes the device rows, and deletes leftovers only once every device write
 * has gone through. A failure on the hub row or in a device write ends the round with its text,
 * while a failed delete is only logged. Changes to the configuration file go through
 * change_and_save, which hands a failed save to a background thread. The row locks and the table
 * of those threads are process-wide and outlive single rounds.
 */
#include "ledger/inventory.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/backoff.hpp"
#include "base/json_access.hpp"
#include "base/stop_wait.hpp"
#include "camera/vision_discovery/capability.hpp"
#include "dimensioning/dim_report.hpp"
#include "live/live_report.hpp"
#include "logging/env.hpp"
#include "logging/logging.hpp"

namespace plenwarth::cloud {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHubTable = "plenwarths";
constexpr std::string_view kDeviceTable = "devices";

constexpr std::string_view kRosterMissing =
    "名册条目的云端行不存在（已被删/吊销），本轮台账同步跳过，等对账收敛（段 2 "
    "建行支拆分：名册路径绝不建行）";
constexpr std::string_view kRosterRevoked =
    "名册条目的云端行已被吊销，本轮台账同步跳过，等对账收敛（名册路径绝不建行）";
// Ends in a colon because the cause is appended to it: the request's own error, or kProbeNotList
// when a reply came but was no list.
constexpr std::string_view kProbeFailed =
    "心跳未命中且探查云端 Hub 行状态失败，本轮台账同步跳过（不重建、不清槽，下轮重试）: ";
constexpr std::string_view kProbeNotList = "状态探查回复不是数组";
constexpr std::string_view kLegacyRevoked =
    "云端 Hub 行已被吊销，已清本地单槽并回落未配对，本轮台账同步跳过（不重建行）";

// An empty state stands for a probed row whose binding_state is missing or not text; the message
// then names that case instead of showing a blank.
std::string not_active_text(std::string_view state) {
    return fmt::format(
        "云端 Hub 行状态为 {}（非 active），本轮台账同步跳过，不清槽、不重建，等对账收敛或状态恢复",
        state.empty() ? std::string_view("未知（binding_state 缺失）") : state);
}

// A request can succeed and still touch no row. Callers take an empty reply as a miss, which is a
// different outcome from an error.
bool landed(const json& reply) { return reply.is_array() && !reply.empty(); }

// The text member "id" of the first row of a non-empty array.
std::optional<std::string> first_id(const json& reply) {
    // The tests run in this order because operator[] on a const json array does not check its
    // index: element 0 may be read only once the array is known to hold one.
    if (!landed(reply) || !reply[0].is_object()) return std::nullopt;
    auto it = reply[0].find("id");
    if (it == reply[0].end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// ["a", "b"]
template <class List>
std::string quoted_names(const List& list) {
    std::string out = "[";
    for (const auto& e : list) {
        // The opening bracket already counts as one character, so a longer text means a name was
        // written before. For a and b: size 1 gives no comma, then ["a" has size 4 and the comma
        // goes in. A quoted empty name still adds two characters, so it is counted too.
        if (out.size() > 1) out += ", ";
        out += json_access::compact_text(json(e.name));
    }
    return out + "]";
}

// ---- one round per hub row at a time ------------------------------------------

class RowLocks {
public:
    // Gives callers that name the same row the same mutex for as long as one of them holds it. The
    // table keeps only weak pointers, so the caller must keep the returned pointer for as long as
    // it holds the lock.
    std::shared_ptr<std::mutex> of(const std::string& row) {
        std::lock_guard lock(mutex_);
        // Drops the entries nobody holds any more, so the table stays as small as the number of
        // rows in use. The iterator comes from erase where an entry goes, since the erased one is
        // no longer valid.
        for (auto it = rows_.begin(); it != rows_.end();)
            it = it->second.expired() ? rows_.erase(it) : std::next(it);
        auto& weak = rows_[row];
        auto m = weak.lock();
        // Either the row is new or its last holder let go after the sweep above; both cases get a
        // fresh mutex.
        if (!m) {
            m = std::make_shared<std::mutex>();
            weak = m;
        }
        return m;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> rows_;  // guarded by mutex_
};

RowLocks& row_locks() {
    static RowLocks locks;
    return locks;
}

// ---- background saves ---------------------------------------------------------

class SaveRetries {
public:
    // Takes the table out under the lock and ends the threads outside it, because a running thread
    // may itself need mutex_ to finish and a join under the lock would then hang. All threads are
    // asked to stop before the first is joined, which happens when the local map is destroyed, so
    // their waits end side by side.
    ~SaveRetries() {
        std::map<const void*, Entry> entries;
        {
            std::lock_guard lock(mutex_);
            entries.swap(entries_);
        }
        for (auto& [key, e] : entries) e.thread.request_stop();
    }

    // Starts the thread that saves this configuration, or lets a running one know of the new
    // change. The configuration's address is the key, and the thread gets only the weak pointer,
    // so a pending retry does not keep the configuration alive.
    void request(std::weak_ptr<Locked<HubConfig>> config, std::shared_ptr<Clock> clock) {
        auto shared = config.lock();
        if (!shared) return;
        const void* key = shared.get();
        std::lock_guard lock(mutex_);
        Entry& e = entries_[key];
        // Raised before the check for a running thread: that thread compares this number around
        // its save and learns from it that another change has come.
        ++e.generation;
        if (e.running) return;
        // Joining with mutex_ held does not block on that lock, because clearing the flag under
        // mutex_ is the last thing the thread does with it.
        if (e.thread.joinable()) e.thread.join();  // finished: it cleared `running`
        e.running = true;
        e.thread = std::jthread(
            [this, key, config, clock](std::stop_token stop) { run(key, config, clock, stop); });
    }

    bool pending(const void* key) {
        std::lock_guard lock(mutex_);
        // Looks the key up with find, since the index operator would add an entry for a
        // configuration that never asked for a retry.
        auto it = entries_.find(key);
        return it != entries_.end() && it->second.running;
    }

private:
    struct Entry {
        std::uint64_t generation = 0;  // requests so far
        bool running = false;
        std::jthread thread;
    };

    // Saves until one save succeeds with no new request during it, or until the configuration is
    // gone. The configuration is locked afresh on each pass and released at its end, so the thread
    // holds no owner's share while it sleeps.
    void run(const void* key, const std::weak_ptr<Locked<HubConfig>>& weak,
             const std::shared_ptr<Clock>& clock, std::stop_token stop) {
        Backoff backoff{5s, 5min};
        // Starts true because the caller's own save has just failed and trying again at once would
        // gain little.
        bool wait = true;
        for (;;) {
            if (wait && !sleep_for(*clock, backoff.next(), stop)) return;
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(mutex_);
                // Must be read before the save. If it reads 3 and a request during the save raises
                // it to 4, the comparison below fails and another save follows; read after the
                // save, the 4 would look already covered.
                seen = entries_[key].generation;
            }
            auto config = weak.lock();
            if (!config) break;
            // Runs without mutex_, so request() and pending() do not wait for the disk. The
            // configuration's write lock keeps other writers out while the file is written.
            auto saved = config->write([](HubConfig& c) { return c.save(); });
            if (!saved) {
                spdlog::debug("配置补存仍失败: {}", saved.error());
                wait = true;
                continue;
            }
            std::lock_guard lock(mutex_);
            // A change that failed its own save while this one ran is in the
            // copy only if it came before this save: save once more then.
            if (entries_[key].generation == seen) {
                spdlog::info("配置补存已落盘");
                entries_[key].running = false;
                return;
            }
            // This save succeeded, so the next one, for the newer request, goes ahead without a
            // pause.
            wait = false;
        }
        std::lock_guard lock(mutex_);
        entries_[key].running = false;
    }

    std::mutex mutex_;
    std::map<const void*, Entry> entries_;  // guarded by mutex_
};

// Destroyed at process exit, where the destructor stops and joins whatever threads are still
// waiting.
SaveRetries& save_retries() {
    static SaveRetries retries;
    return retries;
}

// Re-reads config.toml, applies `change` to it and saves it, then applies
// `change` to the shared copy, all under the shared copy's write lock so no
// other writer saves an older copy in between. Without a readable file the
// shared copy is changed and saved instead. A failed save is retried.
void change_and_save(const LedgerStation& station, const std::function<void(HubConfig&)>& change,
                     std::string_view reread_failed, std::string_view save_failed) {
    // Carries the error out of the locked section, so that the warning and the retry request
    // happen after the write lock is released.
    std::optional<std::string> failure;
    // `change` may run on two different copies in one call, so it must give the right result on
    // either and not count its calls.
    station.config->write([&](HubConfig& shared) {
        Status saved;
        auto disk = HubConfig::load_or_init(*station.clock);
        if (disk) {
            change(*disk);
            saved = disk->save();
            // Applied even when the save above failed: the background retry saves the shared copy,
            // so the change has to be in it by then.
            change(shared);
        } else {
            spdlog::warn("{}{}", reread_failed, disk.error());
            change(shared);
            saved = shared.save();
        }
        if (!saved) failure = saved.error();
    });
    if (failure) {
        spdlog::warn("{}{}", save_failed, *failure);
        retry_config_save(station.config, station.clock);
    }
}

}  // namespace

void retry_config_save(std::weak_ptr<Locked<HubConfig>> config, std::shared_ptr<Clock> clock) {
    save_retries().request(std::move(config), std::move(clock));
}

bool config_save_pending(const Locked<HubConfig>* config) { return save_retries().pending(config); }

void consume_legacy_revocation(const LedgerStation& station) {
    change_and_save(
        station, [](HubConfig& c) { clear_legacy_slot_fields(c); },
        "消费云端吊销时重读磁盘配置失败，退回内存快照保存: ", "吊销清槽落盘失败，稍后重试: ");
    spdlog::warn("本机绑定已被云端吊销，已清本地单槽并回落未配对");
}

// The id is captured by reference, which holds because change_and_save runs the closure before it
// returns. The background retry saves the shared copy and does not call the closure again.
void backfill_hub_row_id(const LedgerStation& station, const std::string& hub_row_id) {
    change_and_save(
        station, [&](HubConfig& c) { c.cloud.hub_row_id = hub_row_id; },
        "回填 hub_row_id 时重读磁盘配置失败，退回内存快照保存: ",
        "回填 hub_row_id 落盘失败，稍后重试: ");
}

namespace {

// Walks the status ladder. True when a rung landed (its marks set), false on
// a heartbeat miss; the error of the last rung otherwise.
std::expected<bool, std::string> write_status(const LedgerStation& station, const SbClient& client,
                                              const HubConfig& copy, const CloudCfg& cfg,
                                              const std::string& row, const Clock& clock) {
    const std::optional<CloudPair> pair = CloudPair{cfg.supabase_url, cfg.anon_key};
    const Segment env = env_segment_for(row, env_probe_config(copy), pair);
    const auto dim = dim_report::dim_segment_for(copy, row, clock);
    const Segment dim_segment = dim ? Segment(dim->segment) : std::nullopt;
    const Segment framepipe =
        station.framepipe_segment ? station.framepipe_segment() : std::nullopt;
    const Segment live = live_report::live_segment_for(row, framepipe, clock);
    const Segment discovery = vision_discovery::kLedgerOffersDiscovery
                                  ? vision_discovery::discovery_capability_segment_for(row)
                                  : std::nullopt;
    const Segment node_class = node_class_segment_for(row);
    const std::string query = hub_row_patch_query(row);
    const auto ladder =
        hub_row_sync_attempts(cfg, env, dim_segment, live, discovery, node_class, clock);
    // Only a failed request moves on to the next rung, and only the last rung's error reaches the
    // caller. A reply without a row ends the walk at once: all rungs use the same query, so a
    // smaller body would not match any better.
    for (std::size_t i = 0; i < ladder.size(); ++i) {
        const HubRowAttempt& rung = ladder[i];
        auto reply = client.patch(kHubTable, query, rung.body);
        if (!reply) {
            if (i + 1 == ladder.size()) return std::unexpected(reply.error());
            spdlog::warn(
                "状态报告段随台账同步写失败，逐段剥离重试（先剥申报组段、后剥量方/直播段）：{}",
                reply.error());
            continue;
        }
        if (!landed(*reply)) return false;
        // Marks are set only after a row took the write. Those for dim, discovery and node class
        // also need this rung to have carried the segment: if the first rung fails and a later one
        // without discovery lands, discovery stays unmarked.
        if (env) mark_env_reported(row);
        if (rung.carries_dim && dim) dim_report::mark_dim_reported(row, dim->fingerprint, clock);
        if (rung.carries_discovery) vision_discovery::mark_discovery_capability_reported(row);
        if (rung.carries_node_class) mark_node_class_reported(row);
        return true;
    }
    return false;  // not reached: the ladder has at least one rung
}

// Creates the legacy slot's hub row; its id.
std::expected<std::string, std::string> create_hub_row(const SbClient& client,
                                                       const HubConfig& copy, const CloudCfg& cfg,
                                                       const Clock& clock) {
    const std::optional<CloudPair> pair = CloudPair{cfg.supabase_url, cfg.anon_key};
    // There is no row id yet, so the segments come from calls that take none, unlike in
    // write_status; the marks have to wait until the reply gives the id.
    const Segment env = ensure_snapshot(env_probe_config(copy), pair).segment();
    const auto dim = dim_report::dim_segment_fresh(copy, clock);
    const Segment dim_segment = dim ? Segment(dim->segment) : std::nullopt;
    bool dim_sent = true;
    auto reply = client.post(kHubTable, hub_row_create_body(cfg, env, dim_segment, true, clock));
    if (!reply) {
        // Only a definite rejection is worth a second post with a smaller body. After an unclear
        // failure the row may already exist, and posting again could create another.
        if (!is_deterministic_rejection(reply.error())) return std::unexpected(reply.error());
        spdlog::warn("量方状态报告随建行被确定性拒绝，本轮只丢报告、以不带 dim 段重试建行：{}",
                     reply.error());
        // Remembers that the row was created without the dim report, so the report is not marked
        // as sent below.
        dim_sent = false;
        reply = client.post(kHubTable, hub_row_create_body(cfg, env, dim_segment, false, clock));
        if (!reply) return std::unexpected(reply.error());
    }
    auto id = first_id(*reply);
    if (!id) return std::unexpected(std::string("plenwarths 建行未返回 id"));
    if (env) mark_env_reported(*id);
    if (dim_sent && dim) dim_report::mark_dim_reported(*id, dim->fingerprint, clock);
    return *id;
}

std::string id_query(std::string_view id) { return RestQuery().eq("id", id).str(); }

// Format strings filled in at run time, so the compiler does not check their placeholders:
// `failed` takes name, id and error, the other two take name and id.
struct StaleTexts {
    std::string_view failed, deleted, missed;
};

// Deletes the given rows one by one. A failure or a miss is logged and the loop goes on, because a
// leftover row does not make the rest of the round invalid.
void delete_stale(const SbClient& client,
                  const std::vector<std::pair<std::string, std::string>>& stale,
                  const StaleTexts& t) {
    for (const auto& [id, name] : stale) {
        auto reply = client.rest("DELETE", kDeviceTable, id_query(id));
        if (!reply)
            spdlog::warn(fmt::runtime(t.failed), name, id, reply.error());
        else if (landed(*reply))
            spdlog::info(fmt::runtime(t.deleted), name, id);
        else
            spdlog::warn(fmt::runtime(t.missed), name, id);
    }
}

}  // namespace

std::expected<Inventory, std::string> sync_inventory(const LedgerStation& station,
                                                     const CloudCfg& cfg, bool roster_path) {
    auto client = SbClient::make(cfg.supabase_url, cfg.anon_key, cfg.organization_id);
    if (!client) return std::unexpected(client.error());
    return sync_inventory(station, *client, cfg, roster_path);
}

std::expected<Inventory, std::string> sync_inventory(const LedgerStation& station,
                                                     const SbClient& client, const CloudCfg& cfg,
                                                     bool roster_path) {
    const Clock& clock = *station.clock;
    // Two rounds of one row would each create the same new device rows.
    const auto row_mutex = row_locks().of(cfg.hub_row_id.value_or(""));
    // The pointer is declared before the guard and therefore destroyed after it, so the mutex
    // still exists when it is unlocked. Channels without a row id share the empty key and wait for
    // each other.
    std::lock_guard one_round(*row_mutex);
    // Cloned under the read lock, which is released before the first request, so slow network
    // calls do not hold up writers of the configuration.
    const HubConfig copy = station.config->read([](const HubConfig& c) { return c.clone(); });

    std::string row;
    if (cfg.hub_row_id && !cfg.hub_row_id->empty()) {
        const std::string& id = *cfg.hub_row_id;
        auto written = write_status(station, client, copy, cfg, id, clock);
        if (!written) return std::unexpected(written.error());
        if (*written) {
            row = id;
        } else {
            // A miss alone does not say why nothing matched, so the row's state is read before
            // anything local is cleared.
            auto probe = client.get(kHubTable, hub_row_state_query(id));
            // A reply that is no list says nothing about the row: taking it
            // for an absent row would create a new station row every round.
            if (probe && !probe->is_array()) probe = std::unexpected(std::string(kProbeNotList));
            if (!probe) return std::unexpected(std::string(kProbeFailed) + probe.error());
            if (!probe->empty()) {
                // Stays empty when the row has no text binding_state. That equals neither
                // "revoked" nor "active", so the round ends with the unknown-state text and
                // changes nothing.
                std::string state;
                const json& first = (*probe)[0];
                if (first.is_object()) {
                    auto it = first.find("binding_state");
                    if (it != first.end() && it->is_string()) state = it->get<std::string>();
                }
                if (state == "revoked") {
                    // The roster path returns before the clearing below, which concerns only the
                    // legacy slot.
                    if (roster_path) return std::unexpected(std::string(kRosterRevoked));
                    consume_legacy_revocation(station);
                    return std::unexpected(std::string(kLegacyRevoked));
                }
                if (state != "active") return std::unexpected(not_active_text(state));
            }
        }
    }
    if (row.empty()) {
        if (roster_path) return std::unexpected(std::string(kRosterMissing));
        auto created = create_hub_row(client, copy, cfg, clock);
        if (!created) return std::unexpected(created.error());
        row = *created;
        // Saved before the device steps, so a failure further down does not lose the new id. `cfg`
        // itself is not changed; `row` carries the id through the rest of the round.
        backfill_hub_row_id(station, row);
    }

    // Read once, before any device write. Both the matching by name and the cleanup at the end
    // work from this list.
    auto rows = client.get(kDeviceTable, device_rows_query(row));
    if (!rows) return std::unexpected(rows.error());
    // Counting it as no rows would add a second row for every device.
    if (!rows->is_array()) return std::unexpected(std::string("devices 读取结果不是数组"));
    const auto printer_rows = printer_row_index(*rows);
    const auto scale_rows = scale_row_index(*rows);
    const RowOwner owner{cfg.organization_id, row, cfg.warehouse_id};
    DeviceMap mapping;

    for (const auto& printer : cfg.printers) {
        const auto found = printer_rows.find(printer.name);
        const bool exists = found != printer_rows.end();
        json body =
            printer_row_body(owner, printer, exists ? found->second.config : json::object(), clock);
        if (exists) {
            const auto& cloud_wh = found->second.warehouse_id;
            // Drift needs both sides to name a warehouse. With A configured here and B in the
            // cloud, the key is taken out of the body, so the patch leaves B in place while the
            // other fields are still updated.
            if (cfg.warehouse_id && cloud_wh && *cloud_wh != *cfg.warehouse_id) {
                spdlog::warn(
                    "设备 {} 的仓库口径漂移：后台已改挂到 {}，本地配置仍是 {}，本轮同步不覆盖后台"
                    "（以云端为准）",
                    printer.name, *cloud_wh, *cfg.warehouse_id);
                body.erase("warehouse_id");
            }
            auto reply = client.patch(kDeviceTable, id_query(found->second.id), body);
            if (!reply) return std::unexpected(reply.error());
            mapping.emplace_back(found->second.id, printer.name);
        } else {
            auto reply = client.post(kDeviceTable, body);
            if (!reply) return std::unexpected(reply.error());
            // The mapping needs the new row's id, so a reply without one fails the round even
            // though the request succeeded.
            auto id = first_id(*reply);
            if (!id) return std::unexpected("devices 建行未返回 id: " + printer.name);
            mapping.emplace_back(std::move(*id), printer.name);
        }
    }

    for (const auto& scale : cfg.scales) {
        const auto found = scale_rows.find(scale.name);
        const bool exists = found != scale_rows.end();
        json body =
            scale_row_body(owner, scale, exists ? found->second.config : json::object(), clock);
        // Scales are not part of the mapping, so a new scale's id is not read and only the
        // request's error counts.
        auto reply = exists ? client.patch(kDeviceTable, id_query(found->second.id), body)
                            : client.post(kDeviceTable, body);
        if (!reply) return std::unexpected(reply.error());
    }

    // Reached only when every device write succeeded. Rows created in this round are not in the
    // list read earlier, so they cannot be taken for leftovers. With A and B in the cloud and A
    // and C configured, C has just been added and B is the one to go.
    std::set<std::string> printer_names, scale_names;
    for (const auto& p : cfg.printers) printer_names.insert(p.name);
    for (const auto& s : cfg.scales) scale_names.insert(s.name);
    delete_stale(client, stale_cloud_devices(cleanup_rows(*rows), printer_names),
                 {"台账残留清理失败（「{}」{}）：{}，下次同步重试",
                  "台账残留清理：已删除云端设备行「{}」（{}），本地已移除该打印机",
                  "台账残留清理未命中云端行「{}」（{}）：删除未实际生效，下次同步复核"});
    delete_stale(client, stale_cloud_scales(cleanup_rows(*rows), scale_names),
                 {"电子秤残留清理失败（「{}」{}）：{}，下次同步重试",
                  "台账残留清理：已删除云端电子秤行「{}」（{}），本地已移除该秤",
                  "台账残留清理未命中云端电子秤行「{}」（{}），下次同步复核"});

    diag_log(fmt::format(
        "devcyc hub={}: 本地快照 printers={} scales={}；台账同步完成（打印机 {} 台、电子秤 {} 台）",
        row, quoted_names(cfg.printers), quoted_names(cfg.scales), mapping.size(),
        cfg.scales.size()));
    spdlog::info("台账同步完成：hub={}，打印机 {} 台、电子秤 {} 台", row, mapping.size(),
                 cfg.scales.size());
    // The caller keeps its own client and gets a clone, so the result stays valid after a client
    // made just for this round is gone.
    return Inventory{client.clone(), std::move(mapping)};
}

}  // namespace plenwarth::cloud
