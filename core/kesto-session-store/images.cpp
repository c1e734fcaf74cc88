// Query images: stored once per session under their attachment identifier and read back with
// their size and digest checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kesto-session-store/attachments.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/repository_detail.h"
#include "kesto-support/uuid.h"

namespace kesto::store {

namespace fs = std::filesystem;
using support::unexpected;

namespace {

// The whole file, opened without following a link.
StoreResult<std::string> read_whole_file(const fs::path& path, std::uint64_t expected) {
    support::UniqueFd fd(support::open_retrying(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    std::string bytes;
    bytes.reserve(expected);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(SessionStoreError::io(errno));
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

bool regular_of_size(const fs::path& path, std::uint64_t size) {
    auto metadata = symlink_metadata(path);
    return metadata && metadata->type == FileType::Regular &&
           static_cast<std::uint64_t>(metadata->size) == size;
}

}  // namespace

StoreResult<fs::path> JsonlSessionRepository::image_asset_path(std::string_view workspace_id,
                                                               std::string_view session_id,
                                                               const models::AgentImage& image) {
    if (auto valid = validate_image_metadata(image); !valid)
        return unexpected(std::move(valid).error());
    auto attachments = attachments_directory_path(workspace_id, session_id);
    if (!attachments) return attachments;
    const char* extension = image.media_type == "image/png" ? ".png" : ".jpg";
    return *attachments / (image.attachment_id + extension);
}

StoreResult<void> JsonlSessionRepository::store_image_asset(std::string_view workspace_id,
                                                            std::string_view session_id,
                                                            const models::AgentImage& image) {
    if (auto valid = validate_image_metadata(image); !valid) return valid;
    if (image.image_bytes.size() != image.byte_size ||
        identity::hex_digest(image.image_bytes) != image.sha256)
        return unexpected(
            SessionStoreError::corrupt("image attachment bytes do not match their metadata"));

    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    std::lock_guard guard(state_mutex_);
    if (auto opened = open_workspace(state_, workspace_id); !opened)
        return unexpected(std::move(opened).error());
    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return unexpected(std::move(directory).error());
    if (auto checked = check_session_directory(*directory, session_id); !checked) return checked;
    const fs::path attachments = *directory / "attachments";
    if (auto prepared = prepare_private_directory(attachments); !prepared) return prepared;
    auto target = image_asset_path(workspace_id, session_id, image);
    if (!target) return unexpected(std::move(target).error());

    if (detail::exists_following_links(*target)) {
        if (!regular_of_size(*target, image.image_bytes.size()))
            return unexpected(SessionStoreError::corrupt(
                "existing image attachment does not match its reference"));
        auto existing = read_whole_file(*target, image.byte_size);
        if (!existing) return unexpected(std::move(existing).error());
        if (identity::hex_digest(*existing) != image.sha256)
            return unexpected(
                SessionStoreError::corrupt("existing image attachment digest is invalid"));
        return ensure_regular_file(*target);
    }

    const fs::path temporary = attachments / (".image-next-" + support::uuid_v4());
    support::UniqueFd fd(support::open_retrying(
        temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    if (const int error = support::write_all(fd.get(), image.image_bytes))
        return unexpected(SessionStoreError::io(error));
    if (const int error = support::sync_retrying(fd.get()))
        return unexpected(SessionStoreError::io(error));
    if (::rename(temporary.c_str(), target->c_str()) != 0)
        return unexpected(SessionStoreError::io(errno));
    if (auto regular = ensure_regular_file(*target); !regular) return regular;
    if (auto synced = sync_path(attachments); !synced) return synced;
    if (const int error = fd.close()) return unexpected(SessionStoreError::io(error));
    return {};
}

StoreResult<void> JsonlSessionRepository::load_image_asset(std::string_view workspace_id,
                                                           std::string_view session_id,
                                                           models::AgentImage& image) {
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    return read_image_asset(workspace_id, session_id, image);
}

StoreResult<void> JsonlSessionRepository::read_image_asset(std::string_view workspace_id,
                                                           std::string_view session_id,
                                                           models::AgentImage& image) {
    auto path = image_asset_path(workspace_id, session_id, image);
    if (!path) return unexpected(std::move(path).error());
    if (!symlink_metadata(*path))
        return unexpected(SessionStoreError::corrupt("image attachment is missing"));
    if (!regular_of_size(*path, image.byte_size))
        return unexpected(
            SessionStoreError::corrupt("image attachment does not match its reference"));
    if (auto regular = ensure_regular_file(*path); !regular) return regular;
    auto bytes = read_whole_file(*path, image.byte_size);
    if (!bytes) return unexpected(std::move(bytes).error());
    if (identity::hex_digest(*bytes) != image.sha256)
        return unexpected(
            SessionStoreError::corrupt("image attachment digest does not match its reference"));
    image.image_bytes = std::move(*bytes);
    return {};
}

}  // namespace kesto::store
