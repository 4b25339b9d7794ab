/*
 * Starts a private Xvfb server, opens an override-redirect host window on it, drives the pointer
 * and keyboard through XTest, and reads window contents back into 8-bit RGB images. Images are
 * compared by mean absolute channel difference and by the fraction of strongly differing pixels,
 * downscaled by 2x2 averaging or area weighting, and rated by gradient energy. The pump helpers
 * loop over a display sync, a caller-supplied idle callback (the host's run loop) and a short
 * sleep. settledCapture waits until two captures 50 ms apart match, and changedCapture first waits
 * for any change from a given image. X errors go to a static counter instead of ending the
 * process, so a failed capture yields an empty image.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "X11Harness.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmisleading-indentation"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO_SKIP
#include "stb_image.h"
#pragma GCC diagnostic pop

RgbImage loadPng(const std::string& path)
{
    RgbImage image;
    int w = 0, h = 0, channels = 0;
    // Asking for 3 channels makes stb convert grey or RGBA files to packed RGB; `channels`
    // receives the file's own count and is not used. On a load failure the default-constructed
    // image is returned.
    unsigned char* data = stbi_load(path.c_str(), &w, &h, &channels, 3);
    if (data == nullptr)
        return image;
    image.width = w;
    image.height = h;
    image.pixels.assign(data, data + static_cast<size_t>(w) * h * 3);
    stbi_image_free(data);
    return image;
}

bool savePpm(const RgbImage& image, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    // Binary PPM: magic P6, width, height, maximum value 255, then the raw RGB bytes row by row,
    // which is exactly the layout of `pixels`.
    std::fprintf(f, "P6\n%d %d\n255\n", image.width, image.height);
    const bool ok = std::fwrite(image.pixels.data(), 1, image.pixels.size(), f) == image.pixels.size();
    // The file is closed even after a short write, and the result is true only when both the write
    // and the close succeeded.
    return std::fclose(f) == 0 && ok;
}

RgbImage halve(const RgbImage& image)
{
    RgbImage out;
    // Integer halving drops an odd last column or row: 769 wide gives 384.
    out.width = image.width / 2;
    out.height = image.height / 2;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < 3; ++c)
            {
                const int sum = image.at(2 * x, 2 * y)[c] + image.at(2 * x + 1, 2 * y)[c]
                              + image.at(2 * x, 2 * y + 1)[c] + image.at(2 * x + 1, 2 * y + 1)[c];
                // Adding 2 before dividing by 4 rounds to nearest: a sum of 6 gives 2, and a sum
                // of 5 gives 1.
                out.pixels[(static_cast<size_t>(y) * out.width + x) * 3 + c] = static_cast<uint8_t>((sum + 2) / 4);
            }
    return out;
}

RgbImage shrink(const RgbImage& image, int width, int height)
{
    RgbImage out;
    // Only shrinking is supported; a larger or nonpositive target gives an empty image.
    if (image.empty() || width <= 0 || height <= 0 || width > image.width || height > image.height)
        return out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height * 3);

    // Each output pixel covers [i * step, (i + 1) * step) of the input along a side; the input
    // pixels at its ends count with the part of them it covers.
    struct Span { int first, last; double firstWeight, lastWeight; };
    auto spans = [](int from, int to) {
        std::vector<Span> result(static_cast<size_t>(to));
        const double step = double(from) / to;
        for (int i = 0; i < to; ++i)
        {
            // Example shrinking 5 pixels to 2 (step 2.5): output 0 spans input 0..2 with weights
            // 1, 1, 0.5, and output 1 spans input 2..4 with weights 0.5, 1, 1.
            const double a = i * step, b = (i + 1) * step;
            Span& sp = result[static_cast<size_t>(i)];
            sp.first = static_cast<int>(a);
            // The clamp keeps rounding in `b` on the last span from reaching past the final input
            // pixel.
            sp.last = std::min(static_cast<int>(std::ceil(b)) - 1, from - 1);
            sp.firstWeight = (sp.first + 1) - a;
            sp.lastWeight = b - sp.last;
            // With equal sizes (step 1) each span is a single pixel: a=3 and b=4 give
            // first=last=3, so the weight is the covered length 1 rather than an end share.
            if (sp.first == sp.last)
                sp.firstWeight = sp.lastWeight = b - a;
        }
        return result;
    };
    const std::vector<Span> xs = spans(image.width, width), ys = spans(image.height, height);
    auto weight = [](const Span& sp, int i) {
        return i == sp.first ? sp.firstWeight : i == sp.last ? sp.lastWeight : 1.0;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            const Span& sx = xs[static_cast<size_t>(x)];
            const Span& sy = ys[static_cast<size_t>(y)];
            double sum[3] = {}, total = 0.0;
            for (int iy = sy.first; iy <= sy.last; ++iy)
                for (int ix = sx.first; ix <= sx.last; ++ix)
                {
                    // Weights multiply across the two axes, and dividing by `total` turns the sum
                    // into a weighted mean. In the 5-to-2 example, input pixel 2 counts half
                    // toward each output along that axis.
                    const double w = weight(sx, ix) * weight(sy, iy);
                    const uint8_t* p = image.at(ix, iy);
                    for (int c = 0; c < 3; ++c)
                        sum[c] += w * p[c];
                    total += w;
                }
            for (int c = 0; c < 3; ++c)
                out.pixels[(static_cast<size_t>(y) * width + x) * 3 + c] =
                    static_cast<uint8_t>(std::lround(sum[c] / total));
        }
    return out;
}

ImageDifference compareImages(const RgbImage& a, const RgbImage& b)
{
    ImageDifference d;
    // Mismatched sizes or an empty image score as maximally different (mean 255, every pixel
    // large), so every threshold check fails instead of comparing unrelated buffers.
    if (a.width != b.width || a.height != b.height || a.empty())
    {
        d.meanAbs = 255.0;
        d.largeFraction = 1.0;
        return d;
    }
    double total = 0.0;
    size_t large = 0;
    const size_t count = static_cast<size_t>(a.width) * a.height;
    for (size_t i = 0; i < count; ++i)
    {
        int worst = 0;
        for (int c = 0; c < 3; ++c)
        {
            const int diff = std::abs(int(a.pixels[i * 3 + c]) - int(b.pixels[i * 3 + c]));
            total += diff;
            worst = diff > worst ? diff : worst;
        }
        // A pixel counts as large when any one of its channels differs by more than 32. The mean,
        // in contrast, averages every channel of every pixel.
        if (worst > 32)
            ++large;
    }
    d.meanAbs = total / (static_cast<double>(count) * 3.0);
    d.largeFraction = double(large) / double(count);
    return d;
}

// Sum of squared forward differences along x and y for each channel, divided by width times height
// times 3; the last row and column add no terms. A blurry upscale scores lower than a crisp
// render, which is what the scale-2 test checks against a fraction of the reference's value.
double sharpness(const RgbImage& image)
{
    double sum = 0.0;
    for (int y = 0; y + 1 < image.height; ++y)
        for (int x = 0; x + 1 < image.width; ++x)
            for (int c = 0; c < 3; ++c)
            {
                const double gx = double(image.at(x + 1, y)[c]) - image.at(x, y)[c];
                const double gy = double(image.at(x, y + 1)[c]) - image.at(x, y)[c];
                sum += gx * gx + gy * gy;
            }
    return sum / (double(image.width) * image.height * 3.0);
}

XvfbServer::XvfbServer()
{
    int fds[2];
    // With -displayfd, Xvfb writes its chosen display number followed by a newline into the write
    // end of this pipe.
    if (pipe(fds) != 0)
        return;
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        // Never outlive the test, and keep the test's output pipes free.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0)
        {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        char fd[16];
        std::snprintf(fd, sizeof(fd), "%d", fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd, "-screen", "0", "2048x2048x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        // Reached only if exec failed; the parent then sees end of file and gets no display
        // number.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or end of file never arrives and a dead
    // child would cost the full 20 s poll timeout.
    close(fds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        return;
    }
    fPid = pid;

    // The server writes its display number once it accepts clients.
    std::string number;
    pollfd p = { fds[0], POLLIN, 0 };
    // Each poll waits up to 20 s for one more byte; the loop stops at a newline, end of file, a
    // read error or a timeout. Example: "3\n" gives the name ":3".
    while (poll(&p, 1, 20000) > 0)
    {
        char ch;
        if (read(fds[0], &ch, 1) != 1 || ch == '\n')
            break;
        number += ch;
    }
    close(fds[0]);
    if (number.empty())
        return;
    fName = ":" + number;
    // Overwriting DISPLAY makes the later XOpenDisplay(nullptr) in HostWindow, and anything the
    // editor opens, connect to this server.
    setenv("DISPLAY", fName.c_str(), 1);
}

XvfbServer::~XvfbServer()
{
    if (fPid > 0)
    {
        // After SIGTERM, waitpid reaps the child so that no zombie remains.
        kill(fPid, SIGTERM);
        int status = 0;
        waitpid(fPid, &status, 0);
    }
}

// An X error fails the frame that caused it instead of ending the test process.
static int sXErrors = 0;
// Returning 0 lets Xlib carry on. captureWindow compares the counter before and after its own
// request to detect a failure.
static int countXError(Display*, XErrorEvent*)
{
    ++sXErrors;
    return 0;
}

HostWindow::HostWindow(int width, int height)
{
    // The handler is process-wide and is installed before the first connection exists.
    XSetErrorHandler(countXError);
    fDisplay = XOpenDisplay(nullptr);
    if (fDisplay == nullptr)
        return;
    const int screen = DefaultScreen(fDisplay);
    XSetWindowAttributes attributes = {};
    attributes.background_pixel = BlackPixel(fDisplay, screen);
    attributes.override_redirect = True; // stays where it is put, no window manager here
    fWindow = XCreateWindow(fDisplay, RootWindow(fDisplay, screen), 0, 0,
                            static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWBackPixel | CWOverrideRedirect, &attributes);
    // The sync waits until the server has created and mapped the window, so later queries see it.
    XMapRaised(fDisplay, fWindow);
    XSync(fDisplay, False);
}

HostWindow::~HostWindow()
{
    if (fDisplay == nullptr)
        return;
    if (fWindow != 0)
        XDestroyWindow(fDisplay, fWindow);
    XCloseDisplay(fDisplay);
}

void HostWindow::resize(int width, int height)
{
    XResizeWindow(fDisplay, fWindow, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(fDisplay, False);
}

// XQueryTree lists children in stacking order from the bottom, so this returns the bottom-most
// child (the embedded editor when it is the only one), or 0.
unsigned long HostWindow::child() const
{
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (! XQueryTree(fDisplay, fWindow, &root, &parent, &children, &count))
        return 0;
    const ::Window first = count > 0 ? children[0] : 0;
    if (children != nullptr)
        XFree(children);
    return first;
}

bool HostWindow::childSize(int& width, int& height) const
{
    const ::Window c = child();
    XWindowAttributes attributes;
    if (c == 0 || ! XGetWindowAttributes(fDisplay, c, &attributes))
        return false;
    width = attributes.width;
    height = attributes.height;
    return true;
}

bool HostWindow::size(int& width, int& height) const
{
    XWindowAttributes attributes;
    if (! XGetWindowAttributes(fDisplay, fWindow, &attributes))
        return false;
    width = attributes.width;
    height = attributes.height;
    return true;
}

RgbImage HostWindow::capture() const
{
    return captureWindow(child());
}

RgbImage HostWindow::captureShown() const
{
    return captureWindow(fWindow);
}

RgbImage HostWindow::captureWindow(unsigned long window) const
{
    RgbImage image;
    const ::Window c = window;
    XWindowAttributes attributes;
    if (c == 0 || ! XGetWindowAttributes(fDisplay, c, &attributes))
        return image;
    // The XSync after XGetImage forces any error for that request to be delivered before the
    // counter is compared.
    const int errorsBefore = sXErrors;
    XImage* x = XGetImage(fDisplay, c, 0, 0, static_cast<unsigned>(attributes.width),
                          static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    XSync(fDisplay, False);
    if (x == nullptr || sXErrors != errorsBefore)
    {
        if (x != nullptr)
            XDestroyImage(x);
        return image;
    }
    image.width = attributes.width;
    image.height = attributes.height;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 3);
    // Counts the trailing zero bits of a mask: 0xff0000 gives 16, so red is (v & mask) >> 16.
    auto shiftOf = [](unsigned long mask) {
        int s = 0;
        while (mask != 0 && (mask & 1) == 0) { mask >>= 1; ++s; }
        return s;
    };
    const int rs = shiftOf(x->red_mask), gs = shiftOf(x->green_mask), bs = shiftOf(x->blue_mask);
    for (int y = 0; y < image.height; ++y)
        for (int px = 0; px < image.width; ++px)
        {
            const unsigned long v = XGetPixel(x, px, y);
            uint8_t* out = &image.pixels[(static_cast<size_t>(y) * image.width + px) * 3];
            out[0] = static_cast<uint8_t>((v & x->red_mask) >> rs);
            out[1] = static_cast<uint8_t>((v & x->green_mask) >> gs);
            out[2] = static_cast<uint8_t>((v & x->blue_mask) >> bs);
        }
    XDestroyImage(x);
    return image;
}

void HostWindow::moveTo(double x, double y)
{
    int rootX = 0, rootY = 0;
    ::Window ignored;
    // XTest motion is absolute on the screen, so host-window coordinates are translated to root
    // coordinates after rounding, e.g. 84.4 * 2 = 168.8 becomes 169.
    XTranslateCoordinates(fDisplay, fWindow, DefaultRootWindow(fDisplay),
                          static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                          &rootX, &rootY, &ignored);
    XTestFakeMotionEvent(fDisplay, DefaultScreen(fDisplay), rootX, rootY, CurrentTime);
    flush();
}

void HostWindow::press(unsigned button)
{
    // Button events land on whatever window is under the pointer, so callers move the pointer
    // first.
    XTestFakeButtonEvent(fDisplay, button, True, CurrentTime);
    flush();
}

void HostWindow::release(unsigned button)
{
    XTestFakeButtonEvent(fDisplay, button, False, CurrentTime);
    flush();
}

// In X, buttons 4 and 5 are wheel notches, so click(4) is one wheel step.
void HostWindow::click(unsigned button)
{
    press(button);
    release(button);
}

void HostWindow::shift(bool down)
{
    XTestFakeKeyEvent(fDisplay, XKeysymToKeycode(fDisplay, XK_Shift_L), down ? True : False, CurrentTime);
    flush();
}

void HostWindow::unmap()
{
    XUnmapWindow(fDisplay, fWindow);
    flush();
}

void HostWindow::map()
{
    XMapRaised(fDisplay, fWindow);
    flush();
}

void HostWindow::flush()
{
    // XSync waits for a full round trip, so every queued request and faked event has been
    // processed when this returns.
    XSync(fDisplay, False);
}

X11Session::X11Session()
    : fHost(800, 1000)
{
    // An Xvfb that failed to start or a window that failed to open leaves the session unusable,
    // with fError set.
    if (! fServer.running() || ! fHost.valid())
        fError = "no X server";
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value)
    : fName(name)
{
    // The previous value is kept so the destructor can restore it, or unset the variable if it was
    // absent.
    if (const char* old = std::getenv(name))
    {
        fHadValue = true;
        fOldValue = old;
    }
    setenv(name, value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (fHadValue)
        setenv(fName.c_str(), fOldValue.c_str(), 1);
    else
        unsetenv(fName.c_str());
}

RgbImage loadReferenceFrame()
{
    return loadPng(std::string(KORVANE_SOURCE_DIR) + "/tests/editor/reference/editor-default.png");
}

std::string dumpPath(const std::string& name)
{
    const char* dir = std::getenv("KORVANE_EDITOR_SCREENSHOTS");
    // Example: with KORVANE_EDITOR_SCREENSHOTS unset, "vst3-default" becomes the build directory's
    // tests/vst3-default.ppm.
    return std::string(dir != nullptr ? dir : KORVANE_BINARY_DIR "/tests") + "/" + name + ".ppm";
}

std::string sizeText(const long width, const long height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

ImageDifference shownFaceDifference(const RgbImage& shown, const std::string& name, double limit)
{
    const RgbImage reference = loadReferenceFrame();
    // The shown window is area-shrunk to the reference size, so a capture at any larger scale
    // compares with the scale-1 reference. A smaller capture makes shrink return empty, which
    // compareImages scores as 255.
    const ImageDifference d = compareImages(shrink(shown, reference.width, reference.height), reference);
    if (d.meanAbs > limit || std::getenv("KORVANE_EDITOR_SCREENSHOTS") != nullptr)
        savePpm(shown, dumpPath(name));
    return d;
}

void pumpFor(HostWindow& window, int milliseconds, const std::function<void()>& idle)
{
    // Unlike pumpUntil, this always runs for the whole duration, calling idle about every 8 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end)
    {
        window.flush();
        idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
}

static RgbImage captureOf(const HostWindow& window, Capture what)
{
    return what == Capture::Shown ? window.captureShown() : window.capture();
}

RgbImage settledCapture(HostWindow& window, const std::function<void()>& idle, Capture what)
{
    RgbImage last = captureOf(window, what);
    // Up to 40 rounds of 50 ms (about 2 s). The first capture equal to the one before it is
    // returned; an empty capture never counts as settled. Without a match, the latest capture is
    // returned.
    for (int i = 0; i < 40; ++i)
    {
        pumpFor(window, 50, idle);
        RgbImage now = captureOf(window, what);
        if (! now.empty() && now.pixels == last.pixels)
            return now;
        last = std::move(now);
    }
    return last;
}

bool pumpUntil(HostWindow& window, const std::function<bool()>& done, const std::function<void()>& idle,
               int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;)
    {
        window.flush();
        idle();
        // done is checked after idle, so timers and fd handlers of this round have run. The result
        // is false once the deadline passes.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
}

RgbImage changedCapture(HostWindow& window, const RgbImage& before, const std::function<void()>& idle, Capture what)
{
    // Any difference counts as a change, a size change included. The timeout result is ignored, so
    // a settled capture comes back whether or not the frame changed.
    pumpUntil(window, [&] {
        const RgbImage now = captureOf(window, what);
        return ! now.empty() && (now.width != before.width || now.height != before.height || now.pixels != before.pixels);
    }, idle);
    return settledCapture(window, idle, what);
}
