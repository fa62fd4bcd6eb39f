# Checks the update build settings (also runs on its own with cmake -P, for the tests).
# An all-zero key is a point of small order that OpenSSL accepts: with it, a signature anyone can
# write verifies for a quarter of all messages. The program treats it as no key at all, so an
# update server without the real key would only ever fail; refuse that build outright.
if(NOT QUILLSONG_UPDATE_ORIGIN STREQUAL "https://updates.invalid"
   AND QUILLSONG_UPDATE_PUBLIC_KEY MATCHES "^0*$")
    message(FATAL_ERROR "QUILLSONG_UPDATE_ORIGIN is set to ${QUILLSONG_UPDATE_ORIGIN} but "
                        "QUILLSONG_UPDATE_PUBLIC_KEY is not: set the release signer's key too")
endif()
