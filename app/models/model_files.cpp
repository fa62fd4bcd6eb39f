/*
 * Prepares a model's directory, guards it with a lock file, decides whether the model file in it
 * is usable, and clears or recovers what interrupted installs left. Control runs from directory to
 * lock to scan: the scan hashes the destination, sorts its neighbours into kinds by name alone,
 * inspects the leftovers before deleting them, and may promote a verified replaced copy through
 * the publishing step. No state is shared in memory; what one call learns about another it reads
 * from the disk, so the lock should be held around scanning and publishing. Cancellation travels
 * as an ordinary error value, and the checks for it sit between steps that leave the directory
 * consistent.
 */
#include "app/models/model_files.h"

#include "app/models/sha256.h"
#include "core/decimal.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/utf8.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

constexpr std::string_view log_target = "quillsong_app::models";

ModelPrepareError fatal(std::string message) {
    return ModelPrepareError::fatal(std::move(message));
}

// The filesystem library reports errno values here, so going through IoError gives these failures
// the same wording as those of the sys calls.
std::string os_text(const std::error_code &error) {
    return IoError::from_errno(error.value()).display();
}

} // namespace

namespace {

// The id becomes one directory name below "models". A slash would add levels, ".." would climb
// out, and a NUL byte would cut the path short in the system call. A name such as "..a" passes,
// being an ordinary name.
bool is_plain_component(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

// Creates one level below an existing directory and checks that it is a real directory.
Result<void, std::string> ensure_directory_level(const fs::path &path, std::string_view label) {
    // Something already existing is not yet success: it may be a file or a link, which the lstat
    // below decides. Only one level is made, so the parent must exist.
    if (auto made = sys::mkdir(path.string(), 0777);
        !made && made.error().kind() != IoErrorKind::AlreadyExists)
        return fail(fmt::format("create {} {}: {}", label, path.string(), made.error()));
    // lstat reports the link itself, so a symbolic link that points to a directory fails the
    // S_ISDIR test too.
    auto status = sys::lstat(path.string());
    if (!status)
        return fail(fmt::format("inspect {} {}: {}", label, path.string(), status.error()));
    if (!S_ISDIR(status->st_mode))
        return fail(fmt::format("refusing non-directory symlink or reparse point for {}: {}", label,
                                path.string()));
    return {};
}

// A canonical unsigned decimal number: digits only, no sign, no leading zeros.
std::optional<std::uint64_t> canonical_number(std::string_view text) {
    // "0" passes because its length is 1, while "07" is refused; each number therefore has a
    // single accepted spelling in a leftover's name.
    if (text.size() > 1 && text.front() == '0')
        return std::nullopt;
    return parse_decimal_digits(text);
}

// Zero is refused, and the largest accepted value is 4294967295.
bool is_process_id(std::string_view text) {
    auto value = canonical_number(text);
    return value && *value > 0 && *value <= std::numeric_limits<std::uint32_t>::max();
}

std::string residue_refusal(const fs::path &path) {
    return fmt::format("refusing symlink, reparse point, or non-file model-install residue {}",
                       path.string());
}

// Inspects a leftover without following links; it must be a regular file.
ModelResult<void> check_residue(const fs::path &path) {
    auto status = sys::lstat(path.string());
    if (!status)
        return fail(fatal(
            fmt::format("inspect model-install residue {}: {}", path.string(), status.error())));
    if (!S_ISREG(status->st_mode))
        return fail(fatal(residue_refusal(path)));
    return {};
}

// A rename changes the directory, not the file, so the directory itself must be flushed for the
// new name to survive a power loss.
ModelResult<void> sync_parent_directory(const fs::path &destination) {
    auto parent = parent_of(destination);
    if (!parent)
        return fail(fatal(fmt::format("model file has no parent: {}", destination.string())));
    auto dir = sys::open(parent->string(), O_RDONLY | O_DIRECTORY);
    if (!dir)
        return fail(
            fatal(fmt::format("sync model directory {}: {}", parent->string(), dir.error())));
    if (auto synced = sys::fsync(*dir); !synced)
        return fail(
            fatal(fmt::format("sync model directory {}: {}", parent->string(), synced.error())));
    return {};
}

} // namespace

// Cancelled errors are built with an empty message, so their text has to come from here.
std::string ModelPrepareError::message() const {
    if (m_kind == ModelPrepareErrorKind::Cancelled)
        return "model preparation cancelled";
    return m_message;
}

// The kinds without a sentence of their own are listed rather than covered by a default, so a
// compiler that checks enum switches can point out a newly added kind.
std::string ModelPrepareError::user_text() const {
    switch (m_kind) {
    case ModelPrepareErrorKind::Unreachable:
        return "Quillsong could not reach the model server; check the connection.";
    case ModelPrepareErrorKind::Unavailable:
        return "This build of Quillsong cannot install this speech model; choose another model or "
               "language.";
    case ModelPrepareErrorKind::Cancelled:
    case ModelPrepareErrorKind::NoProgress:
    case ModelPrepareErrorKind::Fatal:
        break;
    }
    return message();
}

Result<fs::path, std::string> model_directory(const fs::path &data_root,
                                              std::string_view model_id) {
    // Tested before anything is created, so a bad id leaves the disk untouched.
    if (!is_plain_component(model_id))
        return fail(
            fmt::format("invalid model id path component {}", utf8::debug_quoted(model_id)));
    std::error_code error;
    fs::create_directories(data_root, error);
    if (error)
        return fail(fmt::format("create model base {}: {}", data_root.string(), os_text(error)));
    // create_directories accepts a data root that is a link to a directory; this check is what
    // refuses it.
    auto status = sys::lstat(data_root.string());
    if (!status)
        return fail(fmt::format("inspect model base {}: {}", data_root.string(), status.error()));
    if (!S_ISDIR(status->st_mode))
        return fail(
            fmt::format("refusing symlink or reparse-point model base {}", data_root.string()));
    // The levels are made from the top down, each confirmed as a real directory before anything is
    // created inside it.
    const fs::path models = data_root / "models";
    TRY(ensure_directory_level(models, "models directory"));
    fs::path model_dir = models / std::string(model_id);
    TRY(ensure_directory_level(model_dir, "model directory"));
    return model_dir;
}

ModelResult<LockFileGuard> lock_model_directory(const fs::path &model_dir,
                                                const CancelSignal &cancel,
                                                std::chrono::milliseconds deadline) {
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    const std::string path = (model_dir / ".install.lock").string();
    // O_NONBLOCK keeps a FIFO planted here from blocking the open; it must be a regular file.
    auto fd = sys::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd) {
        // O_NOFOLLOW has already made the open fail on a link. This second look only picks the
        // clearer message and never turns the failure into success.
        auto status = sys::lstat(path);
        if (status && S_ISLNK(status->st_mode))
            return fail(
                fatal(fmt::format("refusing symlink or reparse-point model lock {}", path)));
        return fail(fatal(fmt::format("open model lock {}: {}", path, fd.error())));
    }
    // Asks about the open descriptor, not the path, so the answer holds for the very file that
    // will be locked.
    auto status = sys::fstat(*fd);
    if (!status)
        return fail(fatal(fmt::format("inspect model lock {}: {}", path, status.error())));
    if (!S_ISREG(status->st_mode))
        return fail(
            fatal(fmt::format("refusing non-regular or reparse-point model lock {}", path)));

