// vst3-host: prints what a VST3 module shows a host, and renders raw audio through it.

#include "Vst3Host.hpp"

#include <cstdio>
#include <stdexcept>

// Loads the module, prints its factory and classes, builds one instance, then lists buses and
// parameters before starting processing and rendering raw audio through it; each step throws
// std::runtime_error on failure.
static int run(const DriverOptions& opt)
{
    Vst3Module module(opt.module);
    const v3_factory_info& fi = module.factoryInfo();
    std::printf("module      %s\nvendor      %s\nurl         %s\nclasses     %zu\n",
                module.binaryPath().c_str(), fi.vendor, fi.url, module.classes().size());
    for (const Vst3ClassInfo& c : module.classes())
    {
        std::printf("  class \"%s\" category \"%s\" sub \"%s\" vendor \"%s\" version \"%s\" sdk \"%s\" flags %u\n",
                    c.name.c_str(), c.category.c_str(), c.subCategories.c_str(), c.vendor.c_str(),
                    c.version.c_str(), c.sdkVersion.c_str(), c.classFlags);
    }

    Vst3Instance inst(module);
    std::printf("controller  %s%s\n", inst.separateController() ? "separate" : "the component",
                inst.connected() ? ", connected" : "");
    if (opt.arrangedInputs != 0)
    {
        // A width of 1 gives mono and any other width, 0 included, gives stereo, so an unset
        // output width falls back to stereo.
        const auto speakers = [](const uint32_t width) -> v3_speaker_arrangement {
            return width == 1 ? V3_SPEAKER_M : V3_SPEAKER_L | V3_SPEAKER_R;
        };
        // The result is only printed, not checked; a refused layout leaves processing to go on
        // with the layout kept before.
        const v3_result res = inst.setBusArrangements(speakers(opt.arrangedInputs), speakers(opt.arrangedOutputs));
        std::printf("arrange     %s in, %s out: result %d\n", opt.arrangedInputs == 1 ? "mono" : "stereo",
                    opt.arrangedOutputs == 1 ? "mono" : "stereo", static_cast<int>(res));
    }
    // False when the counts exceed the fixed channel arrays (kMaxChannels in all), e.g. 6 inputs
    // and 4 outputs on one bus.
    if (!inst.setChannels(static_cast<int32_t>(opt.inputChannels), static_cast<int32_t>(opt.outputChannels)))
        throw std::runtime_error("too many channels");
    for (const int32_t dir : { static_cast<int32_t>(V3_INPUT), static_cast<int32_t>(V3_OUTPUT) })
    {
        for (int32_t i = 0; i < inst.audioBusCount(dir); ++i)
        {
            const v3_bus_info b = inst.audioBusInfo(dir, i);
            std::printf("%s bus %d  \"%s\" channels %d arrangement 0x%llx\n", dir == V3_INPUT ? "in " : "out", i,
                        vst3String(b.bus_name, 128).c_str(), b.channel_count,
                        static_cast<unsigned long long>(inst.busArrangement(dir, i)));
        }
    }

    const std::vector<Vst3ParamInfo> all = inst.parameters();
    std::printf("parameters  %zu\n", all.size());
    for (const Vst3ParamInfo& p : all)
    {
        std::printf("  id %u \"%s\" units \"%s\" steps %d default %g (%s) flags 0x%x%s\n", p.id, p.title.c_str(),
                    p.units.c_str(), p.stepCount, inst.normalisedToPlain(p.id, p.defaultNormalised),
                    inst.valueText(p.id, p.defaultNormalised).c_str(), p.flags,
                    (p.flags & V3_PARAM_IS_HIDDEN) != 0 ? " hidden" : "");
    }
    std::vector<Vst3ParamPoint> points;
    const std::vector<Vst3ParamInfo> visible = inst.visibleParameters();
    // Each value pairs an index into the visible parameters with a plain value; with two visible
    // parameters, index 2 throws. The normalised value both joins the first block's points at
    // offset 0 and goes to the controller, so processor and controller start from the same value.
    for (const auto& v : opt.values)
    {
        if (v.first >= visible.size())
            throw std::runtime_error("no parameter " + std::to_string(v.first));
        const v3_param_id id = visible[v.first].id;
        const double normalised = inst.plainToNormalised(id, v.second);
        points.push_back({ 0, id, normalised });
        inst.setControllerValue(id, normalised);
    }

    // setup, activation and processing must come in this order; the || chain stops at the first
    // call that does not answer V3_OK.
    if (inst.setup(opt.sampleRate, static_cast<int32_t>(opt.blockSize)) != V3_OK || inst.setActive(true) != V3_OK ||
        inst.setProcessing(true) != V3_OK)
    {
        throw std::runtime_error("cannot start processing");
    }
    std::printf("latency     %u at %g Hz\n", inst.latency(), opt.sampleRate);

    renderRaw(opt, [&inst, &points](const float* const* ins, float* const* outs, uint32_t n, bool first) {
        // the values of --set go with the first block
        if (inst.process(ins, outs, static_cast<int32_t>(n), first ? points.data() : nullptr,
                         first ? static_cast<int32_t>(points.size()) : 0) != V3_OK)
        {
            throw std::runtime_error("process failed");
        }
        // Run after every block on this thread, so the controller sees each block's output changes
        // before the next process call.
        inst.idle();
    });
    return 0;
}

int main(int argc, char** argv)
{
    return driverMain(argc, argv, "vst3-host", run);
}
