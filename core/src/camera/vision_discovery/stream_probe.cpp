/*
 * Finds out what a channel's streams contain by running ffprobe on them and folds the answers into
 * one code. probe_one_channel leads: it pins both URIs to checked addresses, adds the login, gives
 * the prober whatever time is left and merges the outcomes. FfprobeProber runs the tool and hands
 * its exit state and text to classify_ffprobe_result, which reads the JSON on success and searches
 * the error text on failure. The steps share no state but the start time from which the remaining
 * budget is worked out.
 */
#include "camera/vision_discovery/stream_probe.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "camera/video_source.hpp"
#include "camera/vision_discovery/scope.hpp"

namespace plenwarth::vision_discovery {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A half of "a/b": the whole text is one finite decimal number.
std::optional<double> parse_rate_half(std::string_view s) {
    // from_chars does not take a leading plus, so one is removed here; "++5" still fails.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Unsigned is tested first because the library's is_number_integer() is true for unsigned values
// as well. 4294967297 becomes 1; a negative number, a fraction or a string becomes 0.
std::uint32_t low_u32(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
    }
    return 0;
}

// Never negative, so callers can test for exactly zero. Spent time is cut to whole milliseconds:
// 9999.6 ms of a 10000 ms budget still leaves 1 ms.
milliseconds left_of(SteadyClock::time_point start, milliseconds budget) {
    auto spent = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
    return spent >= budget ? milliseconds{0} : budget - spent;
}

}  // namespace

// The entries asked for are the keys parse_ffprobe_stream_fact reads, and level "error" keeps the
// messages that classify_ffprobe_result searches. Change them together.
std::vector<std::string> ffprobe_args(std::string_view url) {
    return {"-v",
            "error",
            "-rtsp_transport",
            "tcp",
            "-protocol_whitelist",
            "rtsp,rtsps,tcp,tls",
            "-show_entries",
            "stream=codec_name,width,height,avg_frame_rate",
            "-of",
            "json",
            std::string(url)};
}

ProbeOutcome FfprobeProber::probe(const std::string& url, milliseconds limit,
                                  std::stop_token /*stop*/) const {
    auto tool = resolve_ffmpeg_program_verified();
    if (!tool) return ProbeOutcome::no_usable_stream();
    ProcessOptions opts;
    opts.argv.push_back((tool->parent_path() / "ffprobe").string());
    for (auto& a : ffprobe_args(url)) opts.argv.push_back(std::move(a));
    opts.timeout = limit;
    opts.max_output = kFfprobeMaxOutput;
    auto run = run_process(opts);
    if (!run) return ProbeOutcome::no_usable_stream();
    // Tested before the exit state: a run stopped at its limit would otherwise be judged by
    // whatever error text it had written so far.
    if (run->timed_out) return ProbeOutcome::timed_out();
    return classify_ffprobe_result(run->success(), lossy_utf8(run->out), lossy_utf8(run->err));
}

ProbeOutcome classify_ffprobe_result(bool success, std::string_view out, std::string_view err) {
    if (success) {
        auto fact = parse_ffprobe_stream_fact(out);
        return fact ? ProbeOutcome::stream(std::move(*fact)) : ProbeOutcome::no_usable_stream();
    }
    // Masked first: a login that holds "401" or "timeout" must not choose
    // the verdict.
    const std::string text = to_lower_unicode(sanitize_ffmpeg_output(err));
    auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
    // "401" as a number of its own: a port or path number that merely holds
    // the digits (":40121/nothing: 404 Not Found") is not a refused login.
    auto has_number = [&](std::string_view n) {
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        // After a hit with a digit beside it the search goes on one character further, so in "port
        // 4012: 401" the first hit is passed over and the second counts.
        for (auto at = text.find(n); at != std::string::npos; at = text.find(n, at + 1)) {
            const bool before = at > 0 && digit(text[at - 1]);
            const bool after = at + n.size() < text.size() && digit(text[at + n.size()]);
            if (!before && !after) return true;
        }
        return false;
    };
    // A refused login wins over a timeout when the text holds both. The digits 403 alone are not
    // enough; the word "forbidden" must follow.
    if (has_number("401") || has("unauthorized") || has("403 forbidden"))
        return ProbeOutcome::unauthorized();
    if (has("timed out") || has("timeout")) return ProbeOutcome::timed_out();
    return ProbeOutcome::no_usable_stream();
}

