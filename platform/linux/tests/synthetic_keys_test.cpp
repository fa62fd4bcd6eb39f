/*
 * Checks that a key event announced to the ledger can be taken once, matched by keycode and
 * direction, and that a full ledger drops its oldest entry.
 */
#include "platform/linux/x11/synthetic_keys.h"

#include <gtest/gtest.h>

namespace quillsong::x11 {
namespace {

TEST(SyntheticKeyLedger, ClaimsEachAnnouncedEventOnceAndNeverTheUsersKeys) {
    SyntheticKeyLedger ledger;
    ledger.announce(108, KeyDirection::Release); // a held Right Alt, released before typing
    ledger.announce(38, KeyDirection::Press);
    ledger.announce(38, KeyDirection::Release);

    // The failed take must leave the announced release of 108 in place, since the next line claims
    // it.
    EXPECT_FALSE(ledger.take(108, KeyDirection::Press)) << "the user's press is not ours";
    EXPECT_TRUE(ledger.take(108, KeyDirection::Release));
    EXPECT_FALSE(ledger.take(108, KeyDirection::Release)) << "the user's own release counts";
    EXPECT_TRUE(ledger.take(38, KeyDirection::Press));
    EXPECT_TRUE(ledger.take(38, KeyDirection::Release));
    EXPECT_EQ(ledger.pending(), 0u);
}

TEST(SyntheticKeyLedger, ForgetsTheOldestBeyondItsCapacity) {
    SyntheticKeyLedger ledger;
    ledger.announce(10, KeyDirection::Press);
    // Identical presses are not merged: one of 10 and capacity of 20 make one entry too many,
    // which pushes out the 10.
    for (std::size_t i = 0; i < SyntheticKeyLedger::capacity; ++i)
        ledger.announce(20, KeyDirection::Press);
    EXPECT_EQ(ledger.pending(), SyntheticKeyLedger::capacity);
    EXPECT_FALSE(ledger.take(10, KeyDirection::Press));
    EXPECT_TRUE(ledger.take(20, KeyDirection::Press));
}

} // namespace
} // namespace quillsong::x11
