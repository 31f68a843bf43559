// brivane_client_run_simulation: the server's messages, the remote world shown at the
// interpolation clock, the rewind to the newest server snapshot and the prediction forward to the
// simulation clock, the render state between the two newest predicted frames, the events and the
// clocks.
//
// Every scan of the snapshot ring visits each slot at most once, newest first. A prediction pass
// simulates at most as many frames as a player's saved inputs hold: when snapshots stop arriving
// the frames beyond that are skipped rather than simulated without inputs, so one pass stays
// bounded however long the server is silent.
#include "brivane_client.h"

#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_registry.h"
#include "brivane_shared_configuration.h"

namespace {

// Two ring snapshots around a frame, or one holding it exactly.
struct RingPick {
    const brivane_snapshot* older = nullptr;
    const brivane_snapshot* newer = nullptr;  // NULL: `older` holds the frame itself
};

// Scans the valid slots newest first. The pick is the first slot whose frame is before `frame`
// (or at it, with `at_or_before`) that has a newer valid slot visited before it, paired with that
// slot; with `exact`, a slot holding `frame` itself is taken alone. Without either, the two oldest
// valid slots. 0 with fewer than two valid slots and no exact match.
int pick_snapshots(const brivane_client* client, double frame, bool at_or_before, bool exact, RingPick* pick) {
    // Holds the valid slot visited just before the current one. It starts NULL, so the newest
    // valid slot can never be picked as `older`.
    const brivane_snapshot* newer = nullptr;
    const brivane_snapshot* oldest[2] = {nullptr, nullptr};
    // Offset 0 is the slot of latest_snapshot_index and -k goes k slots back from it, so the scan
    // runs from the newest arrival to the oldest.
    for (int32_t k = 0; k < client->snapshot_count; ++k) {
        const brivane_snapshot* snapshot = &client->snapshots[brivane_client_ring_index(client, -k)];
        // An empty slot does not become `newer`, so a pair can span a hole in the ring, and its
        // two frames may be more than one send apart.
        if (!brivane_frame_int_valid(snapshot->frame)) {
            continue;
        }
        const double ahead =
            brivane_frame_dbl_diff(brivane_frame_dbl{frame}, brivane_frame_int_to_dbl(snapshot->frame));
        // This test comes before the pair test because an exact match needs no neighbour: even the
        // newest slot, or the sole valid one, will do.
        if (exact && ahead == 0.0) {
            pick->older = snapshot;
            pick->newer = nullptr;
            return 1;
        }
        // With slots 30, 20 and 10 and `frame` 20, `at_or_before` picks 20 and 30, while without
        // it the pick is 10 and 20. A `frame` of 35, past the newest slot, still picks 20 and 30.
        if (newer && (ahead > 0.0 || (at_or_before && ahead == 0.0))) {
            pick->older = snapshot;
            pick->newer = newer;
            return 1;
        }
        newer = snapshot;
        oldest[1] = oldest[0];
        oldest[0] = snapshot;
    }
    // The scan ends without a pick when `frame` lies before the valid slots or too few are valid.
    // By then oldest[0] is the last valid slot visited and oldest[1] the one visited before it, so
    // `older` and `newer` keep their order.
    if (!oldest[1]) {
        return 0;
    }
    pick->older = oldest[0];
    pick->newer = oldest[1];
    return 1;
}

// Needs a pair, so a pick with a NULL `newer` must not come here. The result is not clamped:
// between 20 and 30, frame 25 gives 0.5, frame 35 gives 1.5 and frame 15 gives -0.5.
float pick_t(const RingPick& pick, double frame) {
    const double span = brivane_frame_int_diff(pick.newer->frame, pick.older->frame);
    const double offset = brivane_frame_dbl_diff(brivane_frame_dbl{frame}, brivane_frame_int_to_dbl(pick.older->frame));
    return span != 0.0 ? static_cast<float>(offset / span) : 0.0f;
}

// The simulation takes a scene the game has not loaded (a bad index counts as none).
void take_scene(brivane_client* client, int32_t scene) {
    const int32_t scene_count = brivane_registry_scene_count(client->shared_configuration.registry);
    client->simulation.scene = scene >= 0 && scene < scene_count ? scene : -1;
}

// Step 8: the remote world at the interpolation clock. 0 after a failure (disconnected).
int interpolate_remote_world(brivane_client* client) {
    const brivane_snapshot* latest = &client->snapshots[client->latest_snapshot_index];
    // Returning 1 here means there is nothing to show yet, which is not a failure: the caller goes
    // on to the simulation step.
    if (!brivane_frame_dbl_valid(client->interpolation_frame) || client->loading ||
        !brivane_frame_int_valid(latest->frame)) {
        return 1;
    }
    RingPick pick;
    // Without `exact` a successful pick has both snapshots, which pick_t relies on.
    if (!pick_snapshots(client, client->interpolation_frame.raw_value, true, false, &pick)) {
        return 1;
    }
    // Snapshots of another scene are not loaded. Only the simulation's scene changes here, and
    // while it differs from client->scene both the prediction pass and the render step are held
    // back.
    if (client->scene != pick.older->scene) {
        take_scene(client, pick.older->scene);
        return 1;
    }
    const float t = pick_t(pick, client->interpolation_frame.raw_value);
    if (!brivane_simulation_interpolate_snapshots(&client->simulation, pick.older, pick.newer, t,
                                                  BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES, nullptr, 0)) {
        return brivane_client_fatal(
            client, "Client encountered a fatal error while interpolating snapshots and will disconnect");
    }
    return 1;
}

// Tells the game that a pass has arrived at its last frame, then records that frame for
// rewind_reached to compare with. Without the callback predicted_frame is not updated.
void predicted_frame_reached(brivane_client* client, float delta_seconds) {
    const brivane_client_configuration* configuration = &client->client_configuration;
    if (configuration->predicted_frame_function) {
        configuration->predicted_frame_function(delta_seconds, configuration->user_data);
        client->predicted_frame = client->simulation.frame;
    }
}

// Tells the game that the simulation is back at the frame the last recorded pass ended on. If that
// was 105 and the new pass rewinds to 100, the call comes once 105 has been simulated again,
// before 106.
void rewind_reached(brivane_client* client) {
    const brivane_client_configuration* configuration = &client->client_configuration;
    if (client->predicted_frame.raw_value == client->simulation.frame.raw_value &&
        configuration->predicted_frame_rewind_function) {
        configuration->predicted_frame_rewind_function(configuration->user_data);
    }
}

// Step 5 of a pass: the events of the snapshots newer than the last confirmed frame.
int load_confirmed_events(brivane_client* client, const brivane_snapshot* latest) {
    const int32_t ticks_per_send = client->shared_configuration.ticks_per_server_send;
    // With no confirmed frame, at the start or after a clock jump, one send is assumed, so just
    // the newest snapshot's events are loaded.
    const bool confirmed_valid = brivane_frame_int_valid(client->confirmed_frame) != 0;
    const int32_t sends =
        confirmed_valid ? brivane_frame_int_diff(latest->frame, client->confirmed_frame) / ticks_per_send : 1;
    // Leaving before the flags are cleared keeps the confirmed flags from the last load while no
    // newer send has arrived.
    if (sends < 1) {
        return 1;
    }
    brivane_client_clear_confirmed_flag_on_events(client);
    // With 90 confirmed, 120 newest and 10 ticks a send, sends is 3 and k runs 2, 1, 0. Events are
    // thus loaded oldest snapshot first. The cap keeps a long silence from asking for more slots
    // than the ring has.
    const int32_t slots = sends < client->snapshot_count - 1 ? sends : client->snapshot_count - 1;
    for (int32_t k = slots - 1; k >= 0; --k) {
        const brivane_snapshot* snapshot = &client->snapshots[brivane_client_ring_index(client, -k)];
        // Slots are counted as if no send were missing. If 110 is not in the ring, the three slots
        // hold 90, 100 and 120, and 90 must be passed over or its events would load twice.
        if (!brivane_frame_int_valid(snapshot->frame) ||
            (confirmed_valid && brivane_frame_int_diff(snapshot->frame, client->confirmed_frame) <= 0)) {
            continue;
        }
        const brivane_snapshot* latest_snapshot = latest;
        BRIVANE_ASSERT(brivane_frame_int_diff( latest_snapshot->frame, snapshot->frame ) >= 0);
        if (!brivane_simulation_load_events(&client->simulation, snapshot, 0)) {
            return 0;
        }
    }
    // Moves on only after the loads have succeeded, so a failed load leaves the old confirmed
    // frame in place.
    client->confirmed_frame = latest->frame;
    return 1;
}

}  // namespace

