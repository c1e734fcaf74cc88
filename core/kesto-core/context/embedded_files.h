#pragma once

// Files compiled into the agent core by cmake/KestoEmbed.cmake. The contents live in read-only
// data for the whole run of the program.

#include <span>
#include <string_view>

namespace kesto::core::embedded {

struct EmbeddedFile {
    std::string_view path;  // relative to the embedded folder, "/" separated
    std::string_view contents;
};

// resources/agent, in depth-first order (a folder's files before its subfolders).
extern const std::span<const EmbeddedFile> prompt_assets;

}  // namespace kesto::core::embedded
