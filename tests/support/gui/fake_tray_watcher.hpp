#pragma once
// A stand-in for the desktop's tray host: owns org.kde.StatusNotifierWatcher
// on a session bus and records the status items that register with it, so a
// test can read an item's title and menu and click its menu entries. It says
// a host is registered with it, or that none is (set_host).
//
// It serves the bus from a thread of its own (its own GLib main context), so
// the test thread may block or run the program under test meanwhile.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace plenwarth::test {

struct TrayItemRef {
    std::string bus_name;     // the item's owner on the bus
    std::string object_path;  // its StatusNotifierItem object
};

struct TrayMenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool visible = true;
};

class FakeTrayWatcher {
public:
    // Connects to `bus_address` and owns the watcher name; null with the
    // reason when it cannot. `host`: whether a tray host is registered with
    // it (IsStatusNotifierHostRegistered); false stands for a watcher whose
    // panel went away.
    static std::unique_ptr<FakeTrayWatcher> start(const std::string& bus_address,
                                                  std::string& why_not, bool host = true);
    ~FakeTrayWatcher();
    FakeTrayWatcher(const FakeTrayWatcher&) = delete;
    FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

    // A host registers with the watcher (true) or leaves it: the property
    // changes and StatusNotifierHostRegistered / ...Unregistered is sent.
    Status set_host(bool registered);

    // The first item that registered, waiting up to `limit` for one.
    std::optional<TrayItemRef> wait_for_item(std::chrono::milliseconds limit);

    // A text property of the item ("Title", "Id", "Status", "IconName").
    Result<std::string> item_text(const TrayItemRef& item, const std::string& property);
    // The item's menu (its top level, in order), through com.canonical.dbusmenu GetLayout.
    Result<std::vector<TrayMenuEntry>> menu(const TrayItemRef& item);
    // Sends Event(id, "clicked", …) to the item's menu.
    Status click(const TrayItemRef& item, int id);

    struct Impl;

private:
    explicit FakeTrayWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace plenwarth::test
