#pragma once
// The bridge to running office programs through Windows component automation. On Linux every
// call fails with one fixed text.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_lib::com_bridge {

inline constexpr const char* kComMessage = "Живые программы через COM доступны только на Windows";

std::expected<nlohmann::json, std::string> call(std::string_view method, const nlohmann::json& payload);

}  // namespace velora_lib::com_bridge
