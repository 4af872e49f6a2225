/*
 * Tells how much waiting work a change to a new paper size would touch for one printer. The
 * command checks its arguments, then runs the lookup on the executor's blocking pool. The lookup
 * copies the printer and the cloud coordinates out of the configuration store, and only after that
 * read has ended starts the spooler tool and the requests to the data service. The two figures are
 * independent: either can be absent while the other holds a number, and absent reaches the page as
 * null, which is not the same as zero.
 */
#include "commands/paper_impact.hpp"

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bindings/reconcile.hpp"
#include "cloud/sb_client.hpp"
#include "devices/printer.hpp"

namespace plenwarth::commands {

namespace {

// Counts the lines lpstat prints for the queue, one per job. A connection that is not a CUPS
// queue, a tool that did not run, and a failing exit status give nothing; a queue with no jobs
// gives 0.
std::optional<std::uint64_t> spool_pending(const PrinterEntry& p) {
    if (!is_cups_queue(p.connection)) return std::nullopt;
    // As for the other spooler calls: the queue name rides in the option's own
    // argument, so a name that starts with "-" stays a name, and the tool
    // speaks the C locale. The spooler answers at once; the bound only keeps
    // a stuck tool from holding the command for ever.
    auto ran = run_process({.argv = {"lpstat", "-o" + p.address},
                            .env_set = {{"LC_ALL", "C"}},
                            .timeout = std::chrono::seconds(30)});
    if (!ran || !ran->success()) return std::nullopt;
    std::string out = lossy_utf8(ran->out);
    std::uint64_t n = 0;
    for (std::string_view line : split_lines(out))
        if (!trim(line).empty()) ++n;
    return n;
}

// Works in two requests: it finds the printer's row among the devices of this hub, then measures
// that row's queued jobs. Without a hub row id there is nothing to filter the devices by, so no
// request is made.
std::optional<std::uint64_t> cloud_unfit(const std::optional<CloudCoords>& coords,
                                         const PrinterEntry& p, float w_in, float h_in) {
    if (!coords || !coords->hub_row_id) return std::nullopt;
    // The data service may be hosted anywhere: the client refuses a base that
    // fails the data service's own address rule before the key goes out.
    auto client = cloud::SbClient::make(coords->url, coords->anon_key, coords->organization_id);
    if (!client) return std::nullopt;
    auto devices = client->get(
        "devices", cloud::RestQuery().eq("hub_id", *coords->hub_row_id).select("id,name").str());
    if (!devices || !devices->is_array()) return std::nullopt;
    const nlohmann::json* row = nullptr;
    // The cloud row is matched by the printer's exact name, not by its local device id. If two
    // rows share the name, the first one returned is used.
    for (const auto& d : *devices) {
        if (d.is_object() && d.contains("name") && d["name"].is_string() &&
            d["name"].get<std::string>() == p.name) {
            row = &d;
            break;
        }
    }
    if (row == nullptr || !row->contains("id") || !(*row)["id"].is_string()) return std::nullopt;
    auto jobs = client->get("print_jobs", cloud::RestQuery()
                                              .eq("device_id", (*row)["id"].get<std::string>())
                                              .eq("status", "queued")
                                              .select("id,paper_w_in,paper_h_in")
                                              .str());
    if (!jobs) return std::nullopt;
    if (!jobs->is_array()) return 0;
    // The 0.02 inch slack absorbs rounding in stored sizes. For 4 x 6 paper the limits are 4.02
    // and 6.02: a 4.01 x 6 job fits, a 4.1 x 6 job counts. Sides are compared without turning the
    // page, so a 6 x 4 job counts too.
    const float max_w = w_in + 0.02F;
    const float max_h = h_in + 0.02F;
    std::uint64_t n = 0;
    for (const auto& j : *jobs) {
        if (!j.is_object()) continue;
        auto w = j.find("paper_w_in");
        auto h = j.find("paper_h_in");
        // A job that lacks either side, or holds something other than a number there, is passed
        // over; the figure covers only jobs whose size is known.
        if (w == j.end() || h == j.end() || !w->is_number() || !h->is_number()) continue;
        auto jw = static_cast<float>(w->get<double>());
        auto jh = static_cast<float>(h->get<double>());
        if (jw > max_w || jh > max_h) ++n;
    }
    return n;
}

}  // namespace

// Trimming serves only the blank check; the values are handed on as stored. A missing hub row id
// does not block the result here, but cloud_unfit() then has no figure.
std::optional<CloudCoords> legacy_cloud_coords(const HubConfig& cfg) {
    const auto& c = cfg.cloud;
    if (!c.enabled || trim(c.supabase_url).empty() || trim(c.supabase_anon_key).empty() ||
        trim(c.organization_id).empty())
        return std::nullopt;
    return CloudCoords{c.supabase_url, c.supabase_anon_key, c.organization_id, c.hub_row_id};
}

PaperImpact paper_change_impact(const PaperImpactDeps& deps, const std::string& device_id,
                                float w_in, float h_in) {
    struct Found {
        PrinterEntry printer;
        std::optional<CloudCoords> coords;
    };
    // Found holds copies, so nothing points into the configuration once the read ends and the slow
    // calls need no lock.
    auto found = deps.store->read([&](const HubConfig& cfg) -> std::optional<Found> {
        const auto* p = cfg.find_printer(device_id);
        if (p == nullptr) return std::nullopt;
        return Found{*p, deps.cloud ? deps.cloud(cfg) : legacy_cloud_coords(cfg)};
    });
    // An unknown device id is not an error: both figures are simply absent.
    if (!found) return {};
    PaperImpact out;
    out.spool_pending = spool_pending(found->printer);
    out.cloud_unfit = cloud_unfit(found->coords, found->printer, w_in, h_in);
    return out;
}

CommandSpec paper_impact_command(PaperImpactDeps deps) {
    auto d = std::make_shared<PaperImpactDeps>(std::move(deps));
    return {"cmd_get_paper_change_impact",
            CommandKind::Async,
            {{"deviceId", ArgType::Text}, {"wIn", ArgType::Number}, {"hIn", ArgType::Number}},
            {},
            [d](CommandExecutor& exec, const nlohmann::json& a) -> CommandResult {
                auto id = text_arg(a, "deviceId");
                auto w = opt_f32_arg(a, "wIn");
                auto h = opt_f32_arg(a, "hIn");
                if (!id) return std::unexpected(id.error());
                // The outer test catches a value of the wrong form, the inner one a missing value;
                // both get the same text.
                if (!w || !*w) return std::unexpected("参数 wIn 缺失或格式不对");
                if (!h || !*h) return std::unexpected("参数 hIn 缺失或格式不对");
                // Zero is refused and 48 is allowed. NaN fails both comparisons, so it is refused
                // as well.
                auto fits = [](float v) { return v > 0.0F && v <= 48.0F; };
                if (!fits(**w) || !fits(**h))
                    return std::unexpected("纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。");
                PaperImpact got;
                // The task writes its result through a reference to a local, so `got` is read only
                // after run_blocking() has reported success.
                auto ran = exec.run_blocking([&] { got = paper_change_impact(*d, *id, **w, **h); });
                if (!ran) return std::unexpected(ran.error());
                nlohmann::ordered_json j;
                // Both keys are written in either case, with null for an absent figure.
                j["cloud_unfit"] = got.cloud_unfit ? nlohmann::ordered_json(*got.cloud_unfit)
                                                   : nlohmann::ordered_json(nullptr);
                j["spool_pending"] = got.spool_pending ? nlohmann::ordered_json(*got.spool_pending)
                                                       : nlohmann::ordered_json(nullptr);
                return j;
            }};
}

}  // namespace plenwarth::commands
