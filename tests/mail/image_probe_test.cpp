/*
 * Feeds generated, damaged and truncated images to read_image_size and detect_qr_code. The first
 * needs only a header and returns nothing when it cannot trust one; the second must decode pixels
 * and answers Found, NotFound or Unknown. The later tests depend on that difference: bytes can
 * have a readable size and still give Unknown. The pictures are made while the tests run, by
 * MuPDF, ImageMagick and qrencode, so a missing tool makes a test throw.
 */
#include "mail/image_probe.h"

#include "tests/mail/image_fixtures.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

namespace images = test_support::images;

// The format serves twice in the fixture, as ImageMagick's output prefix and as the file suffix.
// The expected size repeats the -size argument.
struct SizeCase {
    std::string name;
    std::vector<std::string> input; // ImageMagick input arguments
    std::string format;
    ImageSize expected;
};

TEST(ImageProbe, ReadsSizesOfRealFilesOfEveryInlineFormat)
{
    // Apart from the 1x1 row the sizes are not square, so swapped width and height would be
    // noticed. The three webp rows exist because lossy, lossless and extended files store their
    // size in different chunks.
    std::vector<SizeCase> const cases {
        { "png", { "-size", "640x480", "xc:gray" }, "png", { 640, 480 } },
        { "png 1x1", { "-size", "1x1", "xc:white" }, "png", { 1, 1 } },
        { "gif", { "-size", "120x30", "xc:red" }, "gif", { 120, 30 } },
        { "jpeg baseline", { "-size", "1024x768", "xc:blue" }, "jpg", { 1024, 768 } },
        // A progressive JPEG with EXIF-like application data before its frame header.
        { "jpeg progressive", { "-size", "333x222", "plasma:", "-interlace", "Plane", "-set", "comment", "scan" }, "jpg", { 333, 222 } },
        { "bmp", { "-size", "31x17", "xc:green" }, "bmp", { 31, 17 } },
        { "bmp v2", { "-size", "64x8", "xc:green" }, "bmp2", { 64, 8 } },
        { "webp lossy", { "-size", "300x200", "plasma:", "-quality", "50" }, "webp", { 300, 200 } },
        { "webp lossless", { "-size", "2000x3", "xc:white", "-define", "webp:lossless=true" }, "webp", { 2000, 3 } },
        { "webp extended", { "-size", "50x40", "xc:none", "-fill", "red", "-draw", "point 3,3" }, "webp", { 50, 40 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = images::convert(c.input, c.format);
        auto size = read_image_size(bytes);
        // An assertion, because the next line dereferences the optional.
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(*size, c.expected);
    }
}

TEST(ImageProbe, RefusesDamagedOrForeignHeaders)
{
    std::string png = images::png(40, 30);
    std::string jpeg = images::convert({ "-size", "40x30", "xc:gray" }, "jpg");
    std::string zero_width_gif = images::tracking_gif();
    // Bytes 6 and 7 hold the GIF width, low byte first. The width is 1, so clearing byte 6 makes
    // it 0.
    zero_width_gif[6] = 0;
    std::string png_without_ihdr = png;
    // Bytes 12 to 15 name the first chunk. Replacing four bytes with four keeps the size fields in
    // place, so only the chunk name can cause the refusal.
    png_without_ihdr.replace(12, 4, "IDAT");

    struct Case {
        std::string name;
        std::string bytes;
    };
    // The PNG cut at 20 bytes still has its width (16 to 19) but not its height (20 to 23). A JPEG
    // segment length counts its own two bytes, so 0 is impossible and would not move a scanner
    // forward. That row passes its length explicitly because it contains NUL bytes.
    std::vector<Case> const cases {
        { "empty", "" },
        { "text", "%PDF-1.7 not an image" },
        { "png signature only", png.substr(0, 8) },
        { "png truncated inside IHDR", png.substr(0, 20) },
        { "png without IHDR first", png_without_ihdr },
        { "gif of zero width", zero_width_gif },
        { "jpeg cut before its frame header", jpeg.substr(0, 4) },
        { "jpeg start marker only", "\xFF\xD8" },
        { "jpeg with a zero-length segment", std::string("\xFF\xD8\xFF\xE0\x00\x00", 6) },
        { "bmp header without size", "BM0000" },
        { "riff that is not webp", "RIFF\x10\x00\x00\x00WAVEfmt " + std::string(20, '\0') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read_image_size(c.bytes).has_value());
    }
}

TEST(ImageProbe, FindsQrCodesInPngJpegAndTransparentImages)
{
    std::string url = "https://fp.bwjf.cn/u/AbC123xyz";
    std::string qr = images::qr_png(url);
    EXPECT_EQ(detect_qr_code(qr), QrOutcome::Found);
    EXPECT_EQ(detect_qr_code(images::reencode(qr, "png", "jpg", { "-quality", "85" })), QrOutcome::Found);
    // Transparent background: the decoder must see dark modules on white, not on black.
    EXPECT_EQ(detect_qr_code(images::qr_png(url, 6, true)), QrOutcome::Found);
    // A QR code pasted into a larger photo-like picture.
    test_support::TempDir dir;
    // ImageMagick reads the code from disk, so the directory has to outlive the convert call
    // below.
    core::write_file_atomic(dir / "qr.png", qr);
    std::string framed = images::convert({ "-size", "900x700", "plasma:", (dir / "qr.png").string(), "-geometry",
                                             "+120+80", "-composite" },
        "jpg");
    EXPECT_EQ(detect_qr_code(framed), QrOutcome::Found);
}

TEST(ImageProbe, ReportsNoQrForPlainPictures)
{
    // These pictures decode completely, so the answer must be NotFound and not Unknown. The noise
    // has a fixed default seed and is the same in each run.
    EXPECT_EQ(detect_qr_code(images::png(300, 300, images::Fill::Noise)), QrOutcome::NotFound);
    EXPECT_EQ(detect_qr_code(images::convert({ "-size", "200x120", "plasma:" }, "jpg")), QrOutcome::NotFound);
}

TEST(ImageProbe, QrOutcomeIsUnknownWhenTheImageCannotOrMustNotBeDecoded)
{
    std::string qr = images::qr_png("https://example.com/invoice?fphm=1");
    auto size = read_image_size(qr);
    ASSERT_TRUE(size.has_value());
    // Widened before multiplying, so the product is computed in 64 bits. The limit is inclusive: a
    // 100 x 100 image would pass at 10000 and be refused at 9999.
    std::int64_t pixels = static_cast<std::int64_t>(size->width) * size->height;
    EXPECT_EQ(detect_qr_code(qr, pixels), QrOutcome::Found);
    EXPECT_EQ(detect_qr_code(qr, pixels - 1), QrOutcome::Unknown);

    // A 60-byte file claiming a 20000 x 20000 canvas is never inflated.
    std::string huge = images::png(8, 8);
    // Bytes 16 to 19 are the width and 20 to 23 the height, high byte first: 0x4E20 is 20000. The
    // chunk checksum is left as it was, so read_image_size must report the size without checking
    // it.
    huge[16] = 0, huge[17] = 0, huge[18] = 0x4E, huge[19] = 0x20;
    huge[20] = 0, huge[21] = 0, huge[22] = 0x4E, huge[23] = 0x20;
    EXPECT_EQ(read_image_size(huge), (ImageSize { 20000, 20000 }));
    EXPECT_EQ(detect_qr_code(huge), QrOutcome::Unknown);

    EXPECT_EQ(detect_qr_code(""), QrOutcome::Unknown);
    EXPECT_EQ(detect_qr_code("\x89PNG\r\n\x1a\n garbage garbage garbage"), QrOutcome::Unknown);
    // The header survives this cut but much of the pixel data does not; a partly decoded picture
    // must not pass for one without a code.
    EXPECT_EQ(detect_qr_code(qr.substr(0, qr.size() / 3)), QrOutcome::Unknown);
}

// A header that names a size but no pixel data behind it: detection failed, which is
// not the same as a picture without a QR code.
TEST(ImageProbe, AValidHeaderWithoutDecodablePixelsIsUnknownNotMissing)
{
    std::string png = images::png(64, 64);
    // 8 signature bytes, then 4 for the length, 4 for the name, 13 of data and 4 of checksum: 33.
    std::string const png_header = png.substr(0, 33); // signature + IHDR chunk
    // The explicit length is needed because the chunk starts with four NUL bytes, which would
    // otherwise end the string at once.
    std::string const iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    std::string jpeg = images::convert({ "-size", "64x64", "xc:white" }, "jpg");
    size_t scan = jpeg.find("\xff\xda");
    // Without the marker, substr(0, scan) would return the whole JPEG and the case would test an
    // intact picture.
    ASSERT_NE(scan, std::string::npos);
    std::string gif = images::reencode(png, "png", "gif");
    std::string bmp = images::reencode(png, "png", "bmp");
    struct Case {
        char const* name;
        std::string bytes;
    } const cases[] = {
        { "png without IDAT", png_header + iend },
        { "png cut after IHDR", png_header },
        { "jpeg without its scan", jpeg.substr(0, scan) + "\xff\xd9" },
        { "jpeg cut at the scan", jpeg.substr(0, scan + 12) },
        { "gif header only", gif.substr(0, 13) },
        { "bmp header only", bmp.substr(0, 54) },
    };
    for (auto const& c : cases) {
        // Shows that the header was accepted, so the Unknown below comes from the missing pixels.
        ASSERT_TRUE(read_image_size(c.bytes).has_value()) << c.name;
        EXPECT_EQ(detect_qr_code(c.bytes), QrOutcome::Unknown) << c.name;
    }
}

}
}
