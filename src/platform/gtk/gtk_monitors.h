#pragma once

#include <optional>
#include <vector>

#include "platform/shell.h"

namespace nuvari {

// The display's monitors in physical pixels.
std::vector<Monitor> gtk_monitors();
std::optional<Monitor> gtk_primary_monitor();
std::optional<Monitor> gtk_monitor_at(double x, double y);
// The scale factor of the monitor showing the physical point, 1 when none does.
double gtk_scale_at(double x, double y);

}  // namespace nuvari
