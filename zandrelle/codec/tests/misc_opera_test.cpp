/*
 * Drives zorv_miscopera, a single entry point whose operation number selects display scaling,
 * picture work, the kept display picture or frame estimation, and whose two ints and two untyped
 * pointers change meaning with it. The switches it sets belong to no object, so they are read back
 * through free functions and the fixture resets them after each test. test_display reads the keep
 * switch once, when it is built, so the order of switching, building and drawing decides whether
 * there is a picture to save.
 */
#include <gtest/gtest.h>

#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/codec/library_switches.h"
#include "zandrelle/codec/tests/test_pictures.h"
#include "zandrelle/codec/ifvideo_display.h"
#include "zorv.h"

namespace zorv {
namespace {

using testing::fill_noise;
using testing::make_picture;
using testing::outside_image;
using testing::read_with_imagemagick;
using testing::snapshot;
using testing::temp_folder;

// A display that keeps its last picture as every picture display does: decided at open by the
// keep-display-picture switch, an owned clone of the whole picture replaced at each draw.
class test_display final : public ifvideo_display {
public:
    test_display() : keep_(keep_display_picture()) {}
    ~test_display() override { drop(); }
    void draw(const av_picture& picture) {
        if (!keep_) {
            return;
        }
        // The old clone goes first, because kept_ holds the only pointer to it and is about to be
        // overwritten. On the first draw kept_ is still null, so drop passes null to
        // release_av_picture and to free.
        drop();
        kept_ = static_cast<av_picture*>(std::malloc(sizeof(av_picture)));
        clone_av_picture(kept_, &picture, picture.height, 1);
    }
    // The display keeps ownership: the pointer holds until the next draw or the end of the
    // display, and is null while nothing has been kept.
    const av_picture* kept_picture() const override { return kept_; }

private:
    void drop() {
        release_av_picture(kept_);
        std::free(kept_);
        // Cleared so that the next drop, from draw or from the destructor, does not free the same
        // block again.
        kept_ = nullptr;
    }
    bool keep_;
    av_picture* kept_ = nullptr;
};

// Puts the switches back as they are after load.
class MiscOpera : public ::testing::Test {
protected:
    void TearDown() override {
        set_display_scaling_mode(display_scaling_none);
        set_keep_display_picture(false);
        set_estimate_video_frames(false);
    }
};

TEST_F(MiscOpera, OperationTable) {
    auto picture = make_picture(4, 4, fourcc_i420);
    char path[] = "/nonexistent-folder/x.bmp";
    test_display display;
    struct Case {
        int operation, a, b;
        void* c;
        void* d;
        int result;
        int mode;       // display scaling mode afterwards
        bool keep;      // keep display picture afterwards
        bool estimate;  // estimate video frames afterwards
        const char* trace;
    };
    // The rows run in order on the same switches, so their order matters: the last three columns
    // also carry what earlier rows set, as with the estimate, which stays on after operation
    // 0x3000. Operation 4 without both pointers sets the keep switch, on for a of 1 or 3 and off
    // for 0 or -1. A result of -1 does not mean that nothing happened, since operations 2 and 4
    // return it while they change their switch.
    const Case cases[] = {
        {2, 0, 1, nullptr, nullptr, -1, 1, false, false, ""},
        {2, 0, 5, nullptr, nullptr, -1, 3, false, false, ""},
        {2, 0, 1, nullptr, nullptr, -1, 1, false, false, ""},
        {2, 7, 0, nullptr, nullptr, -1, 3, false, false, ""},
        {4, 1, 0, nullptr, nullptr, -1, 3, true, false, "save current display picture\n"},
        {4, 0, 0, nullptr, nullptr, -1, 3, false, false, ""},
        {4, 3, 0, &display, nullptr, -1, 3, true, false, "save current display picture\n"},
        {4, -1, 0, nullptr, path, -1, 3, false, false, ""},
        {0x3000, 0, 0, nullptr, nullptr, 0, 3, false, true, ""},
        {3, 1, 1, picture.get(), path, -1, 3, false, true, ""},
        {0, 1, 1, picture.get(), path, -1, 3, false, true, ""},
        {-2, 1, 1, picture.get(), path, -1, 3, false, true, ""},
        {5, 1, 1, picture.get(), path, -1, 3, false, true, ""},
        {0x2000, 1, 1, picture.get(), path, -1, 3, false, true, ""},
        {1, 3, 0, picture.get(), picture.get(), -1, 3, false, true, ""},
        {1, 0, 0, picture.get(), picture.get(), -1, 3, false, true, ""},
        {1, 1, 0, nullptr, picture.get(), -1, 3, false, true, ""},
        {1, 1, 0, picture.get(), nullptr, -1, 3, false, true, ""},
        {1, 2, 0, nullptr, path, -1, 3, false, true, ""},
        {1, 2, 0, picture.get(), nullptr, -1, 3, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "operation " << c.operation << ", a " << c.a << ", b " << c.b);
        // Made anew for each row, before the call, so that text() holds only what this one call
        // traced.
        testing::trace_capture trace(3);
        EXPECT_EQ(zorv_miscopera(c.operation, c.a, c.b, c.c, c.d), c.result);
        EXPECT_EQ(display_scaling_mode(), c.mode);
        EXPECT_EQ(keep_display_picture(), c.keep);
        EXPECT_EQ(estimate_video_frames(), c.estimate);
        EXPECT_EQ(trace.text(), c.trace);
    }
}

TEST_F(MiscOpera, DeinterlacesIntoAWorkPictureOfTheSameSizeAndFormat) {
    auto picture = make_picture(2, 3, fourcc_yuy2);
    // YUY2 takes two bytes per pixel, so these are three lines of 4 bytes.
    const uint8_t rows[12] = {10, 20, 30, 40, 50, 60, 70, 80, 0, 0, 0, 0};
    std::memcpy(picture->planes[0], rows, sizeof rows);
    auto work = make_picture(2, 3, fourcc_yuy2);
    ASSERT_EQ(zorv_miscopera(ZORV_MISC_PICTURE, ZORV_MISC_PICTURE_DEINTERLACE, 0, picture.get(), work.get()), 0);
    // The middle line becomes the mean of itself and the line above, from (10 + 50) / 2 = 30 to
    // (40 + 80) / 2 = 60, while the first and last lines stay. The source ends up with the result
    // as well as the work picture.
    const uint8_t blended[12] = {10, 20, 30, 40, 30, 40, 50, 60, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(work->planes[0], blended, sizeof blended));
    EXPECT_EQ(0, std::memcmp(picture->planes[0], blended, sizeof blended));

    // A work picture of another size or format is refused; neither picture changes.
    const std::pair<int, uint32_t> misfits[] = {{2, fourcc_uyvy}, {4, fourcc_yuy2}, {1, fourcc_yuy2}};
    // Each misfit differs in one respect: the pixel format at the same size, then a greater width,
    // then a smaller one. The two pictures get different noise so that a copy in either direction
    // would show.
    for (const auto& [width, fourcc] : misfits) {
        auto source = make_picture(2, 3, fourcc_yuy2);
        fill_noise(*source, 1);
        auto other = make_picture(width, 3, fourcc);
        fill_noise(*other, 2);
        const auto source_before = snapshot(*source);
        const auto other_before = snapshot(*other);
        EXPECT_EQ(zorv_miscopera(ZORV_MISC_PICTURE, ZORV_MISC_PICTURE_DEINTERLACE, 0, source.get(), other.get()), -1);
        EXPECT_TRUE(snapshot(*source) == source_before);
        EXPECT_TRUE(snapshot(*other) == other_before);
    }
}

TEST_F(MiscOpera, SavesPicturesAndTheDisplaysLastPictureAsBmp) {
    temp_folder folder;
    // Five pixels of 3 bytes make a line of 15 bytes, which BMP pads to 16, so a mistake in the
    // padding would spoil the lines read back.
    auto first = make_picture(5, 3, fourcc_rv24);
    auto second = make_picture(5, 3, fourcc_rv24);
    fill_noise(*first, 1);
    fill_noise(*second, 2);

    std::string path = folder.file("picture.bmp");
    ASSERT_EQ(zorv_miscopera(ZORV_MISC_PICTURE, ZORV_MISC_PICTURE_SAVE_BMP, 0, first.get(), path.data()), 0);
    outside_image seen;
    ASSERT_TRUE(read_with_imagemagick(path, &seen));
    EXPECT_TRUE(seen.bgr == snapshot(*first));

    // A display opened before the switch keeps nothing.
    test_display before_switch;
    before_switch.draw(*first);
    std::string none = folder.file("none.bmp");
    EXPECT_EQ(zorv_miscopera(ZORV_MISC_DISPLAY_PICTURE, 0, 0, &before_switch, none.data()), -1);
    EXPECT_FALSE(std::filesystem::exists(none));

    // Switching on returns -1, as in the table. It has to come before keeping is built, because
    // the constructor reads the switch only once.
    ASSERT_EQ(zorv_miscopera(ZORV_MISC_DISPLAY_PICTURE, 1, 0, nullptr, nullptr), -1);
    test_display keeping;
    EXPECT_EQ(zorv_miscopera(ZORV_MISC_DISPLAY_PICTURE, 0, 0, &keeping, none.data()), -1);  // nothing drawn yet
    keeping.draw(*first);
    // The second draw replaces the first clone, so the saved file has to show the second picture.
    keeping.draw(*second);
    std::string last = folder.file("last.bmp");
    ASSERT_EQ(zorv_miscopera(ZORV_MISC_DISPLAY_PICTURE, 0, 0, &keeping, last.data()), 0);
    ASSERT_TRUE(read_with_imagemagick(last, &seen));
    EXPECT_EQ(seen.description, "BMP3 5 3 8");
    EXPECT_TRUE(seen.bgr == snapshot(*second));
    EXPECT_TRUE(keep_display_picture());  // saving leaves the switch as it was
}

}  // namespace
}  // namespace zorv
