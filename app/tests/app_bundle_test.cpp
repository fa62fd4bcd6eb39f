/*
 * Checks that a signed app bundle is accepted whole and refused once anything in it is altered,
 * using real bundles on disk. The release script builds one signed bundle for the fixture's suite;
 * cases copy it, change the copy, and compare the error text of verify_app_bundle or
 * verify_update_bundle. Other cases run the install and release scripts and the CMake settings
 * through the shell, with temporary directories for their output. The remaining ones call the key,
 * signature and version functions directly. A case that edits bundle.json must sign it again to
 * get past the signature check.
 */
#include "app/update/app_bundle.h"

#include "app/tests/update_test_support.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

using namespace quillsong;
using quillsong::testing::read_file;
using quillsong::testing::TempDir;
using quillsong::testing::write_file;
using quillsong::update_test::make_test_release;
using quillsong::update_test::TestSigningKey;
using quillsong::update_test::untar;
namespace fs = std::filesystem;

namespace {

// One release made by the release script, shared by every case: each case copies its bundle.
class AppBundleTest : public ::testing::Test {
protected:
    // Runs once, before the first case of the suite. The key has to exist first, since the release
    // is signed with it, and the archive is unpacked beside itself so that both belong to
    // s_release.
    static void SetUpTestSuite() {
        s_key = new TestSigningKey;
        s_release = new TempDir;
        const auto archive =
            make_test_release(*s_key, "1.3.0", s_release->path(), "https://127.0.0.1:1");
        untar(archive, s_release->path() / "unpacked");
    }
    static void TearDownTestSuite() {
        delete s_release;
        delete s_key;
    }

