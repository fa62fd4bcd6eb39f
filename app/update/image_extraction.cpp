/*
 * Reads a tar archive as a stream through libarchive and recreates its entries beneath one open
 * directory. The two entry points differ only in how they open the reader; both then hand it to a
 * single loop that takes one header at a time and finishes that entry before asking for the next.
 * Entry names are split into parts and walked directory by directory from an open descriptor, so
 * the kernel is not given a whole archive path to resolve. One running total covers entry charges
 * and file bytes alike. The first failure ends the run and leaves in place what was already
 * written.
 */
#include "app/update/image_extraction.h"

#include "core/sys.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace quillsong {
namespace {

// unique_ptr calls this only for a non-null pointer, and archive_read_free also closes a reader
// that is still open, so the early returns below need no cleanup.
struct ArchiveFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// libarchive may have no text for a failure; fmt refuses a null string.
std::string reader_error(archive *reader) {
    const char *text = archive_error_string(reader);
    return text != nullptr ? std::string(text) : std::string("unreadable archive");
}

// Reads errno, so call it straight after the failing system call; another call in between could
// replace the reason.
std::string os_error(const char *call, std::string_view name) {
    return fmt::format("{} {:?}: {}", call, name, std::strerror(errno));
}

// The parts of an entry's name; nothing when the name is absolute, empty or climbs with "..".
// "." parts and empty parts (a leading "./", a trailing "/") are dropped.
enum class NameProblem { None, Absolute, Climbs, Empty };
// Works on the text alone: "./bin//quillsong/" gives {"bin", "quillsong"}, "./" gives Empty, and
// "a/../b" is Climbs even though it would end up inside. On Climbs, parts still holds what came
// before, so use it only after None.
NameProblem split_name(std::string_view name, std::vector<std::string> &parts) {
    parts.clear();
    if (name.starts_with('/'))
        return NameProblem::Absolute;
    std::size_t start = 0;
    // The bound is inclusive so that an empty name or a trailing "/" gets one last round with an
    // empty part; start then becomes size + 1 and the loop ends.
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        const auto part = name.substr(start, end - start);
        if (part == "..")
            return NameProblem::Climbs;
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = end + 1;
    }
    return parts.empty() ? NameProblem::Empty : NameProblem::None;
}

// Serves one archive: the total is not reset between runs. It owns the root descriptor but only
// borrows the reader and the quit flag, which must outlive it.
class Extraction {
public:
    Extraction(archive *reader, sys::Fd root, std::uint64_t limit, const std::atomic<bool> &quit)
        : m_reader(reader), m_root(std::move(root)), m_limit(limit), m_quit(quit) {}

    Result<void, std::string> run() {
        for (;;) {
            if (m_quit.load())
                return fail(std::string("cancelled"));
            archive_entry *entry = nullptr;
            const int status = archive_read_next_header(m_reader, &entry);
            if (status == ARCHIVE_EOF)
                return {};
            // ARCHIVE_WARN still comes with a usable entry, so only the codes below it,
            // ARCHIVE_FAILED and ARCHIVE_FATAL, stop the run.
            if (status < ARCHIVE_WARN)
                return fail(reader_error(m_reader));
            TRY(extract(entry));
        }
    }

private:
    // On success the list has at least one part, which lets callers use back() without a test. A
    // null name from libarchive is treated as an empty one and refused.
    Result<std::vector<std::string>, std::string> checked_name(const char *raw) {
        const std::string name = raw != nullptr ? raw : "";
        std::vector<std::string> parts;
        switch (split_name(name, parts)) {
        case NameProblem::Absolute:
            return fail(fmt::format("entry {:?} has an absolute name", name));
        case NameProblem::Climbs:
            return fail(fmt::format("entry {:?} leaves the image", name));
        case NameProblem::Empty:
            return fail(fmt::format("entry {:?} has no name", name));
        case NameProblem::None:
            break;
        }
        return parts;
    }

