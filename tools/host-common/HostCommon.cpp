/*
 * Shared runtime of the two plug-in test drivers: a wrapper that opens a shared library with the
 * platform loader and looks up its symbols, readers and writers of headerless interleaved float32
 * files, and the drivers' command line. driverMain parses the arguments into DriverOptions and
 * runs the driver body only when they parse, turning any std::exception the body throws into exit
 * code 1. A body that renders calls renderRaw, which reads the input file and de-interleaves it
 * block by block into fixed per-channel buffers. It then hands each block to the caller's callback
 * and re-interleaves the results into the output file.
 */
#include "HostCommon.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>

#ifdef _WIN32
# include <windows.h>
#else
# include <dlfcn.h>
# include <unistd.h>
#endif

// The library is opened during construction, so a constructed object always holds a non-null
// handle. A failure throws with the loader's own diagnostic: the Windows error code, or the
// dlerror text elsewhere.
DynamicLibrary::DynamicLibrary(const std::string& path)
{
#ifdef _WIN32
    fHandle = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
    if (fHandle == nullptr)
        throw std::runtime_error("cannot open " + path + ": error " + std::to_string(GetLastError()));
#else
    // RTLD_NOW resolves every undefined symbol at load time, so a module with unresolved
    // dependencies fails here rather than on its first call. RTLD_LOCAL keeps its symbols out of
    // the global namespace that later loads search.
    fHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (fHandle == nullptr)
    {
        // dlerror can return null when no error was recorded; the fallback text keeps a null
        // pointer out of the string concatenation.
        const char* const err = dlerror();
        throw std::runtime_error("cannot open " + path + ": " + (err != nullptr ? err : "unknown error"));
    }
#endif
}

// Closes the handle without checks, which is sound because the constructor never leaves it null.
// Copying is deleted in the header, so two objects never close the same handle.
DynamicLibrary::~DynamicLibrary()
{
#ifdef _WIN32
    FreeLibrary(reinterpret_cast<HMODULE>(fHandle));
#else
    dlclose(fHandle);
#endif
}

// Returns null when the name is absent; callers test the result before casting it to a function
// type.
void* DynamicLibrary::symbol(const char* name) const
{
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(fHandle), name));
#else
    return dlsym(fHandle, name);
#endif
}

// Opening at the end makes tellg return the file size. The size must be a whole number of frames:
// with 2 channels a frame is 8 bytes, so a 4096-byte file yields 1024 floats (512 frames), while a
// 4100-byte file throws. Zero channels is rejected before the modulo, which would otherwise divide
// by zero.
std::vector<float> readRaw(const std::string& path, const uint32_t channels)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    const std::streamsize bytes = in.tellg();
    if (channels == 0 || bytes % static_cast<std::streamsize>(channels * sizeof(float)) != 0)
        throw std::runtime_error(path + " is not interleaved float32 of " + std::to_string(channels) +
                                 " channels (size " + std::to_string(bytes) + ")");
    std::vector<float> data(static_cast<size_t>(bytes) / sizeof(float));
    in.seekg(0);
    // The bytes are read straight into the floats in host byte order, with no header and no
    // conversion.
    in.read(reinterpret_cast<char*>(data.data()), bytes);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return data;
}

// An open failure leaves the stream failed and turns the write into a no-op, so the single check
// after the write reports both failures.
void writeRaw(const std::string& path, const std::vector<float>& interleaved)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(interleaved.data()),
              static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

static void printUsage(const char* argv0)
{
    std::fprintf(stderr,
                 "usage: %s MODULE [--rate HZ] [--block FRAMES] [--set INDEX=VALUE]... [--channels IN:OUT]\n"
                 "          [--arrange mono|stereo:mono|stereo] [--render IN.f32 OUT.f32]\n"
                 "  prints the module's identity, parameters and latency at the rate;\n"
                 "  --channels hands IN and OUT channels (1 to 8, default 2:2) to each process call;\n"
                 "  --arrange asks a VST3 plug-in for that bus layout first;\n"
                 "  --render processes interleaved float32 IN (IN channels) into OUT (OUT channels),\n"
                 "  latency not compensated\n",
                 argv0);
}

