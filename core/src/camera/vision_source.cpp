/*
 * Turns a registered camera into ffmpeg input arguments and works out the stream addresses of
 * ONVIF devices. An adapter chosen by its code builds the arguments; the ONVIF one prefers its
 * cache of resolved addresses and falls back to the registered ones. refresh_resolution_typed
 * fills that cache: it lists the profiles, groups them by video source, picks the largest and
 * smallest of the wanted channel and asks for their URIs. One mutex guards the cache, which
 * with_persistence also ties to a file. Discovery goes through enumerate_all, which shares the
 * grouping but leaves the cache alone.
 */
#include "camera/vision_source.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/log_field.hpp"
#include "base/text.hpp"
#include "camera/video_source.hpp"

namespace plenwarth {

namespace {

constexpr std::string_view kCachePersistWarning = "vision onvif: 解析缓存落盘失败（不影响拉流）：";
constexpr std::string_view kNoChannelText =
    "ONVIF 设备没有返回任何通道，请检查设备是否在线、ONVIF 是否已开启";

// Absent, empty and all-space text count alike, so a field holding only spaces acts as not filled
// in.
bool blank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }

// Widened before the multiplication: 65536 by 65536 is 2^32, which a 32-bit product would wrap to
// 0.
std::uint64_t area(const OnvifChannel& c) {
    return static_cast<std::uint64_t>(c.width) * static_cast<std::uint64_t>(c.height);
}

// Largest and smallest member by area; the first of equal areas wins both.
std::pair<const OnvifChannel*, const OnvifChannel*> main_and_sub(
    const std::vector<const OnvifChannel*>& group) {
    // The group must not be empty. A group of one gives the same profile for both roles, and a
    // profile of size 0 by 0 counts as the smallest.
    const OnvifChannel* main = group.front();
    const OnvifChannel* sub = group.front();
    for (const OnvifChannel* c : group) {
        if (area(*c) > area(*main)) main = c;
        if (area(*c) < area(*sub)) sub = c;
    }
    return {main, sub};
}

}  // namespace

// ---- the registered camera ------------------------------------------------

std::string VisionSourceSpec::effective_ref(bool main) const {
    // A blank role falls back to source_ref, not to the other role: with only stream_main filled
    // in, asking for the sub stream gives source_ref.
    const auto& role = main ? stream_main : stream_sub;
    if (!blank(role)) return std::string(trim(*role));
    return std::string(trim(source_ref));
}

// Looks at stream_sub alone; a filled stream_main does not make the camera a two-stream one.
bool VisionSourceSpec::is_single_stream() const { return blank(stream_sub); }

Status VisionSourceSpec::validate(bool allow_dev_sources) const {
    const std::string_view code = trim(adapter_code);
    // Must come before the lookup by code, which gives null for a replay source that is not
    // allowed and would lead to the message about an unknown code.
    if (code == kAdapterFileReplay && !allow_dev_sources)
        return fail("文件回放源只供开发自测使用，生产环境不能选——请改用真实摄像头源");
    if (code.empty()) return fail("这台摄像头还没有指定接入方式（adapter_code 为空），请重新登记");
    if (!vision_adapter_by_code(code, allow_dev_sources)) {
        std::string known;
        for (auto c : vision_adapter_codes(allow_dev_sources)) {
            if (!known.empty()) known += "、";
            known += c;
        }
        return fail(fmt::format("不认识的接入方式「{}」，已支持的接入方式：{}", code, known));
    }
    // The main role stands for both fields here: either stream_main or source_ref is enough.
    if (code == kAdapterGenericRtsp && effective_ref(true).empty())
        return fail("这台摄像头还没有填写地址（source_ref 为空），请补上摄像头地址");
    // An ONVIF camera can do with the recorder's host alone, because service_base takes that first
    // and the stream addresses come from the device.
    if (code == kAdapterGenericOnvifRtsp && blank(nvr_host) && effective_ref(true).empty())
        return fail(
            "这台摄像头既没有填 NVR "
            "地址、也没有填摄像头地址，无法连接，请补上其中一个");
    return {};
}

// ---- adapters -------------------------------------------------------------

