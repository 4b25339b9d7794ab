#pragma once

// What the end-to-end editor tests need of X: a private Xvfb server, a host window to embed
// the editor in, synthetic pointer input through XTest, and screenshots.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels; // RGB, rows top to bottom

    const uint8_t* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
    bool empty() const { return pixels.empty(); }
};

// Decodes a PNG file; empty when the file is missing or not an image.
RgbImage loadPng(const std::string& path);
// Writes a binary PPM, for looking at a failing frame.
bool savePpm(const RgbImage& image, const std::string& path);
// Halves both sides by averaging 2 x 2 blocks.
RgbImage halve(const RgbImage& image);
// Shrinks to a smaller size, each pixel the average of the area it covers (any factor, also
// one that is not a whole number).
RgbImage shrink(const RgbImage& image, int width, int height);

struct ImageDifference {
    double meanAbs = 0.0;        // mean absolute channel difference, 0..255
    double largeFraction = 0.0;  // share of pixels with a channel off by more than 32
};
ImageDifference compareImages(const RgbImage& a, const RgbImage& b);

// Mean squared gradient: higher for sharper pictures of the same content.
double sharpness(const RgbImage& image);

// The committed frame of the editor at its defaults, scale 1; empty when missing.
RgbImage loadReferenceFrame();

// A display scale and the editor's size at it: 384 x 498 times the scale, truncated.
struct ScaleCase {
    double scale;
    const char* text;   // as DPF_SCALE_FACTOR
    const char* name;   // in test names
    int width, height;
};
inline void PrintTo(const ScaleCase& scale, std::ostream* os)
{
    *os << "scale " << scale.text;
}
constexpr ScaleCase kScaleCases[] = {
    { 1.25, "1.25", "125", 480, 622 },
    { 1.5, "1.5", "150", 576, 747 },
    { 2.0, "2", "200", 768, 996 },
};

// Sizes as the editor tests print them: "WxH", and a list of them ("none" when empty).
std::string sizeText(long width, long height);
template <typename T>
std::string sizesText(const std::vector<std::pair<T, T>>& sizes)
{
    std::string text;
    for (const std::pair<T, T>& s : sizes)
        text += (text.empty() ? "" : ", ") + sizeText(static_cast<long>(s.first), static_cast<long>(s.second));
    return text.empty() ? "none" : text;
}

// How far what a host window shows is from the whole face at scale 1: the frame shrunk to the
// reference's size, compared with it (a corner of the face, or a face squeezed into a smaller
// window, is far off). The frame is kept under `name` when the difference exceeds `limit`.
ImageDifference shownFaceDifference(const RgbImage& shown, const std::string& name, double limit);
// Where a frame is kept when a comparison fails, or when KORVANE_EDITOR_SCREENSHOTS asks for
// frames (it names the folder).
std::string dumpPath(const std::string& name);

// A test whose editor session did not come up fails with the session's reason.
#define REQUIRE_SESSION(s) \
    if (! (s).error().empty()) FAIL() << "editor session: " << (s).error()

// Starts Xvfb on a display number the server picks itself, and points DISPLAY at it.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return fPid > 0 && ! fName.empty(); }
    const std::string& name() const { return fName; }

private:
    int fPid = -1;
    std::string fName;
};

// Xlib's header stays out of the tests: its macros (None, Bool, ...) clash with GoogleTest.
struct _XDisplay;

// One top-level window standing in for the host's editor frame.
class HostWindow {
public:
    HostWindow(int width, int height);
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    bool valid() const { return fDisplay != nullptr && fWindow != 0; }
    unsigned long window() const { return fWindow; }
    void resize(int width, int height);

    // The first child window (the embedded editor), 0 when none.
    unsigned long child() const;
    // Size of the embedded editor's window.
    bool childSize(int& width, int& height) const;
    // Size of the host window itself.
    bool size(int& width, int& height) const;
    // The embedded editor's window.
    RgbImage capture() const;
    // What the host window shows: the part of the editor inside it, and the host's black
    // background wherever the editor does not reach.
    RgbImage captureShown() const;

    // Pointer input at window coordinates of the host window.
    void moveTo(double x, double y);
    void press(unsigned button);
    void release(unsigned button);
    void click(unsigned button);
    void shift(bool down);
    // Unmapping ends any pointer grab inside the window, as when a host hides the editor mid-drag.
    void unmap();
    void map();
    void flush();

private:
    RgbImage captureWindow(unsigned long window) const;

    _XDisplay* fDisplay = nullptr;
    unsigned long fWindow = 0;
};

// What an editor session holds of X: the private server and the host window, 800 x 1000 until
// the editor sizes it. error() says why a session did not come up; empty when it did.
class X11Session {
public:
    const std::string& error() const { return fError; }
    HostWindow& host() { return fHost; }

protected:
    X11Session();

    XvfbServer fServer;
    HostWindow fHost;
    std::string fError;
};

// Sets an environment variable for its lifetime, as DPF_SCALE_FACTOR for DPF's desktop scale.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string fName;
    bool fHadValue = false;
    std::string fOldValue;
};

// Which window a capture reads: the editor's, or all the host window shows.
enum class Capture { Editor, Shown };

// Main-thread time: the host's duties (`idle`: its timers or run loop, which drive the editor's
// event handling and redraws) about every 8 ms for that long.
void pumpFor(HostWindow& window, int milliseconds, const std::function<void()>& idle);
// A frame once drawing has settled: two equal captures in a row, 50 ms of pumping apart.
RgbImage settledCapture(HostWindow& window, const std::function<void()>& idle, Capture what = Capture::Editor);
// Pumps until `done` holds, at most for `milliseconds`; whether it held. What a test waits
// for is an effect of its input, so a slow machine takes longer instead of failing.
bool pumpUntil(HostWindow& window, const std::function<bool()>& done, const std::function<void()>& idle,
               int milliseconds = 5000);
// The settled frame once drawing has moved on from `before` (the input has been drawn), or
// the settled frame at the deadline when nothing changed.
RgbImage changedCapture(HostWindow& window, const RgbImage& before, const std::function<void()>& idle,
                        Capture what = Capture::Editor);