    // The steady clock keeps the wait its proper length when the system time is changed.
    const auto until = std::chrono::steady_clock::now() + deadline;
    const auto what = fmt::format("model directory lock {}", model_dir.string());
    if (auto locked =
            lock_file_with_deadline(*fd, until, what, LockMode::Exclusive, cancel.token());
        !locked) {
        // An aborted wait also arrives as a failed lock, so the signal is tested first; otherwise
        // a cancel would be reported as a fatal error or a time-out.
        if (cancel.is_cancelled())
            return fail(ModelPrepareError::cancelled());
        if (locked.error().kind() == IoErrorKind::TimedOut)
            return fail(ModelPrepareError::no_progress(locked.error().display()));
        return fail(
            fatal(fmt::format("lock model directory {}: {}", model_dir.string(), locked.error())));
    }
    // The guard owns the descriptor from here on. If the signal was raised meanwhile, the guard is
    // destroyed on return instead of reaching the caller.
    LockFileGuard guard(std::move(*fd));
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    return guard;
}

ModelResult<ModelFileState> hash_model_file(const fs::path &path, const Artifact &artifact,
                                            const CancelSignal &cancel) {
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    // A plain read-only open of a FIFO waits for a writer, before any check could run and
    // beyond the reach of the cancel signal; O_NONBLOCK returns at once and the regular-file
    // check below refuses it.
    auto fd = sys::open(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        // Absence is a normal answer, not an error: it is how the scan learns that a download is
        // needed.
        if (fd.error().kind() == IoErrorKind::NotFound)
            return ModelFileState::Missing;
        auto status = sys::lstat(path.string());
        if (status && S_ISLNK(status->st_mode))
            return fail(fatal(
                fmt::format("refusing symlink or reparse-point model file {}", path.string())));
        return fail(fatal(fmt::format("open model file {}: {}", path.string(), fd.error())));
    }
    // Taken from the descriptor, so the file that is checked is the one that is read, even if the
    // path is replaced in between.
    auto status = sys::fstat(*fd);
    if (!status)
        return fail(fatal(fmt::format("inspect model file {}: {}", path.string(), status.error())));
    if (!S_ISREG(status->st_mode))
        return fail(fatal(
            fmt::format("refusing non-regular or reparse-point model file {}", path.string())));
    // The size is sampled once, before reading; bytes changed after that show up in the digest
    // instead.
    if (static_cast<std::uint64_t>(status->st_size) != artifact.size)
        return ModelFileState::Mismatch;

    Sha256 sha;
    std::vector<char> buffer(model_io_chunk);
    for (;;) {
        if (cancel.is_cancelled())
            return fail(ModelPrepareError::cancelled());
        auto got = sys::read(*fd, buffer);
        if (!got)
            return fail(fatal(got.error().display()));
        if (*got == 0)
            break;
        // Only the bytes just read are hashed, so short reads do no harm. With full reads, a file
        // of 307200 bytes arrives as 131072, 131072 and 45056, and a fourth read of 0 ends the
        // loop.
        sha.update(std::span<const char>(buffer.data(), *got));
    }
    return digests_equal(sha.finish_hex(), artifact.sha256) ? ModelFileState::Valid
                                                            : ModelFileState::Mismatch;
}

