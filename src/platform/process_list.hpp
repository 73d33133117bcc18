// The list of running processes with their names, refreshed in place.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarrow::platform {

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Reads the whole list again; processes that ended are dropped.
  virtual void refresh() = 0;
  // Names of the processes of the last refresh, in no particular order. On
  // Linux a name is the process's comm; when comm has the kernel's full 15
  // bytes (so it may be cut), the last component of argv[0] (split at '/' and
  // '\') is taken instead, so a Windows game run through a compatibility layer
  // is seen by its full executable name.
  virtual const std::vector<std::string>& names() const = 0;
};

std::unique_ptr<ProcessList> make_system_process_list();

// The ids of this process's own child processes whose name starts with
// `name_prefix` and that still run (one that has ended but is not yet reaped
// counts as gone).
std::vector<int> running_children(std::string_view name_prefix);

}  // namespace tarrow::platform