Result<std::vector<std::string>> rtsp_input_args(const VisionSourceSpec& spec, bool main,
                                                 std::optional<std::string_view> resolved) {
    // A resolved address wins over the registered one; a blank one counts as not resolved. The
    // login is added only here, from the spec, since set_resolved strips it from what it stores.
    std::string address;
    if (resolved && !trim(*resolved).empty())
        address = std::string(trim(*resolved));
    else
        address = spec.effective_ref(main);
    auto url = build_rtsp_url(address, spec.credentials);
    if (!url) return fail(std::move(url.error()));
    // ffmpeg applies options to the input that follows them, so the transport and whitelist must
    // stand before "-i".
    return std::vector<std::string>{
        "-rtsp_transport", "tcp", "-protocol_whitelist", std::string(kRtspProtocolWhitelist), "-i",
        std::move(*url)};
}

Result<std::vector<std::string>> GenericRtspAdapter::input_args(const VisionSourceSpec& spec,
                                                                bool main) const {
    // No resolved address is passed, so this adapter uses the registered one for either role.
    return rtsp_input_args(spec, main, std::nullopt);
}

Result<std::vector<std::string>> UsbHubAdapter::input_args(const VisionSourceSpec& spec,
                                                           bool /*main*/) const {
    // The capture mode is fixed at 1280 by 720 and 30 frames per second, and both roles get the
    // same arguments because a device has one input here.
    SourceInputCtx ctx;
    ctx.device = spec.source_ref;
    ctx.width = 1280;
    ctx.height = 720;
    ctx.fps = 30;
    ctx.capture_auto = false;
    return UvcSource{}.ffmpeg_input_args(ctx);
}

Result<std::vector<std::string>> FileReplayAdapter::input_args(const VisionSourceSpec& spec,
                                                               bool /*main*/) const {
    const std::string_view path = trim(spec.source_ref);
    if (path.empty()) return fail("文件回放源还没有指定素材文件路径");
    // "-re" reads the file at its own frame rate and "-stream_loop -1" repeats it without end, so
    // it behaves like a live camera. The whitelist "file" keeps the path from opening a network
    // protocol.
    return std::vector<std::string>{"-re", "-stream_loop",   "-1", "-protocol_whitelist", "file",
                                    "-i",  std::string(path)};
}

// Keep in step with vision_adapter_by_code. validate() lists these codes, in this order, when it
// meets an unknown one.
std::vector<std::string_view> vision_adapter_codes(bool allow_dev_sources) {
    std::vector<std::string_view> out{kAdapterGenericRtsp, kAdapterGenericOnvifRtsp,
                                      kAdapterHubUvc};
    if (allow_dev_sources) out.push_back(kAdapterFileReplay);
    return out;
}

// Null for an unknown code, and for the replay source when development sources are not allowed;
// callers must test the result.
std::unique_ptr<VisionAdapter> vision_adapter_by_code(std::string_view code,
                                                      bool allow_dev_sources) {
    code = trim(code);
    if (code == kAdapterHubUvc) return std::make_unique<UsbHubAdapter>();
    if (code == kAdapterGenericRtsp) return std::make_unique<GenericRtspAdapter>();
    // An adapter made here starts with an empty cache and no file; only with_persistence loads and
    // keeps one.
    if (code == kAdapterGenericOnvifRtsp) return std::make_unique<OnvifAdapter>();
    if (code == kAdapterFileReplay && allow_dev_sources)
        return std::make_unique<FileReplayAdapter>();
    return nullptr;
}

// ---- ONVIF channels --------------------------------------------------------

