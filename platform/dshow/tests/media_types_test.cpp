// Media type records: sizes by FOURCC, copies and their ownership, identifiers; the sample allocator.
#include <gtest/gtest.h>

#include <future>

#include "platform/dshow/allocator.h"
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
    // Packed YUY2 takes two bytes a pixel: 640 * 2 * 480 = 614400. I420 rounds its chroma planes
    // up: 5x3 gives 15 luma bytes and two planes of 3 * 2, 27 in all. RGB24 rows are padded to
    // four bytes: 5 * 3 = 15 becomes 16, twice. A negative height counts by its magnitude, and
    // MJPG has no fixed size, so both its answers are 0.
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
    // The count is taken before the first allocation, so the last check measures only what this
    // test leaves behind.
    const long before = com::task_blocks_outstanding();
    media_type yuy2 = make_video_type(MEDIASUBTYPE_YUY2, 64, 48, 400000);
    const VIDEOINFOHEADER* vih = video_info(yuy2.get());
    ASSERT_NE(vih, nullptr);
    EXPECT_EQ(vih->bmiHeader.biCompression, make_fourcc('Y', 'U', 'Y', '2'));
    EXPECT_EQ(vih->bmiHeader.biSizeImage, 64u * 48 * 2);
    // A frame lasts 400000 units of 100 ns, 40 ms, hence 25 frames a second: 6144 * 8 * 25 =
    // 1228800 bits.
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
        // Count and pointer must both be cleared on failure; a byte count left beside a null block
        // would mislead the next reader.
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
    // Only the declared length and format type change in this test; the block itself stays. One
    // byte short of the header is enough for a null answer.
    t.get().cbFormat = sizeof(VIDEOINFOHEADER) - 1;
    EXPECT_EQ(video_info(t.get()), nullptr);
    t.get().cbFormat = sizeof(VIDEOINFOHEADER);
    // The length is whole again, so the null that follows comes from the format type alone.
    t.get().formattype = FORMAT_VideoInfo2;
    EXPECT_EQ(video_info(t.get()), nullptr);
    media_type a = make_audio_type(44100, 2, 16);
    const WAVEFORMATEX* wf = wave_format(a.get());
    ASSERT_NE(wf, nullptr);
    // Two channels of 16 bits make 4 bytes a frame, and 44100 * 4 = 176400 bytes a second.
    EXPECT_EQ(wf->nBlockAlign, 4);
    EXPECT_EQ(wf->nAvgBytesPerSec, 176400u);
    EXPECT_FALSE(same_format(a.get(), make_audio_type(44100, 2, 8).get()));
}

TEST(Guids, FourccSubtypesAndRgb) {
    EXPECT_EQ(fourcc_subtype(make_fourcc('Y', 'U', 'Y', '2')), MEDIASUBTYPE_YUY2);
    EXPECT_TRUE(is_fourcc_subtype(MEDIASUBTYPE_I420));
    EXPECT_FALSE(is_fourcc_subtype(MEDIASUBTYPE_RGB24));
    // RGB24 is no FOURCC subtype, yet it maps to a code of its own and back; a GUID that is no
    // subtype gives 0.
    EXPECT_EQ(subtype_fourcc(MEDIASUBTYPE_RGB24), make_fourcc('R', 'V', '2', '4'));
    EXPECT_EQ(subtype_for_fourcc(make_fourcc('R', 'V', '2', '4')), MEDIASUBTYPE_RGB24);
    EXPECT_EQ(subtype_fourcc(FORMAT_VideoInfo), 0u);
    // The published values: 'vids' and the RGB24 subtype.
    EXPECT_EQ(MEDIATYPE_Video.Data1, 0x73646976u);
    EXPECT_EQ(MEDIASUBTYPE_RGB24.Data1, 0xE436EB7Du);
}

}  // namespace
}  // namespace dshow

namespace dshow {
namespace {

TEST(Allocator, GetBufferWaitsForAReturnedSampleAndDecommitWakesIt) {
    IMemAllocator* allocator = create_memory_allocator();
    IMediaSample* none = nullptr;
    EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);
    // One buffer of 100 bytes: with a single sample to hand out, a second GetBuffer has to wait.
    ALLOCATOR_PROPERTIES wanted{1, 100, 1, 0}, actual{};
    ASSERT_EQ(allocator->SetProperties(&wanted, &actual), S_OK);
    EXPECT_EQ(allocator->GetBuffer(&none, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    ASSERT_EQ(allocator->Commit(), S_OK);
    IMediaSample* first = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&first, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(first->GetSize(), 100);
    EXPECT_EQ(first->SetActualDataLength(101), VFW_E_BUFFER_OVERFLOW);
    REFERENCE_TIME start = 5, stop = 0;
    EXPECT_EQ(first->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    // The start time set here also dirties the sample, which gives the freshness check in the
    // waiting thread something to catch.
    first->SetTime(&start, nullptr);
    EXPECT_EQ(first->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(allocator->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

    // A waiting GetBuffer takes the sample once its last reference goes, fresh.
    auto waiting = std::async(std::launch::async, [&] {
        IMediaSample* s = nullptr;
        HRESULT hr = allocator->GetBuffer(&s, nullptr, nullptr, 0);
        REFERENCE_TIME a = 0, b = 0;
        bool fresh = s && s->GetTime(&a, &b) == VFW_E_SAMPLE_TIME_NOT_SET;
        // Given back before the thread ends, so the sample is free when held asks for it.
        if (s) s->Release();
        return hr == S_OK && fresh;
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    first->AddRef();
    first->Release();
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "a reference is still out";
    first->Release();
    EXPECT_TRUE(waiting.get());

    // Decommit releases a waiter with its refusal.
    IMediaSample* held = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
    auto refused = std::async(std::launch::async, [&] {
        IMediaSample* s = nullptr;
        return allocator->GetBuffer(&s, nullptr, nullptr, 0);
    });
    EXPECT_EQ(refused.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    allocator->Decommit();
    // get waits for the second thread's result, so its GetBuffer call is over before the allocator
    // is released.
    EXPECT_EQ(refused.get(), VFW_E_NOT_COMMITTED);
    held->Release();
    EXPECT_EQ(allocator->Release(), 0u);
}

}  // namespace
}  // namespace dshow
