#include "kesto-session-store/recovery.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kesto::store {
namespace {

using support::unexpected;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

StoreResult<std::vector<std::string>> list_names(const std::filesystem::path& directory) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
    if (!dir) return unexpected(SessionStoreError::io(errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return unexpected(SessionStoreError::io(errno));
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

}  // namespace

StoreResult<void> clear_staging_directory(const std::filesystem::path& directory) {
    auto names = list_names(directory);
    if (!names) return unexpected(std::move(names).error());
    // Every operation opens its workspace again; an empty staging directory has no removal to make
    // durable, and its sync would cost every operation a disk flush.
    if (names->empty()) return {};
    for (const std::string& name : *names) {
        const std::filesystem::path entry = directory / name;
        auto metadata = symlink_metadata(entry);
        if (!metadata) return unexpected(std::move(metadata).error());
        if (metadata->type == FileType::Directory) {
            // remove_all examines entries without following links, so a link inside is removed
            // and its target left alone.
            std::error_code error;
            std::filesystem::remove_all(entry, error);
            if (error) return unexpected(SessionStoreError::io(error.value()));
        } else if (::unlink(entry.c_str()) != 0) {
            return unexpected(SessionStoreError::io(errno));
        }
    }
    return sync_path(directory);
}

}  // namespace kesto::store
