/*
 * Works out an image's pixel size from its leading bytes and tells whether its pixels show a QR
 * code. The size reader picks a parser by file signature, and every successful parse ends in
 * make_size, so results share one range check. The QR check uses that size to turn away large
 * images, decodes the rest through MuPDF into one grey byte per pixel, and hands that buffer to
 * zbar. A step that fails on the way gives Unknown, so NotFound means that a decoded picture was
 * scanned to the end.
 */
#include "mail/image_probe.h"

#include <mupdf/fitz.h>
#include <zbar.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tallywick::mail {

using namespace zbar;

namespace {

// Reads b[at] and b[at + 1] with no bounds check, so callers test the length first. The cast to
// unsigned char keeps a byte of 0x80 or more from being sign-extended into the upper bits. Bytes
// 01 2C give 300.
std::uint32_t be16(std::string_view b, size_t at)
{
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}

std::uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

std::uint32_t le16(std::string_view b, size_t at)
{
    return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}

std::uint32_t le24(std::string_view b, size_t at)
{
    return le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}

std::uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// Takes 64-bit values so that the parsers can add 1 or negate before the range check without
// overflow. After it both sides fit an int and their product is at most 2^48, so callers can
// multiply them in 64 bits.
std::optional<ImageSize> make_size(std::int64_t width, std::int64_t height)
{
    // Beyond this no real attachment exists; such headers are damage or an attack.
    constexpr std::int64_t limit = 1 << 24;
    if (width <= 0 || height <= 0 || width > limit || height > limit)
        return std::nullopt;
    return ImageSize { static_cast<int>(width), static_cast<int>(height) };
}

// Height ends at byte 23, hence the minimum of 24 bytes.
std::optional<ImageSize> png_size(std::string_view b)
{
    // Signature, then the IHDR chunk must come first.
    if (b.size() < 24 || b.substr(12, 4) != "IHDR")
        return std::nullopt;
    std::uint32_t w = be32(b, 16), h = be32(b, 20);
    if (w > 0x7fffffffu || h > 0x7fffffffu)
        return std::nullopt;
    return make_size(w, h);
}

std::optional<ImageSize> gif_size(std::string_view b)
{
    // The canvas size sits in bytes 6 to 9, right after the six-byte signature.
    if (b.size() < 10)
        return std::nullopt;
    return make_size(le16(b, 6), le16(b, 8));
}

std::optional<ImageSize> bmp_size(std::string_view b)
{
    if (b.size() < 26)
        return std::nullopt;
    // The header's own size tells the layouts apart: 12 means 16-bit unsigned dimensions, 40 or
    // more means 32-bit signed ones. Sizes in between are refused.
    std::uint32_t header = le32(b, 14);
    if (header == 12)
        return make_size(le16(b, 18), le16(b, 20));
    if (header < 40)
        return std::nullopt;
    auto width = static_cast<std::int32_t>(le32(b, 18));
    auto height = static_cast<std::int32_t>(le32(b, 22));
    // A negative height is a top-down bitmap.
    std::int64_t h = height;
    // The negation is done in 64 bits because -2147483648 has no positive counterpart in 32 bits;
    // make_size then refuses it as too large.
    return make_size(width, h < 0 ? -h : h);
}

// Walks the marker segments from just after the two-byte start marker until a frame header gives
// the size. Each pass of the loop must begin on an 0xFF byte; anything else means the walk has
// lost its place, and it gives up.
std::optional<ImageSize> jpeg_size(std::string_view b)
{
    size_t i = 2;
    while (i + 1 < b.size()) {
        if (static_cast<unsigned char>(b[i]) != 0xFF)
            return std::nullopt;
        while (i < b.size() && static_cast<unsigned char>(b[i]) == 0xFF)
            ++i; // fill bytes
        if (i >= b.size())
            return std::nullopt;
        unsigned marker = static_cast<unsigned char>(b[i]);
        ++i;
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // markers without a length
        if (marker == 0xD9 || marker == 0xDA)
            return std::nullopt; // end of image or scan data before any frame header
        if (i + 2 > b.size())
            return std::nullopt;
        // The length counts its own two bytes, so a value under 2 is damage, and adding it to i
        // lands on the next marker. With i at 4 and a length of 16, the next marker is expected at
        // 20.
        std::uint32_t length = be16(b, i);
        if (length < 2)
            return std::nullopt;
        // C4, C8 and CC lie inside the frame range but do not start a frame, so they are skipped
        // by length like other segments.
        bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7 || i + 7 > b.size())
                return std::nullopt;
            // After the length come one byte of precision, then height, then width, so the later
            // field is passed first.
            return make_size(be16(b, i + 5), be16(b, i + 3));
        }
        i += length;
    }
    return std::nullopt;
}

