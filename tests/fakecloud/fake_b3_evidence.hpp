#pragma once
// The back end's side of evidence snapshots on a FakeCloud: the machine
// API's keyframe download signing as a model, and the signed picture
// addresses.
//
// - "keyframes/sign-download" (through FakeMachineApi, so credentials and
//   scripted replies work as for every machine route) answers {"ok": true,
//   "items": [...]} with one item per snapshot added, in order:
//   "keyframeId", "objectKey", "downloadUrl" (image_url of a fresh serial
//   key, new on every signing, like an address that expires), "expiresAt".
// - "GET /b3-img/{serial}" answers the picture of the signing that made the
//   serial; a keyframe in forbid_once answers 403 on its first fetch (the
//   address expired), one in fail_always answers 500 every time. Fault route
//   key: "GET /b3-img/{serial}".
//
// Thread-safe.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeB3Evidence {
public:
    static constexpr const char* kSignDownloadPath = "/api/wms/dezi-zidado/keyframes/sign-download";
    static constexpr const char* kImageRoute = "GET /b3-img/{serial}";

    explicit FakeB3Evidence(FakeCloud& cloud);

    // A snapshot of every window (the model does not filter by window).
    void add_snapshot(std::string keyframe_id, std::string object_key, std::string bytes);
    void forbid_once(std::string keyframe_id);
    void fail_always(std::string keyframe_id);
    // Signings and picture fetches answered, in order (window ids; keyframe ids).
    std::vector<std::string> signed_windows() const;
    std::vector<std::string> fetched() const;

private:
    struct Snapshot {
        std::string keyframe_id;
        std::string object_key;
        std::string bytes;
    };
    FakeResponse sign(const FakeRequest& r);
    FakeResponse image(const std::string& serial);

    FakeCloud& cloud_;
    mutable std::mutex mu_;
    std::vector<Snapshot> snapshots_;             // guarded by mu_, as below
    std::map<std::string, std::size_t> serials_;  // serial -> snapshot index
    std::size_t next_serial_ = 0;
    std::set<std::string> forbid_once_;
    std::set<std::string> fail_always_;
    std::vector<std::string> signed_windows_;
    std::vector<std::string> fetched_;
};

}  // namespace plenwarth::test