    // Opens the directory that holds parts' last element, walking from the root without
    // following links; missing directories are made when create is set.
    Result<sys::Fd, std::string> open_parent(const std::vector<std::string> &parts, bool create) {
        // Opening "." gives a separate descriptor for the root, so the result can be handed away
        // while m_root stays open for later entries. A one-part name such as "bundle.json" returns
        // this descriptor unchanged.
        auto dir = sys::openat(m_root, ".", O_RDONLY | O_DIRECTORY);
        if (!dir)
            return fail(dir.error().display());
        // Stops before the last part: for {"share", "icons", "app.png"} it opens share, then
        // icons, and leaves app.png to the caller.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            // EEXIST says only that something has this name. The open below settles what it is,
            // since it fails on a file or a link.
            if (create && ::mkdirat(dir->get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
                return fail(os_error("mkdirat", parts[i]));
            auto next = sys::openat(*dir, parts[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (!next)
                return fail(fmt::format("{:?} is not a directory of the image: {}", parts[i],
                                        next.error().display()));
            dir = std::move(next);
        }
        return std::move(*dir);
    }

    Result<void, std::string> extract(archive_entry *entry) {
        // Charged before the name is looked at. With a limit of 1300, two empty files use 1024 and
        // the third entry is refused, because only 276 remain.
        TRY(count(update_archive_entry_charge));
        const char *raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name != nullptr ? raw_name : "";
        const auto parts = TRY(checked_name(raw_name));
        const mode_t mode = archive_entry_mode(entry);
        // Tested before the entry's type is known, so it covers directories and links too, and
        // before anything is created for the entry. The mask below drops the sticky bit instead of
        // refusing it: 01755 becomes 0755.
        if ((mode & (S_ISUID | S_ISGID)) != 0)
            return fail(fmt::format("entry {:?} has set-id bits", name));
        const mode_t permissions = mode & 0777;

        // A hard link is recognised by its link name rather than its file type, so this must come
        // before the switch. The target's directories are not created, because the target has to
        // be unpacked already. Flag 0 makes linkat link a symbolic link itself instead of
        // following it. The entry's own mode is not applied, as both names share one inode.
        if (const char *target = archive_entry_hardlink(entry); target != nullptr) {
            const auto target_parts = TRY(checked_name(target));
            auto target_dir = TRY(open_parent(target_parts, false));
            auto dir = TRY(open_parent(parts, true));
            if (::linkat(target_dir.get(), target_parts.back().c_str(), dir.get(),
                         parts.back().c_str(), 0) != 0)
                return fail(os_error("linkat", name));
            return {};
        }

        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR: {
            auto dir = TRY(open_parent(parts, true));
            // The directory may exist already, made by open_parent for an earlier file or by a
            // repeated entry. That is accepted only if the name itself is a directory; a link to
            // one is refused.
            if (::mkdirat(dir.get(), parts.back().c_str(), 0700) != 0) {
                struct stat existing {};
                if (errno != EEXIST ||
                    ::fstatat(dir.get(), parts.back().c_str(), &existing, AT_SYMLINK_NOFOLLOW) !=
                        0 ||
                    !S_ISDIR(existing.st_mode))
                    return fail(os_error("mkdirat", name));
            }
            // The owner keeps full access so that later entries can still be created inside: 0555
            // becomes 0755. Flag 0 would follow a link, but the name was just created or checked
            // as a directory.
            if (::fchmodat(dir.get(), parts.back().c_str(), permissions | 0700, 0) != 0)
                return fail(os_error("fchmodat", name));
            return {};
        }
        case AE_IFLNK: {
            const char *raw_target = archive_entry_symlink(entry);
            const std::string target = raw_target != nullptr ? raw_target : "";
            std::vector<std::string> target_parts;
            // The target is judged as text and need not exist yet. Empty is let through here, so
            // "." is a permitted target. The link is made with the original text, not the split
            // parts.
            const auto problem = split_name(target, target_parts);
            if (problem == NameProblem::Absolute || problem == NameProblem::Climbs)
                return fail(fmt::format("entry {:?} is a link that leaves the image", name));
            auto dir = TRY(open_parent(parts, true));
            if (::symlinkat(target.c_str(), dir.get(), parts.back().c_str()) != 0)
                return fail(os_error("symlinkat", name));
            return {};
        }
        case AE_IFREG:
            return write_file(entry, name, parts, permissions);
        default:
            return fail(fmt::format("entry {:?} is not a file, directory or link", name));
        }
    }

    // Compares with the room left instead of adding first, so a huge count cannot overflow the
    // sum. With a limit of 1000 and 512 used, 488 more bytes fit and 489 fail. A refused amount is
    // not added.
    Result<void, std::string> count(std::uint64_t bytes) {
        if (bytes > m_limit - m_total)
            return fail(fmt::format("the image content exceeds {} bytes", m_limit));
        m_total += bytes;
        return {};
    }

    Result<void, std::string> write_file(archive_entry *entry, const std::string &name,
                                         const std::vector<std::string> &parts,
                                         mode_t permissions) {
        // Refuses an oversized file before creating it. The declared size is not charged here; the
        // loop below counts the bytes that really arrive. Negative sizes are skipped because the
        // cast would turn them into huge numbers.
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > m_limit - m_total)
            return fail(fmt::format("the image content exceeds {} bytes", m_limit));
        auto dir = TRY(open_parent(parts, true));
        // O_EXCL makes a second entry with the same name fail instead of writing into the first
        // file, which might also be reachable through a hard link.
        auto file = sys::openat(dir, parts.back(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!file)
            return fail(fmt::format("could not create {:?}: {}", name, file.error().display()));
        std::vector<char> buffer(128 * 1024);
        for (;;) {
            if (m_quit.load())
                return fail(std::string("cancelled"));
            const la_ssize_t got = archive_read_data(m_reader, buffer.data(), buffer.size());
            if (got < 0)
                return fail(reader_error(m_reader));
            if (got == 0)
                break;
            // Counted before the write, so a block that would pass the limit never reaches the
            // disk.
            TRY(count(static_cast<std::uint64_t>(got)));
            if (auto written =
                    sys::write_all(*file, std::span<const char>(buffer.data(), std::size_t(got)));
                !written)
                return fail(written.error().display());
        }
        // Set after the last byte, so an unfinished file keeps its private creation mode. Unlike
        // the mode given to open, this one is not reduced by the umask.
        if (auto changed = sys::fchmod(*file, permissions); !changed)
            return fail(changed.error().display());
        return {};
    }

    archive *m_reader;
    sys::Fd m_root;
    std::uint64_t m_limit;
    // Never above m_limit, which keeps the subtractions from it from wrapping.
    std::uint64_t m_total = 0;
    const std::atomic<bool> &m_quit;
};

// Only tar is enabled as a format and xz as a filter. libarchive reads unfiltered input without
// being asked, which is how plain tar works. The result is null when the reader could not be
// allocated.
ArchivePtr new_reader() {
    ArchivePtr reader(archive_read_new());
    if (reader) {
        archive_read_support_filter_xz(reader.get());
        archive_read_support_format_tar(reader.get());
    }
    return reader;
}

// O_NOFOLLOW covers just the last component of into; links earlier in that path are followed.
// Emptiness is not checked here.
Result<void, std::string> extract_from(archive *reader, const fs::path &into,
                                       std::uint64_t content_limit, const std::atomic<bool> &quit) {
    auto root = sys::open(into.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!root)
        return fail(root.error().display());
    Extraction extraction(reader, std::move(*root), content_limit, quit);
    return extraction.run();
}

} // namespace

Result<void, std::string> extract_update_archive(const fs::path &archive_path, const fs::path &into,
                                                 std::uint64_t content_limit,
                                                 const std::atomic<bool> &quit) {
    auto reader = new_reader();
    if (!reader)
        return fail(std::string("could not start the archive reader"));
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 128 * 1024) != ARCHIVE_OK)
        return fail(fmt::format("could not open {}: {}", archive_path.string(),
                                reader_error(reader.get())));
    return extract_from(reader.get(), into, content_limit, quit);
}

// libarchive reads straight from bytes without copying them, so they must stay unchanged until
// this returns; nothing refers to them afterwards.
Result<void, std::string> extract_update_archive_bytes(std::span<const char> bytes,
                                                       const fs::path &into,
                                                       std::uint64_t content_limit,
                                                       const std::atomic<bool> &quit) {
    auto reader = new_reader();
    if (!reader)
        return fail(std::string("could not start the archive reader"));
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return fail(reader_error(reader.get()));
    return extract_from(reader.get(), into, content_limit, quit);
}

} // namespace quillsong
