#include "app/update/update_build_settings.h"

// The only file that reads the update build settings, so that a program built for another
// server and key (the end-to-end test's) compiles just this file again.
#ifndef QUILLSONG_UPDATE_ORIGIN
#error "QUILLSONG_UPDATE_ORIGIN must be defined by the build"
#endif
#ifndef QUILLSONG_UPDATE_PUBLIC_KEY
#error "QUILLSONG_UPDATE_PUBLIC_KEY must be defined by the build"
#endif
// Empty: the system's trust store.
#ifndef QUILLSONG_UPDATE_CA_FILE
#define QUILLSONG_UPDATE_CA_FILE ""
#endif

namespace quillsong {

const std::string_view update_build_origin = QUILLSONG_UPDATE_ORIGIN;
const std::string_view update_build_ca_file = QUILLSONG_UPDATE_CA_FILE;
const std::string_view update_build_public_key = QUILLSONG_UPDATE_PUBLIC_KEY;

} // namespace quillsong
