/*
 * Ranks the shutdown reasons through an explicit table, so a later request replaces the recorded
 * one only when it ranks higher.
 */
#include "app/lifecycle/shutdown_intent.h"

namespace quillsong {

namespace {

int strength(ShutdownIntent intent) {
    switch (intent) {
    case ShutdownIntent::None:
        return 0;
    case ShutdownIntent::Quit:
        return 1;
    case ShutdownIntent::RestartAfterUpdate:
        return 2;
    case ShutdownIntent::RemoveAppData:
        return 3;
    }
    return 0;
}

} // namespace

// On a tie the recorded intent stays.
ShutdownIntent combine_shutdown_intents(ShutdownIntent recorded, ShutdownIntent requested) {
    return strength(requested) > strength(recorded) ? requested : recorded;
}

} // namespace quillsong
