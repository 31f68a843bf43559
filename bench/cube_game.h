// The cube game of the benchmarks: each cube has a position and an orientation. Its full form is
// the position as three ranged floats at 512 steps per metre (x and y in [-32, 32] m, z in [0, 8]
// m) and the orientation as a smallest-three quaternion at 9 bits per component; its delta against
// a base is a changed bit per field, each changed field following in its full form. The scene is
// deterministic: a fixed, evenly spread share of the cubes moves on a circle and turns every tick
// (so both fields change), the rest lie still. Reading and interpolating decode the fields (a
// position blended linearly, an orientation normalised after blending), as a game would.
#ifndef BRIVANE_BENCH_CUBE_GAME_H
#define BRIVANE_BENCH_CUBE_GAME_H

#include "brivane.h"
#include "brivane_bits.h"
#include "brivane_simulation.h"

#include <math.h>
#include <stdint.h>

#include <vector>

namespace cube {

const int32_t kTickRate = 60;
const float kStepsPerMetre = 512.0f;
const uint32_t kQuaternionBits = 9;

struct Cube {
    float position[3];
    float orientation[4];
};

// Widths of the two fields of the full form, measured once.
struct Widths {
    int position = 0;
    int orientation = 0;
};

inline Widths g_widths;

inline int write_position(brivane_bitwriter* writer, const float* p) {
    const float precision = 1.0f / kStepsPerMetre;
    return brivane_bitwriter_write_float_range(writer, p[0], -32.0f, 32.0f, precision) &&
           brivane_bitwriter_write_float_range(writer, p[1], -32.0f, 32.0f, precision) &&
           brivane_bitwriter_write_float_range(writer, p[2], 0.0f, 8.0f, precision);
}

inline int write_orientation(brivane_bitwriter* writer, const float* q) {
    return brivane_bitwriter_write_quaternion(writer, q[0], q[1], q[2], q[3], kQuaternionBits);
}

// The game: cube state lives here, found by entity index.
struct CubeGame {
    std::vector<Cube> cubes;
    int32_t moving_per_mille = 0;
    int32_t tick = 0;

    bool moving(int32_t i) const {
        return (static_cast<int64_t>(i) * 7919 % static_cast<int64_t>(cubes.size())) * 1000 <
               static_cast<int64_t>(moving_per_mille) * static_cast<int64_t>(cubes.size());
    }

    void place(int32_t i) {
        Cube& cube = cubes[static_cast<size_t>(i)];
        // A grid of 32 columns, 1.8 m apart: with the 1 m circles, inside [-29, 29] m.
        const float gx = static_cast<float>(i % 32) * 1.8f - 27.9f;
        const float gy = static_cast<float>(i / 32) * 1.8f - 27.9f;
        if (!moving(i)) {
            cube = {{gx, gy, 0.5f}, {0.0f, 0.0f, 0.0f, 1.0f}};
            return;
        }
        // 1.5 m/s on a circle of 1 m, turning at 90 degrees per second.
        const float angle = static_cast<float>(i) + 1.5f * static_cast<float>(tick) / kTickRate;
        const float turn = 0.5f * (static_cast<float>(i) + 1.5707964f * static_cast<float>(tick) / kTickRate);
        cube = {{gx + cosf(angle), gy + sinf(angle), 0.5f}, {0.0f, 0.0f, sinf(turn), cosf(turn)}};
    }

    static CubeGame* self(void* user_data) { return static_cast<CubeGame*>(user_data); }

