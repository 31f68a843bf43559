// Saved inputs (the ring of a player's recent inputs) and the simulation's input view.
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_input.h"
#include "test_configuration.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;

namespace {

brivane_frame_int frame_of(int32_t raw) { return brivane_frame_int{raw}; }

// A ring whose every input is one byte: the low byte of its frame.
struct Ring {
    // The records point at this configuration, as get() checks, so it must outlive the ring and a
    // Ring must stay at its address.
    brivane_shared_configuration configuration = brivane_test::valid_configuration(nullptr);
    brivane_saved_inputs ring;
    explicit Ring(int32_t capacity) { brivane_saved_inputs_init(&ring, capacity, &configuration); }
    ~Ring() { brivane_saved_inputs_shutdown(&ring); }

    // Returns false when the ring refuses the frame and gives no writer. The interpolation frame
    // is always 2.5 behind, so frame 21 carries 18.5 and frame 3 carries 0.5; later tests rely on
    // these numbers.
    bool insert(int32_t frame) {
        brivane_bitwriter* writer = brivane_saved_inputs_insert(&ring, frame_of(frame), brivane_frame_dbl{frame - 2.5});
        if (!writer) {
            return false;
        }
        EXPECT_EQ(brivane_bitwriter_write_uint32(writer, static_cast<uint32_t>(frame) & 0xFF, 0xFF), 1);
        brivane_bitwriter_flush(writer);
        return true;
    }

    // The frame of the record found for `frame`, after checking its bits; -1 for none.
    int32_t get(int32_t frame) {
        // Tests look up the same record several times and read its byte each time, which works
        // only if every lookup hands out a reader positioned at the first bit.
        brivane_input* input = brivane_saved_inputs_get(&ring, frame_of(frame));
        if (!input) {
            return -1;
        }
        uint32_t byte = 0;
        // Lengths are counted in bits, so one byte gives 8.
        EXPECT_EQ(brivane_bitreader_get_length(&input->bitreader), 8u);
        EXPECT_EQ(brivane_bitreader_read_uint32(&input->bitreader, &byte, 0xFF), 1);
        // Compared with the frame in the record, not the wanted one, because the lookup may fall
        // back to an older record: wanting 15 when 12 is the newest gives 12 and its byte.
        EXPECT_EQ(byte, static_cast<uint32_t>(input->frame.raw_value) & 0xFF);
        EXPECT_EQ(input->bitreader.configuration, &configuration);
        return input->frame.raw_value;
    }
};

}  // namespace

TEST(SavedInputs, FindsTheFrameOrTheNewestOlderOne) {
    Ring r(3);
    ASSERT_TRUE(r.insert(10));
    ASSERT_TRUE(r.insert(11));
    ASSERT_TRUE(r.insert(12));
    EXPECT_EQ(r.get(11), 11);
    EXPECT_EQ(r.get(15), 12);
    // Older than everything kept, so there is nothing to fall back to.
    EXPECT_EQ(r.get(9), -1);
    EXPECT_FALSE(r.insert(12));  // not newer: refused, ring unchanged
    EXPECT_FALSE(r.insert(7));
    EXPECT_EQ(r.get(12), 12);
    ASSERT_TRUE(r.insert(14));   // overwrites frame 10
    // The ring now holds 11, 12 and 14. Wanting 13 falls back to 12, while 10 is older than the
    // oldest record left and finds nothing.
    EXPECT_EQ(r.get(13), 12);
    EXPECT_EQ(r.get(10), -1);
    EXPECT_EQ(r.get(14), 14);
    EXPECT_EQ(brivane_saved_inputs_get_most_recent(&r.ring)->frame.raw_value, 14);
}

TEST(SavedInputs, AMissingFrameGivesTheOneBefore) {
    Ring r(5);
    ASSERT_TRUE(r.insert(10));
    ASSERT_TRUE(r.insert(12));
    EXPECT_EQ(r.get(11), 10);
    EXPECT_EQ(r.get(12), 12);
}