// The outputs are written only on success, and `newer` is then set. `frame` may lie outside the
// pair, so *t can be below 0 or above 1.
int brivane_client_find_interpolation_pair(const brivane_client* client, brivane_frame_dbl frame,
                                           const brivane_snapshot** older, const brivane_snapshot** newer, float* t) {
    RingPick pick;
    if (!pick_snapshots(client, frame.raw_value, true, false, &pick)) {
        return 0;
    }
    *older = pick.older;
    *newer = pick.newer;
    *t = pick_t(pick, frame.raw_value);
    return 1;
}

void brivane_client_take_scene(brivane_client* client, int32_t scene) { take_scene(client, scene); }

// Returns 1 also when there is nothing to do or a game callback reset the client; the caller turns
// 0 into a fatal disconnect. The clock must already be advanced, since the target frame is read
// from it.
int brivane_client_simulate(brivane_client* client, float delta_seconds) {
    BRIVANE_CHECK(client, 0);
    const brivane_snapshot* latest_snapshot = &client->snapshots[client->latest_snapshot_index];
    BRIVANE_CHECK(brivane_frame_int_valid( latest_snapshot->frame ), 1);
    brivane_simulation* simulation = &client->simulation;
    const brivane_frame_int target = brivane_frame_dbl_to_int(client->simulation_frame);
    // The earlier of the two frames. With 100 newest and target 105 the world goes back to 100 and
    // five frames are simulated; with 120 newest and target 115 it goes to 115 and none are.
    const brivane_frame_int rewind =
        brivane_frame_int_diff(target, latest_snapshot->frame) < 0 ? target : latest_snapshot->frame;
    RingPick pick;
    if (!pick_snapshots(client, brivane_frame_int_to_dbl(rewind).raw_value, false, true, &pick)) {
        return 1;
    }
    // This comes before the events are loaded, so confirmed_frame stays put and a later pass can
    // still load events from snapshots that remain in the ring.
    if (client->loading || client->scene != simulation->scene || simulation->scene != pick.older->scene) {
        return 1;
    }
    // The game's callbacks may reset the client. Each comparison with this count ends the pass
    // before it writes old prediction state into the reset client.
    const uint32_t resets = client->reset_count;
    if (!load_confirmed_events(client, latest_snapshot)) {
        return 0;
    }
    if (pick.newer) {
        const float t = pick_t(pick, brivane_frame_int_to_dbl(rewind).raw_value);
        // Loads just the simulated entities, so the remote ones stay where
        // interpolate_remote_world placed them at the interpolation clock.
        if (!brivane_simulation_interpolate_snapshots(simulation, pick.older, pick.newer, t,
                                                      BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES, nullptr, 0)) {
            return 0;
        }
        // The blended state stands for `rewind` itself, neither end of the pair, and the number of
        // frames to simulate is counted from this value.
        simulation->frame = rewind;
        simulation->frame_dbl = brivane_frame_int_to_dbl(rewind);
    } else if (!brivane_simulation_load_snapshot(simulation, pick.older, BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES,
                                                 nullptr, 0)) {
        return 0;
    }
    // The rewound frame may already be the last predicted one, when the server has caught up, so
    // the check is needed before any frame is simulated.
    rewind_reached(client);
    if (client->reset_count != resets) {
        return 1;
    }

    int32_t frames = brivane_frame_int_diff(target, simulation->frame);
    if (frames < 1) {
        predicted_frame_reached(client, delta_seconds);
        brivane_client_setup_input(client, simulation->frame);
        // A reset client counts as success and gets no render snapshot; otherwise the build
        // decides the result.
        return client->reset_count != resets || brivane_client_swap_render_snapshots(client);
    }
    // Beyond the saved inputs there is nothing to predict with: skip to the frames that have them.
    const int32_t max_frames = client->local_players[0].saved_inputs.capacity;
    // With room for 64 inputs, a rewind to 100 and a target of 200, the frame jumps to 136 and 137
    // to 200 are simulated. The pass still ends on the target, from the state of frame 100.
    if (frames > max_frames) {
        simulation->frame = brivane_frame_int_add(simulation->frame, frames - max_frames);
        simulation->frame_dbl = brivane_frame_int_to_dbl(simulation->frame);
        frames = max_frames;
    }
    const brivane_shared_configuration* configuration = &client->shared_configuration;
    for (int32_t k = 0; k < frames; ++k) {
        simulation->frame = brivane_frame_int_add(simulation->frame, 1);
        simulation->frame_dbl = brivane_frame_dbl_add(simulation->frame_dbl, 1.0);
        // Inputs are set before the game's function runs, because that function simulates this
        // very frame.
        brivane_client_setup_input(client, simulation->frame);
        if (configuration->simulate_frame_function) {
            simulation->simulating = 1;
            configuration->simulate_frame_function(simulation, configuration->user_data);
            simulation->simulating = 0;
        }
        if (client->reset_count != resets) {
            return 1;
        }
        brivane_simulation_merge_predicted_events(simulation);
        rewind_reached(client);
        if (client->reset_count != resets) {
            return 1;
        }
        // Each frame goes into a render snapshot, so a pass over 101 to 105 leaves 105 as current
        // and 104 as previous for render_step.
        if (!brivane_client_swap_render_snapshots(client)) {
            return 0;
        }
        // On frames that are a multiple of the send interval, the predicted state is loaded back
        // from the snapshot just built, so the next frame continues from what the snapshot holds.
        // The swap must come first, or an older frame would be loaded.
        if (simulation->frame.raw_value % configuration->ticks_per_server_send == 0 &&
            !brivane_simulation_load_snapshot(simulation, client->current_render_snapshot,
                                              BRIVANE_SNAPSHOT_LOAD_FLAGS_PREDICTED_ONLY, nullptr, 0)) {
            return 0;
        }
        // Frames simulated again are not reported; the game gets delta_seconds once a pass, on the
        // last frame. rewind_reached has run by now, so it compared with the previous pass's
        // frame.
        if (k == frames - 1) {
            predicted_frame_reached(client, delta_seconds);
        }
        if (client->reset_count != resets) {
            return 1;
        }
    }
    return 1;
}