// Only the last extension is replaced, which matches the stem that classify_install_residue
// compares: "v1.2.onnx" gives "v1.2.part-4242-7".
fs::path install_residue_path(const fs::path &destination, std::string_view suffix) {
    fs::path path = destination;
    path.replace_extension(std::string(suffix));
    return path;
}

fs::path resumable_part_path(const fs::path &destination, const Artifact &artifact) {
    fs::path path = destination;
    // Appended rather than put in place of the extension, so "encoder.onnx" and "encoder.json"
    // never share a part file.
    path += ".resume-" + artifact.sha256;
    return path;
}

ResidueKind classify_install_residue(std::string_view destination_name, std::string_view name) {
    const std::string resumable_prefix = std::string(destination_name) + ".resume-";
    if (name.starts_with(resumable_prefix)) {
        const auto digest = name.substr(resumable_prefix.size());
        // Any 64 lowercase hex digits qualify, not just the digest now wanted. The scan compares
        // the whole path to tell this entry's part file from one of another entry.
        return digest.size() == 64 &&
                       digest.find_first_not_of("0123456789abcdef") == std::string_view::npos
                   ? ResidueKind::Resumable
                   : ResidueKind::None;
    }
    // The dot belongs to the prefix: for "encoder.onnx" it keeps "encoder2.part-4242-7" from being
    // taken as a leftover.
    const std::string prefix = fs::path(std::string(destination_name)).stem().string() + ".";
    if (!name.starts_with(prefix))
        return ResidueKind::None;
    std::string_view rest = name.substr(prefix.size());
    if (rest.starts_with("part-")) {
        // Drops the 5 characters of "part-". From "encoder.part-4242-7" this leaves "4242-7":
        // process id 4242, counter 7, hence Part. "part-4242" lacks the counter, "part-0-7" has no
        // valid process id and "part-4242-07" has a leading zero, so all three give None. The
        // counter is tested for being present, so 0 is accepted.
        rest.remove_prefix(5);
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos)
            return ResidueKind::None;
        return is_process_id(rest.substr(0, dash)) && canonical_number(rest.substr(dash + 1))
                   ? ResidueKind::Part
                   : ResidueKind::None;
    }
    if (rest.starts_with("replaced-")) {
        rest.remove_prefix(9);
        const auto dash = rest.find('-');
        // Unlike a part file, a replaced copy may lack the counter: "replaced-4242" and
        // "replaced-4242-7" both count.
        if (dash == std::string_view::npos)
            return is_process_id(rest) ? ResidueKind::Replaced : ResidueKind::None;
        return is_process_id(rest.substr(0, dash)) && canonical_number(rest.substr(dash + 1))
                   ? ResidueKind::Replaced
                   : ResidueKind::None;
    }
    return ResidueKind::None;
}