    // Call it once per case: the target is a fixed name in m_dir, and a second copy would fail on
    // the files already there. Links are copied as links, so the copy has the same kinds of
    // entries as the release.
    fs::path fresh_bundle() {
        const fs::path bundle = m_dir / "Quillsong";
        fs::copy(s_release->path() / "unpacked/Quillsong", bundle,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return bundle;
    }

    // Shared by the cases and so to be left unchanged by them; pointers, so that they are made
    // when the suite starts and not when the program loads.
    static TestSigningKey *s_key;
    static TempDir *s_release;
    // The fixture object is made anew for each case, so this directory and the flag below start
    // fresh every time.
    TempDir m_dir;
    std::atomic<bool> m_quit{false};
};

TestSigningKey *AppBundleTest::s_key = nullptr;
TempDir *AppBundleTest::s_release = nullptr;

TEST_F(AppBundleTest, ReleaseScriptOutputPassesBothChecks) {
    const auto bundle = fresh_bundle();
    auto signer = verify_app_bundle(bundle, s_key->trust(), m_quit);
    ASSERT_TRUE(signer.has_value()) << signer.error();
    // Success yields the id of the signing key, not just a yes, so the test can tell who signed.
    EXPECT_EQ(*signer, update_key_id(s_key->public_key()));
    auto update = verify_update_bundle(bundle, "1.3.0", s_key->trust(), m_quit);
    EXPECT_TRUE(update.has_value()) << update.error();
    // The packed program is a small script that prints its version, which shows that the bundle
    // holds the build made for 1.3.0.
    EXPECT_EQ(read_file(bundle / "bin/quillsong"), "#!/bin/sh\necho quillsong 1.3.0\n");
}

// Each case damages one thing in a good bundle; the check must name what is wrong.
TEST_F(AppBundleTest, DamagedBundlesAreRefused) {
    const TestSigningKey other_key;
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> damage;
        // Compared as a prefix, so a message that ends in further detail, such as the one for a
        // missing signature, needs only its fixed start here.
        const char *error;
    };
    // Flips the lowest bit of the middle byte. The length stays the same, so the content alone
    // gives the change away. The file must not be empty.
    const auto flip_byte = [](const fs::path &file) {
        std::string bytes = read_file(file);
        bytes[bytes.size() / 2] ^= 0x01;
        write_file(file, bytes);
    };
    // Signs bundle.json as it is on disk now, so it must be called after the edit it is to cover.
    const auto resign = [](const TestSigningKey &key, const fs::path &bundle,
                           std::string key_id = {}) {
        write_file(bundle / "bundle.sig",
                   key.detached(read_file(bundle / "bundle.json"), std::move(key_id)));
    };
    // The first cases break the signature or the listed files. Those that sign again with s_key
    // have a signature that matches, so their errors come from the later checks on the signer's id
    // and the identifier.
    const Case cases[] = {
        {"signed with another key", [&](const fs::path &b) { resign(other_key, b); },
         "the app signature is invalid: bundle.json does not match its signature"},
        {"flipped byte in bundle.json",
         [&](const fs::path &b) {
             std::string json = read_file(b / "bundle.json");
             // One character changes and nothing is signed again, so the old signature no longer
             // fits the text.
             json.replace(json.find("1.3.0"), 5, "1.3.1");
             write_file(b / "bundle.json", json);
         },
         "the app signature is invalid: bundle.json does not match its signature"},
        {"flipped byte in a library",
         [&](const fs::path &b) { flip_byte(b / "lib/sherpa-onnx/libonnxruntime.so"); },
         "the app signature is invalid: lib/sherpa-onnx/libonnxruntime.so does not match its "
         "signed digest"},
        {"extra file", [](const fs::path &b) { write_file(b / "lib/extra.so", "x"); },
         "the app signature is invalid: lib/extra.so is not part of the signed bundle"},
        {"extra empty directory", [](const fs::path &b) { fs::create_directory(b / "plugins"); },
         "the app signature is invalid: plugins is not part of the signed bundle"},
        {"missing file",
         [](const fs::path &b) {
             fs::remove(b / "share/applications/org.quillsong.Quillsong.desktop");
         },
         "the app signature is invalid: share/applications/org.quillsong.Quillsong.desktop is "
         "missing"},
        {"changed mode",
         [](const fs::path &b) { fs::permissions(b / "bin/quillsong", fs::perms(0775)); },
         "the app signature is invalid: bin/quillsong has mode 0775 instead of 0755"},
        {"listed file replaced by a link",
         [](const fs::path &b) {
             fs::remove(b / "bin/quillsong");
             // The target exists inside the bundle, seen from bin/, so following the link would
             // find a regular file. The check must look at the entry itself.
             fs::create_symlink("../share/applications/org.quillsong.Quillsong.desktop",
                                b / "bin/quillsong");
         },
         "the app signature is invalid: bin/quillsong is not a regular file"},
        {"signature missing", [](const fs::path &b) { fs::remove(b / "bundle.sig"); },
         "could not verify the app signature: "},
        {"signature names another signer",
         [&](const fs::path &b) { resign(*s_key, b, "0123456789"); },
         "the update is signed by another team (0123456789)"},
        {"signature names no signer",
         [&](const fs::path &b) { resign(*s_key, b, "\", \"x\": \""); },
         "the update carries no Team ID"},
        {"wrong identifier",
         [&](const fs::path &b) {
             std::string json = read_file(b / "bundle.json");
             // Both strings are 13 characters long, and the rest of the identifier stays:
             // org.quillsong.Quillsong becomes org.elsewhere.Quillsong.
             json.replace(json.find("org.quillsong"), 13, "org.elsewhere");
             write_file(b / "bundle.json", json);
             resign(*s_key, b);
         },
         "the update has the wrong signing identifier (org.elsewhere.Quillsong)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each round, so that the damage of one case cannot show up in the next.
        TempDir dir;
        const fs::path bundle = dir / "Quillsong";
        fs::copy(s_release->path() / "unpacked/Quillsong", bundle, fs::copy_options::recursive);
        c.damage(bundle);
        auto result = verify_app_bundle(bundle, s_key->trust(), m_quit);
        // Asserted rather than expected, because error() may not be read from a result that holds
        // a value.
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
}

TEST_F(AppBundleTest, BundlePathMustBeADirectoryOfItsOwn) {
    const auto bundle = fresh_bundle();
    // The link leads to an undamaged bundle, so the refusal can only be about the path.
    fs::create_directory_symlink(bundle, m_dir / "link");
    auto through_link = verify_app_bundle(m_dir / "link", s_key->trust(), m_quit);
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error(), "the app bundle path is not an owned directory");

    auto missing = verify_app_bundle(m_dir / "absent", s_key->trust(), m_quit);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("could not inspect the app bundle: "))
        << missing.error();
}

TEST_F(AppBundleTest, QuitStopsTheCheck) {
    const auto bundle = fresh_bundle();
    // Set before the call, so the check meets the request to stop while working on a good bundle.
    m_quit = true;
    auto result = verify_app_bundle(bundle, s_key->trust(), m_quit);
    ASSERT_FALSE(result.has_value());
    // A check that did not finish proves nothing either way: it is not reported as a bad bundle.
    EXPECT_EQ(result.error(), "could not verify the app signature: cancelled");
}

TEST_F(AppBundleTest, UpdateBundleVersionMustMatchTheOffer) {
    struct Case {
        const char *bundle_version;
        const char *offered;
        const char *error; // empty: accepted
    };
    // A fourth number is accepted only as zero, and spaces around the version are ignored. In the
    // last case the bundle is good and the offered version is what cannot be parsed.
    const Case cases[] = {
        {"1.3.0", "1.3.0", ""},
        {"1.3.0.0", "1.3.0", ""},
        {" 1.3.0 ", "1.3.0", ""},
        {"1.3.0.1", "1.3.0", "invalid Windows resource version \"1.3.0.1\""},
        {"1.3.1", "1.3.0", "bundle version 1.3.1 does not match offered update 1.3.0"},
        {"1.3", "1.3.0", "invalid release version \"1.3\""},
        {"1.3.0", "1.3.0-beta", "invalid release version \"1.3.0-beta\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bundle_version);
        TempDir dir;
        const fs::path bundle = dir / "Quillsong";
        fs::copy(s_release->path() / "unpacked/Quillsong", bundle, fs::copy_options::recursive);
        std::string json = read_file(bundle / "bundle.json");
        json.replace(json.find("\"1.3.0\""), 7, fmt::format("\"{}\"", c.bundle_version));
        write_file(bundle / "bundle.json", json);
        // Signed after the edit, so that the version is the only thing left to object to.
        write_file(bundle / "bundle.sig", s_key->detached(json));
        auto result = verify_update_bundle(bundle, c.offered, s_key->trust(), m_quit);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(result.has_value()) << result.error();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
}

// The install target's bundle, signed with the maker's key, passes the same check, and its menu
// entry starts the installed program; installing again replaces the bundle whole.
TEST_F(AppBundleTest, InstalledBundleVerifiesAndHasAMenuEntry) {
    const fs::path build = update_test::make_stand_in_build(m_dir / "work", "1.2.1");
    s_key->write_pem(m_dir / "key.pem");
    const fs::path home = m_dir / "home";
    fs::create_directories(home);
    // XDG_DATA_HOME is emptied so that a value from the developer's session cannot send the menu
    // entry outside the temporary home.
    const std::string command = fmt::format(
        "HOME='{}' XDG_DATA_HOME= QUILLSONG_SIGNING_KEY='{}' bash '{}/scripts/install-bundle' "
        "'{}' >/dev/null",
        home.string(), (m_dir / "key.pem").string(), QUILLSONG_SOURCE_DIR, build.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Placed inside the bundle between two installs. Had the second install merged into the old
    // directory, this file would remain and the check below would refuse it as not part of the
    // signed bundle.
    write_file(home / ".local/opt/Quillsong/leftover", "from an older install");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const fs::path bundle = home / ".local/opt/Quillsong";
    auto signer = verify_app_bundle(bundle, s_key->trust(), m_quit);
    ASSERT_TRUE(signer.has_value()) << signer.error();
    auto update = verify_update_bundle(bundle, "1.2.1", s_key->trust(), m_quit);
    EXPECT_TRUE(update.has_value()) << update.error();
    const std::string entry =
        read_file(home / ".local/share/applications/org.quillsong.Quillsong.desktop");
    // The newlines on both sides make this match the whole line, with the full path of the
    // installed program in quotes.
    EXPECT_NE(entry.find(fmt::format("\nExec=\"{}\"\n", (bundle / "bin/quillsong").string())),
              std::string::npos)
        << entry;
    std::vector<std::string> in_opt;
    for (const auto &e : fs::directory_iterator(home / ".local/opt"))
        in_opt.push_back(e.path().filename().string());
    // The bundle stands alone, so neither a staging directory nor a copy of the old bundle was
    // left beside it.
    EXPECT_EQ(in_opt, std::vector<std::string>{"Quillsong"});
}

// The release script makes releases only for versions the update check can offer.
TEST_F(AppBundleTest, ReleaseScriptRefusesVersionsOtherThanThreeNumbers) {
    const fs::path build = update_test::make_stand_in_build(m_dir / "work", "1.2.1");
    s_key->write_pem(m_dir / "key.pem");
    // Too few and too many numbers, empty parts, a letter, no text at all, and a first number of
    // 21 digits, which is more than 64 bits can hold.
    for (const char *version :
         {"1.2", "1.2.3.4", "1..2", "1.2.", ".1.2", "1.2.x", "", "123456789012345678901.0.0"}) {
        SCOPED_TRACE(version);
        const fs::path out = m_dir / "out";
        const std::string command =
            fmt::format("QUILLSONG_RELEASE_BUILD='{}' UPDATE_ORIGIN=https://127.0.0.1:1 bash "
                        "'{}/scripts/make-release' '{}' '{}' '{}' >/dev/null 2>&1",
                        build.string(), QUILLSONG_SOURCE_DIR, (m_dir / "key.pem").string(), version,
                        out.string());
        const int status = std::system(command.c_str());
        // system() returns a wait status, whose exit code means something only after a normal
        // exit.
        ASSERT_TRUE(WIFEXITED(status)) << command;
        // The exact code matters: a shell that cannot find the script or a build step that breaks
        // would normally end with a different one.
        EXPECT_EQ(WEXITSTATUS(status), 2) << command;
        // A refusal must come before the output directory is made. This also means each version
        // starts without one.
        EXPECT_FALSE(fs::exists(out));
    }
}

// When the new bundle cannot be moved into place, the installed one must be back where it was.
TEST_F(AppBundleTest, FailedInstallKeepsTheInstalledBundle) {
    const fs::path build = update_test::make_stand_in_build(m_dir / "work", "1.2.1");
    const fs::path home = m_dir / "home";
    const fs::path opt = home / ".local/opt";
    fs::create_directories(opt / "Quillsong/bin");
    // One file with known text is enough, since the test only asks whether the old content
    // survives.
    write_file(opt / "Quillsong/bin/quillsong", "the installed program");
    // A mv that refuses to move the staged bundle, and moves everything else.
    const fs::path fake_bin = m_dir / "fake-bin";
    fs::create_directories(fake_bin);
    // Only the first argument, the source of the move, is examined. Other moves go to /bin/mv by
    // its full path, since a plain name would find this script again.
    write_file(fake_bin / "mv", R"(#!/bin/sh
case "$1" in *.Quillsong-new.*) echo refused >&2; exit 1;; esac
exec /bin/mv "$@"
)");
    // Without the execute bit the search through PATH would pass over this file and use the
    // system's mv.
    fs::permissions(fake_bin / "mv", fs::perms(0755));
    // The fake directory comes first in PATH, ahead of the real tools, which stay reachable behind
    // it.
    const std::string command = fmt::format(
        "PATH='{}':\"$PATH\" HOME='{}' XDG_DATA_HOME= bash '{}/scripts/install-bundle' '{}' "
        ">/dev/null 2>&1",
        fake_bin.string(), home.string(), QUILLSONG_SOURCE_DIR, build.string());
    EXPECT_NE(std::system(command.c_str()), 0) << command;

    // The content shows that the old bundle is back in place, and the listing below that the
    // failed install left nothing beside it.
    EXPECT_EQ(read_file(opt / "Quillsong/bin/quillsong"), "the installed program");
    std::vector<std::string> in_opt;
    for (const auto &e : fs::directory_iterator(opt))
        in_opt.push_back(e.path().filename().string());
    EXPECT_EQ(in_opt, std::vector<std::string>{"Quillsong"});
}

// The all-zero placeholder key decodes as a point of small order: with it, the signature anyone
// can write (R = identity, S = 0) would verify for about one message in four.
TEST(UpdateSignature, PlaceholderKeyIsNoKey) {
    const std::string zero_hex(2 * ed25519_public_key_size, '0');
    EXPECT_FALSE(parse_public_key_hex(zero_hex).has_value());
    EXPECT_FALSE(usable_public_key(std::string(ed25519_public_key_size, '\0')));

    std::string forged(ed25519_signature_size, '\0');
    // Points are stored little-endian by their y coordinate, so a first byte of 1 followed by
    // zeros is the identity, y = 1. The second half of the signature, S, stays zero.
    forged[0] = 1;
    // At one in four, about 16 of the 64 messages would pass if the key were accepted; the odds
    // that none did are about one in a hundred million.
    for (int i = 0; i < 64; ++i) {
        const std::string message = fmt::format("bundle.json number {}", i);
        EXPECT_FALSE(ed25519_verify(std::string(ed25519_public_key_size, '\0'), message, forged))
            << message;
    }

    // A real key still works, and refuses the same forgery.
    const TestSigningKey key;
    ASSERT_TRUE(usable_public_key(key.public_key()));
    // The positive check is needed as well: a verifier that refused everything would pass all the
    // other expectations.
    EXPECT_TRUE(ed25519_verify(key.public_key(), std::string_view("signed"), key.sign("signed")));
    EXPECT_FALSE(ed25519_verify(key.public_key(), std::string_view("signed"), forged));
}

// The build refuses an update server without the signer's key: the program would treat the
// placeholder key as none and only ever fail.
TEST(UpdateSignature, BuildRefusesAnOriginWithoutAKey) {
    const std::string zero_key(2 * ed25519_public_key_size, '0');
    const std::string real_key = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    struct Case {
        const char *origin;
        std::string key;
        int status;
    };
    // The same zero key is accepted with the .invalid origin and refused with the other one, so
    // the pair is judged and not the key alone. A missing key is refused like the zero key.
    for (const auto &c : std::vector<Case>{{"https://updates.invalid", zero_key, 0},
                                           {"https://updates.example", real_key, 0},
                                           {"https://updates.example", zero_key, 1},
                                           {"https://updates.example", "", 1}}) {
        // With -P CMake runs the settings file as a script, so no build has to be configured.
        const std::string command = fmt::format(
            "cmake -DQUILLSONG_UPDATE_ORIGIN='{}' -DQUILLSONG_UPDATE_PUBLIC_KEY='{}' -P "
            "'{}/cmake/QuillsongUpdateSettings.cmake' >/dev/null 2>&1",
            c.origin, c.key, QUILLSONG_SOURCE_DIR);
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << command;
    }
}

TEST(ReleaseVersionText, ParsesOnlyThreeNumbers) {
    EXPECT_EQ(parse_release_version_text("1.10.0").value(), (ReleaseVersionNumbers{1, 10, 0}));
    // This is 2^64 - 1, the largest value a 64-bit number holds. The list below has the next one
    // up, which must be refused and not wrap round to 0.
    EXPECT_EQ(parse_release_version_text("18446744073709551615.0.0").value().major,
              18446744073709551615ull);
    // Signs are refused along with wrong counts and letters, so a number parser that takes "+1" or
    // "-3" is not enough.
    for (const char *bad : {"", "1", "1.2", "1..2", "1.2.3.4", "a.b.c", "1.2.-3", "+1.2.3",
                            "18446744073709551616.0.0", "1.2.3\""}) {
        auto parsed = parse_release_version_text(bad);
        ASSERT_FALSE(parsed.has_value()) << bad;
        // {:?} prints the text quoted and escaped, so the last entry, which ends in a quote, must
        // appear in the message with a backslash before that quote.
        EXPECT_EQ(parsed.error(), fmt::format("invalid release version {:?}", bad));
    }
}

} // namespace
