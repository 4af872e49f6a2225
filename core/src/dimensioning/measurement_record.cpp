#include "dimensioning/measurement_record.hpp"

#include <array>
#include <utility>

namespace plenwarth::dimensioning {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kRejectTexts{{
    {"too_few_points", "点云太少，未能测出——请确认物品已放进测量区，表面不要全透明或全黑"},
    {"low_confidence", "这次结果不可信，未记录——请调整摆放、擦净镜头后重测"},
    {"no_object_above_plane", "测量区里没测到物品——请把物品放进测量区再测"},
    {"hollow_footprint", "只测到边框、中间是空的，未能测出——请确认物品本体已放进测量区"},
    {"clustering_failed", "物品轮廓没分出来，未能测出——请让物品与周围杂物分开摆放再测"},
    {"fragmented_returns", "回波太碎，未能测出——请调整摆放，避开强反光或透明面"},
    {"insufficient_surface_returns",
     "表面回波不足，未能测出——深色吸光表面请换个角度，或垫浅色板再测"},
    {"board_not_found", "画面里没找到标定板——请把标定板放正、对准两台摄像头再试"},
    {"no_frames", "两台摄像头都没有画面，未能测出——请检查摄像头连接后重测"},
    {"no_usable_frame", "能用的摄像头这一路没画面，未能测出——请检查摄像头连接后重测"},
    {"sync_failed", "两台摄像头没拍到同一时刻，物品或摄像头可能在动——请停稳后重测"},
    {"calibration_not_valid", "两台摄像头的标定都不合格，未能测出——请先完成标定向导再测"},
    {"alignment_not_valid", "双机对位已失效——请先重新对位再测"},
}};

}  // namespace

std::string reject_message(std::string_view code) {
    for (const auto& [c, text] : kRejectTexts)
        if (c == code) return std::string(text);
    return "未能测出，请调整摆放后重测";
}

}  // namespace plenwarth::dimensioning