ModelResult<void> check_digest_known(const fs::path &destination, const Artifact &artifact) {
    if (artifact.digest_known())
        return {};
    // The model id in the message is the name of the destination's directory, so the path must
    // have the form models/{id}/{file}.
    return fail(ModelPrepareError::unavailable(fmt::format(
        "this build cannot install model {}: the checksum of {} is not known",
        destination.parent_path().filename().string(), destination.filename().string())));
}

ModelResult<void> remove_install_residue(const fs::path &path) {
    // unlink would delete a link or a FIFO just as readily, so this check is what refuses them.
    auto status = sys::lstat(path.string());
    if (!status) {
        if (status.error().kind() == IoErrorKind::NotFound)
            return {};
        return fail(fatal(
            fmt::format("inspect model-install residue {}: {}", path.string(), status.error())));
    }
    if (!S_ISREG(status->st_mode))
        return fail(fatal(residue_refusal(path)));
    // The file may vanish between the check and this call; the goal is then reached, so NotFound
    // counts as success.
    if (auto removed = sys::unlink(path.string());
        !removed && removed.error().kind() != IoErrorKind::NotFound)
        return fail(fatal(
            fmt::format("remove model-install residue {}: {}", path.string(), removed.error())));
    return {};
}

ModelResult<bool> scan_model_directory(const fs::path &destination, const Artifact &artifact,
                                       const CancelSignal &cancel) {
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    // Hashed first because the result decides the fate of the leftovers. An error here, such as a
    // link in the destination's place, ends the scan before anything is removed.
    const ModelFileState state = TRY(hash_model_file(destination, artifact, cancel));

    auto parent = parent_of(destination);
    if (!parent)
        return fail(fatal(fmt::format("model file has no parent: {}", destination.string())));
    const std::string destination_name = destination.filename().string();
    const fs::path resumable = resumable_part_path(destination, artifact);
    // Paths are collected first and removed later, since deleting entries during the iteration
    // would leave it unspecified whether they still turn up.
    std::vector<fs::path> parts;
    std::optional<fs::path> kept;
    std::vector<fs::path> replaced;
    std::error_code error;
    fs::directory_iterator it(*parent, error);
    if (error)
        return fail(
            fatal(fmt::format("scan model directory {}: {}", parent->string(), os_text(error))));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return fail(fatal(fmt::format("scan model directory entry: {}", os_text(error))));
        const std::string name = it->path().filename().string();
        if (!utf8::is_valid(name))
            continue;
        switch (classify_install_residue(destination_name, name)) {
        // The lock file, the destination itself and unrelated files end here and are left alone.
        case ResidueKind::None:
            break;
        // A part file with another digest goes to the removal list, as its bytes belong to a
        // different artifact. So does this entry's own once the destination is valid.
        case ResidueKind::Resumable:
            // Bytes of this manifest entry are kept for the next download while it is needed.
            if (it->path() == resumable && state != ModelFileState::Valid)
                kept = it->path();
            else
                parts.push_back(it->path());
            break;
        case ResidueKind::Part:
            parts.push_back(it->path());
            break;
        case ResidueKind::Replaced:
            replaced.push_back(it->path());
            break;
        }
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop before the
    // check inside it runs. Without this one, a partial listing would pass for a complete one.
    if (error)
        return fail(fatal(fmt::format("scan model directory entry: {}", os_text(error))));

    if (kept) {
        // A planted link or device under the resumable name fails here as any residue would.
        TRY(check_residue(*kept));
        log::info(log_target, "kept interrupted model download {} to resume it", kept->string());
    }
    if (parts.empty() && replaced.empty()) {
        if (cancel.is_cancelled())
            return fail(ModelPrepareError::cancelled());
        return state == ModelFileState::Valid;
    }
    // Sorting makes the order independent of how the directory lists its entries. It compares
    // text, not numbers: "replaced-10-1" comes before "replaced-9-1".
    std::sort(parts.begin(), parts.end());
    std::sort(replaced.begin(), replaced.end());

    // Everything is inspected before anything is removed, so a planted link or device stops
    // the clean-up with the directory untouched.
    for (const auto *list : {&parts, &replaced}) {
        for (const fs::path &path : *list) {
            if (cancel.is_cancelled())
                return fail(ModelPrepareError::cancelled());
            TRY(check_residue(path));
        }
    }
    // Partial downloads go whatever the state of the destination, because only the kept file can
    // be resumed.
    for (const fs::path &path : parts) {
        if (cancel.is_cancelled())
            return fail(ModelPrepareError::cancelled());
        TRY(remove_install_residue(path));
        log::info(log_target, "removed interrupted model download {}", path.string());
    }
    if (state == ModelFileState::Valid) {
        for (const fs::path &path : replaced) {
            if (cancel.is_cancelled())
                return fail(ModelPrepareError::cancelled());
            TRY(remove_install_residue(path));
        }
        return true;
    }
    // The first copy that verifies wins. With copies A (damaged), B and C (both good), A is
    // deleted, B becomes the destination, and C is deleted without being hashed. If none verifies,
    // all of them are gone and the model must be downloaded.
    for (std::size_t i = 0; i < replaced.size(); ++i) {
        if (cancel.is_cancelled())
            return fail(ModelPrepareError::cancelled());
        const ModelFileState copy = TRY(hash_model_file(replaced[i], artifact, cancel));
        // The copy disappeared after its inspection, so there is nothing to remove.
        if (copy == ModelFileState::Missing)
            continue;
        if (copy == ModelFileState::Mismatch) {
            TRY(remove_install_residue(replaced[i]));
            continue;
        }
        // The hash above only selects the copy; publishing hashes it again before the rename and
        // once more under the final name.
        TRY(publish_model_file(replaced[i], destination, artifact, cancel));
        log::info(log_target, "restored model file {} from {}", destination.string(),
                  replaced[i].string());
        // The part file was kept because the destination was not valid; now that it is, there is
        // nothing left to resume.
        if (kept)
            TRY(remove_install_residue(*kept));
        for (std::size_t j = i + 1; j < replaced.size(); ++j) {
            if (cancel.is_cancelled())
                return fail(ModelPrepareError::cancelled());
            TRY(remove_install_residue(replaced[j]));
        }
        return true;
    }
    return false;
}

