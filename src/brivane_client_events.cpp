// Predicted, confirmed and canceled events: when the game hears of each event, and when the
// client destroys it.
//
// Per event slot in use, by its flags N (confirmation announced), C (in a loaded server snapshot)
// and P (announced):
//   N C P
//   0 0 0  predicted, not yet announced: announce as predicted once the shown frame reaches it
//   0 0 1  announced, never confirmed: cancel once the confirmed frame passes its spawn frame
//   0 1 1  confirmed after its announcement: announce the confirmation at once
//   0 1 0  confirmed, never announced: announce the confirmation when its timeline reaches it
//   1 1 -  nothing to do
//   1 0 -  no longer in the loaded snapshots: destroy silently
//
// The game's callbacks may call back into the client: event_canceled_function may even disconnect
// it, which destroys every event. A slot is destroyed after the callback only when it still holds
// the event the callback was told of, and a pass stops when the client was reset under it.
#include "brivane_client.h"

#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_player_mask.h"

namespace {

const uint32_t kConfirmedNotified = BRIVANE_EVENT_INSTANCE_FLAGS_CONFIRMED_NOTIFIED;
const uint32_t kConfirmed = BRIVANE_EVENT_INSTANCE_FLAGS_CONFIRMED;
const uint32_t kPredictedNotified = BRIVANE_EVENT_INSTANCE_FLAGS_PREDICTED_NOTIFIED;

// What identifies the event in a slot across a callback.
struct EventIdentity {
    int32_t type;
    brivane_frame_int spawn_frame;
    uint64_t hash;
};

EventIdentity identity_of(const brivane_simulation* simulation, int32_t event_index) {
    return EventIdentity{simulation->event_types[event_index], simulation->event_spawn_frames[event_index],
                         simulation->event_hashes[event_index]};
}

bool same_event(const brivane_simulation* simulation, int32_t event_index, const EventIdentity& identity) {
    const EventIdentity now = identity_of(simulation, event_index);
    return now.type >= 0 && now.type == identity.type && now.spawn_frame.raw_value == identity.spawn_frame.raw_value &&
           now.hash == identity.hash;
}

// Calls event_canceled_function and destroys the event if the slot still holds it. 0 when the
// callback reset the client.
int cancel(brivane_client* client, int32_t event_index) {
    brivane_simulation* simulation = &client->simulation;
    const EventIdentity identity = identity_of(simulation, event_index);
    const uint32_t resets = client->reset_count;
    client->client_configuration.event_canceled_function(event_index, client->client_configuration.user_data);
    if (client->reset_count != resets) {
        return 0;
    }
    if (same_event(simulation, event_index, identity)) {
        brivane_simulation_destroy_event(simulation, event_index);
    }
    return 1;
}

// Frame comparisons: a before-or-at b.
bool at_or_before(brivane_frame_int a, brivane_frame_int b) {
    return brivane_frame_int_valid(a) && brivane_frame_int_valid(b) && brivane_frame_int_diff(a, b) <= 0;
}

}  // namespace

void brivane_client_clear_confirmed_flag_on_events(brivane_client* client) {
    BRIVANE_CHECK(client, );
    brivane_simulation* simulation = &client->simulation;
    for (int32_t event_index = 0; event_index < client->shared_configuration.max_events; ++event_index) {
        if (simulation->event_types[event_index] >= 0 &&
            (simulation->event_instance_flags[event_index] & kConfirmedNotified)) {
            simulation->event_instance_flags[event_index] &= ~kConfirmed;
        }
    }
}

void brivane_client_cancel_events(brivane_client* client, brivane_frame_int before_frame) {
    BRIVANE_CHECK(client, );
    brivane_simulation* simulation = &client->simulation;
    const bool every = !brivane_frame_int_valid(before_frame);
    for (int32_t event_index = 0; event_index < client->shared_configuration.max_events; ++event_index) {
        if (simulation->event_types[event_index] < 0 ||
            (!every && !(brivane_frame_int_valid(simulation->event_spawn_frames[event_index]) &&
                         brivane_frame_int_diff(simulation->event_spawn_frames[event_index], before_frame) < 0))) {
            continue;
        }
        const uint32_t flags = simulation->event_instance_flags[event_index];
        if ((flags & kPredictedNotified) && !(flags & kConfirmedNotified)) {
            if (!cancel(client, event_index)) {
                return;
            }
        } else {
            brivane_simulation_destroy_event(simulation, event_index);
        }
    }
}

void brivane_client_process_events(brivane_client* client) {
    BRIVANE_CHECK(client, );
    const bool replay = brivane_client_replay_active(client) != 0;
    const brivane_snapshot* reference =
        client->render_interpolation ? client->previous_render_snapshot : client->current_render_snapshot;
    if (!replay && !brivane_frame_int_valid(reference->frame)) {
        return;
    }
    brivane_simulation* simulation = &client->simulation;
    const brivane_client_configuration* configuration = &client->client_configuration;
    const bool live = !replay && simulation->instant_replay_frame_offset >= 0;
    const uint32_t resets = client->reset_count;
    for (int32_t event_index = 0; event_index < client->shared_configuration.max_events; ++event_index) {
        if (simulation->event_types[event_index] < 0) {
            continue;
        }
        uint32_t* flags = &simulation->event_instance_flags[event_index];
        const brivane_frame_int spawn_frame = simulation->event_spawn_frames[event_index];
        const bool notified = (*flags & kConfirmedNotified) != 0;
        const bool confirmed = (*flags & kConfirmed) != 0;
        const bool announced = (*flags & kPredictedNotified) != 0;
        if (notified) {
            if (!confirmed) {
                brivane_simulation_destroy_event(simulation, event_index);
            }
            continue;
        }
        if (!confirmed) {
            if (!announced) {
                if (at_or_before(spawn_frame, reference->frame)) {
                    *flags |= kPredictedNotified;
                    configuration->event_predicted_function(event_index, configuration->user_data);
                }
            } else if (at_or_before(spawn_frame, client->confirmed_frame) && !cancel(client, event_index)) {
                return;
            }
        } else {
            bool due = announced;
            if (!due) {
                // Events of the predicted timeline are due with the shown frame, all others with the
                // interpolation clock.
                const bool predicted =
                    live && !brivane_player_mask_all_clear(&simulation->event_prediction_masks[event_index],
                                                           client->shared_configuration.max_players);
                due = predicted ? at_or_before(spawn_frame, reference->frame)
                                : brivane_frame_int_valid(spawn_frame) &&
                                      brivane_frame_dbl_valid(client->interpolation_frame) &&
                                      brivane_frame_dbl_diff(brivane_frame_int_to_dbl(spawn_frame),
                                                             client->interpolation_frame) <= 0.0;
            }
            if (due) {
                *flags |= kConfirmedNotified | kPredictedNotified;
                configuration->event_confirmed_function(event_index, configuration->user_data);
            }
        }
        if (client->reset_count != resets) {
            return;
        }
    }
}