std::expected<ChannelListing, OnvifError> enumerate_channels_typed_counted(
    std::string_view base, const std::optional<RtspCredentials>& creds,
    std::chrono::milliseconds timeout, std::stop_token stop) {
    auto profiles = get_profiles_typed(base, creds, timeout);
    if (!profiles) return std::unexpected(std::move(profiles.error()));
    ChannelListing out;
    // Counted before any URI is asked for, so enumerate_all can tell a device without profiles
    // from one whose profiles all failed.
    out.profile_count = profiles->size();
    for (auto& p : *profiles) {
        // A stop is noticed only between profiles; a request already under way is waited for.
        // Channels found so far are dropped with the error.
        if (stop.stop_requested()) return std::unexpected(OnvifError::other("stopped"));
        auto uri = get_stream_uri(base, p.token, creds, timeout);
        if (!uri) {
            spdlog::warn("vision onvif: profile {} 取流地址失败，跳过：{}", log_field(p.token),
                         log_field(uri.error()));
            continue;
        }
        // The token is moved only now, after the request and the warning above have used it.
        out.channels.push_back(OnvifChannel{std::move(p.token), std::move(p.name), std::move(*uri),
                                            std::move(p.encoding), std::move(p.source_token),
                                            p.width, p.height});
    }
    return out;
}

// Groups appear in the order in which their source token is first seen, and that position is the
// channel number used elsewhere: tokens A, B, A give group 0 with two profiles and group 1 with
// one. Profiles with a blank token share one group. The result points into `channels`, which must
// outlive it and must not be resized meanwhile.
std::vector<std::vector<const OnvifChannel*>> group_profiles(
    const std::vector<OnvifChannel>& channels) {
    std::vector<std::vector<const OnvifChannel*>> groups;
    std::vector<std::string_view> keys;
    for (const auto& c : channels) {
        const std::string_view key = trim(c.source_token);
        std::size_t i = 0;
        while (i < keys.size() && keys[i] != key) ++i;
        if (i == keys.size()) {
            keys.push_back(key);
            groups.emplace_back();
        }
        groups[i].push_back(&c);
    }
    return groups;
}

Result<std::pair<OnvifChannel, OnvifChannel>> select_channel_profiles_detailed(
    const std::vector<OnvifChannel>& channels, std::optional<std::int32_t> channel_no) {
    if (channels.empty()) return fail(std::string(kNoChannelText));
    // A camera registered without a channel number takes the first group.
    const std::int64_t n = channel_no.value_or(0);
    if (n < 0)
        return fail(
            fmt::format("登记的通道号 {} 不对：通道号不能是负数，请改成 0 或正整数后重新登记", n));
    // Blank tokens would fall into one group and shift the positions behind it, so a number above
    // 0 needs a token on every profile. Channel 0 is let through without this test.
    if (n > 0) {
        for (const auto& c : channels)
            if (trim(c.source_token).empty())
                return fail(
                    "设备枚举结果缺少视频源标识（SourceToken），无法确认各通道的对应关"
                    "系，"
                    "已拒绝猜选流——请核对登记的通道号，或换用手工登记流地址的方式");
    }
    const auto groups = group_profiles(channels);
    // The number counts from 0: 1 picks the second group. `channels` is not empty, so there is at
    // least one group and channel 0 is always found.
    if (static_cast<std::uint64_t>(n) < groups.size()) {
        const auto [main, sub] = main_and_sub(groups[static_cast<std::size_t>(n)]);
        // Copies, so the pair stays valid when the caller later changes the list.
        return std::pair{*main, *sub};
    }
    if (n > 0 && groups.size() == 1)
        return fail(
            fmt::format("登记的是第 {0} 通道，但设备只枚举到 1 "
                        "个视频源，无法确认它就是第 {0} 通道，"
                        "已拒绝使用其它通道的画面——请核对登记的通道号",
                        n));
    // Reached only with a number above 0 and two or more groups. With four groups, number 4 is
    // refused and the text names 0 to 3.
    return fail(
        fmt::format("登记的是第 {} 通道，但设备只枚举到 {} 个通道（编号 "
                    "0 到 {}），通道号超出范围——请核对登记的通道号",
                    n, groups.size(), groups.size() - 1));
}

