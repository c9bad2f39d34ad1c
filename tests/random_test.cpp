// The random generators, the sampler and the seed: every value here is fixed,
// since the tables of every core are drawn from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/random.h"

namespace {

using kalvo::random_state;

TEST(RandomUnitFromBits, MapsWordsOntoMinusOneToOne) {
    EXPECT_EQ(kalvo::unit_from_bits(0), -1.0);
    EXPECT_EQ(kalvo::unit_from_bits(0x80000000u), std::ldexp(1.0, -32));
    EXPECT_EQ(kalvo::unit_from_bits(0xFFFFFFFFu), 1.0 - std::ldexp(1.0, -51));
    // The word's top 20 bits repeat below it, so 0x40000000 lands just above -0.5.
    EXPECT_EQ(kalvo::unit_from_bits(0x40000000u), -0.5 + std::ldexp(1.0, -33));
}

TEST(RandomSeed, FollowsTheSeedFormula) {
    EXPECT_EQ(kalvo::initial_random_state(0, 1920, 1080, 100), 0x953288FEu);
    // The seed is subtracted with wrap-around.
    EXPECT_EQ(kalvo::initial_random_state(1, 1920, 1080, 100), 0x953288FEu ^ 0x92D68CA2u ^ 0x92D68CA1u);
    EXPECT_EQ(kalvo::initial_random_state(-1, 0, 0, 0), 0x92D68CA3u);
    EXPECT_EQ(kalvo::initial_random_state(std::numeric_limits<int32_t>::min(), 0, 0, 0),
              0x92D68CA2u - 0x80000000u);
    // Shifted fields lose their high bits.
    EXPECT_EQ(kalvo::initial_random_state(0, 0x12345, 0, 0), 0x92D68CA2u ^ 0x23450000u);
}

TEST(RandomGenerators, SingleSteps) {
    random_state s = 0;
    const double lcg = kalvo::lcg_next(s, 1.0);
    EXPECT_EQ(s, 0x3C6EF35Fu);
    EXPECT_NEAR(lcg, -0.5278640542011392, 1e-15);
    EXPECT_EQ(lcg, kalvo::unit_from_bits(s));

    s = 1;
    const double xs = kalvo::xorshift_next(s, 1.0);
    EXPECT_EQ(s, 0x00042021u);
    EXPECT_NEAR(xs, -0.9998740996233826, 1e-15);
    EXPECT_EQ(xs, kalvo::unit_from_bits(s));

    // The uniform generators ignore their parameter.
    random_state a = 77;
    random_state b = 77;
    EXPECT_EQ(kalvo::lcg_next(a, 1.0), kalvo::lcg_next(b, -123.0));
    EXPECT_EQ(kalvo::xorshift_next(a, 1.0), kalvo::xorshift_next(b, 1e300));
    EXPECT_EQ(a, b);
}

struct sequence_case {
    int algo;
    std::vector<int> samples;
};

class RandomSequence : public ::testing::TestWithParam<sequence_case> {};

TEST_P(RandomSequence, EightSamplesFromTheSeedOf1080p) {
    random_state s = 0x953288FEu;
    std::vector<int> drawn;
    for (int k = 0; k < 8; ++k) {
        drawn.push_back(kalvo::random_sample(GetParam().algo, s, 15, 1.0));
    }
    EXPECT_EQ(drawn, GetParam().samples);
}

std::string generator_name(const ::testing::TestParamInfo<sequence_case>& info) {
    static const char* const names[] = {"xorshift", "lcg", "gaussian"};
    return names[info.param.algo];
}

const sequence_case sequence_cases[] = {
    {kalvo::RANDOM_ALGO_XORSHIFT, {-7, 4, -12, -8, -2, -2, 4, 5}},
    {kalvo::RANDOM_ALGO_LCG, {-5, 7, -5, -1, -11, 0, 7, -4}},
    {kalvo::RANDOM_ALGO_GAUSSIAN, {-8, -1, -11, 5, -10, -5, -4, -2}},
};

INSTANTIATE_TEST_SUITE_P(Generators, RandomSequence, ::testing::ValuesIn(sequence_cases),
                         generator_name);

TEST(RandomSample, RoundsHalvesAwayFromZero) {
    struct rounding_case {
        double value;
        int range;
        int expected;
    };
    const rounding_case cases[] = {
        {-0.5, 1, -1}, {0.5, 1, 1},   {0.4999999, 1, 0}, {-0.4999999, 1, 0}, {0.0, 7, 0},
        {-0.0, 7, 0},  {0.75, 2, 2},  {-0.75, 2, -2},    {0.7, 15, 11},      {-1.0, 15, -15},
        {0.99, 15, 15}, {0.3, 0, 0},
    };
    for (const rounding_case& c : cases) {
        EXPECT_EQ(kalvo::scale_and_round(c.value, c.range), c.expected)
            << c.value << " * " << c.range;
    }
    // The rounding rule as written: floor(x + 0.5) above zero, ceil(x - 0.5)
    // otherwise, over every half step and the neighbours of each.
    for (int range : {1, 15, 31, 16384}) {
        for (int k = -2 * range; k <= 2 * range; ++k) {
            const double half = k * 0.5 / range;
            for (double v : {half, std::nextafter(half, 2.0), std::nextafter(half, -2.0)}) {
                const double x = v * range;
                const double expected = x > 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
                ASSERT_EQ(kalvo::scale_and_round(v, range), static_cast<int>(expected))
                    << v << " * " << range;
            }
        }
    }
}

TEST(RandomSample, RangeZeroStillAdvancesTheState) {
    for (int algo = 0; algo <= 2; ++algo) {
        random_state s = 0x953288FEu;
        random_state reference = s;
        EXPECT_EQ(kalvo::random_sample(algo, s, 0, 1.0), 0);
        kalvo::random_sample(algo, reference, 15, 1.0);
        EXPECT_EQ(s, reference) << "generator " << algo;
    }
}

TEST(RandomSample, StaysInsideTheRange) {
    for (int algo = 0; algo <= 2; ++algo) {
        for (int range : {1, 3, 31, 256, 16384}) {
            random_state s = 12345u + static_cast<uint32_t>(range);
            bool reached_top = false;
            bool reached_bottom = false;
            for (int k = 0; k < 20000; ++k) {
                const int v = kalvo::random_sample(algo, s, range, 1.0);
                ASSERT_GE(v, -range);
                ASSERT_LE(v, range);
                reached_top |= v == range;
                reached_bottom |= v == -range;
            }
            if (range <= 3) {
                EXPECT_TRUE(reached_top && reached_bottom) << algo << " " << range;
            }
        }
    }
}

// Counts the LCG steps that lead from `from` to `to`, up to `limit`.
int lcg_steps_between(random_state from, random_state to, int limit) {
    for (int n = 0; n <= limit; ++n) {
        if (from == to) {
            return n;
        }
        from = kalvo::lcg_step(from);
    }
    return -1;
}

TEST(RandomGaussian, ParameterZeroGivesZeroAndStillAdvances) {
    random_state s = 0x953288FEu;
    for (int k = 0; k < 200; ++k) {
        const random_state before = s;
        EXPECT_EQ(kalvo::random_sample(kalvo::RANDOM_ALGO_GAUSSIAN, s, 16384, 0.0), 0);
        const int steps = lcg_steps_between(before, s, 64);
        ASSERT_GE(steps, 2);
        EXPECT_EQ(steps % 2, 0);
    }
    // Parameter 0 rejects only by the radius test, so it never takes more
    // attempts than parameter 1 from the same state.
    for (random_state start : {0x953288FEu, 1u, 0xDEADBEEFu}) {
        random_state zero = start;
        random_state one = start;
        kalvo::gaussian_next(zero, 0.0);
        kalvo::gaussian_next(one, 1.0);
        const int steps_one = lcg_steps_between(start, one, 64);
        const int steps_zero = lcg_steps_between(start, zero, steps_one);
        EXPECT_GE(steps_zero, 2);
        EXPECT_LE(steps_zero, steps_one);
    }
}

TEST(RandomGaussian, HugeOrNonFiniteParameterEndsInsideTheRange) {
    const double params[] = {1e300, -1e300, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double param : params) {
        random_state s = 99u;
        for (int k = 0; k < 50; ++k) {
            const random_state before = s;
            const double r = kalvo::gaussian_next(s, param);
            ASSERT_TRUE(r >= -1.0 && r < 1.0) << param;
            // One attempt: two steps of the generator.
            EXPECT_EQ(lcg_steps_between(before, s, 8), 2);
            const int v = kalvo::random_sample(kalvo::RANDOM_ALGO_GAUSSIAN, s, 31, param);
            ASSERT_GE(v, -31);
            ASSERT_LE(v, 31);
        }
    }
}

// The rejection loop written out as the draw is defined, with no bound on the
// attempts.
double gaussian_by_definition(random_state& state, double param) {
    for (;;) {
        const uint32_t a1 = state * 1664525u + 1013904223u;
        const uint32_t a2 = a1 * 1664525u + 1013904223u;
        state = a2;
        const double u1 = kalvo::unit_from_bits(a1);
        const double u2 = kalvo::unit_from_bits(a2);
        const double square1 = u1 * u1;
        const double square2 = u2 * u2;
        const double w = square1 + square2;
        if (w > 1.0 || w == 0.0) {
            continue;
        }
        const double r = (u2 * param) * std::sqrt((std::log(w) * -2.0) / w);
        if (r > -1.0 && r < 1.0) {
            return r;
        }
    }
}

TEST(RandomGaussian, WideParametersFollowTheRejectionLoopExactly) {
    // Wide deviations need many attempts per draw; every one must be made.
    for (double param : {20.0, 50.0, -300.0, kalvo::GAUSSIAN_MAX_PARAM}) {
        random_state ours = 0x953288FEu;
        random_state defined = ours;
        const int draws = param == kalvo::GAUSSIAN_MAX_PARAM ? 2000 : 20000;
        for (int k = 0; k < draws; ++k) {
            const double a = kalvo::gaussian_next(ours, param);
            const double b = gaussian_by_definition(defined, param);
            ASSERT_EQ(a, b) << "param " << param << ", draw " << k;
            ASSERT_EQ(ours, defined);
        }
    }
}

TEST(RandomXorshift, ZeroStateStaysZero) {
    // A seed chosen so that the formula yields 0.
    const uint32_t mixed = (1920u << 16) ^ 1080u ^ (100u << 16) ^ 100u;
    const auto seed = static_cast<int32_t>(0x92D68CA2u - mixed);
    random_state s = kalvo::initial_random_state(seed, 1920, 1080, 100);
    ASSERT_EQ(s, 0u);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(kalvo::random_sample(kalvo::RANDOM_ALGO_XORSHIFT, s, 15, 1.0), -15);
        EXPECT_EQ(s, 0u);
    }
    // Another generator moves it on, and xorshift follows from there.
    kalvo::random_sample(kalvo::RANDOM_ALGO_LCG, s, 15, 1.0);
    EXPECT_EQ(s, 1013904223u);
    kalvo::random_sample(kalvo::RANDOM_ALGO_XORSHIFT, s, 15, 1.0);
    EXPECT_NE(s, 0u);
}

