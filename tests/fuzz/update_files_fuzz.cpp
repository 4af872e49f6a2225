// The readers of the self-update's four files on arbitrary text: the update
// state, the update settings, the receipt queue and the final result of a
// separate updater. Nothing crashes, and what a reader gives is saved as that
// file is written, read again to an equal value and written the same again.
// The first byte picks the file; the rest is its content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "scratch_folder.hpp"
#include "upgrade/receipts.hpp"
#include "upgrade/service_result.hpp"
#include "upgrade/update_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plenwarth::upgrade;
using namespace plenwarth::updater_service_client;

constexpr char kScratch[] = "update-files-fuzz";
const fs::path& folder() { return plenwarth::fuzz::scratch_folder<kScratch>(); }

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) std::abort();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void check_state(std::string_view text) {
    const auto state = parse_update_state(text);
    if (!state) return;
    const auto written = update_state_text(*state);
    if (!written) std::abort();  // what reads is UTF-8, so it can be written
    const auto again = parse_update_state(*written);
    if (!again || !(*again == *state)) std::abort();
    if (update_state_text(*again) != written) std::abort();
}

void check_settings(std::string_view text) {
    const UpdateSettings settings = parse_update_settings(text);
    if (settings.settings_v < 2) std::abort();
    const std::string written = update_settings_text(settings);
    const UpdateSettings again = parse_update_settings(written);
    if (again.auto_update != settings.auto_update ||
        again.confirm_before_install != settings.confirm_before_install ||
        again.settings_v != settings.settings_v)
        std::abort();
    if (update_settings_text(again) != written) std::abort();
}

// The queue as the station reads it from its file; a damaged file reads as
// empty, which saves and reads again as empty too.
void check_receipts(std::string_view text) {
    const fs::path path = folder() / std::string(kReceiptQueueFileName);
    write_text(path, text);
    const auto queue = load_receipt_queue(path);
    if (!save_receipt_queue(path, queue)) std::abort();
    const std::string written = read_text(path);
    const auto again = load_receipt_queue(path);
    if (again != queue) std::abort();
    if (!save_receipt_queue(path, again) || read_text(path) != written) std::abort();
}

// The separate updater's record, written back with its five keys (absent
// values as null) and read again through the station's file reader.
std::string last_result_text(const LastResult& r) {
    nlohmann::ordered_json j;
    j["ok"] = r.ok;
    j["installer_exit_code"] =
        r.installer_exit_code ? nlohmann::ordered_json(*r.installer_exit_code) : nullptr;
    j["relaunched"] = r.relaunched;
    j["error_code"] = r.error_code ? nlohmann::ordered_json(*r.error_code) : nullptr;
    j["command_id"] = r.command_id ? nlohmann::ordered_json(*r.command_id) : nullptr;
    return j.dump();
}

void check_last_result(std::string_view text) {
    const auto result = parse_last_result(text);
    if (!result) return;
    const std::string written = last_result_text(*result);
    write_text(folder() / std::string(kLastResultFileName), written);
    const auto again = read_last_result(folder());
    if (!again || !(*again == *result)) std::abort();
    if (last_result_text(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: check_state(text); break;
        case 1: check_settings(text); break;
        case 2: check_receipts(text); break;
        default: check_last_result(text); break;
    }
    return 0;
}
