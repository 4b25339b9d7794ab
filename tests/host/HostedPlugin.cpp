/*
 * Adapts the CLAP and VST3 test hosts to the one HostedPlugin interface, and create picks the
 * adapter by format. Each adapter wraps an instance made from a module that a function-local
 * static loads once per program. The CLAP adapter mostly forwards its calls. The VST3 adapter maps
 * the plug-in's indices to the visible parameter ids, converts plain values to normalised ones,
 * and tracks activation and the last rate itself. Both adapters throw logic_error when values are
 * set while active.
 */
#include "HostedPlugin.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

const char* formatName(const Format format)
{
    return format == Format::Clap ? "clap" : "vst3";
}

ClapModule& clapModule()
{
    // Built on first call and kept until the program exits, so every instance made later shares
    // this module.
    static ClapModule module(KORVANE_CLAP_MODULE);
    return module;
}

Vst3Module& vst3Module()
{
    static Vst3Module module(KORVANE_VST3_MODULE);
    return module;
}

namespace {

class ClapPlugin : public HostedPlugin
{
public:
    ClapPlugin()
        : fInst(clapModule())
    {
    }

    void setValues(const std::vector<std::pair<uint32_t, double>>& values) override
    {
        // Every value becomes an event at offset 0, sent by a parameter flush outside processing.
        std::vector<ParamEvent> events;
        for (const auto& v : values)
            events.push_back({ 0, v.first, v.second });
        if (fInst.isActive())
            throw std::logic_error("setValues while active");
        fInst.flushParams(events.data(), static_cast<uint32_t>(events.size()));
    }

    double value(const uint32_t index) const override { return fInst.paramValue(index); }

    void setLayout(const ChannelLayout& layout) override
    {
        if (!fInst.setChannels(layout.inputs, layout.outputs, layout.ports))
            throw std::invalid_argument(std::string("the CLAP host cannot hand ") + layout.name);
    }

    // The latency of a new rate is told to the host from within activate, with no restart
    // asked for; the flush and the idle before playback are what a DAW does, and would still
    // honour a restart if the plug-in asked for one.
    void activate(const double sampleRate) override
    {
        if (!fInst.activate(sampleRate, kMaxBlock))
            throw std::runtime_error("CLAP activation failed");
        fInst.flushParams(nullptr, 0);
        fInst.idle();
        if (!fInst.startProcessing())
            throw std::runtime_error("CLAP start_processing failed");
    }

    void deactivate() override { fInst.deactivate(); }
    uint32_t latency() const override { return fInst.latency(); }

    void process(const float* const* in, float* const* out, const uint32_t frames, const PlainEvent* events,
                 const uint32_t eventCount) override
    {
        // The events are copied into a member array, not a vector, so no heap call happens here
        // inside the observed process call.
        for (uint32_t i = 0; i < eventCount && i < kMaxEvents; ++i)
            fEvents[i] = { events[i].offset, events[i].index, events[i].value };
        if (fInst.process(in, out, frames, fEvents, eventCount) != CLAP_PROCESS_CONTINUE)
            throw std::runtime_error("CLAP process failed");
    }

    void idle() override { fInst.idle(); }
    std::vector<uint8_t> saveState() override { return fInst.saveState(); }
    bool loadState(const std::vector<uint8_t>& state) override { return fInst.loadState(state); }
    void setProcessObserver(ProcessObserver* observer) override { fInst.setProcessObserver(observer); }

private:
    static constexpr uint32_t kMaxEvents = 64;
    ClapInstance fInst;
    ParamEvent fEvents[kMaxEvents] = {};
};

class Vst3Plugin : public HostedPlugin
{
public:
    Vst3Plugin()
        : fInst(vst3Module())
    {
        // Position i in fIds is the id of the plug-in's index i, the order that setValues and
        // process look up.
        for (const Vst3ParamInfo& p : fInst.visibleParameters())
            fIds.push_back(p.id);
    }

    // Ends processing and activation before fInst is destroyed, when the instance is still active.
    ~Vst3Plugin() override { deactivate(); }

    // Sent as the first block's changes at offset 0, then the plug-in is restarted, as a DAW
    // does when the user edits values before playing.
    void setValues(const std::vector<std::pair<uint32_t, double>>& values) override
    {
        if (fActive)
            throw std::logic_error("setValues while active");
        std::vector<Vst3ParamPoint> points;
        for (const auto& v : values)
        {
            // at throws std::out_of_range for an index past the visible parameters.
            const v3_param_id id = fIds.at(v.first);
            const double n = fInst.plainToNormalised(id, v.second);
            points.push_back({ 0, id, n });
            // The controller side gets the same normalised value that the processing side receives
            // as a point.
            fInst.setControllerValue(id, n);
        }
        // fRate is 0 until the first activation, so values set before it use 48000 Hz; after that,
        // the last activated rate is used.
        const double rate = fRate > 0.0 ? fRate : 48000.0;
        startProcessing(rate);
        // one frame of silence on every channel the layout may hand over
        float silence[Vst3Instance::kMaxChannels] = {};
        float sink[Vst3Instance::kMaxChannels];
        const float* in[Vst3Instance::kMaxChannels];
        float* out[Vst3Instance::kMaxChannels];
        for (int32_t c = 0; c < Vst3Instance::kMaxChannels; ++c)
        {
            in[c] = &silence[c];
            out[c] = &sink[c];
        }
        fInst.process(in, out, 1, points.data(), static_cast<int32_t>(points.size()));
        fInst.idle();
        // Leaves the plug-in inactive, as setValues found it; the caller's activate then starts
        // again at its own rate.
        deactivate();
    }