    static int32_t write(int32_t index, uint32_t, brivane_bitwriter* writer, void* user_data) {
        const Cube& cube = self(user_data)->cubes[static_cast<size_t>(index)];
        return write_position(writer, cube.position) && write_orientation(writer, cube.orientation);
    }
    static int read_cube(brivane_bitreader* reader, Cube* cube) {
        const float precision = 1.0f / kStepsPerMetre;
        float* p = cube->position;
        float* q = cube->orientation;
        return brivane_bitreader_read_float_range(reader, &p[0], -32.0f, 32.0f, precision) &&
               brivane_bitreader_read_float_range(reader, &p[1], -32.0f, 32.0f, precision) &&
               brivane_bitreader_read_float_range(reader, &p[2], 0.0f, 8.0f, precision) &&
               brivane_bitreader_read_quaternion(reader, &q[0], &q[1], &q[2], &q[3], kQuaternionBits);
    }
    static int32_t read(int32_t index, uint32_t, brivane_bitreader* reader, void* user_data) {
        return read_cube(reader, &self(user_data)->cubes[static_cast<size_t>(index)]);
    }
    static int32_t interpolate(int32_t index, uint32_t, uint32_t, brivane_bitreader* reader_a,
                               brivane_bitreader* reader_b, float t, void* user_data) {
        Cube a;
        Cube b;
        if (!read_cube(reader_a, &a) || !read_cube(reader_b, &b)) {
            return 0;
        }
        Cube& cube = self(user_data)->cubes[static_cast<size_t>(index)];
        for (int k = 0; k < 3; k++) {
            cube.position[k] = a.position[k] + t * (b.position[k] - a.position[k]);
        }
        // The shorter way round, then back to unit length.
        float dot = 0.0f;
        for (int k = 0; k < 4; k++) {
            dot += a.orientation[k] * b.orientation[k];
        }
        const float sign = dot < 0.0f ? -1.0f : 1.0f;
        float length = 0.0f;
        for (int k = 0; k < 4; k++) {
            cube.orientation[k] = a.orientation[k] + t * (sign * b.orientation[k] - a.orientation[k]);
            length += cube.orientation[k] * cube.orientation[k];
        }
        length = sqrtf(length);
        for (int k = 0; k < 4 && length > 0.0f; k++) {
            cube.orientation[k] /= length;
        }
        return 1;
    }
    static int read_fields(brivane_bitreader* reader, uint64_t* position, uint64_t* orientation) {
        return brivane_bitreader_read_uint64(reader, position, brivane_bits_mask(g_widths.position)) &&
               brivane_bitreader_read_uint64(reader, orientation, brivane_bits_mask(g_widths.orientation));
    }
    static brivane_delta_result write_delta(int32_t, uint32_t, uint32_t, brivane_bitwriter* writer,
                                            brivane_bitreader* reader, brivane_bitreader* base, void*) {
        uint64_t position = 0;
        uint64_t orientation = 0;
        if (!read_fields(reader, &position, &orientation)) {
            return BRIVANE_DELTA_RESULT_FAILURE;
        }
        const uint64_t position_max = brivane_bits_mask(g_widths.position);
        const uint64_t orientation_max = brivane_bits_mask(g_widths.orientation);
        if (!base) {
            return brivane_bitwriter_write_uint64(writer, position, position_max) &&
                           brivane_bitwriter_write_uint64(writer, orientation, orientation_max)
                       ? BRIVANE_DELTA_RESULT_CHANGED
                       : BRIVANE_DELTA_RESULT_FAILURE;
        }
        uint64_t base_position = 0;
        uint64_t base_orientation = 0;
        if (!read_fields(base, &base_position, &base_orientation)) {
            return BRIVANE_DELTA_RESULT_FAILURE;
        }
        const bool moved = position != base_position;
        const bool turned = orientation != base_orientation;
        const int ok = brivane_bitwriter_write_bit(writer, moved) &&
                       (!moved || brivane_bitwriter_write_uint64(writer, position, position_max)) &&
                       brivane_bitwriter_write_bit(writer, turned) &&
                       (!turned || brivane_bitwriter_write_uint64(writer, orientation, orientation_max));
        if (!ok) {
            return BRIVANE_DELTA_RESULT_FAILURE;
        }
        return moved || turned ? BRIVANE_DELTA_RESULT_CHANGED : BRIVANE_DELTA_RESULT_UNCHANGED;
    }
    static brivane_delta_result read_delta(int32_t, uint32_t, uint32_t, brivane_bitwriter* writer,
                                           brivane_bitreader* reader, brivane_bitreader* base, void*) {
        uint64_t position = 0;
        uint64_t orientation = 0;
        int moved = 1;
        int turned = 1;
        if (base && !read_fields(base, &position, &orientation)) {
            return BRIVANE_DELTA_RESULT_FAILURE;
        }
        const uint64_t position_max = brivane_bits_mask(g_widths.position);
        const uint64_t orientation_max = brivane_bits_mask(g_widths.orientation);
        if ((base && !brivane_bitreader_read_bit(reader, &moved)) ||
            (moved && !brivane_bitreader_read_uint64(reader, &position, position_max)) ||
            (base && !brivane_bitreader_read_bit(reader, &turned)) ||
            (turned && !brivane_bitreader_read_uint64(reader, &orientation, orientation_max))) {
            return BRIVANE_DELTA_RESULT_FAILURE;
        }
        if (!brivane_bitwriter_write_uint64(writer, position, position_max) ||
            !brivane_bitwriter_write_uint64(writer, orientation, orientation_max)) {
            return BRIVANE_DELTA_RESULT_FAILURE;
        }
        return moved || turned ? BRIVANE_DELTA_RESULT_CHANGED : BRIVANE_DELTA_RESULT_UNCHANGED;
    }
};

// The scene's callbacks in a shared configuration whose user_data becomes `game` (which must
// outlive it); the simulation spawns the cubes on its first frame and places them every frame.
// One-byte inputs.
inline void configure(brivane_shared_configuration* c, CubeGame* game) {
    c->user_data = game;
    c->entity_write_function = &CubeGame::write;
    c->entity_read_function = &CubeGame::read;
    c->entity_interpolate_function = &CubeGame::interpolate;
    c->entity_write_delta_function = &CubeGame::write_delta;
    c->entity_read_delta_function = &CubeGame::read_delta;
    c->entity_create_function = [](int32_t, int32_t, void*) {};
    c->entity_destroy_function = [](int32_t, void*) {};
    c->snapshot_loaded_function = nullptr;
    c->input_read_function = [](brivane_bitwriter* writer, brivane_bitreader* reader, brivane_bitreader*,
                                void*) -> int32_t {
        uint32_t byte = 0;
        return brivane_bitreader_read_uint32(reader, &byte, 255) && brivane_bitwriter_write_uint32(writer, byte, 255);
    };
    c->input_write_function = c->input_read_function;
    c->input_size_bytes = 1;
    c->simulate_frame_function = [](brivane_simulation* simulation, void* user_data) {
        CubeGame* scene_game = static_cast<CubeGame*>(user_data);
        if (simulation->entity_types[0] < 0) {
            for (size_t i = 0; i < scene_game->cubes.size(); ++i) {
                brivane_simulation_spawn_entity(simulation, 0, -1);
            }
        }
        scene_game->tick = simulation->frame.raw_value;
        for (int32_t i = 0; i < static_cast<int32_t>(scene_game->cubes.size()); ++i) {
            scene_game->place(i);
        }
    };
}

inline void measure_widths() {
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic(&writer, 0);
    const float position[3] = {1.0f, 2.0f, 3.0f};
    const float orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    write_position(&writer, position);
    g_widths.position = static_cast<int>(brivane_bitwriter_tell(&writer));
    write_orientation(&writer, orientation);
    g_widths.orientation = static_cast<int>(brivane_bitwriter_tell(&writer)) - g_widths.position;
    brivane_bitwriter_shutdown(&writer);
}

}  // namespace cube

#endif
