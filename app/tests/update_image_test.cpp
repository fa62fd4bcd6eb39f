/*
 * Checks how an update archive is unpacked, verified and mounted. The extraction tests build small
 * tar files by hand, from Entry values given to write_tar, and pass them straight to
 * extract_update_archive with a byte limit and a quit flag. The fixture tests take a signed
 * release and follow the order an install needs: check_update_image yields a verified image, a
 * mount guard unpacks it, verify_update_bundle checks the tree, and the guard removes the mount
 * folder again. Refusals are matched by their error text, so rewording a message in the updater
 * breaks these tests.
 */
#include "app/update/update_image.h"

#include "app/tests/update_test_support.h"
#include "app/update/app_bundle.h"
#include "app/update/image_extraction.h"
#include "testing/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

using namespace quillsong;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;
using quillsong::update_test::make_test_release;
using quillsong::update_test::TestSigningKey;
namespace fs = std::filesystem;

namespace {

// Lists the whole tree below dir as relative paths, folders included. Directory iteration has no
// fixed order, so the names are sorted; a folder then comes before its own contents. Links to
// folders are listed but not entered.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        names.push_back(entry.path().lexically_relative(dir).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

// One entry of a hand-made tar archive.
struct Entry {
    // Written into the archive as it stands, so a test can give absolute names or names with "..".
    std::string name;
    mode_t type = AE_IFREG;
    // May carry the set-id bits too, as in 04755.
    mode_t permissions = 0644;
    std::string contents;
    // Target of a symbolic link, read from the folder that holds the link. Empty means the entry
    // is not one.
    std::string symlink;
    // Target of a hard link: the name of another archive entry, counted from the archive root and
    // not from the link's folder. Empty means the entry is not one.
    std::string hardlink;
};

Entry file(std::string name, std::string contents, mode_t permissions = 0644) {
    return Entry{std::move(name), AE_IFREG, permissions, std::move(contents), {}, {}};
}
Entry directory(std::string name, mode_t permissions = 0755) {
    return Entry{std::move(name), AE_IFDIR, permissions, {}, {}, {}};
}
Entry symlink(std::string name, std::string target) {
    return Entry{std::move(name), AE_IFLNK, 0777, {}, std::move(target), {}};
}
// Tar stores a hard link as an entry without data that names its target, so the contents stay
// empty and the size becomes 0.
Entry hardlink(std::string name, std::string target) {
    return Entry{std::move(name), AE_IFREG, 0644, {}, {}, std::move(target)};
}
// For entry types that are neither file, directory nor link, such as devices and FIFOs.
Entry special(std::string name, mode_t type) {
    return Entry{std::move(name), type, 0644, {}, {}, {}};
}

// Writes the entries in the given order, which matters for tests where a later entry goes through
// or refers to an earlier one. It returns void because ASSERT macros need that; a failure ends
// this helper, not the calling test.
void write_tar(const fs::path &path, const std::vector<Entry> &entries) {
    archive *writer = archive_write_new();
    // No compression filter is added, so the result is a plain tar.
    archive_write_set_format_pax_restricted(writer);
    ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
    for (const Entry &e : entries) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.permissions);
        // The header goes out before the data, so the size has to be known and set first.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
        if (!e.symlink.empty())
            archive_entry_set_symlink(entry, e.symlink.c_str());
        if (!e.hardlink.empty())
            archive_entry_set_hardlink(entry, e.hardlink.c_str());
        ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
        if (!e.contents.empty())
            archive_write_data(writer, e.contents.data(), e.contents.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive, so the file is complete only after this.
    archive_write_close(writer);
    archive_write_free(writer);
}

// Archives that try to put something outside the mount point or bring in what no bundle
// holds: each is refused with its reason, and nothing appears outside the mount point.
TEST(UpdateImageExtraction, HostileArchivesAreRefused) {
    TempDir dir;
    // The mount point is workspace/mount, so "../../outside" climbs from mount to workspace to the
    // temporary folder and would land exactly here. "Quillsong/../../../outside" and the climbing
    // link reach the same place, with one more step for the Quillsong folder.
    const fs::path outside = dir / "outside";
    const fs::path workspace = dir / "workspace";
    struct Case {
        const char *name;
        std::vector<Entry> entries;
        // Start of the expected message; some cases end in ": " because the system's own error
        // text follows.
        std::string error;
    };
    // A link is judged by where its target leads, even if nothing is written through it. The case
    // "write through a link" stays inside the image and is refused all the same, because "d" is a
    // link where a real directory is needed. The directory case expects "shared/" because tar
    // stores directory names with a trailing slash.
    const std::vector<Case> cases = {
        {"absolute name",
         {file(outside.string(), "x")},
         fmt::format("entry {:?} has an absolute name", outside.string())},
        {"climbing name", {file("../../outside", "x")}, "entry \"../../outside\" leaves the image"},
        {"climbing in the middle",
         {file("Quillsong/../../../outside", "x")},
         "entry \"Quillsong/../../../outside\" leaves the image"},
        {"absolute link",
         {symlink("l", outside.string())},
         "entry \"l\" is a link that leaves the image"},
        {"climbing link",
         {symlink("Quillsong/l", "../../../outside")},
         "entry \"Quillsong/l\" is a link that leaves the image"},
        {"climbing hard link",
         {hardlink("h", "../../outside")},
         "entry \"../../outside\" leaves the image"},
        {"write through a link",
         {directory("sub"), symlink("d", "sub"), file("d/f", "x")},
         "\"d\" is not a directory of the image: "},
        {"character device",
         {special("null", AE_IFCHR)},
         "entry \"null\" is not a file, directory or link"},
        {"FIFO", {special("pipe", AE_IFIFO)}, "entry \"pipe\" is not a file, directory or link"},
        {"set-user-id program",
         {file("run", "#!/bin/sh\n", 04755)},
         "entry \"run\" has set-id bits"},
        {"set-group-id directory",
         {directory("shared", 02755)},
         "entry \"shared/\" has set-id bits"},
        {"duplicate file", {file("f", "a"), file("f", "b")}, "could not create \"f\": "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh workspace for each case, so that leftovers of one cannot cause or hide the
        // failure of the next.
        fs::remove_all(workspace);
        fs::create_directories(workspace);
        const fs::path image = workspace / "image.tar";
        write_tar(image, c.entries);
        std::atomic<bool> quit{false};
        fs::create_directory(workspace / "mount");
        // The limit of 1048576 bytes is far above these contents, so the refusal has to come from
        // the entry itself.
        auto result = extract_update_archive(image, workspace / "mount", 1 << 20, quit);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        for (const auto &name : names_in(dir.path()))
            EXPECT_TRUE(name.starts_with("workspace")) << name;
        // The status is taken without following links, so even a dangling link left at this place
        // would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
        // Also looks one level higher, in case a name climbed a step further than intended.
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside"));
    }
}

// Each entry counts its bytes and its header toward the limit.
TEST(UpdateImageExtraction, ContentBeyondTheLimitIsRefused) {
    TempDir dir;
    write_tar(dir / "image.tar",
              {file("a", std::string(60, 'a')), file("b", std::string(60, 'b'))});
    std::atomic<bool> quit{false};
    // Two entries of 60 bytes: two charges plus 120 is the exact total.
    const std::uint64_t needed = 2 * update_archive_entry_charge + 120;
    fs::create_directory(dir / "small");
    // One byte short: the first entry fits, and the second takes the total to one more than the
    // limit.
    auto refused = extract_update_archive(dir / "image.tar", dir / "small", needed - 1, quit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("the image content exceeds {} bytes", needed - 1));
    EXPECT_FALSE(fs::exists(dir / "small/b"));

    fs::create_directory(dir / "enough");
    // The limit is inclusive: a total equal to it is accepted.
    auto accepted = extract_update_archive(dir / "image.tar", dir / "enough", needed, quit);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(read_file(dir / "enough/b"), std::string(60, 'b'));

    // Entries without content still count, so a small archive cannot make countless files.
    std::vector<Entry> empty;
    // Makes 300 entries, of which a limit of 50 charges admits 50 at most. A file, a directory and
    // a link alternate, so a kind that went uncounted would let more than 50 names appear.
    for (int i = 0; i < 100; ++i) {
        empty.push_back(file(fmt::format("empty-{}", i), ""));
        empty.push_back(directory(fmt::format("dir-{}", i)));
        empty.push_back(symlink(fmt::format("link-{}", i), "empty-0"));
    }
    write_tar(dir / "empty.tar", empty);
    fs::create_directory(dir / "many");
    const std::uint64_t fifty = 50 * update_archive_entry_charge;
    auto many = extract_update_archive(dir / "empty.tar", dir / "many", fifty, quit);
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error(), fmt::format("the image content exceeds {} bytes", fifty));
    EXPECT_LE(names_in(dir / "many").size(), 50u);

    // A declared size beyond the limit is refused before the file is made.
    write_tar(dir / "declared.tar", {file("big", std::string(4000, 'x'))});
    fs::create_directory(dir / "declared");
    // The charge plus 4000 bytes is needed and one byte less is allowed.
    auto declared = extract_update_archive(dir / "declared.tar", dir / "declared",
                                           update_archive_entry_charge + 3999, quit);
    ASSERT_FALSE(declared.has_value());
    EXPECT_EQ(declared.error(), fmt::format("the image content exceeds {} bytes",
                                            update_archive_entry_charge + 3999));
    EXPECT_FALSE(fs::exists(dir / "declared/big"));
}

// The counterpart of the refusals: a leading "./", a trailing slash, a relative link and a hard
// link within the tree are all accepted.
TEST(UpdateImageExtraction, LinksInsideTheTreeAndModesAreKept) {
    TempDir dir;
    // The file comes before the hard link to it, since a hard link can only be made to a file that
    // exists. Mode 0750 differs from the helper's default 0644, so the check below shows that the
    // entry's mode was applied.
    write_tar(dir / "image.tar",
              {directory("./Quillsong/", 0755), file("Quillsong/bin/run", "#!/bin/sh\n", 0750),
               symlink("Quillsong/run", "bin/run"),
               hardlink("Quillsong/again", "Quillsong/bin/run")});
    std::atomic<bool> quit{false};
    fs::create_directory(dir / "mount");
    auto result = extract_update_archive(dir / "image.tar", dir / "mount", 1 << 20, quit);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(fs::status(dir / "mount/Quillsong/bin/run").permissions(), fs::perms(0750));
    // The target is kept as written, not resolved to a full path.
    EXPECT_EQ(fs::read_symlink(dir / "mount/Quillsong/run"), "bin/run");
    // Two names for one file, run and again; a copy would leave the count at 1.
    EXPECT_EQ(fs::hard_link_count(dir / "mount/Quillsong/bin/run"), 2u);

    // The same archive was just accepted, so the flag alone makes this call fail.
    quit = true;
    fs::create_directory(dir / "quit");
    auto cancelled = extract_update_archive(dir / "image.tar", dir / "quit", 1 << 20, quit);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), "cancelled");
}

