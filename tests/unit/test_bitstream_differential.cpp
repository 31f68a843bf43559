// The bit writer and bit reader against their previous implementation (previous_bitstream.cpp):
// random sequences of every operation, valid and invalid, run on both, must give the same results,
// the same bits in the buffers, the same writer records after every step (positions, lengths,
// scratch words, overflow flags), the same reader positions, and the same log lines and assertion
// reports, in the same order.
//
// A reader's loaded bits may differ: the current reader loads the last, partial byte of its data
// only for a read that ends in it, the previous one with the bytes before it. So a reader is
// compared by its position and set-up, and each side's loaded bits are checked against the data.
//
// Each operation is written once as a generic lambda over a side; unqualified calls on the side's
// records pick the current functions for the public records and the previous ones for the records
// of namespace `previous`.
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "previous_bitstream.h"
#include "test_configuration.h"

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <memory>
#include <random>
#include <type_traits>
#include <string>
#include <vector>

namespace {

constexpr int kSequences = 1500;
constexpr int kOperationsPerSequence = 160;
// 160 bytes are 1280 bits. The seeks and counts drawn further down go beyond that, so that readers
// also run out of data.
constexpr size_t kMaxDataBytes = 160;

// Log lines and assertion reports in the order they came. A report names its expression and
// function; its file and line differ between the two copies by nature.
std::vector<std::string>& events() {
    // The hooks are plain functions without a context argument, so their output has to go to
    // shared storage. Both implementations write here, which is why the list must be cleared
    // between the two runs of an operation.
    static std::vector<std::string> captured;
    return captured;
}
void log_hook(int level, int source, const char* text) {
    // Level and source are part of the text, so a message that moved to another level counts as a
    // difference.
    events().push_back("log " + std::to_string(level) + " " + std::to_string(source) + " " + text);
}
void assert_hook(const char* expression, const char* function, const char* file, int line) {
    events().push_back(std::string("assert ") + expression + " in " + function);
}

// A heap block of exactly `size` bytes (at least one), so that the sanitizers catch any access past it.
struct Block {
    uint8_t* data = nullptr;
    size_t size = 0;
    Block() = default;
    // At least one byte is allocated because malloc(0) may return null, and a null pointer would
    // turn an empty buffer into a missing one, which is a different case for the init functions.
    Block(const uint8_t* bytes, size_t n) : data(static_cast<uint8_t*>(malloc(n ? n : 1))), size(n) {
        if (n) {
            memcpy(data, bytes, n);
        }
    }
    // Leaves the source without data, so its destructor frees nothing and the block keeps one
    // owner.
    Block(Block&& other) noexcept : data(other.data), size(other.size) { other.data = nullptr; }
    // Swaps, so the old block passes to the temporary on the right and is freed at the end of the
    // assigning statement. A record that still points at the old block must be set up again before
    // its next use.
    Block& operator=(Block&& other) noexcept {
        std::swap(data, other.data);
        std::swap(size, other.size);
        return *this;
    }
    ~Block() { free(data); }
};

// One implementation's records: two writers (their caller buffers for fixed set-ups) and two
// readers (their data, of which the reader only keeps a pointer).
template <typename Writer, typename Reader>
struct Side {
    Writer writer[2];
    Block writer_buffer[2];
    Reader reader[2];
    Block reader_data[2];
    Side() {
        // The plain init functions are not relied on to set every field: the reader's keeps the
        // configuration it finds. Zeroing gives both sides the same null pointers, and the init
        // calls below then make the records usable.
        memset(writer, 0, sizeof(writer));
        memset(reader, 0, sizeof(reader));
        for (Writer& w : writer) {
            brivane_bitwriter_init_dynamic(&w, 0);
        }
        for (Reader& r : reader) {
            brivane_bitreader_init(&r, nullptr, 0);
        }
    }
    ~Side() {
        for (int i = 0; i < 2; i++) {
            // A fixed writer borrows its memory from writer_buffer, whose own destructor frees it
            // after this body. Shutdown is for the owned buffers.
            if (!writer[i].memory_managed_externally) {
                brivane_bitwriter_shutdown(&writer[i]);
            }
        }
    }
    // A copy would have two writers own the same buffer, and both would release it.
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;
};
using Now = Side<brivane_bitwriter, brivane_bitreader>;
using Before = Side<previous::brivane_bitwriter, previous::brivane_bitreader>;

// Results of a call, values as their bits.
using Results = std::vector<uint64_t>;
template <typename T>
uint64_t bits_of(T value) {
    // T may be at most 8 bytes wide, and unused bytes stay 0. Comparing bits lets two equal NaNs
    // match, which == on the numbers would not, and tells 0.0 from -0.0.
    uint64_t bits = 0;
    memcpy(&bits, &value, sizeof(value));
    return bits;
}

// The two sides allocate at different addresses, so only distances can be compared. Null becomes
// UINT64_MAX, which keeps it apart from a pointer to the first byte.
uint64_t offset_of(const uint8_t* pointer, const uint8_t* begin) {
    return pointer ? static_cast<uint64_t>(pointer - begin) : UINT64_MAX;
}

// Everything a writer holds, pointers as offsets from its buffer, and the bytes of its buffer.
template <typename Writer>
std::vector<uint64_t> writer_state(const Writer& w) {
    // The profile and configuration pointers go in as plain addresses: both sides are handed the
    // same configuration object, so these must be identical.
    std::vector<uint64_t> state = {w.data_begin != nullptr,
                                   offset_of(w.data_current, w.data_begin),
                                   reinterpret_cast<uintptr_t>(w.profile),
                                   reinterpret_cast<uintptr_t>(w.configuration),
                                   w.scratch,
                                   w.length_bits,
                                   w.size_bits,
                                   static_cast<uint64_t>(w.scratch_free_bits),
                                   static_cast<uint64_t>(w.memory_managed_externally),
                                   static_cast<uint64_t>(w.overflowed)};
    if (w.data_begin) {
        // Covers the whole size and not just the written length, so a stray write behind the
        // length is noticed too.
        state.insert(state.end(), w.data_begin, w.data_begin + brivane_bits_to_bytes(w.size_bits));
    }
    return state;
}

// A reader's set-up and position (the bits loaded ahead of it are checked by reader_consistent).
template <typename Reader>
std::vector<uint64_t> reader_state(const Reader& r, const Block& data) {
    // The last entry is the read position: bits loaded so far minus bits not yet handed out. With
    // 8 bytes loaded and 50 bits left it is 64 - 50 = 14. Without data the offset is UINT64_MAX
    // and the product wraps, in the same way on both sides.
    return {offset_of(r.data_begin, data.data),
            reinterpret_cast<uintptr_t>(r.validator),
            reinterpret_cast<uintptr_t>(r.configuration),
            r.bit_count,
            r.size_bits,
            8 * offset_of(r.data_current, r.data_begin) - static_cast<uint64_t>(r.scratch_bits)};
}

// The loaded bits of a reader are the data's bits from its position on, as far as the data goes,
// with zeros below them; none is loaded from beyond the data's last byte.
template <typename Reader>
bool reader_consistent(const Reader& r) {
    if (!r.data_begin) {
        return !r.data_current && r.scratch_bits == 0 && r.scratch == 0;
    }
    // These ranges have to hold before the loop, which derives a position from them and indexes
    // the data with it. The pointer order is tested ahead of the offset, since a pointer before
    // the beginning would turn into a huge unsigned distance.
    if (r.scratch_bits < 0 || r.scratch_bits > 64 || r.data_current < r.data_begin ||
        offset_of(r.data_current, r.data_begin) > brivane_bits_to_bytes(r.bit_count)) {
        return false;
    }
    const uint64_t position = 8 * offset_of(r.data_current, r.data_begin) - static_cast<uint64_t>(r.scratch_bits);
    for (int i = 0; i < 64; i++) {
        const uint64_t bit = (r.scratch >> (63 - i)) & 1;
        const uint64_t k = position + static_cast<uint64_t>(i);
        // Below the loaded bits there must be zeros. A loaded bit is compared only while it lies
        // within the bit count, because loading a partial last byte brings its padding along: for
        // 13 bits of data in two loaded bytes, the last three bits may be anything.
        if (i >= r.scratch_bits ? bit != 0 : k < r.bit_count && bit != ((r.data_begin[k / 8] >> (7 - k % 8)) & 1u)) {
            return false;
        }
    }
    return true;
}

template <typename S>
std::vector<uint64_t> side_state(const S& side) {
    std::vector<uint64_t> state;
    for (int i = 0; i < 2; i++) {
        const std::vector<uint64_t> w = writer_state(side.writer[i]);
        const std::vector<uint64_t> r = reader_state(side.reader[i], side.reader_data[i]);
        state.insert(state.end(), w.begin(), w.end());
        state.insert(state.end(), r.begin(), r.end());
    }
    return state;
}

// Draws the arguments of the operations: mostly valid ones, with the edges and some invalid ones.
class Draw {
public:
    explicit Draw(uint64_t seed) : random_(seed) {}