// Scans the arguments left to right and stops at the first failure. A known flag that lacks its
// value falls through to the final branch and fails. The first word without a leading "--" becomes
// the module, and any later such word fails. Options that are not given keep the defaults from
// DriverOptions.
bool parseDriverOptions(const int argc, char** const argv, DriverOptions& options)
{
    bool ok = true;
    for (int i = 1; ok && i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasNext = i + 1 < argc;
        char* end = nullptr;

        if (arg == "--rate" && hasNext)
        {
            // strtod must consume the whole word and the rate must be positive: "44100" passes,
            // while "44.1k" stops at the 'k' and fails.
            options.sampleRate = std::strtod(argv[++i], &end);
            ok = *end == '\0' && options.sampleRate > 0.0;
        }
        else if (arg == "--block" && hasNext)
        {
            const long block = std::strtol(argv[++i], &end, 10);
            // The block size must parse fully and lie in 1..65536; it is stored before the check
            // takes effect, but a failure ends the parse anyway.
            ok = *end == '\0' && block > 0 && block <= 65536;
            options.blockSize = static_cast<uint32_t>(block);
        }
        else if (arg == "--set" && hasNext)
        {
            const std::string assignment = argv[++i];
            const size_t eq = assignment.find('=');
            // A word with no '=' or with an empty index, such as "=0.5", fails at once.
            ok = eq != std::string::npos && eq != 0;
            if (!ok)
                break;
            const std::string indexText = assignment.substr(0, eq);
            const long index = std::strtol(indexText.c_str(), &end, 10);
            // The index and the value must both parse in full, so "3=0.25" gives index 3 and value
            // 0.25. Repeated indices are all kept, in command-line order.
            ok = *end == '\0' && index >= 0;
            const double value = std::strtod(assignment.c_str() + eq + 1, &end);
            ok = ok && *end == '\0';
            options.values.emplace_back(static_cast<uint32_t>(index), value);
        }
        else if ((arg == "--channels" || arg == "--arrange") && hasNext)
        {
            const std::string pair = argv[++i];
            const size_t colon = pair.find(':');
            ok = colon != std::string::npos;
            if (!ok)
                break;
            const std::string first = pair.substr(0, colon), second = pair.substr(colon + 1);
            if (arg == "--arrange")
            {
                // Only the words "mono" and "stereo" are accepted, mapped to 1 and 2 channels. Any
                // other word maps to 0 and fails the parse, so "stereo:mono" gives 2 inputs and 1
                // output.
                const auto width = [](const std::string& word) -> uint32_t {
                    return word == "mono" ? 1 : word == "stereo" ? 2 : 0;
                };
                options.arrangedInputs = width(first);
                options.arrangedOutputs = width(second);
                ok = options.arrangedInputs != 0 && options.arrangedOutputs != 0;
            }
            else
            {
                // Both counts must be whole numbers in 1..kMaxDriverChannels: "2:8" passes, while
                // "0:2" and "2:9" fail.
                const long in = std::strtol(first.c_str(), &end, 10);
                ok = *end == '\0';
                const long out = std::strtol(second.c_str(), &end, 10);
                ok = ok && *end == '\0' && in >= 1 && out >= 1 && in <= static_cast<long>(kMaxDriverChannels) &&
                     out <= static_cast<long>(kMaxDriverChannels);
                options.inputChannels = static_cast<uint32_t>(in);
                options.outputChannels = static_cast<uint32_t>(out);
            }
        }
        else if (arg == "--render" && i + 2 < argc)
        {
            options.renderIn = argv[++i];
            options.renderOut = argv[++i];
        }
        else if (arg.rfind("--", 0) != 0 && options.module.empty())
        {
            options.module = arg;
        }
        else
        {
            ok = false;
        }
    }
    // The usage text is printed on any failure, including a command line that names no module.
    if (!ok || options.module.empty())
    {
        printUsage(argv[0]);
        return false;
    }
    return true;
}

// Returns at once without --render. Each step copies up to blockSize frames of the interleaved
// input into per-channel buffers, calls processBlock with pointers to them, and copies the outputs
// back in interleaved order. With 1000 frames and a block of 512, the calls get 512 and then 488
// frames, and first is true only for the call at position 0. The output always has as many frames
// as the input.
void renderRaw(const DriverOptions& options, const RenderBlock& processBlock)
{
    if (options.renderIn.empty())
        return;

    const uint32_t inCount = options.inputChannels, outCount = options.outputChannels;
    const std::vector<float> in = readRaw(options.renderIn, inCount);
    const size_t frames = in.size() / inCount;
    const uint32_t block = options.blockSize;
    std::vector<float> out(frames * outCount);
    // These buffers are allocated once and reused for every block; a short last block uses only
    // their first n frames.
    std::vector<std::vector<float>> inBuffers(inCount, std::vector<float>(block));
    std::vector<std::vector<float>> outBuffers(outCount, std::vector<float>(block));
    // The pointer arrays have room for kMaxDriverChannels, the cap the parser puts on channel
    // counts; entries beyond the counts stay null.
    const float* ins[kMaxDriverChannels] = {};
    float* outs[kMaxDriverChannels] = {};
    for (uint32_t c = 0; c < inCount; ++c)
        ins[c] = inBuffers[c].data();
    for (uint32_t c = 0; c < outCount; ++c)
        outs[c] = outBuffers[c].data();
    for (size_t pos = 0; pos < frames; pos += block)
    {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, frames - pos));
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t c = 0; c < inCount; ++c)
                inBuffers[c][i] = in[inCount * (pos + i) + c];
        processBlock(ins, outs, n, pos == 0);
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t c = 0; c < outCount; ++c)
                out[outCount * (pos + i) + c] = outBuffers[c][i];
    }
    writeRaw(options.renderOut, out);
    std::printf("rendered    %zu frames to %s\n", frames, options.renderOut.c_str());
}

// Exit codes: 2 for a bad command line, 1 for any std::exception escaping body, and otherwise the
// value body returns.
int driverMain(const int argc, char** const argv, const char* const name, int (*body)(const DriverOptions&))
{
    DriverOptions options;
    if (!parseDriverOptions(argc, argv, options))
        return 2;
    try
    {
        return body(options);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

// Returns the executable's directory without a trailing separator. On Linux, a failed readlink
// yields "." instead.
std::string executableDir()
{
#ifdef _WIN32
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path);
    return s.substr(0, s.find_last_of("\\/"));
#else
    char path[4096] = {};
    // readlink writes no terminator, so the string is built from the returned length n, and one
    // byte of the buffer is kept spare.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return ".";
    std::string s(path, static_cast<size_t>(n));
    return s.substr(0, s.rfind('/'));
#endif
}
