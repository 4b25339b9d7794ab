#pragma once

// Pieces both test hosts and their drivers share: loading a shared library, raw float files,
// and the command line of the drivers.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Told right before and right after each call into a plug-in's process, on the calling thread.
struct ProcessObserver
{
    virtual ~ProcessObserver() = default;
    virtual void beforeProcess() = 0;
    virtual void afterProcess() = 0;
};

// Thin wrapper over dlopen / LoadLibrary.
class DynamicLibrary
{
public:
    // Throws std::runtime_error with the loader's message when the file cannot be opened.
    explicit DynamicLibrary(const std::string& path);
    ~DynamicLibrary();

    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    void* symbol(const char* name) const;
    void* handle() const noexcept { return fHandle; }

private:
    void* fHandle;
};

// Interleaved float32 files of a number of channels: the render format of both drivers.
std::vector<float> readRaw(const std::string& path, uint32_t channels);
void writeRaw(const std::string& path, const std::vector<float>& interleaved);

// Command line shared by clap-host and vst3-host.
struct DriverOptions
{
    std::string module;
    double sampleRate = 48000.0;
    uint32_t blockSize = 512;
    std::vector<std::pair<uint32_t, double>> values; // parameter index (0-based, plug-in order), plain value
    std::string renderIn;
    std::string renderOut;
    // Channels each process call hands over on the plug-in's one port or bus (--channels IN:OUT).
    uint32_t inputChannels = 2;
    uint32_t outputChannels = 2;
    // A layout to ask the plug-in for, where the format has a way to (--arrange IN:OUT, each
    // "mono" or "stereo"); zero channels means the plug-in's own.
    uint32_t arrangedInputs = 0;
    uint32_t arrangedOutputs = 0;
};

// The most channels a driver hands over on a port.
constexpr uint32_t kMaxDriverChannels = 8;

// Returns false (after printing the usage to stderr) when the arguments do not parse.
bool parseDriverOptions(int argc, char** argv, DriverOptions& options);

// One block of a render: the options' channels de-interleaved, in and out; `first` marks the
// first block.
using RenderBlock = std::function<void(const float* const* inputs, float* const* outputs, uint32_t frames, bool first)>;

// With --render: reads the input file (as many channels as the options' input), runs it through
// `processBlock` in blocks of the options' size, writes the output file (the options' output
// channels) and prints the frame count. Without, does nothing.
void renderRaw(const DriverOptions& options, const RenderBlock& processBlock);

// A driver's main(): parses the command line (exit 2 when it does not), runs `body` and reports
// what it throws as "<name>: <message>" (exit 1).
int driverMain(int argc, char** argv, const char* name, int (*body)(const DriverOptions&));

// Folder of the running executable, to find modules built beside it.
std::string executableDir();