    uint64_t any() { return random_(); }
    // 0 to n - 1.
    uint64_t below(uint64_t n) { return random_() % n; }
    bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }

    // A bound of 0 to 64 bits: all ones, its top bit alone, or anything in between.
    uint64_t bound() {
        // Drawing the width first makes short bounds as likely as long ones; a plain random 64-bit
        // number would almost always need 60 bits or more.
        const int width = static_cast<int>(below(65));
        if (width == 0) {
            return 0;
        }
        // Width 4 gives top = 8, and the three cases then yield 15, 8, or a number from 8 to 15.
        // The top bit stays set in each, so the bound really has the drawn width.
        const uint64_t top = UINT64_C(1) << (width - 1);
        switch (below(3)) {
            case 0:
                return brivane_bits_mask(width);
            case 1:
                return top;
            default:
                return top | (any() & (top - 1));
        }
    }
    // A value within the bound, now and then one above it.
    uint64_t value(uint64_t max) {
        if (chance(5)) {
            return any();
        }
        // Masking to the width of the bound can overshoot it, but to less than twice the bound, so
        // one subtraction brings it back. With max 5, v runs from 0 to 7, and 6 and 7 become 0 and
        // 1. With max 0 the mask is 0 and v is 0.
        const uint64_t v = any() & brivane_bits_mask(brivane_bits_width(max));
        return v <= max ? v : v - max - 1 <= max ? v - max - 1 : max;
    }
    // Bounds of a signed range (now and then reversed) and a value mostly within them, drawn as
    // unsigned numbers so that nothing overflows.
    template <typename S>
    void signed_range(S* min, S* max, S* value) {
        typedef typename std::make_unsigned<S>::type U;
        // The signed shift by a random distance keeps the sign and varies the size, so minimums
        // close to 0 appear as well as ones near the limits of the type.
        const U low = static_cast<U>(static_cast<S>(static_cast<U>(any())) >> below(8 * sizeof(S)));
        // The reversed pair has a span of low - 1 - low, which wraps to all ones, so the value
        // drawn for it can be anything. In the other case the sum can wrap past the signed
        // maximum, which also puts max below min.
        const U high = chance(5) ? static_cast<U>(low - 1) : static_cast<U>(low + static_cast<U>(any() >> below(64)));
        *min = static_cast<S>(low);
        *max = static_cast<S>(high);
        *value = static_cast<S>(static_cast<U>(low + static_cast<U>(this->value(static_cast<U>(high - low)))));
    }
    // Edges of the floating-point numbers, or any bits at all.
    template <typename T>
    T real() {
        // The minus sign is applied after the conversion to T; negating the integer 0 would give
        // plain 0 and lose the negative zero.
        const T table[] = {0,
                           -static_cast<T>(0),
                           1,
                           static_cast<T>(-1.5),
                           static_cast<T>(0.1),
                           static_cast<T>(3.14159),
                           std::numeric_limits<T>::denorm_min(),
                           std::numeric_limits<T>::min(),
                           std::numeric_limits<T>::max(),
                           -std::numeric_limits<T>::max(),
                           std::numeric_limits<T>::infinity(),
                           -std::numeric_limits<T>::infinity(),
                           std::numeric_limits<T>::quiet_NaN(),
                           static_cast<T>(1e30)};
        const size_t count = sizeof(table) / sizeof(table[0]);
        // 14 of 18 draws take a table entry, one takes raw bits, and three take a multiple of
        // 0.001 from -1000 to 1000.
        const uint64_t pick = below(count + 4);
        if (pick < count) {
            return table[pick];
        }
        if (pick == count) {
            T t;
            // Copies as many bytes as T has, so a float gets half of the random number. This can
            // produce NaNs with unusual payloads and denormals that the table lacks.
            const uint64_t bits = any();
            memcpy(&t, &bits, sizeof(t));
            return t;
        }
        return static_cast<T>(static_cast<double>(any() % 2000001) / 1000.0 - 1000.0);
    }
    // Parameters of a ranged value: usual ones, empty and reversed ranges, raw precisions, NaNs.
    template <typename T>
    void range(T* min, T* max, T* precision) {
        struct Parameters {
            double min, max, precision;
        };
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Some rows strain the count of steps: 1e12 / 1e-9 is 1e21, beyond what 64 bits can count,
        // and a span of 10 with precision 3 does not divide evenly. As a float, 1e-38 is a
        // denormal number.
        const Parameters table[] = {{0, 1, 0.01}, {-10, 10, 0.001}, {-1000, 1000, 0.5}, {0, 0, 0.1},   {5, 1, 0.1},
                                    {0, 1, -1},   {0, 1, 0},        {0, 1e12, 1e-9},    {nan, 1, 0.1}, {0, 1, nan},
                                    {-3, 7, 3},   {0, 1, 1e-38},    {0, 4096, 1e-4}};
        const Parameters& p = table[below(sizeof(table) / sizeof(table[0]))];
        *min = static_cast<T>(p.min);
        *max = static_cast<T>(p.max);
        *precision = static_cast<T>(p.precision);
    }
    template <typename T>
    T in_range(T min, T max) {
        if (chance(10)) {
            return real<T>();
        }
        // Thousandths from 0 to 1, both ends included, so that the limits of the range are
        // approached closely.
        const T unit = static_cast<T>(below(1001)) / static_cast<T>(1000);
        // Stretches the range by 2 percent and moves it down by 1, so values run from 1 percent
        // below min to 1 percent above max. For 0 to 1 that is -0.01 to 1.01, which reaches the
        // handling of values just outside.
        return min + (max - min) * unit * static_cast<T>(1.02) - (max - min) * static_cast<T>(0.01);
    }
    // Random bytes of a random length.
    std::vector<uint8_t> bytes() {
        std::vector<uint8_t> data(below(kMaxDataBytes + 1));
        for (uint8_t& byte : data) {
            byte = static_cast<uint8_t>(any());
        }
        return data;
    }

private:
    // The standard fixes the output of this engine for a given seed, and the draws reduce it with
    // % instead of a library distribution, whose results may differ between libraries. A seed
    // therefore stands for one sequence of operations.
    std::mt19937_64 random_;
};