// Against a model (the largest kept frame at or before the wanted one), for every small capacity:
// the slot arithmetic goes below 0 there, where a plain % would give a negative index.
TEST(SavedInputs, MatchesTheModelForSmallCapacitiesAndGaps) {
    for (int32_t capacity = 1; capacity <= 6; capacity++) {
        for (int32_t gap = 1; gap <= 3; gap++) {
            SCOPED_TRACE("capacity " + std::to_string(capacity) + " gap " + std::to_string(gap));
            Ring r(capacity);
            // The model: frames in the order inserted, cut to the newest `capacity` entries, just
            // as the ring overwrites its oldest record.
            std::deque<int32_t> kept;
            for (int32_t frame = 100; frame < 140; frame += gap) {
                ASSERT_TRUE(r.insert(frame));
                kept.push_back(frame);
                if (static_cast<int32_t>(kept.size()) > capacity) {
                    kept.pop_front();
                }
                // Runs from before the first frame to past the newest one, so misses, exact hits,
                // gaps and fallbacks to the newest are all covered after every insert.
                for (int32_t wanted = 95; wanted <= frame + 3; wanted++) {
                    int32_t expected = -1;
                    // The frames ascend, so the last match is the largest. With capacity 2 and gap
                    // 3, after 106 the model keeps 103 and 106: wanting 105 gives 103, wanting 102
                    // gives -1.
                    for (int32_t k : kept) {
                        if (k <= wanted) {
                            expected = k;
                        }
                    }
                    ASSERT_EQ(r.get(wanted), expected) << "after " << frame << ", wanted " << wanted;
                }
            }
        }
    }
}

TEST(SavedInputs, FirstRecordLandsAfterIndexZero) {
    Ring r(4);
    EXPECT_EQ(brivane_saved_inputs_get_most_recent(&r.ring), nullptr);
    ASSERT_TRUE(r.insert(0));  // an empty ring takes any frame
    // The index moves forward before the record is stored, so the first one goes to slot 1 and
    // slot 0 is filled only after the wrap.
    EXPECT_EQ(r.ring.most_recent_index, 1);
    Ring single(1);
    ASSERT_TRUE(single.insert(5));
    // With one slot, (0 + 1) % 1 is 0 again, so every insert replaces the only record.
    EXPECT_EQ(single.ring.most_recent_index, 0);
    ASSERT_TRUE(single.insert(6));
    EXPECT_EQ(single.get(5), -1);
    EXPECT_EQ(single.get(6), 6);
    EXPECT_EQ(single.get(7), 6);
}

TEST(SavedInputs, ResetEmptiesEveryRecordAndKeepsThePosition) {
    Ring r(3);
    ASSERT_TRUE(r.insert(10));
    ASSERT_TRUE(r.insert(11));
    // Two inserts went to slots 1 and 2, so this is 2 and the next insert after the reset lands in
    // slot 0.
    const int32_t position = r.ring.most_recent_index;
    // Emptying the records also drops the rule that a new frame must be newer, since there is no
    // most recent frame left to compare with.
    brivane_saved_inputs_reset(&r.ring);
    for (int32_t frame = 8; frame < 14; frame++) {
        EXPECT_EQ(r.get(frame), -1);
    }
    EXPECT_EQ(brivane_saved_inputs_get_most_recent(&r.ring), nullptr);
    ASSERT_TRUE(r.insert(3));  // any frame again, older ones included
    EXPECT_EQ(r.ring.most_recent_index, (position + 1) % 3);
    EXPECT_EQ(r.get(3), 3);
    // Frame 10 itself is gone; the answer is the newly stored 3, the newest frame at or before it.
    EXPECT_EQ(r.get(10), 3);
}

TEST(SavedInputs, FramesWrapAroundTheRing) {
    // The highest valid frame. Frame numbers are compared around a circle, so 0 follows it and 1
    // counts as two frames newer.
    const int32_t last = BRIVANE_FRAME_INDEX_COUNT - 1;
    Ring r(3);
    ASSERT_TRUE(r.insert(last - 1));
    ASSERT_TRUE(r.insert(last));
    ASSERT_TRUE(r.insert(1));  // frame 0 never came
    // The fallback works across the wrap: the newest frame before the missing 0 is `last`,
    // although its number is far larger.
    EXPECT_EQ(r.get(0), last);
    EXPECT_EQ(r.get(1), 1);
    EXPECT_EQ(r.get(5), 1);
    EXPECT_EQ(r.get(last - 1), last - 1);
    EXPECT_EQ(r.get(last - 2), -1);
    // Numerically greater than 1 but two frames behind it on the circle, so it is refused as not
    // newer.
    EXPECT_FALSE(r.insert(last));  // older, across the wrap
}

TEST(SavedInputs, InvalidFramesFindAndStoreNothing) {
    Ring r(3);
    AssertCapture asserts;
    // The ring is still empty here and would take any valid frame, so these refusals come from the
    // range check alone: valid frames run from 0 to BRIVANE_FRAME_INDEX_COUNT - 1.
    EXPECT_FALSE(r.insert(-1));
    EXPECT_FALSE(r.insert(BRIVANE_FRAME_INDEX_COUNT));
    EXPECT_FALSE(r.insert(INT32_MIN));
    ASSERT_TRUE(r.insert(4));
    EXPECT_EQ(r.get(-1), -1);
    EXPECT_EQ(r.get(BRIVANE_FRAME_INDEX_COUNT), -1);
    EXPECT_EQ(asserts.count(), 0u);  // frames come from peers: no reports
}

