// The system URL opener: a URL goes to the desktop's default application for
// it, launched on the event loop.
#pragma once

#include <string>

#include "shell/shell.hpp"

namespace tarrow::shell::gtk {

class GtkBackend;

class SystemOpener final : public UrlOpener {
 public:
  explicit SystemOpener(GtkBackend& backend) : backend_(backend) {}
  Result open_url(const std::string& url) override;

 private:
  GtkBackend& backend_;
};

}  // namespace tarrow::shell::gtk