void brivane_client_setup_input(brivane_client* client, brivane_frame_int frame) {
    BRIVANE_CHECK(client, );
    BRIVANE_CHECK(brivane_frame_int_valid( frame ), );
    brivane_snapshot* latest_snapshot = &client->snapshots[client->latest_snapshot_index];
    BRIVANE_CHECK(brivane_frame_int_valid( latest_snapshot->frame ), );
    brivane_simulation* simulation = &client->simulation;
    const brivane_frame_int previous_frame = brivane_frame_int_add(frame, -1);
    for (int32_t player = 0; player < client->shared_configuration.max_players; ++player) {
        const int32_t local = brivane_client_get_local_player_index(client, player);
        if (local >= 0) {
            brivane_saved_inputs* saved_inputs = &client->local_players[local].saved_inputs;
            brivane_simulation_set_previous_input(simulation, player,
                                                  brivane_saved_inputs_get(saved_inputs, previous_frame));
            brivane_simulation_set_input(simulation, player, brivane_saved_inputs_get(saved_inputs, frame));
            continue;
        }
        // A remote player's future inputs are unknown, so the newest snapshot's input is repeated
        // for each predicted frame.
        const brivane_input* input = brivane_snapshot_get_input(latest_snapshot, player);
        if (input && !brivane_frame_int_valid(input->frame)) {
            input = nullptr;
        }
        // The same input serves as previous and current, so a held button does not look newly
        // pressed in each predicted frame.
        brivane_simulation_set_previous_input(simulation, player, input);
        brivane_simulation_set_input(simulation, player, input);
    }
}