TEST(SavedInputs, InsertRenewsTheRecord) {
    Ring r(2);
    ASSERT_TRUE(r.insert(1));
    // This pointer is kept across the next inserts. Frame 1 sits in slot 1, frame 2 goes to slot 0
    // and frame 3 comes back to slot 1, so it then shows the reused record.
    brivane_input* input = brivane_saved_inputs_get_most_recent(&r.ring);
    input->transmission_count = 3;
    ASSERT_TRUE(r.insert(2));
    ASSERT_TRUE(r.insert(3));  // the same record again
    EXPECT_EQ(input->frame.raw_value, 3);
    // A count left over from frame 1 would be taken for transmissions of frame 3.
    EXPECT_EQ(input->transmission_count, 0u);
    EXPECT_EQ(input->interpolation_frame.raw_value, 0.5);
    // The writer starts over on reuse; if it went on after the old byte, the length would be 16.
    EXPECT_EQ(brivane_bitwriter_get_length(&input->bitwriter), 8u);
}

TEST(SavedInputs, BadSizesAreReportedAndSurvived) {
    brivane_shared_configuration configuration = brivane_test::valid_configuration(nullptr);
    AssertCapture asserts;
    brivane_saved_inputs ring;
    brivane_saved_inputs_init(&ring, 0, &configuration);
    ASSERT_EQ(asserts.count(), 1u);
    EXPECT_EQ(asserts.reports()[0].expression, "saved_input_count > 0");
    // A size of zero is reported and then raised to one, so the ring stays usable.
    EXPECT_EQ(ring.capacity, 1);
    brivane_saved_inputs_shutdown(&ring);

    CountingAllocator allocator;
    // Makes the array allocation in init fail; fail_after(-1) lets allocations succeed again
    // before the remaining checks.
    allocator.fail_after(0);
    brivane_saved_inputs_init(&ring, 90, &configuration);
    allocator.fail_after(-1);
    // The report about the zero size is still first in the list, so the new one is taken from the
    // end.
    EXPECT_EQ(asserts.reports().back().expression, "saved_inputs->inputs");
    // Capacity 0 marks a ring without records. Insert and both lookups then return null, and
    // shutdown still accepts it.
    EXPECT_EQ(ring.capacity, 0);
    EXPECT_EQ(brivane_saved_inputs_insert(&ring, frame_of(1), brivane_frame_dbl{0}), nullptr);
    EXPECT_EQ(brivane_saved_inputs_get(&ring, frame_of(1)), nullptr);
    EXPECT_EQ(brivane_saved_inputs_get_most_recent(&ring), nullptr);
    brivane_saved_inputs_shutdown(&ring);
}

TEST(SavedInputs, InitialBufferHasTheConfiguredSize) {
    brivane_shared_configuration configuration = brivane_test::valid_configuration(nullptr);
    // Must be set before init, which sizes each record's buffer from it: 12 bytes are 96 bits, the
    // unit of the size checked below.
    configuration.input_size_bytes = 12;
    brivane_saved_inputs ring;
    brivane_saved_inputs_init(&ring, 2, &configuration);
    EXPECT_EQ(brivane_bitwriter_get_size(&ring.inputs[0].bitwriter), 96u);
    EXPECT_EQ(ring.inputs[1].bitwriter.configuration, &configuration);
    brivane_saved_inputs_shutdown(&ring);
}

namespace {

// An input view of four players and a ring to fill it from.
struct View {
    // As a member, the ring is destroyed after the destructor body has shut the view down, so the
    // inputs outlive the view that was given them.
    Ring ring{8};
    brivane_input_view view;
    View() { brivane_input_view_init(&view, 4); }
    ~View() { brivane_input_view_shutdown(&view); }
    brivane_input* input(int32_t frame) { return brivane_saved_inputs_get(&ring.ring, frame_of(frame)); }
};

uint32_t read_byte(brivane_bitreader* reader) {
    // Starts at a value that an 8-bit read cannot produce, so a failed read is not mistaken for a
    // real byte.
    uint32_t byte = 0xFFFF;
    EXPECT_EQ(brivane_bitreader_read_uint32(reader, &byte, 0xFF), 1);
    return byte;
}

}  // namespace

