#pragma once

// Small real images for the decision and probe tests: PNGs written by MuPDF, other
// formats by ImageMagick, QR codes by qrencode (all installed by scripts/install-deps).

#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <mupdf/fitz.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tallywick::test_support::images {

// Runs a tool by its argument vector (no shell); throws unless it exits with 0.
inline void run_tool(std::vector<std::string> const& argv)
{
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error(argv[0] + " could not be started (run scripts/install-deps)");
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
}

inline std::string read_bytes(std::filesystem::path const& path)
{
    return core::read_file(path);
}

enum class Fill { Flat, Noise };

// A grey PNG made by MuPDF: flat mid-grey (compresses to almost nothing) or seeded
// noise (incompressible: about width * height bytes).
inline std::string png(int width, int height, Fill fill = Fill::Flat, unsigned seed = 7)
{
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx)
        throw std::runtime_error("no MuPDF context");
    std::string out;
    fz_pixmap* pixmap = nullptr;
    fz_buffer* buffer = nullptr;
    fz_try(ctx)
    {
        pixmap = fz_new_pixmap(ctx, fz_device_gray(ctx), width, height, nullptr, 0);
        unsigned char* samples = fz_pixmap_samples(ctx, pixmap);
        auto stride = static_cast<size_t>(fz_pixmap_stride(ctx, pixmap));
        std::mt19937 random(seed);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                samples[y * stride + x] = fill == Fill::Flat ? 128 : static_cast<unsigned char>(random() & 0xFF);
        }
        buffer = fz_new_buffer_from_pixmap_as_png(ctx, pixmap, fz_default_color_params);
        unsigned char* data = nullptr;
        size_t length = fz_buffer_storage(ctx, buffer, &data);
        out.assign(reinterpret_cast<char const*>(data), length);
    }
    fz_always(ctx)
    {
        fz_drop_buffer(ctx, buffer);
        fz_drop_pixmap(ctx, pixmap);
    }
    fz_catch(ctx)
    {
        out.clear();
    }
    fz_drop_context(ctx);
    if (out.empty())
        throw std::runtime_error("MuPDF could not write the PNG");
    return out;
}

// ImageMagick: convert <input args...> <format>:<file>, returning the file's bytes.
inline std::string convert(std::vector<std::string> input_args, std::string const& format)
{
    TempDir dir;
    auto target = dir / ("image." + format);
    std::vector<std::string> argv { "convert" };
    argv.insert(argv.end(), input_args.begin(), input_args.end());
    argv.push_back(format + ":" + target.string());
    run_tool(argv);
    return read_bytes(target);
}

// Re-encodes image bytes into another format with ImageMagick.
inline std::string reencode(std::string const& bytes, std::string const& from, std::string const& format,
    std::vector<std::string> options = {})
{
    TempDir dir;
    auto source = dir / ("source." + from);
    core::write_file_atomic(source, bytes);
    std::vector<std::string> args { from + ":" + source.string() };
    args.insert(args.end(), options.begin(), options.end());
    return convert(args, format);
}

// A QR code PNG by qrencode; `transparent` leaves the background fully transparent.
inline std::string qr_png(std::string const& text, int module_pixels = 6, bool transparent = false)
{
    TempDir dir;
    auto target = dir / "qr.png";
    std::vector<std::string> argv { "qrencode", "-t", "PNG", "-s", std::to_string(module_pixels), "-o", target.string() };
    if (transparent)
        argv.push_back("--background=FFFFFF00");
    argv.push_back(text);
    run_tool(argv);
    return read_bytes(target);
}

// The classic transparent 1x1 GIF of mail trackers (43 bytes).
inline std::string tracking_gif()
{
    static unsigned char const bytes[] = {
        'G', 'I', 'F', '8', '9', 'a', 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,
        0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
        0x02, 0x02, 0x44, 0x01, 0x00, 0x3B,
    };
    return std::string(reinterpret_cast<char const*>(bytes), sizeof bytes);
}

// A JPEG grown to exactly `target` bytes with comment segments after its start
// marker: still a valid JPEG of the same picture.
inline std::string pad_jpeg(std::string jpeg, size_t target)
{
    if (jpeg.size() < 2 || jpeg.size() > target)
        throw std::runtime_error("cannot pad this JPEG");
    std::string padding;
    size_t missing = target - jpeg.size();
    while (missing > 0) {
        if (missing < 4)
            throw std::runtime_error("padding too small for a segment");
        size_t chunk = std::min<size_t>(missing, 65537);
        if (missing - chunk > 0 && missing - chunk < 4)
            chunk -= 4;
        size_t length = chunk - 2; // the length field counts itself, not the marker
        padding += '\xFF';
        padding += '\xFE';
        padding += static_cast<char>((length >> 8) & 0xFF);
        padding += static_cast<char>(length & 0xFF);
        padding.append(length - 2, 'c');
        missing -= chunk;
    }
    jpeg.insert(2, padding);
    return jpeg;
}

}
