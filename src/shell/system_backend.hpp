// The backend of this machine's desktop: GTK 3 + WebKitGTK 4.1 + X11 on Linux.
#pragma once

#include <memory>

#include "shell/backend.hpp"

namespace tarrow::shell {

std::shared_ptr<Backend> make_system_backend();

}  // namespace tarrow::shell
