#include "app/app_identity.h"

// The only file that reads the version build setting, so that a program built as another
// version (as the update test's releases are) compiles just this file again.
#ifndef QUILLSONG_VERSION
#error "QUILLSONG_VERSION must be defined by the build"
#endif

namespace quillsong {

const std::string_view app_version = QUILLSONG_VERSION;

} // namespace quillsong