// The two buffers trade places and the older one is overwritten with the simulation's present
// state, so call it once for each frame to be kept. A 0 means the build failed.
int brivane_client_swap_render_snapshots(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    brivane_snapshot* previous = client->current_render_snapshot;
    client->current_render_snapshot = client->previous_render_snapshot;
    client->previous_render_snapshot = previous;
    return brivane_snapshot_build(client->current_render_snapshot, &client->simulation,
                                  BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES, nullptr, 0);
}

namespace {

// Step 9: the clock's advance and, when it crosses a whole frame, the pass. 0 after a failure.
int simulation_step(brivane_client* client, float delta_seconds) {
    if (!brivane_frame_dbl_valid(client->simulation_frame)) {
        return 1;
    }
    const brivane_frame_int whole = brivane_frame_dbl_to_int(client->simulation_frame);
    // Each step stores the whole frame it ended on. A different value now means the clock was
    // moved between steps, for example from 105 to 110.
    if (client->last_simulated_frame.raw_value != whole.raw_value) {
        // The clock jumped: what was predicted belongs to another timeline.
        const uint32_t resets = client->reset_count;
        brivane_client_cancel_events(client, brivane_frame_int{-1});
        if (client->reset_count != resets) {
            return 1;
        }
        // With these invalid, the next pass confirms events from the newest snapshot alone, and no
        // rewind is reported against a frame from before the jump.
        client->confirmed_frame = brivane_frame_int{-1};
        client->predicted_frame = brivane_frame_int{-1};
        brivane_snapshot_reset(&client->render_snapshots[0]);
        brivane_snapshot_reset(&client->render_snapshots[1]);
    }
    // At 60 ticks a second and time scale 1, 0.016 s adds 0.96 frames, so some calls cross no
    // whole frame and run no pass, while a long delta crosses several in one pass.
    const float frames =
        delta_seconds * client->simulation_time_scale * static_cast<float>(client->shared_configuration.tick_rate);
    client->simulation_frame = brivane_frame_dbl_add(client->simulation_frame, static_cast<double>(frames));
    client->last_simulated_frame = brivane_frame_dbl_to_int(client->simulation_frame);
    // Whole parts decide, so that rounding can neither skip a pass nor run one twice.
    if (client->last_simulated_frame.raw_value != whole.raw_value && !brivane_client_simulate(client, delta_seconds)) {
        return brivane_client_fatal(client, "Client encountered a fatal error while simulating and will disconnect");
    }
    return 1;
}

// Step 10.1: the locally simulated entities between the two newest predicted frames, trailing the
// simulation clock by one frame. 0 after a failure.
int render_step(brivane_client* client) {
    brivane_simulation* simulation = &client->simulation;
    if (!client->render_interpolation) {
        // Needed even when no pass ran, because the remote world step has loaded all entities at
        // the interpolation clock and the predicted ones must be put back.
        if (!brivane_simulation_load_snapshot(simulation, client->current_render_snapshot,
                                              BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES, nullptr, 0)) {
            return brivane_client_fatal(
                client, "Client encountered a fatal error while loading render snapshot and will disconnect");
        }
        return 1;
    }
    const brivane_snapshot* previous = client->previous_render_snapshot;
    const brivane_snapshot* current = client->current_render_snapshot;
    const int32_t gap = brivane_frame_int_diff(current->frame, previous->frame);
    double t = 0.0;
    // A pass that simulated nothing can store the same or an earlier frame as current. t then
    // stays 0 and the previous snapshot is shown, with no division by zero.
    if (gap >= 1) {
        // With 104 and 105 stored and the clock at 105.25, the shown frame is 104.25 and t is
        // 0.25. With 103 and 105 it is 1.25 / 2 = 0.625.
        const double shown = brivane_frame_dbl_diff(brivane_frame_dbl_add(client->simulation_frame, -1.0),
                                                    brivane_frame_int_to_dbl(previous->frame));
        t = shown / gap;
        t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    }
    if (!brivane_simulation_interpolate_snapshots(simulation, previous, current, static_cast<float>(t),
                                                  BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES, nullptr, 0)) {
        return brivane_client_fatal(
            client, "Client encountered a fatal error while interpolating render snapshots and will disconnect");
    }
    return 1;
}

}  // namespace