// Reads only the digits at the very end: "src_12" gives 12 and "src3a" gives nothing. A number too
// large for 64 bits also gives nothing, by way of the from_chars error.
std::optional<std::int64_t> source_token_trailing_number(std::string_view token) {
    token = trim(token);
    std::size_t start = token.size();
    while (start > 0 && token[start - 1] >= '0' && token[start - 1] <= '9') --start;
    if (start == token.size()) return std::nullopt;
    std::int64_t v = 0;
    const auto digits = token.substr(start);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// The number is always the position; the hints only decide the flag, which map_channel_numbers
// passes on as ordinal_fallback. A set flag means the device's own numbering does not back up the
// position.
std::vector<std::pair<std::int32_t, bool>> assign_channel_numbers(
    const std::vector<std::optional<std::int64_t>>& hints) {
    const std::size_t k = hints.size();
    std::vector<std::pair<std::int32_t, bool>> out(k);
    for (std::size_t i = 0; i < k; ++i) out[i] = {static_cast<std::int32_t>(i), false};

    bool any = false, all = true, from0 = true, from1 = true;
    for (std::size_t i = 0; i < k; ++i) {
        const auto& h = hints[i];
        any = any || h.has_value();
        all = all && h.has_value();
        const auto pos = static_cast<std::int64_t>(i);
        from0 = from0 && h && *h == pos;
        from1 = from1 && h && *h == pos + 1;
    }
    // No flag is set when there are no hints to contradict the positions, or when all hints count
    // up without a gap from 0 or from 1, as {1, 2, 3} does. An empty list ends here too.
    if (!any || (all && (from0 || from1))) return out;

    // z and o record whether some hint fits counting from 0 or from 1. If just one base fits, only
    // the entries that miss it are flagged: {0, 1, 5} fits base 0 and flags the third. {0, 1, 3}
    // fits both bases, since 3 is position 2 plus 1, and {5, 6} fits neither; in both cases every
    // entry is flagged.
    bool z = false, o = false;
    for (std::size_t i = 0; i < k; ++i) {
        const auto pos = static_cast<std::int64_t>(i);
        z = z || (hints[i] && *hints[i] == pos);
        o = o || (hints[i] && *hints[i] == pos + 1);
    }
    for (std::size_t i = 0; i < k; ++i) {
        const auto pos = static_cast<std::int64_t>(i);
        if (z && !o)
            out[i].second = !(hints[i] && *hints[i] == pos);
        else if (o && !z)
            out[i].second = !(hints[i] && *hints[i] == pos + 1);
        else
            out[i].second = true;
    }
    return out;
}

std::vector<DiscoveredChannel> map_channel_numbers(const std::vector<OnvifChannel>& channels) {
    const auto groups = group_profiles(channels);
    std::vector<std::optional<std::int64_t>> hints;
    hints.reserve(groups.size());
    // One profile speaks for its group, since all members have the same token once trimmed.
    for (const auto& g : groups)
        hints.push_back(source_token_trailing_number(g.front()->source_token));
    const auto numbers = assign_channel_numbers(hints);

    std::vector<DiscoveredChannel> out;
    out.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto [main, sub] = main_and_sub(groups[i]);
        DiscoveredChannel d;
        // The main profile's name comes first, then the first name in the group that is not blank;
        // if there is none, the name stays empty.
        if (!trim(main->name).empty()) {
            d.name = main->name;
        } else {
            for (const OnvifChannel* c : groups[i])
                if (!trim(c->name).empty()) {
                    d.name = c->name;
                    break;
                }
        }
        d.main_uri = main->uri;
        d.main_encoding = main->encoding;
        d.sub_uri = sub->uri;
        d.sub_encoding = sub->encoding;
        // The group's position, the same count from 0 that select_channel_profiles_detailed takes
        // as its channel number.
        d.channel_no = numbers[i].first;
        d.main_width = main->width;
        d.main_height = main->height;
        d.sub_width = sub->width;
        d.sub_height = sub->height;
        d.ordinal_fallback = numbers[i].second;
        out.push_back(std::move(d));
    }
    return out;
}

// ---- the ONVIF adapter -----------------------------------------------------

OnvifAdapter::OnvifAdapter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<OnvifAdapter> OnvifAdapter::with_persistence(
    const std::filesystem::path& config_dir, std::shared_ptr<const Clock> clock) {
    auto adapter = std::make_shared<OnvifAdapter>(std::move(clock));
    adapter->persist_path_ = config_dir / kResolvedCacheFileName;
    // A missing, unreadable or malformed file costs one resolution round per
    // camera; it is neither an error nor worth a log line.
    if (auto text = read_file(*adapter->persist_path_)) {
        // No lock is needed: nobody else holds the adapter yet. The parser gives the whole map or
        // nothing, so the cache never starts from part of a file.
        if (auto map = parse_resolved_cache(*text)) adapter->resolved_ = std::move(*map);
    }
    return adapter;
}