std::optional<ImageSize> webp_size(std::string_view b)
{
    // 30 bytes cover the furthest read of the three layouts below, at data + 9, so they need no
    // further length checks.
    if (b.size() < 30)
        return std::nullopt;
    std::string_view chunk = b.substr(12, 4);
    size_t data = 20;
    if (chunk == "VP8 ") {
        // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit width and height.
        if (static_cast<unsigned char>(b[data + 3]) != 0x9D || static_cast<unsigned char>(b[data + 4]) != 0x01
            || static_cast<unsigned char>(b[data + 5]) != 0x2A)
            return std::nullopt;
        return make_size(le16(b, data + 6) & 0x3FFF, le16(b, data + 8) & 0x3FFF);
    }
    if (chunk == "VP8L") {
        if (static_cast<unsigned char>(b[data]) != 0x2F)
            return std::nullopt;
        // Both sides are stored less one, in 14 bits each, width lowest. Bits 0xC4063 hold 99 and
        // 49, so the image is 100 by 50.
        std::uint32_t bits = le32(b, data + 1);
        return make_size((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (chunk == "VP8X")
        return make_size(static_cast<std::int64_t>(le24(b, data + 4)) + 1, static_cast<std::int64_t>(le24(b, data + 7)) + 1);
    return std::nullopt;
}

// substr cuts the count to what is there, so input shorter than the prefix compares unequal
// instead of reading past the end.
bool starts_with(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

// Decodes an image into 8-bit grey levels over a white background (for transparent
// images), honouring the pixel cap before any pixel is decoded.
enum class DecodeResult { Ok, Unknown };

// Rows are packed without padding: pixel (x, y) is at y * width + x. The scanner is given this
// buffer as it stands.
struct GreyImage {
    int width { 0 };
    int height { 0 };
    std::vector<unsigned char> pixels;
};

// Drops MuPDF's error text; the failure itself still arrives through fz_catch.
void quiet(void*, char const*) { }

// MuPDF decodes a damaged image leniently (a PNG without its data, a JPEG cut in its
// scan) into blank pixels and only warns; a blank canvas would then read as "no QR
// code" where detection in truth failed. Any warning while decoding counts as failed.
void count_warning(void* user, char const*)
{
    ++*static_cast<int*>(user);
}

DecodeResult decode_grey(std::string_view bytes, std::int64_t pixel_cap, GreyImage& out)
{
    fz_context* ctx = fz_new_context(nullptr, nullptr, 64 << 20);
    if (!ctx)
        return DecodeResult::Unknown;
    int warnings = 0;
    fz_set_warning_callback(ctx, count_warning, &warnings);
    fz_set_error_callback(ctx, quiet, nullptr);
    // MuPDF's fz_try rests on setjmp and longjmp. Locals changed inside the block must be
    // volatile, or their values are indeterminate after a jump and the clean-up could drop the
    // wrong pointers.
    fz_buffer* volatile buffer = nullptr;
    fz_image* volatile image = nullptr;
    fz_pixmap* volatile pixmap = nullptr;
    fz_pixmap* volatile grey = nullptr;
    bool volatile ok = false;
    fz_try(ctx)
    {
        buffer = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
        image = fz_new_image_from_buffer(ctx, buffer);
        // The cap is tested again on MuPDF's own dimensions, since read_image_size knows only some
        // formats. A refused image leaves ok false without raising an error.
        if (static_cast<std::int64_t>(image->w) * image->h <= pixel_cap && image->w > 0 && image->h > 0) {
            pixmap = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
            grey = fz_convert_pixmap(ctx, pixmap, fz_device_gray(ctx), nullptr, nullptr, fz_default_color_params, 1);
            int w = fz_pixmap_width(ctx, grey), h = fz_pixmap_height(ctx, grey);
            int n = fz_pixmap_components(ctx, grey); // alpha included
            int stride = static_cast<int>(fz_pixmap_stride(ctx, grey));
            int alpha = fz_pixmap_alpha(ctx, grey);
            unsigned char const* samples = fz_pixmap_samples(ctx, grey);
            out.width = w;
            out.height = h;
            out.pixels.resize(static_cast<size_t>(w) * h);
            for (int y = 0; y < h; ++y) {
                // Rows are found by stride and pixels by n, as the source may have padding and an
                // alpha sample that the packed output leaves out.
                unsigned char const* row = samples + static_cast<std::ptrdiff_t>(y) * stride;
                for (int x = 0; x < w; ++x) {
                    unsigned char const* px = row + static_cast<std::ptrdiff_t>(x) * n;
                    int value = px[0];
                    // The colour is already scaled by alpha, so adding the uncovered share of
                    // white finishes the blend. A sample of 64 with alpha 128 becomes 64 + 127 =
                    // 191, and a fully transparent 0 becomes 255.
                    if (alpha)
                        value = value + (255 - px[n - 1]); // premultiplied over white
                    out.pixels[static_cast<size_t>(y) * w + x] = static_cast<unsigned char>(value > 255 ? 255 : value);
                }
            }
            ok = true;
        }
    }
    fz_always(ctx)
    {
        // Runs on success and failure alike. Pointers not reached are still null, which MuPDF's
        // drop functions accept.
        fz_drop_pixmap(ctx, grey);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_image(ctx, image);
        fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx)
    {
        ok = false;
    }
    // Must come before the context is dropped and before the count is read, as flushing can still
    // call count_warning.
    fz_flush_warnings(ctx);
    fz_drop_context(ctx);
    return ok && warnings == 0 ? DecodeResult::Ok : DecodeResult::Unknown;
}

struct ScannerDeleter {
    void operator()(zbar_image_scanner_t* s) const { zbar_image_scanner_destroy(s); }
};
struct ImageDeleter {
    void operator()(zbar_image_t* i) const { zbar_image_destroy(i); }
};

}

std::optional<ImageSize> read_image_size(std::string_view bytes)
{
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n"))
        return png_size(bytes);
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a"))
        return gif_size(bytes);
    if (starts_with(bytes, "\xFF\xD8"))
        return jpeg_size(bytes);
    if (starts_with(bytes, "BM"))
        return bmp_size(bytes);
    // RIFF is a container for other formats too, so bytes 8 to 11 must name WebP. The length test
    // comes first because substr throws when its start is past the end.
    if (starts_with(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP")
        return webp_size(bytes);
    return std::nullopt;
}

QrOutcome detect_qr_code(std::string_view bytes, std::int64_t pixel_cap)
{
    if (bytes.empty())
        return QrOutcome::Unknown;
    // The header decides before anything is inflated: a small file may claim a huge
    // canvas.
    auto size = read_image_size(bytes);
    // An unreadable size is not a refusal here: the image goes on to decode_grey, which applies
    // the same cap. An image exactly at the cap is still scanned.
    if (size && static_cast<std::int64_t>(size->width) * size->height > pixel_cap)
        return QrOutcome::Unknown;

    GreyImage grey;
    if (decode_grey(bytes, pixel_cap, grey) != DecodeResult::Ok)
        return QrOutcome::Unknown;

    std::unique_ptr<zbar_image_scanner_t, ScannerDeleter> scanner(zbar_image_scanner_create());
    std::unique_ptr<zbar_image_t, ImageDeleter> image(zbar_image_create());
    if (!scanner || !image)
        return QrOutcome::Unknown;
    // Turns every symbology off first, then QR alone back on; the other order would disable QR as
    // well.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), static_cast<unsigned>(grey.width), static_cast<unsigned>(grey.height));
    // The null clean-up handler leaves the pixels owned by grey. It is declared before image, so
    // it is destroyed after it and outlives zbar's pointer.
    zbar_image_set_data(image.get(), grey.pixels.data(), grey.pixels.size(), nullptr);
    int found = zbar_scan_image(scanner.get(), image.get());
    if (found < 0)
        return QrOutcome::Unknown;
    for (zbar_symbol_t const* symbol = zbar_image_first_symbol(image.get()); symbol; symbol = zbar_symbol_next(symbol)) {
        if (zbar_symbol_get_type(symbol) == ZBAR_QRCODE)
            return QrOutcome::Found;
    }
    return QrOutcome::NotFound;
}

}