// A release made by the release script, as the install would receive it.
class UpdateImageTest : public ::testing::Test {
protected:
    // Runs before each test, so the tests can replace or delete the release without affecting one
    // another. The signature lies beside the archive under the same name plus ".sig".
    void SetUp() override {
        m_image = make_test_release(m_key, "1.3.0", m_dir / "release", "https://127.0.0.1:1");
    }
    TestSigningKey m_key;
    TempDir m_dir;
    fs::path m_image;
    std::atomic<bool> m_quit{false};
};

TEST_F(UpdateImageTest, SignedReleaseMountsAndItsBundleVerifies) {
    auto image = check_update_image(m_image, m_key.trust(), m_quit);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->key_id, update_key_id(m_key.public_key()));
    // The mount unpacks the bytes that were verified: replacing the file after the check (here
    // by a link to something else) changes nothing.
    write_file(m_dir / "other.tar.xz", "not the verified archive");
    fs::remove(m_image);
    fs::create_symlink(m_dir / "other.tar.xz", m_image);
    {
        // The block ends the guard's life, and the check after it shows that the destructor
        // removes the mount folder without a detach call.
        UpdateMountGuard guard(m_dir / "mount");
        auto attached = guard.attach(*image, m_quit);
        ASSERT_TRUE(attached.has_value()) << attached.error();
        // The folder sorts before everything inside it, so the first name is the top of the tree.
        EXPECT_EQ(names_in(m_dir / "mount").front(), "Quillsong");
        auto verified =
            verify_update_bundle(m_dir / "mount/Quillsong", "1.3.0", m_key.trust(), m_quit);
        EXPECT_TRUE(verified.has_value()) << verified.error();
        // The bundle itself is intact and signed; asking for 1.3.1 must still fail, so a genuine
        // release cannot stand in for another version.
        auto wrong_version =
            verify_update_bundle(m_dir / "mount/Quillsong", "1.3.1", m_key.trust(), m_quit);
        ASSERT_FALSE(wrong_version.has_value());
        EXPECT_EQ(wrong_version.error(),
                  "bundle version 1.3.0 does not match offered update 1.3.1");
    }
    EXPECT_FALSE(fs::exists(m_dir / "mount"));

    // The verified image can be attached a second time, at the same path, because the first guard
    // cleared it. This round covers the explicit detach.
    UpdateMountGuard guard(m_dir / "mount");
    ASSERT_TRUE(guard.attach(*image, m_quit).has_value());
    ASSERT_TRUE(guard.detach().has_value());
    EXPECT_FALSE(guard.attached());
    EXPECT_FALSE(fs::exists(m_dir / "mount"));
}

