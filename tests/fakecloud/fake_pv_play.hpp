#pragma once
// The tables a local play reads and writes, on a FakeCloud:
// - "pack_video_fetch_requests": play session rows (id, hub_id, window_id,
//   mode, status, created_at; the station writes status, error and
//   completed_at). With Columns::WithoutMode the table has no "mode" column,
//   as older back ends: a query naming it answers 400.
// - "pack_video_windows": packing windows (id, opened_at, closed_at).
// Each table has routes of its own (kSessionReadRoute, kSessionPatchRoute,
// kWindowReadRoute), so a fault can be scripted for one of them.
//
// Standalone: a test makes one beside its FakeCloud (it sets the session
// table's schema, so make it after a FakePackVideo when both are used).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakePvPlay {
public:
    static constexpr const char* kSessions = "pack_video_fetch_requests";
    static constexpr const char* kWindows = "pack_video_windows";
    static constexpr const char* kSessionReadRoute = "GET /rest/v1/pack_video_fetch_requests";
    static constexpr const char* kSessionPatchRoute = "PATCH /rest/v1/pack_video_fetch_requests";
    static constexpr const char* kWindowReadRoute = "GET /rest/v1/pack_video_windows";

    enum class Columns { WithMode, WithoutMode };

    explicit FakePvPlay(FakeCloud& cloud, Columns columns = Columns::WithMode);

    // Adds a session row {"id", "hub_id", "window_id", "status", "created_at"}
    // and "mode" when given; `extra` members are merged over it (null removes).
    void add_session(const std::string& id, const std::string& hub_id,
                     const std::optional<std::string>& window_id, const std::string& status,
                     const std::optional<std::string>& mode = "stream",
                     const nlohmann::json& extra = nlohmann::json::object());
    // The session row now (null when there is none).
    nlohmann::json session(const std::string& id) const;
    // Changes one session's status as the cloud would.
    void set_session_status(const std::string& id, const std::string& status);

    // Adds a window row; absent times are left out of it.
    void add_window(const std::string& id, const std::optional<std::string>& opened_at,
                    const std::optional<std::string>& closed_at);

    // The requests to one table, in order (all methods).
    std::vector<FakeRequest> requests_to(const std::string& table) const;
    // The bodies of the PATCH requests to the session table, in order.
    std::vector<nlohmann::json> session_patches() const;

private:
    FakeCloud& cloud_;
};

}  // namespace plenwarth::test