TEST(InputView, ShowsEachPlayersInputsFromTheStart) {
    View v;
    ASSERT_TRUE(v.ring.insert(20));
    ASSERT_TRUE(v.ring.insert(21));
    brivane_input_view_set_input(&v.view, 2, v.input(21));
    brivane_input_view_set_previous_input(&v.view, 2, v.input(20));

    // Every call starts reading at bit 0, so two calls in one frame give the same bits.
    for (int call = 0; call < 2; call++) {
        brivane_bitreader* reader = brivane_input_view_get_input(&v.view, 2);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(read_byte(reader), 21u);
        EXPECT_EQ(reader->configuration, &v.ring.configuration);  // pooled strings can be read
        brivane_bitreader* previous = brivane_input_view_get_previous_input(&v.view, 2);
        ASSERT_NE(previous, nullptr);
        EXPECT_EQ(read_byte(previous), 20u);
    }
    EXPECT_EQ(brivane_input_view_get_input_frame(&v.view, 2).raw_value, 21);
    // 21 - 2.5, as stored by Ring::insert.
    EXPECT_EQ(brivane_input_view_get_input_interpolation_frame(&v.view, 2).raw_value, 18.5);
    EXPECT_EQ(brivane_input_view_get_input_age(&v.view, 2, frame_of(21)), 0);
    // The age is the given frame minus the input's frame: 23 - 21 = 2.
    EXPECT_EQ(brivane_input_view_get_input_age(&v.view, 2, frame_of(23)), 2);

    // Players without input.
    EXPECT_EQ(brivane_input_view_get_input(&v.view, 0), nullptr);
    EXPECT_EQ(brivane_input_view_get_previous_input(&v.view, 0), nullptr);
    // Without an input the frames read as -1 but the age as 0, so the age alone cannot tell a
    // missing input from a current one.
    EXPECT_EQ(brivane_input_view_get_input_frame(&v.view, 0).raw_value, -1);
    EXPECT_EQ(brivane_input_view_get_input_interpolation_frame(&v.view, 0).raw_value, -1.0);
    EXPECT_EQ(brivane_input_view_get_input_age(&v.view, 0, frame_of(23)), 0);

    // NULL clears one reader; reset clears everything.
    brivane_input_view_set_input(&v.view, 2, nullptr);
    EXPECT_EQ(brivane_input_view_get_input(&v.view, 2), nullptr);
    EXPECT_EQ(brivane_input_view_get_input_frame(&v.view, 2).raw_value, -1);
    // Current and previous inputs are held apart: clearing one leaves the other readable.
    EXPECT_NE(brivane_input_view_get_previous_input(&v.view, 2), nullptr);
    brivane_input_view_reset(&v.view);
    EXPECT_EQ(brivane_input_view_get_previous_input(&v.view, 2), nullptr);
}

TEST(InputView, AnInputOfNoBitsReadsAsNone) {
    View v;
    // Calls the library directly, since Ring::insert would write a byte; this record keeps its
    // frame but has no bits.
    ASSERT_NE(brivane_saved_inputs_insert(&v.ring.ring, frame_of(5), brivane_frame_dbl{4.0}), nullptr);
    brivane_input_view_set_input(&v.view, 1, v.input(5));
    EXPECT_EQ(brivane_input_view_get_input(&v.view, 1), nullptr);
    // The frame is still known, so a null reader does not prove that no input was set; the frame
    // getter tells the two cases apart.
    EXPECT_EQ(brivane_input_view_get_input_frame(&v.view, 1).raw_value, 5);
}

TEST(InputView, BadPlayerIndicesAreReportedAndGiveNeutralResults) {
    View v;
    ASSERT_TRUE(v.ring.insert(3));
    AssertCapture asserts;
    // The nearest indices outside the valid 0 to 3.
    for (int32_t player : {-1, 4}) {
        SCOPED_TRACE(player);
        // Clears the reports of the previous player so that the count below covers one round.
        asserts.reports().clear();
        brivane_input_view_set_input(&v.view, player, v.input(3));
        brivane_input_view_set_previous_input(&v.view, player, v.input(3));
        EXPECT_EQ(brivane_input_view_get_input(&v.view, player), nullptr);
        EXPECT_EQ(brivane_input_view_get_previous_input(&v.view, player), nullptr);
        EXPECT_EQ(brivane_input_view_get_input_age(&v.view, player, frame_of(3)), 0);
        EXPECT_EQ(brivane_input_view_get_input_frame(&v.view, player).raw_value, -1);
        EXPECT_EQ(brivane_input_view_get_input_interpolation_frame(&v.view, player).raw_value, -1.0);
        // One report for each of the seven view calls; the lookups of frame 3 add none.
        ASSERT_EQ(asserts.count(), 7u);
        // An index breaks just one bound, and the expression shows which one.
        for (const auto& report : asserts.reports()) {
            EXPECT_EQ(report.expression,
                      player < 0 ? "player_index >= 0" : "player_index < simulation->shared_configuration->max_players");
        }
    }
    // Holds the last round, for player 4. Entry 2 is the third call, after the two setters, and
    // the report carries the name brivane_simulation_get_input, not that of the view function
    // called here.
    EXPECT_EQ(asserts.reports()[2].function, "brivane_simulation_get_input");
}