TEST_F(UpdateImageTest, ImageChecksRefuseWhatTheMakerDidNotSign) {
    const TestSigningKey other_key;
    // Kept in memory so that every case starts from the unchanged archive and signature.
    const std::string image_bytes = read_file(m_image);
    const std::string good_signature = read_file(m_image.string() + ".sig");
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> change;
        std::string error;
    };
    // The cases separate a signature that does not fit the bytes from one that names the wrong
    // signer: with the right key but another id, the message is about the team. A link is refused
    // even where its target and signature are good.
    const std::vector<Case> cases = {
        {"signed with another key",
         [&](const fs::path &image) {
             write_file(image.string() + ".sig", other_key.detached(image_bytes));
         },
         "the update disk image signature is invalid: the image does not match its signature"},
        {"flipped byte in the archive",
         [&](const fs::path &image) {
             std::string bytes = image_bytes;
             // Flipping one bit surely changes the byte and keeps the length.
             bytes[bytes.size() / 3] ^= 0x20;
             write_file(image, bytes);
         },
         "the update disk image signature is invalid: the image does not match its signature"},
        {"signature names another signer",
         [&](const fs::path &image) {
             write_file(image.string() + ".sig", m_key.detached(image_bytes, "abcdef0123"));
         },
         "the update is signed by another team (abcdef0123)"},
        {"signature names no signer",
         [&](const fs::path &image) {
             write_file(image.string() + ".sig", m_key.detached(image_bytes, "\", \"x\": \""));
         },
         "could not read the disk image signing identity"},
        {"signature is not readable",
         [&](const fs::path &image) { write_file(image.string() + ".sig", "{\"key_id\": 1}"); },
         "the update disk image signature is invalid: signature file holds no signature"},
        {"signature missing", [&](const fs::path &image) { fs::remove(image.string() + ".sig"); },
         "could not verify the disk image signature: "},
        {"image is a link",
         [&](const fs::path &image) {
             // The signature stays under the original name, so the link leads to a correctly
             // signed archive and is refused for being a link.
             fs::rename(image, image.string() + ".real");
             fs::create_symlink(image.filename().string() + ".real", image);
         },
         "the update disk image is not a regular file"},
        {"image missing", [&](const fs::path &image) { fs::remove(image); },
         "could not inspect the update disk image: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path image = dir / m_image.filename().string();
        write_file(image, image_bytes);
        write_file(image.string() + ".sig", good_signature);
        c.change(image);
        auto result = check_update_image(image, m_key.trust(), m_quit);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
}

TEST_F(UpdateImageTest, FailedMountLeavesNothingBehind) {
    // Built by hand without check_update_image, to bring bytes that are no archive as far as the
    // unpacking.
    const VerifiedUpdateImage broken{"0123456789", "not an archive at all"};
    {
        UpdateMountGuard guard(m_dir / "mount");
        auto attached = guard.attach(broken, m_quit);
        ASSERT_FALSE(attached.has_value());
        EXPECT_TRUE(attached.error().starts_with("could not mount the update: "))
            << attached.error();
        // The guard still counts as attached after the failure, and its destructor then removes
        // the folder.
        EXPECT_TRUE(guard.attached());
    }
    EXPECT_FALSE(fs::exists(m_dir / "mount"));
}

} // namespace
