#include "kesto-session-store/recovery.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "kesto-session-store/repository_detail.h"

namespace kesto::store {

using support::unexpected;

StoreResult<void> clear_staging_directory(const std::filesystem::path& directory) {
    auto names = detail::directory_names(directory);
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
