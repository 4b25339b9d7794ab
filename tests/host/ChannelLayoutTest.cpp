// What a DAW hears through either module when its track is not a stereo pair: a mono track
// (negotiated or simply handed one channel), a mono input with a stereo output, and ports or
// buses wider than the plug-in's two channels. Stereo stays the reference for all of them.

#include "AllocationCounter.hpp"
#include "HostTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

enum : uint32_t
{
    kBlend = 3,
    kBypass = 4
};

// A value the plug-in never writes: output channels start with it before every block.
constexpr float kUnwritten = 7.0f;

using Channels = std::vector<std::vector<float>>;

const ChannelLayout kStereo = { "stereo", 2, 2, 1, 0, 0 };

// One channel in: a mono source, heard at unity whatever the host negotiated.
const ChannelLayout kMonoLayouts[] = {
    { "mono to mono", 1, 1, 1, 1, 1 },
    { "mono to stereo", 1, 2, 1, 1, 2 },
    { "one channel on the stereo bus", 1, 2, 1, 0, 0 },
    { "one channel in and out on the stereo bus", 1, 1, 1, 0, 0 },
};

// More channels or ports than the plug-in has: the first two work as on a stereo bus.
const ChannelLayout kWideLayouts[] = {
    { "three channels", 3, 3, 1, 0, 0 },
    { "eight channels", 8, 8, 1, 0, 0 },
    { "two stereo ports", 2, 2, 2, 0, 0 },
};

struct Result
{
    Channels out;
    uint32_t latency;
    uint64_t heapCalls;
    std::string stderrText;
};

// Renders the channels through a new instance in the layout, in mixed block sizes, counting
// heap calls around each process call and catching what is printed.
Result renderLayout(const Format format, const ChannelLayout& layout, const double rate, const Channels& in,
                    const std::vector<std::pair<uint32_t, double>>& values = {})
{
    std::unique_ptr<HostedPlugin> p = HostedPlugin::create(format);
    p->setLayout(layout);
    if (!values.empty())
        p->setValues(values);
    CountingObserver counter;
    p->setProcessObserver(&counter);

    Result r;
    const size_t frames = in[0].size();
    const uint32_t outCount = layout.outputs * layout.ports;
    r.out.assign(outCount, std::vector<float>(frames));
    std::vector<uint32_t> blocks = { 1, 64, 5000, 2048 };
    const std::vector<uint32_t> random = randomBlocks(7, 100, 3000);
    blocks.insert(blocks.end(), random.begin(), random.end());

    StderrCapture err;
    p->activate(rate);
    r.latency = p->latency();
    const float* ins[8];
    float* outs[8];
    for (size_t pos = 0, b = 0; pos < frames; ++b)
    {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blocks[b % blocks.size()], frames - pos));
        for (size_t c = 0; c < in.size(); ++c)
            ins[c] = in[c].data() + pos;
        for (uint32_t c = 0; c < outCount; ++c)
        {
            outs[c] = r.out[c].data() + pos;
            std::fill(outs[c], outs[c] + n, kUnwritten);
        }
        p->process(ins, outs, n);
        pos += n;
    }
    p->deactivate();
    r.stderrText = err.finish();
    r.heapCalls = counter.count();
    return r;
}

// The first difference of two signals, or -1.
long firstDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (a[i] != b[i])
            return static_cast<long>(i);
    }
    return -1;
}

class ChannelLayouts : public ::testing::TestWithParam<Format>
{
};

TEST_P(ChannelLayouts, MonoSourceIsHeardAtUnity)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        const Stereo bass = bassSignal(rate, 0.25, 0.6f, 3);
        const std::vector<float>& mono = bass.l;
        // the same signal on both inputs of a stereo bus is what a mono track must sound like
        const Result stereoWet = renderLayout(GetParam(), kStereo, rate, { mono, mono });
        const std::vector<float> dry = delayedMono(Stereo{ mono, mono }, stereoWet.latency);

        for (const ChannelLayout& layout : kMonoLayouts)
        {
            SCOPED_TRACE(testing::Message() << layout.name << " at " << rate << " Hz");
            const Result wet = renderLayout(GetParam(), layout, rate, { mono });
            const Result bypass = renderLayout(GetParam(), layout, rate, { mono }, { { kBypass, 1.0 } });
            const Result blendZero = renderLayout(GetParam(), layout, rate, { mono }, { { kBlend, 0.0 } });

            for (const Result* r : { &wet, &bypass, &blendZero })
            {
                EXPECT_EQ(r->latency, stereoWet.latency);
                EXPECT_EQ(r->heapCalls, 0u);
                EXPECT_EQ(r->stderrText, "");
            }
            for (uint32_t c = 0; c < layout.outputs; ++c)
            {
                SCOPED_TRACE(testing::Message() << "output " << c);
                EXPECT_EQ(firstDifference(wet.out[c], stereoWet.out[0]), -1) << "wet differs from the stereo bus";
                for (const Result* r : { &bypass, &blendZero })
                {
                    double worst = 0.0;
                    for (size_t i = 0; i < dry.size(); ++i)
                        worst = std::max(worst, static_cast<double>(std::fabs(r->out[c][i] - dry[i])));
                    EXPECT_LT(worst, 1e-4) << (r == &bypass ? "Bypass" : "Blend 0") << " is not the input at unity";
                }
            }
        }
    }
}