ModelResult<void> publish_model_file(const fs::path &part, const fs::path &destination,
                                     const Artifact &artifact, const CancelSignal &cancel) {
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    // Hashed here whatever the caller has checked before, so no path to the final name skips
    // verification.
    if (TRY(hash_model_file(part, artifact, cancel)) != ModelFileState::Valid)
        return fail(fatal(
            fmt::format("refusing to publish unverified model bytes from {}", part.string())));
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    // NotFound is the usual case of a first install. A rename would silently replace a link or a
    // FIFO, so anything but a regular file is refused beforehand.
    auto status = sys::lstat(destination.string());
    if (!status && status.error().kind() != IoErrorKind::NotFound)
        return fail(
            fatal(fmt::format("inspect destination {}: {}", destination.string(), status.error())));
    if (status && !S_ISREG(status->st_mode))
        return fail(
            fatal(fmt::format("refusing symlink, reparse point, or non-file model destination {}",
                              destination.string())));
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    // The rename swaps the name in one step: a reader opening the destination gets the old file or
    // the new one, never a mixture. This needs both paths on one filesystem, hence part files
    // beside the destination.
    if (auto moved = sys::rename(part.string(), destination.string()); !moved)
        return fail(fatal(fmt::format("atomically publish model file {}: {}", destination.string(),
                                      moved.error())));
    TRY(sync_parent_directory(destination));
    // The check in place must complete even when cancelled: the file is already published.
    const CancelSignal never_raised;
    if (TRY(hash_model_file(destination, artifact, never_raised)) != ModelFileState::Valid)
        return fail(
            fatal(fmt::format("published model failed verification: {}", destination.string())));
    log::info(log_target, "published model file {}", destination.string());
    // Cancelled here does not undo the rename; the next scan finds the destination valid and asks
    // for no download.
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    return {};
}

} // namespace quillsong