std::optional<StreamFact> parse_ffprobe_stream_fact(std::string_view out) {
    // With exceptions turned off, text that is not JSON comes back as a discarded value instead of
    // a throw.
    auto doc = nlohmann::json::parse(out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto streams = doc.find("streams");
    if (streams == doc.end() || !streams->is_array() || streams->empty()) return std::nullopt;
    const auto& first = (*streams)[0];
    if (!first.is_object()) return std::nullopt;
    auto codec = first.find("codec_name");
    // The type is tested before get_ref, which throws when the value is not a string.
    if (codec == first.end() || !codec->is_string() || codec->get_ref<const std::string&>().empty())
        return std::nullopt;
    StreamFact fact;
    fact.codec = codec->get<std::string>();
    if (auto w = first.find("width"); w != first.end()) fact.width = low_u32(*w);
    if (auto h = first.find("height"); h != first.end()) fact.height = low_u32(*h);
    if (auto r = first.find("avg_frame_rate"); r != first.end() && r->is_string()) {
        std::string_view rate = r->get_ref<const std::string&>();
        if (auto slash = rate.find('/'); slash != std::string_view::npos) {
            auto a = parse_rate_half(rate.substr(0, slash));
            auto b = parse_rate_half(rate.substr(slash + 1));
            // "30000/1001" gives about 29.97. "0/0" leaves fps absent, and the test on b also
            // rules out a division by zero.
            if (a && b && *a > 0 && *b > 0) fact.fps = *a / *b;
        }
    }
    return fact;
}

// The facts do not depend on the code: with a sub stream that answered and a main stream that
// refused the login, the code is Ok and only the main fact is absent. With sub timed out and main
// refused, the code is AuthFailed.
std::tuple<std::optional<StreamFact>, std::optional<StreamFact>, ProbeCode> merge_probe_outcomes(
    const std::optional<ProbeOutcome>& sub, const std::optional<ProbeOutcome>& main) {
    auto fact_of = [](const std::optional<ProbeOutcome>& o) -> std::optional<StreamFact> {
        if (o && o->kind == ProbeOutcome::Kind::Stream) return o->fact;
        return std::nullopt;
    };
    auto sub_fact = fact_of(sub);
    auto main_fact = fact_of(main);
    auto is = [](const std::optional<ProbeOutcome>& o, ProbeOutcome::Kind k) {
        return o && o->kind == k;
    };
    ProbeCode code;
    if (is(sub, ProbeOutcome::Kind::Stream)) {
        code = ProbeCode::Ok;
    } else if (is(main, ProbeOutcome::Kind::Stream)) {
        code = ProbeCode::OkMainOnly;
    } else if (is(sub, ProbeOutcome::Kind::Unauthorized) ||
               is(main, ProbeOutcome::Kind::Unauthorized)) {
        code = ProbeCode::AuthFailed;
    } else if (is(sub, ProbeOutcome::Kind::TimedOut) || is(main, ProbeOutcome::Kind::TimedOut)) {
        code = ProbeCode::Timeout;
    } else {
        code = ProbeCode::NoStream;
    }
    return {std::move(sub_fact), std::move(main_fact), code};
}

std::optional<std::string> pin_stream_uri_host(std::string_view uri,
                                               const std::vector<LanSubnet>& subnets) {
    auto sep = uri.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view scheme = uri.substr(0, sep);
    std::string_view rest = uri.substr(sep + 3);
    // Without a slash, substr up to npos takes the whole rest as the authority and the path stays
    // empty.
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last "@" ends the user information, since a password may hold one itself:
    // "u:a@b@cam:554" leaves "cam:554".
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    auto hp = parse_host_port(authority);
    if (hp.host.empty()) return std::nullopt;
    auto addrs = resolve_and_check_scope(hp.host, subnets);
    if (!addrs || addrs->empty()) return std::nullopt;
    std::string out(scheme);
    out += "://";
    // Writing the checked address in place of the name means that opening the stream needs no
    // second lookup, which could give a different answer from the one that was checked.
    out += host_for_url(addrs->front().to_string());
    if (hp.port) {
        out += ':';
        out += std::to_string(*hp.port);
    }
    out += path;
    return out;
}

ChannelProbe probe_one_channel(const DiscoveredChannel& channel,
                               const std::optional<RtspCredentials>& credentials,
                               const std::vector<LanSubnet>& subnets, const StreamProber& prober,
                               std::stop_token stop, milliseconds budget) {
    // Taken before the pinning, so slow name lookups use up probing time.
    const auto start = SteadyClock::now();
    const bool one_uri = channel.main_uri == channel.sub_uri;
    auto sub_pin = pin_stream_uri_host(channel.sub_uri, subnets);
    // One URI is pinned once, which saves a lookup and keeps both roles on the same address.
    auto main_pin = one_uri ? sub_pin : pin_stream_uri_host(channel.main_uri, subnets);

    ChannelProbe result;
    // One stream that cannot be pinned sets this flag, even though the other may still be probed.
    result.stream_host_out_of_scope = !sub_pin || !main_pin;

    std::optional<ProbeOutcome> sub_outcome;
    std::optional<ProbeOutcome> main_outcome;
    if (sub_pin && !stop.stop_requested()) {
        auto url = build_rtsp_url(*sub_pin, credentials);
        auto left = left_of(start, budget);
        if (url && left > milliseconds{0}) sub_outcome = prober.probe(*url, left, stop);
    }
    if (main_pin && !stop.stop_requested()) {
        auto left = left_of(start, budget);
        // With no time left for the main stream, a missing sub outcome becomes a timeout, so the
        // channel reads as Timeout and not NoStream. A sub outcome already there is kept and
        // decides the code alone.
        if (left == milliseconds{0}) {
            if (!sub_outcome) sub_outcome = ProbeOutcome::timed_out();
        } else if (one_uri) {
            // The single answer serves both roles, so a stream that answered gives equal facts and
            // the code Ok.
            main_outcome = sub_outcome;
        } else if (auto url = build_rtsp_url(*main_pin, credentials)) {
            main_outcome = prober.probe(*url, left, stop);
        }
    }
    // Reached when no probe ran and the time had not run out: nothing could be pinned, no URL
    // could be built, or a stop was requested.
    if (!sub_outcome && !main_outcome) {
        result.code = ProbeCode::NoStream;
    } else {
        std::tie(result.sub, result.main, result.code) =
            merge_probe_outcomes(sub_outcome, main_outcome);
    }
    return result;
}

}  // namespace plenwarth::vision_discovery
