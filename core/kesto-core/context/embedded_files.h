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

// The zstd-compressed o200k vocabulary block written by resources/tokenizer/o200k_vocabulary.mjs.
extern const std::span<const EmbeddedFile> o200k_vocabulary;

}  // namespace kesto::core::embedded
