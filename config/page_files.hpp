// The page files embedded at build time (generated source).
#pragma once

#include <cstddef>
#include <span>

#include "shell/page_store.hpp"

namespace tarrow::config {

std::span<const shell::PageFile> page_files();
std::size_t page_files_uncompressed_size();

}  // namespace tarrow::config