TEST(RandomJump, EqualsDrawingTheSteps) {
    // Jumps of every length up to a few hundred and some long ones, against
    // stepping; both uniform generators, from several states.
    for (const int algo : {kalvo::RANDOM_ALGO_LCG, kalvo::RANDOM_ALGO_XORSHIFT}) {
        for (const random_state start : {0x953288FEu, 1u, 0xFFFFFFFFu, 0x80000000u}) {
            random_state s = start;
            for (uint64_t steps = 0; steps <= 300000; ++steps) {
                if (steps < 300 || steps % 9973 == 0 || steps == 131072) {
                    EXPECT_EQ(kalvo::random_jump(algo, start, steps), s)
                        << "generator " << algo << " from " << start << ", " << steps << " steps";
                }
                kalvo::random_sample(algo, s, 1, 1.0);
            }
        }
    }
}

TEST(RandomJump, ComposesAndKeepsTheZeroXorshiftState) {
    // Beyond 2^32 steps the LCG comes round again (its period is 2^32).
    const random_state s = 0x12345678u;
    EXPECT_EQ(kalvo::lcg_jump(s, uint64_t{1} << 32), s);
    EXPECT_EQ(kalvo::lcg_jump(kalvo::lcg_jump(s, 1000003), 77), kalvo::lcg_jump(s, 1000080));
    EXPECT_EQ(kalvo::xorshift_jump(kalvo::xorshift_jump(s, 4000037), 5), kalvo::xorshift_jump(s, 4000042));
    EXPECT_EQ(kalvo::xorshift_jump(0, 123456789), 0u);
    // Any index but xorshift's draws with the LCG, as random_sample does.
    EXPECT_EQ(kalvo::random_jump(7, s, 99), kalvo::lcg_jump(s, 99));
    EXPECT_FALSE(kalvo::jumpable(kalvo::RANDOM_ALGO_GAUSSIAN));
}

}  // namespace
