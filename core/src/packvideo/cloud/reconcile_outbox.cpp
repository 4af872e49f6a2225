/*
 * Keeps the names of removed segment files that still have to be reported, and the time of the
 * last accepted full list, in a small JSON file. Reading is forgiving: text that does not decode
 * as a whole gives an empty outbox and no error. Saving returns its errors as text and replaces
 * the old file by a rename. A name stands in `deleting` before its file is removed and in
 * `deleted` afterwards; settle_deleting completes that move after an interrupted run.
 */
#include "packvideo/cloud/reconcile_outbox.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/json_io.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "config/paths.hpp"
#include "packvideo/dezizidado/capture_records.hpp"

namespace plenwarth {

using nlohmann::json;

namespace {

// The outbox file's reader.
struct OutboxFile {
    std::vector<std::string> deleted;
    std::optional<UtcTime> last_full_at;
    std::vector<std::string> deleting;
    static const rec::Schema<OutboxFile>& schema() {
        static const rec::Schema<OutboxFile> s{
            "ReconcileOutbox",
            {rec::field("deleted", &OutboxFile::deleted),
             rec::field("last_full_at", &OutboxFile::last_full_at),
             rec::field("deleting", &OutboxFile::deleting)}};
        return s;
    }
};

}  // namespace

void ReconcileOutbox::add_deleted(const std::string& name) {
    if (std::find(deleted.begin(), deleted.end(), name) == deleted.end()) deleted.push_back(name);
}

bool ReconcileOutbox::settle_deleting(const std::filesystem::path& segments_root) {
    if (deleting.empty()) return false;
    for (const auto& name : deleting) {
        std::error_code ec;
        // The link itself is looked at, not its target, so a dangling link still counts as
        // present. Only a definite not_found moves the name to `deleted`; a status that cannot be
        // read drops it like a file still there.
        const auto st = std::filesystem::symlink_status(segments_root / name, ec);
        if (st.type() == std::filesystem::file_type::not_found) add_deleted(name);
    }
    deleting.clear();
    return true;
}

bool ReconcileOutbox::full_due(UtcTime now) const {
    if (!last_full_at) return true;
    if (*last_full_at > now) return false;
    // The limit is inclusive: a list accepted exactly 604,800 s ago is due, one accepted 604,799 s
    // ago is not.
    return now - *last_full_at >= std::chrono::seconds{kFullReconcileEverySecs};
}

std::filesystem::path reconcile_outbox_path() { return config_dir() / "pv-reconcile-outbox.json"; }

ReconcileOutbox parse_reconcile_outbox(std::string_view text) {
    if (!is_valid_utf8(text)) return {};
    // An object only: the record reader would also take an array by position.
    auto node = rec::parse_json(text);
    if (!node || node->kind != rec::Node::Kind::Table) return {};
    OutboxFile file;
    // A true result is a decoding error; whatever was already filled into `file` is then
    // discarded, so no half-read outbox gets out.
    if (rec::decode_record(*node, file, rec::DecodeCtx{.strict_length = true})) return {};
    return ReconcileOutbox{std::move(file.deleted), file.last_full_at, std::move(file.deleting)};
}

ReconcileOutbox load_reconcile_outbox(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return {};
    return parse_reconcile_outbox(*text);
}

std::expected<std::string, std::string> reconcile_outbox_text(const ReconcileOutbox& outbox) {
    try {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["deleted"] = outbox.deleted;
        if (!outbox.deleting.empty()) j["deleting"] = outbox.deleting;
        // Set to null first so that the key is present without a full list too; the assignment
        // below replaces the value and keeps the key's place.
        j["last_full_at"] = nullptr;
        if (outbox.last_full_at) j["last_full_at"] = format_rfc3339(*outbox.last_full_at);
        // dump() throws on a string that is not valid UTF-8, which the handler turns into the
        // error text.
        return j.dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("对账待办序列化失败：") + e.what());
    }
}

std::expected<void, std::string> save_reconcile_outbox(const std::filesystem::path& path,
                                                       const ReconcileOutbox& outbox) {
    auto text = reconcile_outbox_text(outbox);
    if (!text) return std::unexpected(std::move(text.error()));
    auto written = write_file_via(path, tmp_sibling(path), *text);
    if (!written)
        return std::unexpected((written.error().step == WriteStep::Write
                                    ? "写对账待办失败："
                                    : "对账待办落盘改名失败：") +
                               written.error().text);
    return {};
}

json reconcile_body(const std::vector<std::string>& names, const char* mode) {
    return json{{"fileNames", names}, {"mode", mode}};
}

}  // namespace plenwarth
