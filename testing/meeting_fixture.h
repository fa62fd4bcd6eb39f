#pragma once

// The one meeting a store holds, as the tests of the meeting workers read it back. Header-only,
// as only the application's tests use it, and they link the meeting store themselves.

#include "meeting/store.h"

#include <gtest/gtest.h>

namespace quillsong::testing {

// The one meeting the store holds, loaded; a test failure when it holds none or several.
inline meeting::Meeting only_meeting(const meeting::MeetingStore &store) {
    auto list = store.list();
    EXPECT_TRUE(list) << list.error().display();
    EXPECT_TRUE(list && list->size() == 1u);
    if (!list || list->empty())
        return {};
    auto loaded = store.load(list->front().id);
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? *loaded : meeting::Meeting{};
}

} // namespace quillsong::testing