class Differential {
public:
    Differential() {
        // The most detailed level, so that no line is filtered out before it reaches the hook and
        // can be compared.
        brivane_set_log_level(BRIVANE_LOG_LEVEL_VERBOSE);
        brivane_set_log_function(log_hook);
        brivane_set_assert_function(assert_hook);
        // The identifiers follow the order of registration. The steps below draw pools from -1 to
        // 3 and so depend on exactly 0, 1 and 2 being registered.
        EXPECT_EQ(brivane_registry_register_string_pool(registry_, "One", 1), 0);
        EXPECT_EQ(brivane_registry_register_string_pool(registry_, "Byte", 256), 1);
        EXPECT_EQ(brivane_registry_register_string_pool(registry_, "Wider", 1000), 2);
    }
    ~Differential() {
        // Hooks and level belong to the whole process, so they are taken back here for the tests
        // that run afterwards in the same program.
        brivane_set_assert_function(nullptr);
        brivane_set_log_function(nullptr);
        brivane_set_log_level(BRIVANE_LOG_LEVEL_INFO);
    }

    // Runs one operation on both sides; false once they differ (with the failure reported).
    template <typename Operation>
    bool both(const char* name, Operation operation) {
        // Both runs report into the same list, so it is emptied before each and copied after each;
        // otherwise the second copy would contain the events of the first run too.
        events().clear();
        const Results now_results = operation(*now_);
        const std::vector<std::string> now_events = events();
        events().clear();
        const Results before_results = operation(*before_);
        const std::vector<std::string> before_events = events();
        events().clear();
        for (const std::string& event : now_events) {
            // Keeps the events of the current side alone. The comparison below requires the other
            // side's to be equal, so counting both would just double the numbers.
            seen_.push_back(event);
        }
        EXPECT_EQ(now_results, before_results) << name << " at step " << step_;
        EXPECT_EQ(now_events, before_events) << name << " at step " << step_;
        // The states are compared as a plain condition first, and the expectation is repeated only
        // on a mismatch, where its printout of both vectors is wanted.
        const bool same_state = side_state(*now_) == side_state(*before_);
        if (!same_state) {
            EXPECT_EQ(side_state(*now_), side_state(*before_)) << name << " at step " << step_;
        }
        // The state leaves out how many bits a reader has loaded ahead, so this checks them
        // separately for the current readers, against their data.
        const bool consistent = reader_consistent(now_->reader[0]) && reader_consistent(now_->reader[1]);
        EXPECT_TRUE(consistent) << name << " at step " << step_;
        // The expectations record a failure but do not stop, so the result tells the caller to end
        // the sequence.
        return now_results == before_results && now_events == before_events && same_state && consistent;
    }

