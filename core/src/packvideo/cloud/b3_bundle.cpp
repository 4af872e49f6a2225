/*
 * Builds the deliverable of a download in its private folder. The blocking entry first runs the
 * transcode, which writes the list, text and image files, runs the video tool over them and
 * removes them; for a kind other than "evidence" that video is the result. Otherwise it fetches
 * the snapshots, describes them in the manifest, moves their bytes into the archive and drops the
 * video. Missing pictures do not fail the bundle, they end up in the note and the id list, whereas
 * a failed cut or archive does.
 */
#include "packvideo/cloud/b3_bundle.hpp"

#include <spdlog/spdlog.h>

#include <set>
#include <system_error>

#include "base/async_wait.hpp"
#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/errno_text.hpp"
#include "base/fmt_format.hpp"
#include "base/json_access.hpp"
#include "base/json_compiled.hpp"
#include "base/log_field.hpp"
#include "base/path_text.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/time_json.hpp"
#include "base/utf8.hpp"
#include "camera/video_source.hpp"
#include "packvideo/cloud/b3_window.hpp"
#include "packvideo/dezizidado/cmdline.hpp"
#include "packvideo/dezizidado/zip_store.hpp"

namespace plenwarth {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Places the brand by its own size: a 200x26 text on 1920x1080 starts at x=1704, y=1040. Without a
// font file the choice is left to the tool.
std::string brand_drawtext(const std::optional<fs::path>& font, std::string_view brand) {
    constexpr std::string_view kStyle =
        "fontsize=26:fontcolor=white@0.88:borderw=1:bordercolor=black@0.5:x=w-text_w-16:y=h-"
        "text_h-14";
    if (font)
        return fmt::format("drawtext=fontfile={}:text='{}':{}", ffmpeg_filter_quote(*font), brand,
                           kStyle);
    return fmt::format("drawtext=text='{}':{}", brand, kStyle);
}

// An unreadable or absent file counts as 0 bytes, so the size check after the transcode rejects it
// the same way as a cut that is too short.
std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::string_view watermark_brand_text() { return build_watermark_brand_text(); }

B3TempPaths b3_temp_paths(const fs::path& dir, std::string_view session_id) {
    const fs::path base = dir / (std::string(kB3TempPrefix) + std::string(session_id));
    B3TempPaths p;
    // replace_extension changes the path in place, hence a fresh copy of the base for each name.
    // It also cuts at the last dot: an id "a.b" gives "pv-b3-a.mp4" here but "pv-b3-a.b.zip" for
    // the archive.
    p.list = fs::path(base).replace_extension("list.txt");
    p.text = fs::path(base).replace_extension("wm.txt");
    p.image = fs::path(base).replace_extension("brand.png");
    p.video = fs::path(base).replace_extension("mp4");
    p.archive = dir / (std::string(kB3TempPrefix) + std::string(session_id) + ".zip");
    return p;
}

Result<std::string> concat_list_content(const std::vector<fs::path>& paths) {
    std::string out;
    for (const auto& p : paths) {
        // The tool reads a relative entry against the list's own folder, not
        // against the folder the path was found from.
        std::error_code ec;
        const fs::path absolute = p.is_absolute() ? p : fs::absolute(p, ec);
        const std::string text = path_text(ec ? p : absolute);
        // A line end would end the entry there and start a directive of the
        // file name's choosing.
        if (text.find_first_of("\r\n") != std::string::npos)
            return fail(std::string(kConcatListLineEnd));
        out += "file '";
        for (char c : text) {
            // Inside single quotes the tool takes everything literally, so a quote has to close
            // the string, add an escaped quote and open it again: it's.mp4 becomes 'it'\''s.mp4'.
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        out += "'\n";
    }
    return out;
}

std::string export_watermark_filter_complex(const std::optional<fs::path>& font,
                                            const fs::path& text_file,
                                            std::string_view brand_text) {
    // scale2ref takes the image first and the video second, so in_w is the video's width while
    // main_w and main_h are the image's. A 600x200 image on a 1920x1080 video becomes 384x128 and
    // lands at x=1520, y=888. The filter also hands the video through as [pv_base], which the
    // overlay then draws on; the 64 px below the image leave room for the brand text.
    return "[0:v]" + watermark_drawtext_filter(font, text_file) +
           "[pv_trace];[1:v]format=rgba,colorchannelmixer=aa=0.8[pv_wm0];[pv_wm0][pv_trace]"
           "scale2ref=w='in_w*0.20':h='in_w*0.20*main_h/main_w'[pv_wm][pv_base];[pv_base][pv_wm]"
           "overlay=x='main_w-overlay_w-16':y='main_h-overlay_h-64'[pv_brand];[pv_brand]" +
           brand_drawtext(font, brand_text) + "[vout]";
}

std::vector<std::string> b3_transcode_args(const fs::path& list, const fs::path& image,
                                           double axis_start, double axis_dur,
                                           std::string_view graph, const fs::path& video) {
    // The order matters: options before an -i belong to that input, those after the last one to
    // the output. So -ss counts on the joined time line of all segments, and -t also ends the
    // looped image, which has no end of its own. -safe 0 admits the absolute paths in the list,
    // "0:a?" lets recordings without sound through, and -y is needed because b3_transcode has
    // already created the video file, empty.
    return {"-hide_banner",
            "-loglevel",
            "error",
            "-f",
            "concat",
            "-safe",
            "0",
            "-i",
            path_text(list),
            "-loop",
            "1",
            "-i",
            path_text(image),
            "-ss",
            fmt::format("{:.3f}", axis_start),
            "-t",
            fmt::format("{:.3f}", axis_dur),
            "-filter_complex",
            std::string(graph),
            "-map",
            "[vout]",
            "-map",
            "0:a?",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-crf",
            "23",
            "-c:a",
            "aac",
            "-movflags",
            "+faststart",
            "-y",
            path_text(video)};
}

std::optional<std::string> evidence_snapshot_entry_name(std::string_view object_key) {
    const auto slash = object_key.rfind('/');
    const std::string_view part =
        slash == std::string_view::npos ? object_key : object_key.substr(slash + 1);
    if (!is_single_path_component(part)) return std::nullopt;
    return "snapshots/" + std::string(part);
}

SnapshotFetchResult b3_fetch_evidence_snapshots(const cloud::MachineApi& api,
                                                std::string_view window_id, std::stop_token stop,
                                                std::size_t total_bytes) {
    SnapshotFetchResult out;
    auto signed_items = api.sign_keyframe_downloads(window_id, stop);
    if (!signed_items) {
        spdlog::warn("dezizidado: 证据包快照图签发失败（按缺图组包）：{}", signed_items.error());
        // When the signing itself fails there are no ids to list as missing, so only the note
        // tells of it.
        out.note =
            fmt::format("事件快照图签发失败（{}），证据包未含快照图。", signed_items.error());
        return out;
    }
    if (signed_items->empty()) {
        out.note = "该窗云端无可签发的事件快照图（无已完成且已上云的快照行），证据包未含快照图。";
        return out;
    }
    std::set<std::string, std::less<>> used;
    std::size_t held = 0;
    std::size_t over_bound = 0;  // items left out by the total bound
    for (const auto& item : *signed_items) {
        // Once one picture broke the bound, later ones are not tried even if they would fit; each
        // is still listed as missing and counted for the warning.
        if (over_bound > 0) {
            ++over_bound;
            out.missing_keyframe_ids.push_back(item.keyframe_id);
            continue;
        }
        auto name = evidence_snapshot_entry_name(item.object_key);
        if (!name) {
            out.missing_keyframe_ids.push_back(item.keyframe_id);
            continue;
        }
        // Keys in different folders may share a last part: after "a/x.jpg", an item k7 with
        // "b/x.jpg" becomes "snapshots/k7-x.jpg".
        if (used.contains(*name)) {
            // The keyframe id goes into the name only when it stays one component.
            if (!is_single_path_component(item.keyframe_id)) {
                out.missing_keyframe_ids.push_back(item.keyframe_id);
                continue;
            }
            std::string_view rest = *name;
            while (rest.starts_with("snapshots/")) rest.remove_prefix(10);
            name = "snapshots/" + item.keyframe_id + "-" + std::string(rest);
        }
        used.insert(*name);
        auto got = api.get_presigned_bytes(item.download_url, stop);
        if (!got && got.error().status == 403) {
            // A refused link is replaced by signing the whole window anew and picking the same id
            // from the fresh list. If the id is no longer there or the signing fails, the first
            // error stands and the item is missing.
            auto again = api.sign_keyframe_downloads(window_id, stop);
            if (again) {
                for (const auto& fresh : *again) {
                    if (fresh.keyframe_id != item.keyframe_id) continue;
                    got = api.get_presigned_bytes(fresh.download_url, stop);
                    break;
                }
            }
        }
        if (!got) {
            spdlog::warn("dezizidado: 证据包快照图拉取失败（kf {}，按缺图组包）：{}",
                         log_field(item.keyframe_id), got.error().message);
            out.missing_keyframe_ids.push_back(item.keyframe_id);
        } else if (got->empty()) {
            out.missing_keyframe_ids.push_back(item.keyframe_id);
        } else if (got->size() > total_bytes - held) {
            // held never exceeds total_bytes, so the subtraction above cannot wrap. With a bound
            // of 100 and 70 held, 30 are left: a picture of 40 sets the count to 1 and, through
            // the check at the top of the loop, ends the fetching.
            over_bound = 1;
            out.missing_keyframe_ids.push_back(item.keyframe_id);
        } else {
            held += got->size();
            out.snapshots.push_back({*name, item.keyframe_id, item.object_key, std::move(*got)});
        }
    }
    if (over_bound > 0)
        spdlog::warn("dezizidado: 证据包快照图合计超过上限（{} 字节），其余 {} 张按缺图组包",
                     total_bytes, over_bound);
    // Each signed item ends in exactly one of the two lists, so the numbers add up: 5 signed with
    // 3 kept gives 2 missing. With none missing the note stays unset.
    if (!out.missing_keyframe_ids.empty()) {
        if (!out.snapshots.empty())
            out.note = fmt::format("事件快照图部分缺失：应有 {} 张、已含 {} 张、缺失 {} 张。",
                                   signed_items->size(), out.snapshots.size(),
                                   out.missing_keyframe_ids.size());
        else
            out.note = fmt::format("事件快照图共 {} 张全部拉取失败，证据包未含快照图。",
                                   signed_items->size());
    }
    return out;
}

std::string b3_manifest(const B3BundleInput& in, const SnapshotFetchResult& snaps,
                        UtcTime generated_at) {
    const std::string generated = format_rfc3339_offset(generated_at);
    // Created as an array, because a default json value is null and a bundle without an event
    // would then show null rather than [].
    json events = json::array();
    if (in.event_id) {
        const auto at = parse_claim_ts(in.event_at);
        // An absent or unreadable event time falls back to the start of the range, so a listed
        // event still has its "at".
        json ev = {{"at", format_rfc3339_offset(at ? *at : in.range_start_at)},
                   {"event_id", *in.event_id}};
        if (in.event_type) ev["type"] = *in.event_type;
        events.push_back(std::move(ev));
    }
    json segments = json::array();
    for (const auto& s : in.segments)
        segments.push_back({{"bytes", s.size},
                            {"file_name", path_text(s.path.filename())},
                            {"start_at", format_rfc3339_offset(s.start)}});
    json snapshots = json::array();
    for (const auto& s : snaps.snapshots)
        snapshots.push_back({{"bytes", s.data.size()},
                             {"entry_name", s.entry_name},
                             {"keyframe_id", s.keyframe_id},
                             {"object_key", s.object_key},
                             {"source", "cloud_sign_download"}});
    // snapshots_missing follows the note and not the id list, so it is also true when the signing
    // failed or returned nothing and no id is known.
    const json manifest = {
        {"event_id", json_access::or_null(in.event_id)},
        {"events", std::move(events)},
        {"generated_at", generated},
        {"hub_id", in.hub_id},
        {"range_end_at", format_rfc3339_offset(in.range_end_at)},
        {"range_start_at", format_rfc3339_offset(in.range_start_at)},
        {"segments", std::move(segments)},
        {"session_id", in.session_id},
        {"shipment_no", in.shipment_no},
        {"snapshots", std::move(snapshots)},
        {"snapshots_missing", snaps.note.has_value()},
        {"snapshots_missing_keyframe_ids", snaps.missing_keyframe_ids},
        {"snapshots_note", json_access::or_null(snaps.note)},
        {"watermark",
         {{"brand", watermark_brand_text()},
          {"generated_at", generated},
          {"session_id", in.session_id},
          {"text", in.watermark_text}}},
        {"window_closed_at", time_or_null(in.window_closed_at)},
        {"window_id", in.window_id},
        {"window_opened_at", time_or_null(in.window_opened_at)},
    };
    return json_access::compact_text(manifest);
}

Result<fs::path> b3_transcode(const B3BundleInput& in, std::stop_token stop) {
    const fs::path dir = in.work_dir ? in.work_dir->path() : fs::path{};
    // A task without a folder is refused here before anything is written; b3_build_bundle_blocking
    // relies on this when it later dereferences work_dir.
    if (dir.empty()) return fail("组包准备失败：" + errno_text(ENOENT));
    const B3TempPaths paths = b3_temp_paths(dir, in.session_id);
    std::vector<fs::path> files;
    files.reserve(in.segments.size());
    for (const auto& s : in.segments) files.push_back(s.path);
    auto list = concat_list_content(files);
    if (!list) return fail("组包准备失败：" + list.error());
    auto remove_preparation = [&] {
        remove_quietly(paths.list);
        remove_quietly(paths.text);
        remove_quietly(paths.image);
    };
    // The video file is made here too, empty and private: the tool writes
    // into it with truncation, so its mode stays 0600.
    const std::pair<const fs::path*, std::string> preparation[] = {
        {&paths.list, std::move(*list)},
        {&paths.text, in.watermark_text},
        {&paths.image, std::string(brand_lockup_png())},
        {&paths.video, std::string()},
    };
    for (std::size_t i = 0; i < std::size(preparation); ++i) {
        if (auto w = write_private_file(*preparation[i].first, preparation[i].second); !w) {
            for (std::size_t j = 0; j < i; ++j) remove_quietly(*preparation[j].first);
            return fail("组包准备失败：" + w.error());
        }
    }
    const auto font = watermark_fontfile();
    const std::string graph = export_watermark_filter_complex(font, paths.text);
    std::vector<std::string> argv{path_text(in.tool_program)};
    for (auto& a :
         b3_transcode_args(paths.list, paths.image, in.axis_start, in.axis_dur, graph, paths.video))
        argv.push_back(std::move(a));
    auto run = run_process({.argv = std::move(argv), .timeout = kB3TranscodeLimit, .stop = stop});
    // Comes before the result is looked at, so that a failed start, a failed run and a success all
    // drop the preparation files.
    remove_preparation();
    if (!run) {
        remove_quietly(paths.video);
        return fail("组包转码启动失败：" + run.error());
    }
    if (!run->success()) {
        spdlog::warn("dezizidado: 组包转码失败（{}）：{}",
                     exit_status_text({run->exit_code, run->signal}),
                     utf8::last_chars(lossy_utf8(run->err), 400));
        remove_quietly(paths.video);
        return fail(std::string(kB3TranscodeFailed));
    }
    const std::uint64_t size = file_size_or_zero(paths.video);
    // A successful exit is not enough: when the requested span lies past the end of the recording,
    // the tool can exit with 0 and leave next to nothing. The warning therefore carries the span
    // and the number of files.
    if (size < kB3MinVideoBytes) {
        spdlog::warn(
            "dezizidado: 组包转码产物异常：size={} axis_start={:.3f} axis_dur={:.3f} files={} "
            "stderr尾：{}",
            size, in.axis_start, in.axis_dur, in.segments.size(),
            sanitize_ffmpeg_output(utf8::last_chars(lossy_utf8(run->err), 400)));
        remove_quietly(paths.video);
        return fail(std::string(kB3TranscodeOddOutput));
    }
    return paths.video;
}

Result<fs::path> b3_build_bundle_blocking(const B3BundleInput& in, const Clock& clock,
                                          std::stop_token stop) {
    auto video = b3_transcode(in, stop);
    if (!video) return video;
    if (in.download_kind != "evidence") return video;
    SnapshotFetchResult snaps;
    if (in.api) {
        snaps = b3_fetch_evidence_snapshots(*in.api, in.window_id, stop);
    } else {
        snaps.note = "事件快照图签发失败（机器通道不可用），证据包未含快照图。";
    }
    // Must come before the loop below moves the pictures out: the manifest reads each picture's
    // size from its data.
    const std::string manifest = b3_manifest(in, snaps, clock.now());
    std::vector<ZipEntry> entries;
    entries.reserve(snaps.snapshots.size() + 2);
    entries.push_back({in.video_entry_name, ZipSource::file(*video)});
    for (auto& s : snaps.snapshots)
        entries.push_back({s.entry_name, ZipSource::bytes(std::move(s.data))});
    entries.push_back({"timeline.json", ZipSource::bytes(manifest)});
    const fs::path archive = b3_temp_paths(in.work_dir->path(), in.session_id).archive;
    // Fetching the snapshots reports no failure on a stop, it only lists missing items; this check
    // keeps such a half filled archive from being written.
    if (stop.stop_requested()) {
        remove_quietly(*video);
        return fail(std::string(kB3TranscodeFailed));
    }
    auto written = zip_store_to_file(archive, entries);
    // The archive takes the video from its file, so the file goes only after that call, on success
    // and failure alike.
    remove_quietly(*video);
    if (!written) return fail(written.error());
    return archive;
}

boost::asio::awaitable<Result<fs::path>> b3_build_bundle(B3BundleInput input,
                                                         std::shared_ptr<Clock> clock,
                                                         std::stop_token stop) {
    // By reference: the parameters live in this frame until the job is done,
    // and g++ 12 may destroy a lambda temporary of a co_await twice.
    co_return co_await run_blocking([&] { return b3_build_bundle_blocking(input, *clock, stop); });
}

}  // namespace plenwarth
