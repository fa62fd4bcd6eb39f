/*
 * Creates a uniquely named directory per object and removes it in the destructor, next to two
 * whole-file helpers.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quillsong::testing {

TempDir::TempDir() {
    // mkdtemp writes the final name over the X's, so it needs a mutable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillsong-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    // The error_code overloads keep the destructor from throwing on a failed removal.
    std::error_code ignored;
    // Tests may leave read-only or odd entries; make removal succeed whatever they left.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path &path, const std::string &contents) {
    // Replaces existing contents; the parent directory must already exist.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

} // namespace quillsong::testing