    bool run(uint64_t seed);
    // Lines and reports seen, to show which paths the sequences reached.
    int seen(const std::string& part) const {
        int n = 0;
        for (const std::string& event : seen_) {
            n += event.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    // The three step functions draw every argument before they call `both`. The lambda runs once
    // per side, so a draw inside it would advance the generator and hand the two sides different
    // arguments.
    bool write_step(Draw& draw);
    bool read_step(Draw& draw);
    bool setup_step(Draw& draw);

    brivane_test::Registry registry_;
    // Built from the registry and therefore declared after it. The records declared below may
    // point to this object; members are destroyed in reverse order, so they go before it does.
    brivane_shared_configuration configuration_ = brivane_test::valid_configuration(registry_);
    std::unique_ptr<Now> now_;
    std::unique_ptr<Before> before_;
    // A member and not a local of run, so that `both` can name the step in its failure messages.
    int step_ = 0;
    // Grows over all the sequences and is not reset by run, since the check at the end of the test
    // asks what they reached together.
    std::vector<std::string> seen_;
};

bool Differential::write_step(Draw& draw) {
    const int w = static_cast<int>(draw.below(2));
    // One value per case, with 18 going to the default. The uint32 and uint64 writes have two
    // cases each and come up twice as often as the others.
    switch (draw.below(19)) {
        case 0: {
            // From -1 to 2: the two valid bits and one value on either side of them.
            const int value = static_cast<int>(draw.below(4)) - 1;
            return both("write_bit",
                        [&](auto& s) { return Results{bits_of(brivane_bitwriter_write_bit(&s.writer[w], value))}; });
        }
        case 1:
            return both("write_bit_0/1", [&](auto& s) {
                // Elements of a braced list are evaluated from left to right, so the 0 bit is
                // written before the 1 bit on both sides. As arguments of a function call their
                // order would be open.
                return Results{bits_of(brivane_bitwriter_write_bit_0(&s.writer[w])),
                               bits_of(brivane_bitwriter_write_bit_1(&s.writer[w]))};
            });
        case 2:
        case 3: {
            // Cutting a bound of more than 32 bits down to its low half gives further edges: all
            // ones becomes UINT32_MAX, and a lone top bit becomes 0.
            const uint32_t max = static_cast<uint32_t>(draw.bound());
            const uint32_t value = static_cast<uint32_t>(draw.value(max));
            return both("write_uint32", [&](auto& s) {
                return Results{bits_of(brivane_bitwriter_write_uint32(&s.writer[w], value, max))};
            });
        }
        case 4:
        case 5: {
            const uint64_t max = draw.bound();
            const uint64_t value = draw.value(max);
            return both("write_uint64", [&](auto& s) {
                return Results{bits_of(brivane_bitwriter_write_uint64(&s.writer[w], value, max))};
            });
        }
        case 6: {
            int32_t min, max, value;
            draw.signed_range(&min, &max, &value);
            return both("write_int32", [&](auto& s) {
                return Results{bits_of(brivane_bitwriter_write_int32(&s.writer[w], value, min, max))};
            });
        }
        case 7: {
            int64_t min, max, value;
            draw.signed_range(&min, &max, &value);
            return both("write_int64", [&](auto& s) {
                return Results{bits_of(brivane_bitwriter_write_int64(&s.writer[w], value, min, max))};
            });
        }
        case 8: {
            const float f = draw.real<float>();
            const double d = draw.real<double>();
            return both("write_float/double", [&](auto& s) {
                return Results{bits_of(brivane_bitwriter_write_float(&s.writer[w], f)),
                               bits_of(brivane_bitwriter_write_double(&s.writer[w], d))};
            });
        }
        case 9: {
            // Runs from -1, which is a valid frame, up to the count itself, one more than the last
            // index.
            const brivane_frame_int frame = {static_cast<int32_t>(draw.below(BRIVANE_FRAME_INDEX_COUNT + 2)) - 1};
            return both("write_frame",
                        [&](auto& s) { return Results{bits_of(brivane_bitwriter_write_frame(&s.writer[w], frame))}; });
        }
        case 10: {
            // Up to 12 exponent and 54 mantissa bits. A double has 11 and 52 and a float 8 and 23,
            // so the draws include sizes that neither format can fill.
            const uint32_t e = static_cast<uint32_t>(draw.below(13));
            const uint32_t m = static_cast<uint32_t>(draw.below(55));
            const float f = draw.real<float>();
            const double d = draw.real<double>();
            return both("write_compressed", [&](auto& s) {
                return Results{bits_of(brivane_bitwriter_write_float_compressed(&s.writer[w], f, e, m)),
                               bits_of(brivane_bitwriter_write_double_compressed(&s.writer[w], d, e, m))};
            });
        }
        case 11: {
            float fmin, fmax, fprecision;
            double dmin, dmax, dprecision;
            draw.range(&fmin, &fmax, &fprecision);
            draw.range(&dmin, &dmax, &dprecision);
            // For reversed, empty or NaN ranges the value may be NaN or lie outside. That is fine
            // here, because the two sides get the same bits and only have to agree on the outcome.
            const float f = draw.in_range(fmin, fmax);
            const double d = draw.in_range(dmin, dmax);
            return both("write_range", [&](auto& s) {
                return Results{bits_of(brivane_bitwriter_write_float_range(&s.writer[w], f, fmin, fmax, fprecision)),
                               bits_of(brivane_bitwriter_write_double_range(&s.writer[w], d, dmin, dmax, dprecision))};
            });
        }
        case 12: {
            float c[4];
            for (float& component : c) {
                // Components from -1 to 1 in steps of 0.001, and now and then a NaN.
                component = draw.chance(3) ? NAN : static_cast<float>(draw.below(2001)) / 1000.0f - 1.0f;
            }
            const float norm = sqrtf(c[0] * c[0] + c[1] * c[1] + c[2] * c[2] + c[3] * c[3]);
            // The test for a positive norm keeps a zero quaternion from being divided by 0 and is
            // false for a NaN norm, so those go in as drawn. A fifth of the others also stay
            // unnormalised.
            if (norm > 0 && draw.chance(80)) {
                for (float& component : c) {
                    component /= norm;
                }
            }
            // From 0 to 33 bits per component setting, which goes one past the width of a 32-bit
            // number.
            const uint32_t bits = static_cast<uint32_t>(draw.below(34));
            return both("write_quaternion", [&](auto& s) {
                return Results{bits_of(brivane_bitwriter_write_quaternion(&s.writer[w], c[0], c[1], c[2], c[3], bits))};
            });
        }
        case 13: {
            const int32_t pool = static_cast<int32_t>(draw.below(5)) - 1;
            // From -1 to 1000. The largest pool holds 1000 strings with 999 as its last index, so
            // both ends lie just outside, and most draws are too high for the two smaller pools.
            const int32_t index = static_cast<int32_t>(draw.below(1002)) - 1;
            return both("write_string_pooled", [&](auto& s) {
                return Results{bits_of(brivane_bitwriter_write_string_pooled(&s.writer[w], pool, index))};
            });
        }
        case 14: {
            const int r = static_cast<int>(draw.below(2));
            // Mostly under 140 bits, enough for more than one 64-bit word; one draw in five goes
            // up to 1999, more than the 1280 bits that random reader data can have.
            const uint64_t count = draw.below(draw.chance(20) ? 2000 : 140);
            return both("copy", [&](auto& s) {
                return Results{bits_of(brivane_bitwriter_copy(&s.writer[w], &s.reader[r], count))};
            });
        }
        case 15: {
            const uint64_t position = draw.chance(10) ? draw.any() : draw.below(1200);
            return both("seek", [&](auto& s) {
                brivane_bitwriter_seek(&s.writer[w], position);
                return Results{brivane_bitwriter_tell(&s.writer[w])};
            });
        }
        case 16: {
            // Far beyond the buffer only for a fixed writer: an owned one would allocate it.
            const bool beyond = draw.chance(5) && now_->writer[w].memory_managed_externally;
            // Shifting by a random distance spreads the far lengths over all magnitudes. Asking
            // the current side alone whether the writer is fixed is enough, since the states
            // matched after the previous step.
            const uint64_t length = beyond ? draw.any() >> draw.below(64) : draw.below(1400);
            return both("set_length", [&](auto& s) {
                brivane_bitwriter_set_length(&s.writer[w], length);
                return Results{brivane_bitwriter_get_length(&s.writer[w])};
            });
        }
        case 17:
            return both("flush and queries", [&](auto& s) {
                // The flush comes first because it moves pending bits into the buffer; the queries
                // then describe the settled record, and its bytes are compared afterwards.
                brivane_bitwriter_flush(&s.writer[w]);
                return Results{brivane_bitwriter_tell(&s.writer[w]),
                               brivane_bitwriter_get_length(&s.writer[w]),
                               brivane_bitwriter_get_length_bytes(&s.writer[w]),
                               brivane_bitwriter_get_size(&s.writer[w]),
                               bits_of(brivane_bitwriter_has_overflowed(&s.writer[w])),
                               bits_of(brivane_bitwriter_capture_is_active(&s.writer[w]))};
            });
        default: {
            const uint64_t size = draw.below(1500);
            return both("set_size", [&](auto& s) {
                // Resizing applies to a writer that owns its memory. For a fixed one the step is
                // just a query of the size.
                if (!s.writer[w].memory_managed_externally) {
                    brivane_bitwriter_set_size(&s.writer[w], size);
                }
                return Results{brivane_bitwriter_get_size(&s.writer[w])};
            });
        }
    }
}

bool Differential::read_step(Draw& draw) {
    const int r = static_cast<int>(draw.below(2));
    // Now and then a missing destination, which the reads report.
    const bool missing = draw.chance(2);
    // Most lambdas below preset the destination with a recognisable value and return it after the
    // call, so a failed read that still stores something shows as a difference. Call and value
    // stand in one braced list, which is evaluated from left to right.
    switch (draw.below(14)) {
        case 0:
            return both("read_bit", [&](auto& s) {
                int value = 7;
                return Results{bits_of(brivane_bitreader_read_bit(&s.reader[r], missing ? nullptr : &value)),
                               bits_of(value)};
            });
        case 1:
        case 2: {
            // The shifted maximum gives bounds of all ones, which no stored pattern can exceed.
            // Without them, random data would fail the bound check so often that few reads
            // succeeded.
            const uint32_t max = static_cast<uint32_t>(draw.chance(30) ? UINT32_MAX >> draw.below(32) : draw.bound());
            return both("read_uint32", [&](auto& s) {
                uint32_t value = 0xA5A5A5A5u;
                return Results{bits_of(brivane_bitreader_read_uint32(&s.reader[r], missing ? nullptr : &value, max)),
                               value};
            });
        }
        case 3:
        case 4: {
            const uint64_t max = draw.chance(30) ? UINT64_MAX >> draw.below(64) : draw.bound();
            return both("read_uint64", [&](auto& s) {
                uint64_t value = 0xA5A5A5A5A5A5A5A5u;
                return Results{bits_of(brivane_bitreader_read_uint64(&s.reader[r], missing ? nullptr : &value, max)),
                               value};
            });
        }
        case 5: {
            int32_t min, max, unused;
            // The helper draws a value along with the bounds; a read has no use for it, because
            // its value comes from the data.
            draw.signed_range(&min, &max, &unused);
            return both("read_int32", [&](auto& s) {
                int32_t value = 0x5A5A5A5A;
                return Results{
                    bits_of(brivane_bitreader_read_int32(&s.reader[r], missing ? nullptr : &value, min, max)),
                    bits_of(value)};
            });
        }
        case 6: {
            int64_t min, max, unused;
            draw.signed_range(&min, &max, &unused);
            return both("read_int64", [&](auto& s) {
                int64_t value = 0x5A5A5A5A5A5A5A5A;
                return Results{
                    bits_of(brivane_bitreader_read_int64(&s.reader[r], missing ? nullptr : &value, min, max)),
                    bits_of(value)};
            });
        }
        case 7:
            return both("read_float/double", [&](auto& s) {
                float f = 1.5f;
                double d = 2.5;
                // Only the float destination can be missing. The double read after it still runs
                // and shows that the reported misuse left the reader usable and at the same
                // position.
                return Results{bits_of(brivane_bitreader_read_float(&s.reader[r], missing ? nullptr : &f)), bits_of(f),
                               bits_of(brivane_bitreader_read_double(&s.reader[r], &d)), bits_of(d)};
            });
        case 8:
            return both("read_frame", [&](auto& s) {
                brivane_frame_int frame = {12345};
                return Results{bits_of(brivane_bitreader_read_frame(&s.reader[r], missing ? nullptr : &frame)),
                               bits_of(frame.raw_value)};
            });
        case 9: {
            const uint32_t e = static_cast<uint32_t>(draw.below(13));
            const uint32_t m = static_cast<uint32_t>(draw.below(55));
            return both("read_compressed", [&](auto& s) {
                float f = 1.5f;
                double d = 2.5;
                return Results{
                    bits_of(brivane_bitreader_read_float_compressed(&s.reader[r], missing ? nullptr : &f, e, m)),
                    bits_of(f), bits_of(brivane_bitreader_read_double_compressed(&s.reader[r], &d, e, m)), bits_of(d)};
            });
        }
        case 10: {
            float fmin, fmax, fprecision;
            double dmin, dmax, dprecision;
            draw.range(&fmin, &fmax, &fprecision);
            draw.range(&dmin, &dmax, &dprecision);
            return both("read_range", [&](auto& s) {
                float f = 1.5f;
                double d = 2.5;
                return Results{bits_of(brivane_bitreader_read_float_range(&s.reader[r], missing ? nullptr : &f, fmin,
                                                                          fmax, fprecision)),
                               bits_of(f),
                               bits_of(brivane_bitreader_read_double_range(&s.reader[r], &d, dmin, dmax, dprecision)),
                               bits_of(d)};
            });
        }
        case 11: {
            const uint32_t bits = static_cast<uint32_t>(draw.below(34));
            const int32_t pool = static_cast<int32_t>(draw.below(5)) - 1;
            return both("read_quaternion/string_pooled", [&](auto& s) {
                // Four presets, so that it can be seen whether a failed read stored some
                // components before it gave up.
                float c[4] = {9, 9, 9, 9};
                int32_t index = 77;
                // The third pointer is the one left out, so a check of the first destination alone
                // would not catch it.
                return Results{bits_of(brivane_bitreader_read_quaternion(&s.reader[r], &c[0], &c[1],
                                                                         missing ? nullptr : &c[2], &c[3], bits)),
                               bits_of(c[0]),
                               bits_of(c[1]),
                               bits_of(c[2]),
                               bits_of(c[3]),
                               bits_of(brivane_bitreader_read_string_pooled(&s.reader[r], pool, &index)),
                               bits_of(index)};
            });
        }
        case 12: {
            const uint64_t count = draw.below(draw.chance(20) ? 2000 : 200);
            return both("equal", [&](auto& s) {
                int equal = 5;
                // The partner is the other reader of the same side, never the same one, so the two
                // positions advance independently.
                return Results{bits_of(brivane_bitreader_equal(&s.reader[r], &s.reader[1 - r], count, &equal)),
                               bits_of(equal)};
            });
        }
        default: {
            // Positions up to 1399 go past the 1280 bits of random data, and one in ten is any
            // 64-bit number, so the clamp at the end is reached from near and far.
            const uint64_t position = draw.chance(10) ? draw.any() : draw.below(1400);
            return both("seek and queries", [&](auto& s) {
                brivane_bitreader_seek(&s.reader[r], position);
                return Results{brivane_bitreader_tell(&s.reader[r]), brivane_bitreader_get_length(&s.reader[r]),
                               brivane_bitreader_get_length_bytes(&s.reader[r]),
                               bits_of(brivane_bitreader_capture_is_active(&s.reader[r]))};
            });
        }
    }
}

// New set-ups: fixed writers (small, odd sizes, now and then no buffer), owned ones, readers over
// random bytes or over a copy of a writer's output.
bool Differential::setup_step(Draw& draw) {
    const int i = static_cast<int>(draw.below(2));
    // Half of the set-ups go without a configuration, so pooled strings are also tried on records
    // that know no registry.
    const brivane_shared_configuration* configuration = draw.chance(50) ? &configuration_ : nullptr;
    switch (draw.below(4)) {
        case 0: {
            const uint64_t size_bits = draw.below(1200);
            const bool no_buffer = draw.chance(3);
            // Drawn once and copied for each side, so the two buffers start with the same bytes.
            // Size in bits is rarely a multiple of 8, and the content is rounded up to whole
            // bytes.
            std::vector<uint8_t> content(brivane_bits_to_bytes(size_bits));
            for (uint8_t& byte : content) {
                byte = static_cast<uint8_t>(draw.any());
            }
            return both("init_fixed", [&](auto& s) {
                // An owned buffer has to be released before the init replaces the record, or it
                // would leak. The flag must be read here, while it still describes the old set-up.
                if (!s.writer[i].memory_managed_externally) {
                    brivane_bitwriter_shutdown(&s.writer[i]);
                }
                // Assigning frees the old buffer while a fixed writer still points at it, so the
                // init has to follow directly, with no other call on this writer between them.
                s.writer_buffer[i] = Block(content.data(), content.size());
                brivane_bitwriter_init_fixed_with_configuration(
                    &s.writer[i], no_buffer ? nullptr : s.writer_buffer[i].data, size_bits, configuration);
                return Results{};
            });
        }
        case 1: {
            // Size 0 is drawn more often than chance would give, so that many owned writers have
            // to grow from nothing on their first write.
            const uint64_t size_bits = draw.chance(30) ? 0 : draw.below(1200);
            return both("init_dynamic", [&](auto& s) {
                if (!s.writer[i].memory_managed_externally) {
                    brivane_bitwriter_shutdown(&s.writer[i]);
                }
                brivane_bitwriter_init_dynamic_with_configuration(&s.writer[i], size_bits, configuration);
                return Results{};
            });
        }
        case 2: {
            const std::vector<uint8_t> data = draw.bytes();
            const uint64_t trim = draw.below(8);
            // Empty data is treated apart because 8 * 0 - trim would wrap to a huge size.
            // Otherwise up to 7 bits are cut off, which leaves a partial last byte.
            uint64_t bits = data.empty() ? 0 : 8 * data.size() - trim;
            const bool no_data = draw.chance(3);
            if (draw.chance(2)) {
                // Larger than a reader accepts, while the block behind it has at most 160 bytes.
                // This works because the init refuses the size before it loads anything.
                bits = BRIVANE_BITREADER_MAX_SIZE_BITS + 1 + draw.below(16);
            }
            return both("init_reader", [&](auto& s) {
                // The old reader still points at the block this frees, so the init comes straight
                // after. The block is made even when null is passed, which keeps the two cases
                // alike up to the call.
                s.reader_data[i] = Block(data.data(), data.size());
                brivane_bitreader_init_with_configuration(&s.reader[i], no_data ? nullptr : s.reader_data[i].data, bits,
                                                          configuration);
                return Results{};
            });
        }
        default: {
            const int w = static_cast<int>(draw.below(2));
            return both("init_reader_over_writer", [&](auto& s) {
                // The length counts bits that may still be pending, so the flush has to come
                // before the bytes are copied.
                brivane_bitwriter_flush(&s.writer[w]);
                const uint64_t bits = brivane_bitwriter_get_length(&s.writer[w]);
                const uint8_t* data = brivane_bitwriter_get_data(&s.writer[w]);
                // The reader gets its own copy, because later steps may overwrite, resize or
                // release the writer's buffer while the reader is still in use.
                s.reader_data[i] = Block(data, data ? static_cast<size_t>(brivane_bits_to_bytes(bits)) : 0);
                brivane_bitreader_init_with_configuration(&s.reader[i], data ? s.reader_data[i].data : nullptr, bits,
                                                          configuration);
                return Results{};
            });
        }
    }
}

bool Differential::run(uint64_t seed) {
    // Fresh records for each sequence.
    now_.reset(new Now());
    // Recreated together with the current side: the comparison after each step covers the whole
    // state, so both have to begin from the same empty records.
    before_.reset(new Before());
    Draw draw(seed);
    for (step_ = 0; step_ < kOperationsPerSequence; step_++) {
        const uint64_t kind = draw.below(100);
        // About 8 percent set-ups, 47 percent writes and 45 percent reads, so a record usually
        // sees a fair number of operations before it is replaced.
        const bool same = kind < 8 ? setup_step(draw) : kind < 55 ? write_step(draw) : read_step(draw);
        if (!same) {
            // Once the sides differ, later steps would start from different states and only repeat
            // the failure, so the first difference ends the sequence.
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(BitstreamDifferential, MatchesThePreviousImplementationOverRandomSequences) {
    // A local object, so its destructor takes the hooks back even when the assertion in the loop
    // leaves the test early.
    Differential differential;
    for (int sequence = 0; sequence < kSequences; sequence++) {
        // The seed is a fixed base plus the sequence number, so the number in the failure message
        // is enough to run that sequence again.
        ASSERT_TRUE(differential.run(0x5eed0000u + static_cast<uint64_t>(sequence))) << "sequence " << sequence;
    }
    // The sequences reach every failure of the data and of the writer's room.
    EXPECT_GT(differential.seen("Bitwriter overflow"), 0);
    // Two sides that never met an error would agree as well, so these counts guard against a
    // change to the draws that stops reaching the failure paths.
    EXPECT_GT(differential.seen("Bitreader overrun"), 0);
    EXPECT_GT(differential.seen("Bitreader read a value above its bound"), 0);
    EXPECT_GT(differential.seen("assert value <= max"), 0);
}
