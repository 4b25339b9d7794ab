/*
 * Loads a CLAP module and runs one plug-in instance through it. ClapModule keeps the library,
 * entry and factory alive, and each ClapInstance created from it builds the clap_host_t that its
 * plug-in calls back into. Host callbacks are static functions that recover the instance from
 * host_data; most only bump atomic counters, and idle later acts on some of them from the main
 * thread. Parameter values reach the plug-in either through params.flush or inside a process
 * block, and both paths read the same fixed input event list. Output parameter events go into a
 * fixed array that the next call overwrites. The lifecycle is activate, then start processing
 * (done lazily by the first process call), and deactivate and the destructor unwind it in reverse
 * order.
 */
#include "ClapHost.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// Module

ClapModule::ClapModule(const std::string& path)
    : fPath(path),
      fLibrary(new DynamicLibrary(path))
{
    // The lookup returns an untyped address, and null means the module exports no CLAP entry. If
    // the constructor throws here, the already-built fLibrary member is still released by its
    // unique_ptr.
    fEntry = static_cast<const clap_plugin_entry_t*>(fLibrary->symbol("clap_entry"));
    if (fEntry == nullptr)
        throw std::runtime_error(path + " has no clap_entry symbol");
    // Checked before init, so the module's functions are never called into when its CLAP version
    // is incompatible.
    if (!clap_version_is_compatible(fEntry->clap_version))
        throw std::runtime_error(path + " uses an incompatible CLAP version");
    // init gets the module path. When it fails, deinit is not called, because only a successful
    // init is balanced by deinit.
    if (!fEntry->init(path.c_str()))
        throw std::runtime_error(path + ": clap_entry.init failed");

    fFactory = static_cast<const clap_plugin_factory_t*>(fEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (fFactory == nullptr)
    {
        // init succeeded by this point, so deinit must balance it before throwing. The destructor
        // does not run for an object whose constructor threw.
        fEntry->deinit();
        throw std::runtime_error(path + " has no plug-in factory");
    }
}

ClapModule::~ClapModule()
{
    // Balances the successful init in the constructor. Instances hold a reference to this module
    // and create their plug-ins through its factory, so they have to be destroyed before it.
    fEntry->deinit();
}

uint32_t ClapModule::pluginCount() const
{
    return fFactory->get_plugin_count(fFactory);
}

const clap_plugin_descriptor_t* ClapModule::descriptor(const uint32_t index) const
{
    // ClapInstance checks descriptor(0) for null when it is given no plug-in id.
    return fFactory->get_plugin_descriptor(fFactory, index);
}

// ---------------------------------------------------------------------------------------------
// Host extensions

struct ClapHostCallbacks
{
    // Every callback finds its instance this way. host_data is set to the ClapInstance in its
    // constructor, so callbacks refer to a live object only while that instance exists.
    static ClapInstance* of(const clap_host_t* host) { return static_cast<ClapInstance*>(host->host_data); }

    static void CLAP_ABI latencyChanged(const clap_host_t* host)
    {
        ClapInstance* const inst = of(host);
        // Every call is counted here. The second counter counts only calls made outside activate
        // or off the thread that built the instance, so a call from inside activate on that thread
        // raises only the first counter.
        ++inst->fRequests.latencyChanged;
        if (!inst->fInActivate || std::this_thread::get_id() != inst->fMainThread)
            ++inst->fRequests.latencyChangedOutsideActivate;
    }

    static void CLAP_ABI guiResizeHintsChanged(const clap_host_t*) {}
    static bool CLAP_ABI guiRequestResize(const clap_host_t* host, uint32_t width, uint32_t height)
    {
        ClapInstance* const inst = of(host);
        ++inst->fRequests.guiResize;
        // With no handler set, the request is counted and granted. With one, its answer is passed
        // back to the plug-in.
        return inst->fGuiResizeHandler ? inst->fGuiResizeHandler(width, height) : true;
    }
    static bool CLAP_ABI guiRequestShow(const clap_host_t*) { return true; }
    static bool CLAP_ABI guiRequestHide(const clap_host_t*) { return true; }
    static void CLAP_ABI guiClosed(const clap_host_t*, bool) {}

    static void CLAP_ABI paramsRescan(const clap_host_t* host, clap_param_rescan_flags) { ++of(host)->fRequests.paramsRescan; }
    static void CLAP_ABI paramsClear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
    static void CLAP_ABI paramsRequestFlush(const clap_host_t* host) { ++of(host)->fRequests.paramsFlush; }

    static void CLAP_ABI stateMarkDirty(const clap_host_t* host) { ++of(host)->fRequests.stateDirty; }

    static bool CLAP_ABI isMainThread(const clap_host_t* host)
    {
        return std::this_thread::get_id() == of(host)->fMainThread;
    }
    static bool CLAP_ABI isAudioThread(const clap_host_t* host)
    {
        const ClapInstance* const inst = of(host);
        // fInProcess is true only across the plug-in's process call in runProcess, so a call from
        // the audio thread between blocks answers false.
        return inst->fInProcess.load() && std::this_thread::get_id() == inst->fAudioThread;
    }

    static bool CLAP_ABI registerTimer(const clap_host_t* host, uint32_t periodMs, clap_id* timerId)
    {
        ClapInstance* const inst = of(host);
        // At most kMaxTimers (8) timers exist at a time, so a ninth registration fails until one
        // is unregistered. A null out-pointer also fails.
        if (inst->fTimerCount == ClapInstance::kMaxTimers || timerId == nullptr)
            return false;
        // Ids count up from 1 instead of reusing slot positions, so a freed slot does not bring
        // back an old id.
        const clap_id id = inst->fNextTimerId++;
        // periodMs is stored but not used for scheduling: idle ticks every registered timer on
        // each call.
        inst->fTimers[inst->fTimerCount++] = { id, periodMs };
        *timerId = id;
        return true;
    }
    static bool CLAP_ABI unregisterTimer(const clap_host_t* host, clap_id timerId)
    {
        ClapInstance* const inst = of(host);
        for (uint32_t i = 0; i < inst->fTimerCount; ++i)
        {
            if (inst->fTimers[i].id != timerId)
                continue;
            // Swap-remove: the last timer moves into the freed slot, so order is not kept. With
            // timers A, B, C, removing A leaves C, B.
            inst->fTimers[i] = inst->fTimers[--inst->fTimerCount];
            return true;
        }
        return false;
    }

    static uint32_t CLAP_ABI inSize(const clap_input_events_t* list)
    {
        // ctx is the instance's InEvents, so the size is whatever fillInEvents or a raw-list
        // caller set last.
        return static_cast<const ClapInstance::InEvents*>(list->ctx)->count;
    }
    static const clap_event_header_t* CLAP_ABI inGet(const clap_input_events_t* list, uint32_t index)
    {
        const ClapInstance::InEvents* const ev = static_cast<const ClapInstance::InEvents*>(list->ctx);
        if (index >= ev->count)
            return nullptr;
        // When a raw pointer list is set, its headers are passed through unchanged. Otherwise they
        // come from the fixed param-value array.
        return ev->raw != nullptr ? ev->raw[index] : &ev->events[index].header;
    }
    static bool CLAP_ABI outPush(const clap_output_events_t* list, const clap_event_header_t* event)
    {
        ClapInstance* const inst = static_cast<ClapInstance*>(list->ctx);
        // Only core-space param-value events are recorded. Anything else still reports success, so
        // the plug-in does not take it as a failed push.
        if (event->space_id != CLAP_CORE_EVENT_SPACE_ID || event->type != CLAP_EVENT_PARAM_VALUE)
            return true; // gestures and other kinds are accepted and dropped
        // The push fails when the array already holds kMaxEvents (512) entries, or when the event
        // is too small to be read as a param-value event.
        if (inst->fOutCount == ClapInstance::kMaxEvents || event->size < sizeof(clap_event_param_value_t))
            return false;
        const clap_event_param_value_t* const pv = reinterpret_cast<const clap_event_param_value_t*>(event);
        // Kept as a ParamEvent, with the event time as its offset; outputEvent reads it until the
        // next flush or process resets fOutCount.
        inst->fOutEvents[inst->fOutCount++] = { event->time, pv->param_id, pv->value };
        return true;
    }
};

// These tables are shared by all instances. Their callbacks tell instances apart only through
// host_data.
const clap_host_latency_t ClapInstance::sLatency = { ClapHostCallbacks::latencyChanged };
const clap_host_gui_t ClapInstance::sGui = {
    ClapHostCallbacks::guiResizeHintsChanged, ClapHostCallbacks::guiRequestResize,
    ClapHostCallbacks::guiRequestShow,        ClapHostCallbacks::guiRequestHide,
    ClapHostCallbacks::guiClosed,
};
const clap_host_params_t ClapInstance::sParams = {
    ClapHostCallbacks::paramsRescan, ClapHostCallbacks::paramsClear, ClapHostCallbacks::paramsRequestFlush,
};
const clap_host_state_t ClapInstance::sState = { ClapHostCallbacks::stateMarkDirty };
const clap_host_thread_check_t ClapInstance::sThreadCheck = {
    ClapHostCallbacks::isMainThread, ClapHostCallbacks::isAudioThread,
};
const clap_host_timer_support_t ClapInstance::sTimerSupport = {
    ClapHostCallbacks::registerTimer, ClapHostCallbacks::unregisterTimer,
};

ClapInstance* ClapInstance::self(const clap_host_t* host)
{
    return static_cast<ClapInstance*>(host->host_data);
}

const void* CLAP_ABI ClapInstance::hostGetExtension(const clap_host_t* host, const char* id)
{
    // An extension is offered only when its bit is set in the mask given to the constructor. An id
    // this host knows but whose bit is clear answers null, the same as an unknown id.
    static const struct { const char* id; const void* extension; uint32_t bit; } kExtensions[] = {
        { CLAP_EXT_LATENCY, &sLatency, kHostLatency },
        { CLAP_EXT_GUI, &sGui, kHostGui },
        { CLAP_EXT_PARAMS, &sParams, kHostParams },
        { CLAP_EXT_STATE, &sState, kHostState },
        { CLAP_EXT_THREAD_CHECK, &sThreadCheck, kHostThreadCheck },
        { CLAP_EXT_TIMER_SUPPORT, &sTimerSupport, kHostTimerSupport },
    };
    for (const auto& e : kExtensions)
    {
        if (std::strcmp(id, e.id) == 0)
            return (self(host)->fHostExtensions & e.bit) != 0 ? e.extension : nullptr;
    }
    return nullptr;
}

// These three only count. idle acts on restart and callback, while process requests are left for
// callers to read through requests().
void CLAP_ABI ClapInstance::hostRequestRestart(const clap_host_t* host) { ++self(host)->fRequests.restart; }
void CLAP_ABI ClapInstance::hostRequestProcess(const clap_host_t* host) { ++self(host)->fRequests.process; }
void CLAP_ABI ClapInstance::hostRequestCallback(const clap_host_t* host) { ++self(host)->fRequests.callback; }

// ---------------------------------------------------------------------------------------------
// Instance

ClapInstance::ClapInstance(ClapModule& module, const std::string& pluginId, const uint32_t hostExtensions)
    : fModule(module),
      fHostExtensions(hostExtensions),
      fMainThread(std::this_thread::get_id())
{
    // fHost must be filled before create_plugin receives its address. It is a member of this
    // instance, so the pointer stays valid for as long as the plug-in lives.
    fHost.clap_version = CLAP_VERSION;
    fHost.host_data = this;
    fHost.name = "korvane-test-host";
    fHost.vendor = "Drevanok Effects";
    fHost.url = "";
    fHost.version = "1.0.0";
    fHost.get_extension = hostGetExtension;
    fHost.request_restart = hostRequestRestart;
    fHost.request_process = hostRequestProcess;
    fHost.request_callback = hostRequestCallback;

    std::string id = pluginId;
    // An empty id picks the factory's first descriptor, and the constructor throws if the factory
    // has none.
    if (id.empty())
    {
        const clap_plugin_descriptor_t* const desc = module.descriptor(0);
        if (desc == nullptr)
            throw std::runtime_error(module.path() + ": no plug-in in the factory");
        id = desc->id;
    }

    const clap_plugin_factory_t* const factory = module.factory();
    fPlugin = factory->create_plugin(factory, &fHost, id.c_str());
    if (fPlugin == nullptr)
        throw std::runtime_error(module.path() + ": create_plugin refused " + id);
    // A created plug-in whose init fails is destroyed here, because the destructor will not run
    // after the throw.
    if (!fPlugin->init(fPlugin))
    {
        fPlugin->destroy(fPlugin);
        throw std::runtime_error(module.path() + ": plug-in init failed");
    }

    // Extensions are fetched once, after init. Each may be null, and the accessors then return
    // zero, return an empty string, throw, or do nothing, depending on the method.
    fParamsExt = static_cast<const clap_plugin_params_t*>(extension(CLAP_EXT_PARAMS));
    fLatencyExt = static_cast<const clap_plugin_latency_t*>(extension(CLAP_EXT_LATENCY));
    fStateExt = static_cast<const clap_plugin_state_t*>(extension(CLAP_EXT_STATE));
    fPortsExt = static_cast<const clap_plugin_audio_ports_t*>(extension(CLAP_EXT_AUDIO_PORTS));
    fTimerExt = static_cast<const clap_plugin_timer_support_t*>(extension(CLAP_EXT_TIMER_SUPPORT));

    // The input list's context is the InEvents itself and the output list's context is the
    // instance, which is what inGet and outPush cast them back to.
    fInEvents.list = { &fInEvents, ClapHostCallbacks::inSize, ClapHostCallbacks::inGet };
    fInEvents.raw = nullptr;
    fInEvents.count = 0;
    fOutList.list = { this, ClapHostCallbacks::outPush };
    fOutList.owner = this;
}

ClapInstance::~ClapInstance()
{
    // Unwinds in reverse order: stop processing, deactivate, then destroy. Each step does nothing
    // when it is already done.
    stopProcessing();
    deactivate();
    fPlugin->destroy(fPlugin);
}

const void* ClapInstance::extension(const char* id) const
{
    return fPlugin->get_extension(fPlugin, id);
}

uint32_t ClapInstance::paramCount() const
{
    return fParamsExt != nullptr ? fParamsExt->count(fPlugin) : 0;
}

clap_param_info_t ClapInstance::paramInfo(const uint32_t index) const
{
    clap_param_info_t info;
    // Zeroed so that any fields the plug-in leaves unset read as zero.
    std::memset(&info, 0, sizeof(info));
    if (fParamsExt == nullptr || !fParamsExt->get_info(fPlugin, index, &info))
        throw std::runtime_error("no parameter at index " + std::to_string(index));
    return info;
}

double ClapInstance::paramValue(const clap_id id) const
{
    double value = 0.0;
    if (fParamsExt == nullptr || !fParamsExt->get_value(fPlugin, id, &value))
        throw std::runtime_error("no value for parameter " + std::to_string(id));
    return value;
}

std::string ClapInstance::valueToText(const clap_id id, const double value) const
{
    // The buffer starts zeroed. An empty result means there is no params extension or the plug-in
    // declined the conversion.
    char text[CLAP_NAME_SIZE] = {};
    if (fParamsExt == nullptr || !fParamsExt->value_to_text(fPlugin, id, value, text, sizeof(text)))
        return std::string();
    return text;
}

void ClapInstance::fillInEvents(const ParamEvent* events, const uint32_t count)
{
    fInEvents.raw = nullptr;
    // The count is clamped to kMaxEvents, so 600 events deliver only the first 512. raw is cleared
    // so that inGet reads the fixed array.
    fInEvents.count = std::min(count, kMaxEvents);
    for (uint32_t i = 0; i < fInEvents.count; ++i)
    {
        clap_event_param_value_t& ev = fInEvents.events[i];
        ev.header.size = sizeof(clap_event_param_value_t);
        ev.header.time = events[i].offset;
        ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        ev.header.type = CLAP_EVENT_PARAM_VALUE;
        ev.header.flags = 0;
        ev.param_id = events[i].id;
        ev.cookie = nullptr;
        // The -1 fields mean the value is not tied to a particular note, port, channel or key.
        ev.note_id = -1;
        ev.port_index = -1;
        ev.channel = -1;
        ev.key = -1;
        ev.value = events[i].value;
    }
}

void ClapInstance::flushParams(const ParamEvent* events, const uint32_t count)
{
    if (fParamsExt == nullptr)
        return;
    fillInEvents(events, count);
    // Output events from this flush replace those of the previous call.
    fOutCount = 0;
    fParamsExt->flush(fPlugin, &fInEvents.list, &fOutList.list);
    fInEvents.count = 0;
}

void ClapInstance::flushEvents(const clap_event_header_t* const* events, const uint32_t count)
{
    if (fParamsExt == nullptr)
        return;
    // The caller's pointer list is borrowed only for this flush and is cleared afterwards, so the
    // instance never refers to it later.
    fInEvents.raw = events;
    fInEvents.count = count;
    fOutCount = 0;
    fParamsExt->flush(fPlugin, &fInEvents.list, &fOutList.list);
    fInEvents.raw = nullptr;
    fInEvents.count = 0;
}

uint32_t ClapInstance::audioPortCount(const bool isInput) const
{
    return fPortsExt != nullptr ? fPortsExt->count(fPlugin, isInput) : 0;
}

clap_audio_port_info_t ClapInstance::audioPortInfo(const uint32_t index, const bool isInput) const
{
    clap_audio_port_info_t info;
    std::memset(&info, 0, sizeof(info));
    if (fPortsExt == nullptr || !fPortsExt->get(fPlugin, index, isInput, &info))
        throw std::runtime_error("no audio port at index " + std::to_string(index));
    return info;
}

bool ClapInstance::activate(const double sampleRate, const uint32_t maxFrames)
{
    // Activating an already active instance first deactivates it, which also stops processing.
    if (fActive)
        deactivate();
    // fInActivate brackets the call so that latencyChanged can tell which calls were made during
    // activation.
    fInActivate = true;
    // The minimum frame count is 1 and the maximum is maxFrames. runProcess refuses any block
    // larger than that maximum.
    const bool activated = fPlugin->activate(fPlugin, sampleRate, 1, maxFrames);
    fInActivate = false;
    if (!activated)
        return false;
    fActive = true;
    fSampleRate = sampleRate;
    fMaxFrames = maxFrames;
    // steady_time restarts at zero on each successful activation. A failed activation leaves the
    // previous settings and fActive untouched.
    fSteadyTime = 0;
    return true;
}

void ClapInstance::deactivate()
{
    if (!fActive)
        return;
    stopProcessing();
    fPlugin->deactivate(fPlugin);
    fActive = false;
}

bool ClapInstance::startProcessing()
{
    if (!fActive)
        return false;
    // start_processing is called only when not already processing. A refusal leaves fProcessing
    // false, so the next process call tries again.
    if (!fProcessing)
        fProcessing = fPlugin->start_processing(fPlugin);
    return fProcessing;
}

void ClapInstance::stopProcessing()
{
    if (!fProcessing)
        return;
    fPlugin->stop_processing(fPlugin);
    fProcessing = false;
}

uint32_t ClapInstance::latency() const
{
    return fLatencyExt != nullptr ? fLatencyExt->get(fPlugin) : 0;
}

bool ClapInstance::setChannels(const uint32_t inputs, const uint32_t outputs, const uint32_t ports)
{
    // Limits the total number of pointers per direction. For example, 2 channels on 4 ports is 8
    // and is accepted, while 3 on 3 is 9 and is rejected; nothing changes on failure.
    if (ports == 0 || inputs * ports > kMaxChannels || outputs * ports > kMaxChannels)
        return false;
    fInChannels = inputs;
    fOutChannels = outputs;
    fPorts = ports;
    return true;
}

clap_process_status ClapInstance::process(const float* const* inputs, float* const* outputs, const uint32_t frames,
                                          const ParamEvent* events, const uint32_t eventCount)
{
    fillInEvents(events, eventCount);
    return runProcess(inputs, outputs, frames);
}

clap_process_status ClapInstance::processEvents(const float* const* inputs, float* const* outputs, const uint32_t frames,
                                                const clap_event_header_t* const* events, const uint32_t eventCount)
{
    // The caller's pointer list is borrowed for this block only, and raw is cleared once the block
    // returns.
    fInEvents.raw = events;
    fInEvents.count = eventCount;
    const clap_process_status status = runProcess(inputs, outputs, frames);
    fInEvents.raw = nullptr;
    return status;
}

clap_process_status ClapInstance::runProcess(const float* const* inputs, float* const* outputs, const uint32_t frames)
{
    // A block before activation, or one longer than the activated maximum, fails without calling
    // the plug-in.
    if (!fActive || frames > fMaxFrames)
        return CLAP_PROCESS_ERROR;
    if (!fProcessing && !startProcessing())
        return CLAP_PROCESS_ERROR;

    fOutCount = 0;

    // Both arrays hold channels port after port. With 2 channels on 2 ports, inputs[2] and
    // inputs[3] belong to port 1.
    for (uint32_t c = 0; c < fInChannels * fPorts; ++c)
        fInPtrs[c] = const_cast<float*>(inputs[c]);
    for (uint32_t c = 0; c < fOutChannels * fPorts; ++c)
        fOutPtrs[c] = outputs[c];
    for (uint32_t p = 0; p < fPorts; ++p)
    {
        // Each port's buffer points into the flat pointer array at offset port times channels.
        // data64 is null, and latency and constant_mask are zero.
        fInBuffers[p] = { fInPtrs + p * fInChannels, nullptr, fInChannels, 0, 0 };
        fOutBuffers[p] = { fOutPtrs + p * fOutChannels, nullptr, fOutChannels, 0, 0 };
    }

    clap_process_t proc;
    proc.steady_time = fSteadyTime;
    proc.frames_count = frames;
    // No transport is given to the plug-in.
    proc.transport = nullptr;
    proc.audio_inputs = fInBuffers;
    proc.audio_outputs = fOutBuffers;
    proc.audio_inputs_count = fPorts;
    proc.audio_outputs_count = fPorts;
    proc.in_events = &fInEvents.list;
    proc.out_events = &fOutList.list;

    // Recorded so that isAudioThread answers true for this thread only while the plug-in is inside
    // process.
    fAudioThread = std::this_thread::get_id();
    fInProcess = true;
    if (fObserver != nullptr)
        fObserver->beforeProcess();
    const clap_process_status status = fPlugin->process(fPlugin, &proc);
    if (fObserver != nullptr)
        fObserver->afterProcess();
    fInProcess = false;

    // steady_time advances by each block's frames, so three 256-frame blocks start at 0, 256 and
    // 512.
    fSteadyTime += frames;
    // Input events are used up by this block, while output events stay readable until the next
    // call.
    fInEvents.count = 0;
    return status;
}

namespace {

struct OutStream
{
    clap_ostream_t stream;
    std::vector<uint8_t> data;
    size_t chunk;

    static int64_t CLAP_ABI write(const clap_ostream_t* s, const void* buffer, uint64_t size)
    {
        OutStream* const self = static_cast<OutStream*>(s->ctx);
        const uint8_t* const bytes = static_cast<const uint8_t*>(buffer);
        // Accepts at most chunk bytes per call and returns how many it took, so the plug-in must
        // loop over short writes. 10 bytes with a chunk of 4 take writes of 4, 4 and 2.
        const size_t n = std::min(static_cast<size_t>(size), self->chunk);
        self->data.insert(self->data.end(), bytes, bytes + n);
        return static_cast<int64_t>(n);
    }
};

struct InStream
{
    clap_istream_t stream;
    const std::vector<uint8_t>* data;
    size_t pos;
    size_t chunk;

    static int64_t CLAP_ABI read(const clap_istream_t* s, void* buffer, uint64_t size)
    {
        InStream* const self = static_cast<InStream*>(s->ctx);
        // The bytes left after pos. At the end this is 0, so read returns 0 and copies nothing.
        const size_t left = self->data->size() - self->pos;
        // The smallest of the bytes left, the size asked for and the chunk limit. With 10 bytes, a
        // chunk of 4 and pos 8, the next read gives 2.
        const size_t n = std::min<size_t>({ left, static_cast<size_t>(size), self->chunk });
        if (n != 0)
            std::memcpy(buffer, self->data->data() + self->pos, n);
        self->pos += n;
        return static_cast<int64_t>(n);
    }
};

} // namespace

std::vector<uint8_t> ClapInstance::saveState(const size_t chunkSize) const
{
    if (fStateExt == nullptr)
        throw std::runtime_error("plug-in has no state extension");
    OutStream out;
    out.stream = { &out, OutStream::write };
    // A chunk of 0 becomes 1, so every write still moves at least one byte.
    out.chunk = std::max<size_t>(1, chunkSize);
    if (!fStateExt->save(fPlugin, &out.stream))
        throw std::runtime_error("plug-in failed to save its state");
    return out.data;
}

bool ClapInstance::loadState(const std::vector<uint8_t>& data, const size_t chunkSize)
{
    if (fStateExt == nullptr)
        return false;
    InStream in;
    in.stream = { &in, InStream::read };
    in.data = &data;
    in.pos = 0;
    in.chunk = std::max<size_t>(1, chunkSize);
    // in lives on this stack frame, so the stream is valid only during this load call.
    return fStateExt->load(fPlugin, &in.stream);
}

void ClapInstance::idle()
{
    // exchange(0) reads and clears the counter in one step, so several requests between idle calls
    // lead to one restart. A request made while inactive is cleared without a restart.
    if (fRequests.restart.exchange(0) != 0 && fActive)
    {
        // The settings and processing state are captured before deactivate, which stops
        // processing. Processing is started again afterwards only if it was running before.
        const bool wasProcessing = fProcessing;
        const double rate = fSampleRate;
        const uint32_t maxFrames = fMaxFrames;
        deactivate();
        activate(rate, maxFrames);
        if (wasProcessing)
            startProcessing();
    }
    // Several callback requests between idle calls collapse into one on_main_thread call.
    if (fRequests.callback.exchange(0) != 0)
        fPlugin->on_main_thread(fPlugin);
    if (fTimerExt != nullptr)
    {
        // Every registered timer fires once per idle call, whatever its period.
        for (uint32_t i = 0; i < fTimerCount; ++i)
            fTimerExt->on_timer(fPlugin, fTimers[i].id);
    }
}
