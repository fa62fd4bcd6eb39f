/*
 * Builds AppShared from Config values and checks the state it starts in, then posts notices and
 * reads back what they leave. The first test copies each table row into a Config and compares the
 * resulting flags with the row's expectations. The second shows two ways of keeping messages: a
 * slot where a newer notice replaces the older one, and a queue that holds one reply per numbered
 * request. Guarded members are read through with_lock, which hands the callback the value and
 * returns the callback's result.
 */
#include "app/app_shared.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillsong;

TEST(AppShared, StartsFromTheLoadedSettings) {
    struct Case {
        bool onboarded;
        std::string model;
        std::string language;
        std::string talk_mode;
        bool cue_sounds;
        bool expect_onboarded;
        bool expect_toggle;
    };
    // With an empty model the language decides: "en" and "de" keep the onboarded flag, while "xx"
    // and "auto" clear it. The second row also has "xx" but names a model, so it stays onboarded.
    const Case cases[] = {
        {true, "", "en", "hold", true, true, false},
        {true, "sensevoice", "xx", "toggle", false, true, true},
        // Onboarded on file, but with nothing to prepare a model for.
        {true, "", "xx", "hold", true, false, false},
        {true, "", "auto", "hold", true, false, false},
        {false, "sensevoice", "en", "hold", true, false, false},
        // Only the exact word toggles.
        {true, "", "de", "Toggle", true, true, false},
        {true, "", "de", "toggle ", true, true, false},
    };
    for (const Case &c : cases) {
        Config config;
        config.onboarded = c.onboarded;
        config.model = c.model;
        config.language = c.language;
        config.talk_mode = c.talk_mode;
        config.cue_sounds = c.cue_sounds;
        const AppShared shared{config};
        const std::string context = c.model + "/" + c.language + "/" + c.talk_mode;
        EXPECT_EQ(shared.onboarded, c.expect_onboarded) << context;
        EXPECT_EQ(shared.toggle_mode, c.expect_toggle) << context;
        EXPECT_EQ(shared.cue_sounds, c.cue_sounds) << context;
        EXPECT_FALSE(*shared.ready) << context;
        EXPECT_FALSE(shared.quit) << context;
        EXPECT_EQ(
            shared.runtime.with_lock([](const RuntimeState &r) { return r.settings_on_disk; }),
            config)
            << context;
    }
}

TEST(AppShared, NoticesKeepOnlyTheNewestWhileSettingsAnswersQueue) {
    AppShared shared{Config{}};
    set_status_notice(shared, "first");
    set_status_notice(shared, "second");
    // The exchange empties the slot under the lock, so the next read finds nothing.
    EXPECT_EQ(shared.runtime_error.with_lock([](auto &slot) { return std::exchange(slot, {}); }),
              "second");
    EXPECT_FALSE(shared.runtime_error.with_lock([](auto &slot) { return slot; }));

    Config applied;
    applied.language = "fr";
    post_settings_saved_notice(shared, 7, applied);
    // Without a request id no reply is queued, so three posts leave two replies, 7 and then 9.
    post_settings_saved_notice(shared, std::nullopt, applied);
    post_settings_saved_notice(shared, 9, applied);
    const auto replies = shared.config_results.with_lock([](auto &queue) { return queue; });
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].request_id, 7u);
    EXPECT_EQ(replies[1].request_id, 9u);
    for (const ConfigResult &reply : replies) {
        EXPECT_TRUE(reply.ok);
        EXPECT_TRUE(reply.generation_bound);
        EXPECT_EQ(reply.message, "Saved");
        EXPECT_EQ(reply.settings.language, "fr");
    }
    const auto notice = shared.settings_result.with_lock([](auto &slot) { return slot; });
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->ok);
    EXPECT_EQ(notice->message, "Saved");
}