TEST_P(ChannelLayouts, WideLayoutsKeepTheStereoSoundAndSilenceTheRest)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        const Stereo bass = bassSignal(rate, 0.25, 0.6f, 5);
        const Result stereo = renderLayout(GetParam(), kStereo, rate, { bass.l, bass.r });

        for (const ChannelLayout& layout : kWideLayouts)
        {
            SCOPED_TRACE(testing::Message() << layout.name << " at " << rate << " Hz");
            // the first two channels carry the bass, every other one something loud
            Channels in(layout.inputs * layout.ports, std::vector<float>(bass.size(), 0.9f));
            in[0] = bass.l;
            in[1] = bass.r;
            for (size_t c = 2; c < in.size(); ++c)
                for (size_t i = 0; i < bass.size(); ++i)
                    in[c][i] = (i + c) % 2 == 0 ? 0.9f : -0.9f;

            const Result r = renderLayout(GetParam(), layout, rate, in);
            EXPECT_EQ(r.heapCalls, 0u);
            EXPECT_EQ(r.stderrText, "");
            EXPECT_EQ(firstDifference(r.out[0], stereo.out[0]), -1) << "left differs from the stereo bus";
            EXPECT_EQ(firstDifference(r.out[1], stereo.out[1]), -1) << "right differs from the stereo bus";
            for (size_t c = 2; c < r.out.size(); ++c)
                EXPECT_EQ(firstDifference(r.out[c], std::vector<float>(bass.size(), 0.f)), -1)
                    << "output " << c << " is not silent";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ChannelLayouts, ::testing::Values(Format::Clap, Format::Vst3),
                         [](const ::testing::TestParamInfo<Format>& p) { return formatName(p.param); });

// A VST3 host negotiates the layout before it processes: mono tracks ask for a mono input with
// a mono or a stereo output. What the plug-in cannot take it refuses with kResultFalse, and the
// layout it had stands.
TEST(Vst3BusArrangements, MonoInputsAreTakenAndOtherLayoutsRefusedWithoutChange)
{
    constexpr v3_speaker_arrangement kMono = V3_SPEAKER_M;
    constexpr v3_speaker_arrangement kLR = V3_SPEAKER_L | V3_SPEAKER_R;
    constexpr v3_speaker_arrangement kLRC = V3_SPEAKER_L | V3_SPEAKER_R | V3_SPEAKER_C;
    struct Row
    {
        v3_speaker_arrangement in, out;
        v3_result result;
        v3_speaker_arrangement afterIn, afterOut; // the layout the plug-in then reports
    };
    const Row rows[] = {
        { kMono, kMono, V3_OK, kMono, kMono },
        { kLR, kMono, V3_FALSE, kMono, kMono },
        { kLRC, kLR, V3_FALSE, kMono, kMono },
        { kMono, kLRC, V3_FALSE, kMono, kMono },
        { kMono, kLR, V3_OK, kMono, kLR },
        { 0, kLR, V3_FALSE, kMono, kLR },
        { kLR, kLR, V3_OK, kLR, kLR },
        { kLR, kMono, V3_FALSE, kLR, kLR },
    };
    Vst3Instance inst(vst3Module());
    StderrCapture err;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << std::hex << "in 0x" << row.in << " out 0x" << row.out);
        EXPECT_EQ(inst.setBusArrangements(row.in, row.out), row.result);
        EXPECT_EQ(inst.busArrangement(V3_INPUT, 0), row.afterIn);
        EXPECT_EQ(inst.busArrangement(V3_OUTPUT, 0), row.afterOut);
        EXPECT_EQ(inst.audioBusInfo(V3_INPUT, 0).channel_count, row.afterIn == kMono ? 1 : 2);
        EXPECT_EQ(inst.audioBusInfo(V3_OUTPUT, 0).channel_count, row.afterOut == kMono ? 1 : 2);
    }
    EXPECT_EQ(err.finish(), "");
}

} // namespace
