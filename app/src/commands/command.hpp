#pragma once
// The desktop window's command table.
//
// Each command is one row: its name, whether it runs synchronously on the
// delivering thread or as a task on the shell's asynchronous runtime, the
// page's argument names (lower camel case) and a handler from the call's JSON
// argument object to a JSON answer (null when there is nothing to return) or
// one operator message text. The shell's dispatcher registers the rows; it
// checks the arguments listed here before a handler runs and answers missing
// or malformed ones with its own argument error.
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth::commands {

// The answer keeps its keys in insertion order: the page's records have a
// fixed key order (the printer list, the scale reading).
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// Where an asynchronous command runs: it hands its blocking device work to
// the runtime's blocking pool through run_blocking(), which returns when the
// work is done, or the description of the failed task (the work threw).
class CommandExecutor {
public:
    virtual ~CommandExecutor() = default;
    virtual std::expected<void, std::string> run_blocking(std::function<void()> work) = 0;
};

// The JSON shape an argument must have for the dispatcher to accept it.
// Unsigned: a JSON integer from 0 to 2^32-1 (not -1, not 2.5); Unsigned64: a
// JSON integer from 0 to 2^64-1; Signed64: a JSON integer from -2^63 to 2^63-1.
// Json: any JSON value, a present null included.
enum class ArgType {
    Text,
    Boolean,
    Number,
    TextList,
    ScaleEntry,
    Unsigned,
    Unsigned64,
    Signed64,
    Json
};

struct ArgSpec {
    std::string name;  // the page's argument name, e.g. "deviceId"
    ArgType type = ArgType::Text;
    bool optional = false;  // missing or null means absent
};

enum class CommandKind { Sync, Async };

using SyncHandler = std::function<CommandResult(const nlohmann::json& args)>;
using AsyncHandler =
    std::function<CommandResult(CommandExecutor& exec, const nlohmann::json& args)>;

struct CommandSpec {
    std::string name;  // "cmd_…"
    CommandKind kind = CommandKind::Sync;
    std::vector<ArgSpec> args;
    SyncHandler sync;    // set when kind is Sync
    AsyncHandler async;  // set when kind is Async
    // Context states the handler uses ("state", "mode", "previews", "app",
    // "service"), checked before the page's arguments.
    std::vector<std::string> context;
};

// A table row for a handler answered on the dispatcher's thread, and one for a
// handler that runs on the command executor.
CommandSpec sync_row(std::string name, std::vector<std::string> context, std::vector<ArgSpec> args,
                     SyncHandler h);
CommandSpec async_row(std::string name, std::vector<std::string> context, std::vector<ArgSpec> args,
                      AsyncHandler h);

// Whether `value` (an entry of the argument object, possibly absent) fits the
// argument's shape. Absent or null is accepted for optional arguments only.
bool arg_fits(const ArgSpec& spec, const nlohmann::json* value);
// Why `value` does not fit (empty when it fits), e.g. "missing required key",
// "expected an unsigned 32-bit integer, got -1".
std::string arg_misfit(const ArgSpec& spec, const nlohmann::json* value);

// Readers used by handlers. They assume the dispatcher checked the call, and
// fail with a plain text naming the argument when it did not.
std::expected<std::string, std::string> text_arg(const nlohmann::json& args, std::string_view name);
std::expected<std::optional<std::string>, std::string> opt_text_arg(const nlohmann::json& args,
                                                                    std::string_view name);
std::expected<bool, std::string> bool_arg(const nlohmann::json& args, std::string_view name);
std::expected<std::optional<float>, std::string> opt_f32_arg(const nlohmann::json& args,
                                                             std::string_view name);
std::expected<std::optional<std::uint32_t>, std::string> opt_u32_arg(const nlohmann::json& args,
                                                                     std::string_view name);
std::expected<std::uint64_t, std::string> u64_arg(const nlohmann::json& args,
                                                  std::string_view name);
std::expected<std::int64_t, std::string> i64_arg(const nlohmann::json& args, std::string_view name);
std::expected<std::vector<std::string>, std::string> text_list_arg(const nlohmann::json& args,
                                                                   std::string_view name);

}  // namespace plenwarth::commands