// Camera "c7" has the keys "c7|main" and "c7|sub". They are also the keys in the cache file, so
// with other suffixes the entries already saved would no longer be found.
std::string OnvifAdapter::cache_key(std::string_view camera_id, bool main) {
    return std::string(camera_id) + (main ? "|main" : "|sub");
}

std::uint64_t OnvifAdapter::now_unix() const {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    // A clock before 1970 gives 0, where the plain cast would wrap to a huge time.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<std::vector<std::string>> OnvifAdapter::input_args(const VisionSourceSpec& spec,
                                                          bool main) const {
    // Uses the cached entry whatever its age; resolved_entry_fresh is the one that looks at age.
    // The copy must live until the call below returns, because a view of its URI is passed on.
    const auto entry = resolved_entry(spec.camera_id, main);
    return rtsp_input_args(spec, main,
                           entry ? std::optional<std::string_view>(entry->uri) : std::nullopt);
}

// The recorder's host wins. Otherwise the host part is cut out of source_ref: "u:p@cam/s1" leaves
// "cam", which is returned with an http scheme in front. Nothing when both are blank or no host
// remains.
std::optional<std::string> OnvifAdapter::service_base(const VisionSourceSpec& spec) {
    if (!blank(spec.nvr_host)) return base_url_from_host(*spec.nvr_host);
    const std::string_view ref = trim(spec.source_ref);
    if (ref.empty()) return std::nullopt;
    std::string_view rest = ref;
    if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
        rest = rest.substr(sep + 3);
        if (const auto second = rest.find("://"); second != std::string_view::npos)
            rest = rest.substr(0, second);
    }
    // The path goes first, so that an "@" inside it cannot be taken for the end of the user
    // information.
    rest = rest.substr(0, rest.find('/'));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (rest.empty()) return std::nullopt;
    return "http://" + std::string(rest);
}

