#pragma once
// The process's panic handler (base/panic.hpp has the panic line and the
// guard for thread bodies and detached tasks).
//
//   install_panic_handler();                 // once, right after logging
//   if (!cfg) fatal("加载本地配置失败: " + cfg.error());
//
// An exception nobody catches reaches std::terminate, whose handler logs the
// panic line and then calls the handler that was installed before.
#include <source_location>
#include <string_view>

#include "base/panic.hpp"

namespace plenwarth::shell {

// Sets std::terminate's handler, chained to the previous one.
void install_panic_handler();

// The status-101 failure: the panic line, the message on standard error,
// logs flushed, exit 101 (no static destructor runs).
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// The status-101 end of a user's mistake (a configuration that cannot be
// loaded), which the caller has logged on one line of its own: the message on
// standard error, logs flushed, exit 101; no panic line.
[[noreturn]] void exit_101(std::string_view message);

}  // namespace plenwarth::shell
