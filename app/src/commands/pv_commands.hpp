#pragma once
// The desktop window's packing-video commands: the camera card's state view,
// the recordings folder, the camera list refresh, the (absent) privacy pane,
// the camera settings form, removing the local camera, and the camera logins.
//
// The configuration commands run on the delivering thread: they check their
// arguments first (a refusal changes nothing), then hold the configuration's
// write lock across the change and the save. A failed save keeps the change
// in memory; the next successful save of any command writes it. They wake no
// task: the recorder's supervisor reads the section again on its next round.
// Passwords are stored as given and never logged.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/desktop_open.hpp"
#include "base/result.hpp"
#include "camera/camera_access.hpp"
#include "commands/command.hpp"
#include "commands/config_store.hpp"

namespace plenwarth {
class DeziZidadoHandle;
}

namespace plenwarth::commands {

struct PvCommandDeps {
    std::shared_ptr<ConfigStore> store;
    std::shared_ptr<DeziZidadoHandle> handle;
    // Shows a folder in the desktop's file manager without waiting for it.
    std::function<Status(const std::string&)> open = open_with_desktop;
    // The camera permission as the system tells it.
    std::function<CameraAccess()> camera_access = [] { return camera_access_status(); };
};

// Error texts of the configuration commands.
inline constexpr const char* kPvNoLinkedCamera =
    "这台电脑还没有对齐云端登记的相机，没有可清除的凭证";
inline constexpr const char* kPvNoVisionCameraToSet = "还没有指定要录入凭证的相机，凭证未保存";
inline constexpr const char* kPvNoPassword = "还没有填写摄像头密码，凭证未保存";
inline constexpr const char* kPvNoVisionCameraToClear = "还没有指定要清除凭证的相机";
inline constexpr const char* kPvNoLocalCamera = "本机没有已配置的摄像头";
inline constexpr const char* kPvFolderNotMade = "录像文件夹建不出来：";
inline constexpr const char* kPvFolderNotOpened = "打开文件夹失败：";
// Folders the folder command creates are the user's alone.
inline constexpr unsigned kPvFolderMode = 0700;

// Stores a vision camera's login: the id and user name trimmed, the password
// as given (it must not be empty), then saves.
CommandResult set_vision_rtsp_secret(ConfigStore& store, const std::string& source_id,
                                     const std::string& username, const std::string& password);

// cmd_get_dezizidado_state, cmd_open_dezizidado_folder and
// cmd_refresh_camera_discovery (asynchronous); cmd_open_camera_privacy_settings,
// cmd_clear_dezizidado_rtsp_secret, cmd_set_vision_rtsp_secret,
// cmd_clear_vision_rtsp_secret, cmd_save_dezizidado_settings and
// cmd_remove_pack_camera (on the delivering thread).
std::vector<CommandSpec> pv_commands(PvCommandDeps deps);

}  // namespace plenwarth::commands
