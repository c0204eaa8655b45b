#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// What the attachment decision needs to know of an image, read cheaply and safely
// from strangers' bytes: its pixel size from the file header alone, and whether it
// shows a QR code.
namespace tallywick::mail {

struct ImageSize {
    int width { 0 };
    int height { 0 };
    bool operator==(ImageSize const&) const = default;
};

// Width and height from the header of a PNG, GIF, JPEG, BMP or WebP file; nothing
// for other or damaged data, or a zero dimension.
std::optional<ImageSize> read_image_size(std::string_view bytes);

// Images above this many pixels are not decoded for QR codes.
inline constexpr std::int64_t QR_SCAN_PIXEL_CAP = 16777216;

enum class QrOutcome {
    Found,
    NotFound,
    Unknown, // undecodable, over the pixel cap, or the decoder failed
};

// Decodes the image (MuPDF) and scans its grey levels for QR codes (zbar).
QrOutcome detect_qr_code(std::string_view bytes, std::int64_t pixel_cap = QR_SCAN_PIXEL_CAP);

}