std::expected<std::vector<OnvifChannel>, RefreshError> OnvifAdapter::refresh_resolution_typed(
    const VisionSourceSpec& spec, std::chrono::milliseconds request_timeout,
    std::chrono::milliseconds budget) {
    const auto base = service_base(spec);
    if (!base)
        return std::unexpected(
            RefreshError{RefreshError::Kind::Selection,
                         "这台摄像头没有可用的 ONVIF 地址（未填 NVR 地址/摄像头地址）"});
    // Every request of one resolution shares the budget: a slow device ends
    // it, however many profiles it lists.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    // May be negative once the deadline has passed, so callers test for zero or less.
    const auto time_left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
    };
    const auto out_of_time = [] {
        return std::unexpected(RefreshError{RefreshError::Kind::Request, "ONVIF 解析超出总时限"});
    };
    auto profiles =
        get_profiles_typed(*base, spec.credentials, std::min(request_timeout, time_left()));
    if (!profiles) {
        // A spent budget hides the device's own error, even a refused login, and is reported as a
        // Request failure.
        if (time_left().count() <= 0) return out_of_time();
        const auto kind = profiles.error().kind == OnvifError::Kind::AuthRejected
                              ? RefreshError::Kind::Auth
                              : RefreshError::Kind::Request;
        return std::unexpected(RefreshError{kind, profiles.error().message()});
    }
    std::vector<OnvifChannel> channels;
    for (auto& p : *profiles)
        channels.push_back(OnvifChannel{std::move(p.token),
                                        std::move(p.name),
                                        {},
                                        std::move(p.encoding),
                                        std::move(p.source_token),
                                        p.width,
                                        p.height});
    // The stream URI is asked only of the profiles the selection picks; one
    // that gives none leaves the list and the selection runs again.
    while (true) {
        // Each round either returns or removes at least one profile, so the loop ends, at the
        // latest here with an empty list.
        if (channels.empty())
            return std::unexpected(
                RefreshError{RefreshError::Kind::Selection, std::string(kNoChannelText)});
        auto chosen = select_channel_profiles_detailed(channels, spec.channel_no);
        if (!chosen)
            return std::unexpected(
                RefreshError{RefreshError::Kind::Selection, std::move(chosen.error())});
        std::optional<std::string> failed;
        for (const OnvifChannel* picked : {&chosen->first, &chosen->second}) {
            // The picks are copies, so the entry is looked up again by token and the URI is stored
            // in the list, where later rounds can see it.
            auto it = std::find_if(channels.begin(), channels.end(),
                                   [&](const OnvifChannel& c) { return c.token == picked->token; });
            // Already known: main and sub are the same profile, or an earlier round got it. With
            // sizes A > B > C, if A answers and C fails, the next round picks A and B and asks
            // only for B.
            if (!it->uri.empty()) continue;
            const auto left = time_left();
            if (left.count() <= 0) return out_of_time();
            auto uri =
                get_stream_uri(*base, it->token, spec.credentials, std::min(request_timeout, left));
            if (!uri) {
                if (time_left().count() <= 0) return out_of_time();
                spdlog::warn("vision onvif: profile {} 取流地址失败，跳过：{}",
                             log_field(it->token), log_field(uri.error()));
                // A copy of the token, since the erase below shifts the list and leaves `it`
                // unusable.
                failed = it->token;
                break;
            }
            it->uri = std::move(*uri);
        }
        if (failed) {
            std::erase_if(channels, [&](const OnvifChannel& c) { return c.token == *failed; });
            continue;
        }
        const auto find = [&](const std::string& token) -> const OnvifChannel& {
            return *std::find_if(channels.begin(), channels.end(),
                                 [&](const OnvifChannel& c) { return c.token == token; });
        };
        const OnvifChannel& main = find(chosen->first.token);
        const OnvifChannel& sub = find(chosen->second.token);
        // The cache is written only once both URIs are known, so a failed resolution leaves the
        // earlier entries as they were.
        set_resolved(spec.camera_id, true, main.uri, main.encoding, main.width, main.height);
        set_resolved(spec.camera_id, false, sub.uri, sub.encoding, sub.width, sub.height);
        // Profiles that were not picked are returned with an empty URI, because the device was
        // never asked for theirs.
        return channels;
    }
}

std::expected<std::vector<DiscoveredChannel>, OnvifError> OnvifAdapter::enumerate_all(
    std::string_view base, const std::optional<RtspCredentials>& creds,
    std::chrono::milliseconds request_timeout, std::stop_token stop) {
    auto listing = enumerate_channels_typed_counted(base, creds, request_timeout, stop);
    if (!listing) return std::unexpected(std::move(listing.error()));
    // Profiles without a single usable URI are an error; a device that lists no profiles at all
    // gives an empty result instead.
    if (listing->profile_count > 0 && listing->channels.empty())
        return std::unexpected(OnvifError::other("no_stream_uri"));
    return map_channel_numbers(listing->channels);
}

void OnvifAdapter::set_resolved(std::string_view camera_id, bool main, std::string_view uri,
                                std::string_view codec, std::uint32_t width, std::uint32_t height) {
    // The login is cut from the URI before it reaches the map or the file; rtsp_input_args puts it
    // back from the spec.
    ResolvedStream entry{strip_userinfo(uri), std::string(codec), width, height, now_unix()};
    std::lock_guard lock(mutex_);
    resolved_.insert_or_assign(cache_key(camera_id, main), std::move(entry));
    // Written while the lock is held, so that files are saved in the same order as the changes to
    // the map.
    persist_locked(resolved_);
}

std::optional<ResolvedStream> OnvifAdapter::resolved_entry(std::string_view camera_id,
                                                           bool main) const {
    std::lock_guard lock(mutex_);
    const auto it = resolved_.find(cache_key(camera_id, main));
    if (it == resolved_.end()) return std::nullopt;
    // A copy, so the caller can use it after the lock is gone.
    return it->second;
}

