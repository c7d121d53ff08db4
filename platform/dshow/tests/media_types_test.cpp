// Media type records: sizes by FOURCC, copies and their ownership, identifiers.
#include <gtest/gtest.h>

#include "platform/dshow/dshow.h"

namespace dshow {
namespace {

TEST(MediaTypes, ImageSizeAndBitCountFollowTheFourcc) {
    struct row {
        const GUID* subtype;
        LONG width, height;
        uint32_t size;
        WORD bits;
    };
    const row rows[] = {
        {&MEDIASUBTYPE_YUY2, 640, 480, 614400, 16},  {&MEDIASUBTYPE_UYVY, 720, 576, 829440, 16},
        {&MEDIASUBTYPE_HDYC, 1920, 1080, 4147200, 16}, {&MEDIASUBTYPE_I420, 640, 480, 460800, 12},
        {&MEDIASUBTYPE_YV12, 176, 144, 38016, 12},   {&MEDIASUBTYPE_I420, 5, 3, 15 + 2 * 3 * 2, 12},
        {&MEDIASUBTYPE_RGB24, 640, 480, 921600, 24}, {&MEDIASUBTYPE_RGB24, 5, 2, 16 * 2, 24},
        {&MEDIASUBTYPE_RGB24, 640, -480, 921600, 24}, {&MEDIASUBTYPE_RGB32, 3, 3, 36, 32},
        {&MEDIASUBTYPE_MJPG, 640, 480, 0, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(image_size(*r.subtype, r.width, r.height), r.size) << r.width << "x" << r.height;
        EXPECT_EQ(bit_count(*r.subtype), r.bits);
    }
}

TEST(MediaTypes, CopiesOwnTheirBlockAndRefusalLeavesNone) {
    const long before = com::task_blocks_outstanding();
    media_type yuy2 = make_video_type(MEDIASUBTYPE_YUY2, 64, 48, 400000);
    const VIDEOINFOHEADER* vih = video_info(yuy2.get());
    ASSERT_NE(vih, nullptr);
    EXPECT_EQ(vih->bmiHeader.biCompression, make_fourcc('Y', 'U', 'Y', '2'));
    EXPECT_EQ(vih->bmiHeader.biSizeImage, 64u * 48 * 2);
    EXPECT_EQ(vih->dwBitRate, 64u * 48 * 2 * 8 * 25);
    AM_MEDIA_TYPE copy{};
    ASSERT_EQ(media_type_copy(&copy, &yuy2.get()), S_OK);
    EXPECT_NE(copy.pbFormat, yuy2->pbFormat);
    EXPECT_TRUE(same_format(copy, yuy2.get()));
    media_type_free(&copy);
    EXPECT_EQ(copy.pbFormat, nullptr);
    {
        com::scoped_task_alloc_failure refusing;
        EXPECT_EQ(media_type_copy(&copy, &yuy2.get()), E_OUTOFMEMORY);
        EXPECT_EQ(copy.cbFormat, 0u);
        EXPECT_EQ(copy.pbFormat, nullptr);
        EXPECT_EQ(media_type_create_copy(&yuy2.get()), nullptr);
    }
    AM_MEDIA_TYPE* heap = media_type_create_copy(&yuy2.get());
    media_type_delete(heap);
    media_type_delete(nullptr);
    EXPECT_EQ(com::task_blocks_outstanding() - before, 1) << "only the wrapper's own block is left";
}

TEST(MediaTypes, FormatBlocksAreReadOnlyWhenTheyVouchForThem) {
    media_type t = make_video_type(MEDIASUBTYPE_YUY2, 64, 48, 333333);
    t.get().cbFormat = sizeof(VIDEOINFOHEADER) - 1;
    EXPECT_EQ(video_info(t.get()), nullptr);
    t.get().cbFormat = sizeof(VIDEOINFOHEADER);
    t.get().formattype = FORMAT_VideoInfo2;
    EXPECT_EQ(video_info(t.get()), nullptr);
    media_type a = make_audio_type(44100, 2, 16);
    const WAVEFORMATEX* wf = wave_format(a.get());
    ASSERT_NE(wf, nullptr);
    EXPECT_EQ(wf->nBlockAlign, 4);
    EXPECT_EQ(wf->nAvgBytesPerSec, 176400u);
    EXPECT_FALSE(same_format(a.get(), make_audio_type(44100, 2, 8).get()));
}

TEST(Guids, FourccSubtypesAndRgb) {
    EXPECT_EQ(fourcc_subtype(make_fourcc('Y', 'U', 'Y', '2')), MEDIASUBTYPE_YUY2);
    EXPECT_TRUE(is_fourcc_subtype(MEDIASUBTYPE_I420));
    EXPECT_FALSE(is_fourcc_subtype(MEDIASUBTYPE_RGB24));
    EXPECT_EQ(subtype_fourcc(MEDIASUBTYPE_RGB24), make_fourcc('R', 'V', '2', '4'));
    EXPECT_EQ(subtype_for_fourcc(make_fourcc('R', 'V', '2', '4')), MEDIASUBTYPE_RGB24);
    EXPECT_EQ(subtype_fourcc(FORMAT_VideoInfo), 0u);
    // The published values: 'vids' and the RGB24 subtype.
    EXPECT_EQ(MEDIATYPE_Video.Data1, 0x73646976u);
    EXPECT_EQ(MEDIASUBTYPE_RGB24.Data1, 0xE436EB7Du);
}

}  // namespace
}  // namespace dshow
