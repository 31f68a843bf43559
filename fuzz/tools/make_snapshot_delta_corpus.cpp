// Writes the seed corpus of fuzz_snapshot_delta: real deltas of the fuzz world's newest snapshot
// against each of its bases, with the delta flags of server updates, baselines and replay records,
// with and without common entities, each after its option byte.
//
//   g++ -std=c++17 -Isrc -Iinclude -Itests/support -Ifuzz fuzz/tools/make_snapshot_delta_corpus.cpp
//       build/libbrivane_internal.a -lssl -lcrypto -lxxhash -o /tmp/make_corpus
//   /tmp/make_corpus fuzz/corpus/snapshot_delta
#include "snapshot_delta_world.h"

#include <stdio.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::string directory = argc > 1 ? argv[1] : ".";
    brivane_fuzz::DeltaFuzzWorld world;
    if (!world.ready) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    const uint32_t update = BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY | BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS;
    const uint32_t flag_sets[] = {0, BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY, update, 13};
    int written = 0;
    for (uint8_t common = 0; common < 2; common++) {
        brivane_snapshot_delta_set_common_test(common ? brivane_fuzz::crates_are_common : nullptr);
        for (uint8_t base = 0; base < 4; base++) {
            for (uint32_t flags : flag_sets) {
                if (base == 3 && flags == 13) {
                    continue;  // the client's copy came from an update, not a replay record
                }
                brivane_common_entities_cache_reset(&world.common);
                brivane_delta_cache_reset(&world.delta);
                brivane_bitwriter writer;
                brivane_bitwriter_init_dynamic_with_configuration(&writer, 0, &world.server.game.configuration);
                const brivane_snapshot* delta_from = base == 3 ? world.filled_base.get() : world.base(base);
                if (!brivane_snapshot_write_delta(world.newest.get(), &writer, delta_from, flags, &world.common,
                                                  &world.delta)) {
                    fprintf(stderr, "write failed\n");
                    return 1;
                }
                brivane_bitwriter_flush(&writer);
                std::vector<uint8_t> seed(1, static_cast<uint8_t>(base | (flags << brivane_fuzz::kOptionFlagsShift) |
                                                                  (common ? brivane_fuzz::kOptionCommon : 0)));
                const uint8_t* data = brivane_bitwriter_get_data(&writer);
                seed.insert(seed.end(), data, data + brivane_bitwriter_get_length_bytes(&writer));
                brivane_bitwriter_shutdown(&writer);
                // Each seed reads back as the fuzz target will read it.
                brivane_bitreader reader;
                brivane_bitreader_init_with_configuration(&reader, seed.data() + 1, 8 * (seed.size() - 1),
                                                          &world.server.game.configuration);
                brivane_test::Snapshot read(&world.server.game.configuration);
                if (!brivane_snapshot_read_delta(read.get(), &reader, brivane_frame_int{brivane_fuzz::kFrame},
                                                 world.base(seed[0]), flags)) {
                    fprintf(stderr, "seed %d does not read back\n", written);
                    return 1;
                }
                const std::string path = directory + "/seed-" + std::to_string(written++);
                FILE* file = fopen(path.c_str(), "wb");
                if (!file) {
                    return 1;
                }
                fwrite(seed.data(), 1, seed.size(), file);
                fclose(file);
            }
        }
    }
    brivane_snapshot_delta_set_common_test(nullptr);
    printf("%d seeds\n", written);
    return 0;
}