std::optional<ResolvedStream> OnvifAdapter::resolved_entry_fresh(std::string_view camera_id,
                                                                 bool main) const {
    auto entry = resolved_entry(camera_id, main);
    if (!entry) return std::nullopt;
    const std::uint64_t now = now_unix();
    // An entry stamped later than now, as after the clock was set back, gets age 0 instead of an
    // unsigned wrap to a huge age.
    const std::uint64_t age = now > entry->resolved_at_unix ? now - entry->resolved_at_unix : 0;
    // The limit itself is already stale: an entry is fresh only while its age is below it.
    if (age >= static_cast<std::uint64_t>(kResolvedFreshFor.count())) return std::nullopt;
    return entry;
}

// Drops both roles together and saves once, even when neither was there.
void OnvifAdapter::invalidate_resolved(std::string_view camera_id) {
    std::lock_guard lock(mutex_);
    for (bool main : {true, false}) {
        const auto it = resolved_.find(cache_key(camera_id, main));
        if (it != resolved_.end()) resolved_.erase(it);
    }
    persist_locked(resolved_);
}

// The caller must hold mutex_, since `map` is the live cache. A failure here is only logged: the
// entries in memory stay in use, and just a restart loses them.
void OnvifAdapter::persist_locked(const Map& map) const {
    if (!persist_path_) return;
    const auto dir = persist_path_->parent_path();
    if (dir.empty()) {
        spdlog::warn("{}落盘路径无父目录", kCachePersistWarning);
        return;
    }
    if (auto made = create_dirs(dir); !made) {
        spdlog::warn("{}{}", kCachePersistWarning, made.error());
        return;
    }
    std::string text;
    // dump() throws when a string is not valid UTF-8, which can happen with text that came from a
    // device.
    try {
        text = resolved_cache_text(map);
    } catch (const std::exception& e) {
        spdlog::warn("{}{}", kCachePersistWarning, e.what());
        return;
    }
    // Mode 0600 lets only the owner read and write the file.
    auto written = write_file_via(*persist_path_, dir / kResolvedCacheTempName, text, 0600);
    if (!written) spdlog::warn("{}{}", kCachePersistWarning, written.error().text);
}

// The map gives the keys in sorted order and ordered_json keeps the fields as inserted, so equal
// maps give equal text. parse_resolved_cache needs these same field names.
std::string resolved_cache_text(const std::map<std::string, ResolvedStream, std::less<>>& map) {
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    for (const auto& [key, e] : map) {
        nlohmann::ordered_json entry;
        entry["uri"] = e.uri;
        entry["codec"] = e.codec;
        entry["width"] = e.width;
        entry["height"] = e.height;
        entry["resolved_at_unix"] = e.resolved_at_unix;
        root[key] = std::move(entry);
    }
    return root.dump(2);
}

// All or nothing: one entry with a missing field or a wrong type discards the whole text, and the
// cameras are then resolved again. Extra fields are ignored.
std::optional<std::map<std::string, ResolvedStream, std::less<>>> parse_resolved_cache(
    std::string_view text) {
    const auto root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    // The parser reads every integer without a sign as unsigned.
    auto u32 = [](const nlohmann::json& v) -> std::optional<std::uint32_t> {
        // Refuses -1, 1.0 and 4294967296 instead of cutting them to 32 bits.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    };
    std::map<std::string, ResolvedStream, std::less<>> out;
    for (const auto& [key, v] : root.items()) {
        if (!v.is_object()) return std::nullopt;
        const auto uri = v.find("uri");
        const auto codec = v.find("codec");
        const auto width = v.find("width");
        const auto height = v.find("height");
        const auto at = v.find("resolved_at_unix");
        if (uri == v.end() || codec == v.end() || width == v.end() || height == v.end() ||
            at == v.end())
            return std::nullopt;
        if (!uri->is_string() || !codec->is_string() || !at->is_number_unsigned())
            return std::nullopt;
        const auto w = u32(*width);
        const auto h = u32(*height);
        if (!w || !h) return std::nullopt;
        out.emplace(key, ResolvedStream{uri->get<std::string>(), codec->get<std::string>(), *w, *h,
                                        at->get<std::uint64_t>()});
    }
    return out;
}

}  // namespace plenwarth