void brivane_client_run_simulation(brivane_client* client) {
    if (!client || client->connection_state == BRIVANE_CONNECTION_STATE_DISCONNECTED) {
        return;
    }
    // A negative value means no time step is waiting, as after a second call in a row.
    if (client->pending_delta_seconds < 0.0f) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "brivane_client_run_simulation must be called after brivane_client_run_time");
        return;
    }
    const float delta_seconds = client->pending_delta_seconds;
    // Taken before any early return, so one time step is never simulated twice.
    client->pending_delta_seconds = -1.0f;
    if (brivane_client_replay_active(client)) {
        brivane_client_run_replay(client, delta_seconds);
        return;
    }
    const uint32_t resets = client->reset_count;
    brivane_client_advance_connection(client, brivane_client_now(client));
    // Remembered before messages are read, so the server clock is corrected at most once a call,
    // however many snapshots arrive.
    const brivane_frame_int latest_frame = client->snapshots[client->latest_snapshot_index].frame;
    if (brivane_yojimbo_client_connection_state(client->yojimbo_client) == BRIVANE_CONNECTION_STATE_CONNECTED &&
        !brivane_client_receive_messages(client)) {
        brivane_client_force_disconnect(client);
        return;
    }
    if (client->reset_count != resets) {
        return;
    }
    if (client->snapshots[client->latest_snapshot_index].frame.raw_value != latest_frame.raw_value) {
        brivane_client_correct_server_frame(client);
    }
    if (client->connection_state == BRIVANE_CONNECTION_STATE_CONNECTED) {
        // The order matters: the remote world loads all entities, then the pass overwrites the
        // simulated ones. A failure or a reset in either ends the call.
        if (!interpolate_remote_world(client) || client->reset_count != resets ||
            !simulation_step(client, delta_seconds) || client->reset_count != resets) {
            return;
        }
    }
    // Asked again because the messages and callbacks above may have changed the connection.
    const int32_t state = brivane_yojimbo_client_connection_state(client->yojimbo_client);
    if (state == BRIVANE_CONNECTION_STATE_CONNECTING) {
        return;
    }
    if (state == BRIVANE_CONNECTION_STATE_DISCONNECTED) {
        brivane_client_force_disconnect(client);
        return;
    }
    // Rendering needs both predicted frames in the scene the game has loaded. Until then events
    // are not processed, but the clocks are still synchronized.
    if (client->loading || client->scene != client->simulation.scene ||
        !brivane_frame_int_valid(client->current_render_snapshot->frame) ||
        !brivane_frame_int_valid(client->previous_render_snapshot->frame)) {
        brivane_client_synchronize_time(client);
        return;
    }
    if (!render_step(client) || client->reset_count != resets) {
        return;
    }
    const int32_t playing = client->simulation.instant_replay_frame_offset < 0 ? 1 : 0;
    // Runs when instant replay starts and when it stops. Events are cancelled relative to the
    // frame on show, or to -1 when the interpolation clock is not valid.
    if (playing != client->instant_replay_playing) {
        client->instant_replay_playing = playing;
        const brivane_frame_int shown = brivane_frame_dbl_valid(client->interpolation_frame)
                                            ? brivane_frame_dbl_to_int(client->interpolation_frame)
                                            : brivane_frame_int{-1};
        brivane_client_cancel_events(client, shown);
        if (client->reset_count != resets) {
            return;
        }
    }
    // Taken from the snapshot render_step starts from: the previous one when interpolating,
    // otherwise the current one.
    client->instant_replay_slot_index =
        (client->render_interpolation ? client->previous_render_snapshot : client->current_render_snapshot)
            ->instant_replay_index;
    brivane_client_process_events(client);
    if (client->reset_count != resets) {
        return;
    }
    // Comes last, so if it moves the simulation clock to another whole frame, the next
    // simulation_step sees the jump and drops the old predictions.
    brivane_client_synchronize_time(client);
}