    // Read from the component's saved state, where the processing side writes its own values.
    double value(const uint32_t index) const override
    {
        // Symbols in the plug-in's index order. The component state is searched for the symbol
        // followed by a NUL, and the value is read as text from just after that NUL.
        static const char* const kSymbols[] = { "dist", "tone", "level", "blend", "dpf_bypass", "gate" };
        if (index >= 6)
            throw std::out_of_range("no parameter " + std::to_string(index));
        const std::vector<uint8_t> state = fInst.getState().component;
        const std::string text(state.begin(), state.end());
        const std::string key = std::string(kSymbols[index]) + '\0';
        for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1))
        {
            // Matches only at the start or right after a NUL, so a key found at the tail of a
            // longer name, as "gate" inside "xgate\0", is skipped.
            if (pos == 0 || text[pos - 1] == '\0')
                return std::atof(text.c_str() + pos + key.size());
        }
        throw std::runtime_error(std::string("state lacks ") + kSymbols[index]);
    }

    void setLayout(const ChannelLayout& layout) override
    {
        // Width 1 maps to mono, and any other width maps to left plus right.
        const auto speakers = [](const uint32_t width) -> v3_speaker_arrangement {
            return width == 1 ? V3_SPEAKER_M : V3_SPEAKER_L | V3_SPEAKER_R;
        };
        // An arrangedInputs of 0 means no negotiation: neither width is sent then. For "mono to
        // stereo" (1, 2) the request is mono in and L|R out.
        if (layout.arrangedInputs != 0)
        {
            const v3_result res = fInst.setBusArrangements(speakers(layout.arrangedInputs),
                                                           speakers(layout.arrangedOutputs));
            if (res != V3_OK)
                throw std::runtime_error(std::string("the plug-in refuses ") + layout.name + ": result " +
                                         std::to_string(res));
        }
        if (!fInst.setChannels(static_cast<int32_t>(layout.inputs), static_cast<int32_t>(layout.outputs),
                               static_cast<int32_t>(layout.ports)))
        {
            throw std::invalid_argument(std::string("the VST3 host cannot hand ") + layout.name);
        }
    }

    void activate(const double sampleRate) override { startProcessing(sampleRate); }

    void deactivate() override
    {
        // Returns early when inactive, so the destructor's call after an explicit deactivate does
        // nothing.
        if (!fActive)
            return;
        // Processing stops before deactivation, the reverse of the order in startProcessing.
        fInst.setProcessing(false);
        fInst.setActive(false);
        fActive = false;
    }

    uint32_t latency() const override { return fInst.latency(); }

    void process(const float* const* in, float* const* out, const uint32_t frames, const PlainEvent* events,
                 const uint32_t eventCount) override
    {
        for (uint32_t i = 0; i < eventCount && i < kMaxEvents; ++i)
        {
            const v3_param_id id = fIds[events[i].index];
            fPoints[i] = { static_cast<int32_t>(events[i].offset), id, fInst.plainToNormalised(id, events[i].value) };
        }
        if (fInst.process(in, out, static_cast<int32_t>(frames), fPoints, static_cast<int32_t>(eventCount)) != V3_OK)
            throw std::runtime_error("VST3 process failed");
    }

    void idle() override { fInst.idle(); }

    // Component state only: DPF's controller keeps no state of its own.
    std::vector<uint8_t> saveState() override { return fInst.getState().component; }

    bool loadState(const std::vector<uint8_t>& state) override
    {
        // Only the component part is filled, matching saveState.
        Vst3Instance::State s;
        s.component = state;
        return fInst.setState(s) == V3_OK;
    }

    void setProcessObserver(ProcessObserver* observer) override { fInst.setProcessObserver(observer); }

private:
    static constexpr uint32_t kMaxEvents = 64;
    Vst3Instance fInst;
    std::vector<v3_param_id> fIds;
    Vst3ParamPoint fPoints[kMaxEvents] = {};
    double fRate = 0.0;
    bool fActive = false;

    void startProcessing(const double sampleRate)
    {
        deactivate();
        // The || short-circuits, so a failed setup skips activation. Because deactivate ran first,
        // fActive stays false when this throws.
        if (fInst.setup(sampleRate, static_cast<int32_t>(kMaxBlock)) != V3_OK || fInst.setActive(true) != V3_OK ||
            fInst.setProcessing(true) != V3_OK)
        {
            throw std::runtime_error("VST3 activation failed");
        }
        fRate = sampleRate;
        fActive = true;
    }
};

} // namespace

std::unique_ptr<HostedPlugin> HostedPlugin::create(const Format format)
{
    // Any format other than Clap yields the VST3 adapter.
    if (format == Format::Clap)
        return std::unique_ptr<HostedPlugin>(new ClapPlugin);
    return std::unique_ptr<HostedPlugin>(new Vst3Plugin);
}
