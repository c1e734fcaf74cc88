#pragma once

// A folder of its own under the temp folder, removed with everything in it when the object dies.

#include <filesystem>
#include <string>
#include <string_view>

namespace kesto::workspace::testing {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file below the folder, creating its parent folders.
    std::filesystem::path write(std::string_view relative, std::string_view content) const;
    static std::string read(const std::filesystem::path& file);

  private:
    std::filesystem::path path_;
};

}  // namespace kesto::workspace::testing
