#pragma once
// The updatable components and the build names of the update service.

#include <cstdint>
#include <expected>
#include <string_view>

#include "server/update/error.hpp"

namespace update {

enum class Component : std::uint8_t { core, app, driver, installer };
inline constexpr Component kComponents[] = {Component::core, Component::app, Component::driver,
                                            Component::installer};
std::string_view component_name(Component component);
// Exactly one of the four names; otherwise "malformed: unknown component {}".
std::expected<Component, Error> component_from_str(std::string_view text);

enum class Platform : std::uint8_t { linux_x64, linux_arm64, windows_x64, macos_arm64, macos_x64 };
std::string_view platform_name(Platform platform);

}  // namespace update
