// Checks of Russian requisites: ИНН, КПП, ОГРН, ОГРНИП, СНИЛС, БИК and a bank account against
// its bank's БИК.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velora_ru_office {

// One value: {"value", "normalized", "kind", "valid", "details"}. A missing, blank or "auto"
// kind is detected from the value.
nlohmann::json validate_one(std::string_view value, std::optional<std::string_view> kind,
                            std::optional<std::string_view> bik);

// Tool validate_ids: {"values"?, "value"?, "kind"?, "bik"?} -> {"results", "checked", "valid"}.
std::expected<nlohmann::json, std::string> validate_ids(const nlohmann::json& args);

}  // namespace velora_ru_office
