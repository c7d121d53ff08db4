/*
 * Tests the DirectSound interfaces against a simulated backend with two sinks, so no sound
 * hardware takes part. A test makes a device and a buffer through the fixture, starts playback,
 * and lets the simulated endpoint take a set number of bytes with give. It then checks which sink
 * was opened, where the play cursor stands, which events were set and which bytes arrived. Before
 * a playing buffer is stopped, free_run has to let the endpoint go on, as the stop waits for it.
 */
#include "platform/audio/dsound.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/audio/tests/simulated_backend.h"
#include "tests/support/eventually.h"

namespace platform::audio {
namespace {

using testing::simulated_backend;

// What one enumeration callback received; the strings are copied because the pointers are used
// only during the call.
struct enumerated {
    bool has_guid;
    std::string description;
    std::string module;
};

bool collect(const GUID* guid, const char* description, const char* module, void* context) {
    static_cast<std::vector<enumerated>*>(context)->push_back({guid != nullptr, description, module});
    // True asks for the next device; false would end the enumeration.
    return true;
}

// 16-bit samples, so a frame is 2 bytes per channel: 8000 Hz mono has an align of 2 and 16,000
// bytes a second.
WAVEFORMATEX pcm_format(uint32_t rate, uint16_t channels) {
    const auto align = static_cast<uint16_t>(channels * 2);
    return {WAVE_FORMAT_PCM, channels, rate, rate * align, align, 16, 0};
}

class DirectSound : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_shared<simulated_backend>(
            std::vector<device_entry>{{"sink_a", "Speakers", false}, {"sink_b", "Headphones", false}}, "sink_a");
        set_backend(sim);
    }
    void TearDown() override {
        // A failed assertion can leave a buffer playing, and its release must not wait for an
        // endpoint that takes nothing more. The buffer goes before its device, and the backend is
        // removed once both are gone.
        sim->free_run();
        if (buffer != nullptr) {
            buffer->Release();
        }
        if (sound != nullptr) {
            sound->Release();
        }
        set_backend(nullptr);
    }

    // A device on `guid` and a secondary buffer of `size` bytes of 8000 Hz mono.
    void make_buffer(const GUID* guid, uint32_t size) {
        ASSERT_EQ(create_direct_sound_instance(CLSID_DirectSound8, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectSound8,
                                               reinterpret_cast<void**>(&sound)),
                  DS_OK);
        // A null guid means the default device. The order matters to DirectSound: an instance made
        // this way has to be initialised before its other methods work, and the cooperative level
        // is set before buffers are made.
        ASSERT_EQ(sound->Initialize(guid), DS_OK);
        int window = 0;
        ASSERT_EQ(sound->SetCooperativeLevel(&window, DSSCL_PRIORITY), DS_OK);
        format = pcm_format(8000, 1);
        DSBUFFERDESC description{sizeof(DSBUFFERDESC), DSBCAPS_CTRLPOSITIONNOTIFY, size, 0, &format, {}};
        ASSERT_EQ(sound->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
    }

    void fill(uint32_t offset, uint32_t bytes, uint8_t value) {
        void* first = nullptr;
        void* second = nullptr;
        uint32_t first_bytes = 0, second_bytes = 0;
        ASSERT_EQ(buffer->Lock(offset, bytes, &first, &first_bytes, &second, &second_bytes, 0), DS_OK);
        std::memset(first, value, first_bytes);
        // A range that runs past the end of the buffer comes back in two parts; without a wrap the
        // second is null.
        if (second != nullptr) {
            std::memset(second, value, second_bytes);
        }
        ASSERT_EQ(buffer->Unlock(first, first_bytes, second, second_bytes), DS_OK);
    }

    std::shared_ptr<simulated_backend> sim;
    IDirectSound8* sound = nullptr;
    IDirectSoundBuffer* buffer = nullptr;
    WAVEFORMATEX format{};
};

TEST_F(DirectSound, EnumerationGivesTheDefaultFirstWithoutGuidThenSinksByDescription) {
    std::vector<enumerated> devices;
    ASSERT_EQ(DirectSoundEnumerateA(collect, &devices), DS_OK);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_FALSE(devices[0].has_guid);
    EXPECT_EQ(devices[0].description, "Primary Sound Driver");
    EXPECT_TRUE(devices[1].has_guid);
    EXPECT_EQ(devices[1].description, "Speakers");
    EXPECT_EQ(devices[2].description, "Headphones");
    EXPECT_EQ(devices[2].module, "sink_b");
}

// Finds the GUID the enumeration gives a description. Without a match the result is all zeros, and
// the default entry is passed over because it has no GUID.
GUID guid_of(const char* wanted) {
    struct search {
        const char* wanted;
        GUID guid;
    } s{wanted, {}};
    DirectSoundEnumerateA(
        [](const GUID* guid, const char* description, const char*, void* context) {
            auto* s = static_cast<search*>(context);
            if (guid != nullptr && std::strcmp(description, s->wanted) == 0) {
                s->guid = *guid;
            }
            return true;
        },
        &s);
    return s.guid;
}

TEST_F(DirectSound, AGuidPlaysOnItsSinkAndNullOnTheDefault) {
    const GUID headphones = guid_of("Headphones");
    make_buffer(&headphones, 800);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(sim->opened_sink(), "sink_b");
    EXPECT_EQ(sim->opened_spec().rate, 8000);
    sim->free_run();  // a stop waits for the endpoint to take the piece it was given
    buffer->Stop();
    buffer->Release();
    // Cleared because make_buffer fills both pointers again and TearDown releases whatever is not
    // null.
    buffer = nullptr;
    sound->Release();
    sound = nullptr;
    // The same steps with a null guid must now reach sink_a, the default named in SetUp.
    make_buffer(nullptr, 800);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(sim->opened_sink(), "sink_a");
}

TEST_F(DirectSound, AnUnknownGuidIsRefused) {
    ASSERT_EQ(create_direct_sound_instance(CLSID_DirectSound8, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectSound8,
                                           reinterpret_cast<void**>(&sound)),
              DS_OK);
    const GUID unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(sound->Initialize(&unknown), DSERR_NODRIVER);
}

TEST_F(DirectSound, ThePlayCursorMovesAsTheEndpointTakesBytesAndSignalsEachOffsetPassed) {
    // At 16,000 bytes a second, 400 bytes last 25 ms. The offsets 199 and 399 are the last bytes
    // of the two halves, so an event is due once 200 or 400 bytes have been taken.
    make_buffer(nullptr, 400);
    IDirectSoundNotify* notify = nullptr;
    ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)), DS_OK);
    // Auto-reset events: a successful wait below also clears the event, so each later wait needs a
    // new signal.
    event_handle events[2] = {create_event(false, false), create_event(false, false)};
    const DSBPOSITIONNOTIFY positions[2] = {{199, events[0]}, {399, events[1]}};
    ASSERT_EQ(notify->SetNotificationPositions(2, positions), DS_OK);
    notify->Release();
    fill(0, 200, 0x11);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);

    // 10 ms pieces (160 bytes), cut at the byte after each offset.
    sim->give(160);
    ASSERT_TRUE(zorv::testing::eventually([&] { return sim->taken_size() == 160; }));
    uint32_t play = 0;
    // Checked apart from the bytes taken, since the cursor may follow them a moment later.
    ASSERT_TRUE(zorv::testing::eventually([&] {
        buffer->GetCurrentPosition(&play, nullptr);
        return play == 160;
    }));
    // The wait of 50 ms gives a signal sent too early time to show up.
    EXPECT_EQ(wait_for_single_object(events[0], 50), wait_timeout) << "offset 199 not passed yet";
    // 160 and 40 make 200 bytes, which passes offset 199 but not 399; the next 200 pass the second
    // one and complete the round.
    sim->give(40);
    EXPECT_EQ(wait_for_single_object(events[0], 5000), wait_object_0);
    EXPECT_EQ(wait_for_single_object(events[1], 0), wait_timeout);
    sim->give(200);
    EXPECT_EQ(wait_for_single_object(events[1], 5000), wait_object_0);
    // Block 0 as written, block 1 never written: zero.
    const auto taken = sim->taken();
    ASSERT_EQ(taken.size(), 400u);
    EXPECT_EQ(std::count(taken.begin(), taken.begin() + 200, 0x11), 200);
    EXPECT_EQ(std::count(taken.begin() + 200, taken.end(), 0), 200);
    // Looping: the cursor is back at 0.
    ASSERT_TRUE(zorv::testing::eventually([&] {
        buffer->GetCurrentPosition(&play, nullptr);
        return play == 0;
    }));
    // Playback must have stopped before the events are deleted, because a looping buffer would go
    // on setting them.
    sim->free_run();
    buffer->Stop();
    close_event(events[0]);
    close_event(events[1]);
}

TEST_F(DirectSound, LockWrapsIntoASecondRegionAndBadBuffersAreRefused) {
    make_buffer(nullptr, 400);
    void* first = nullptr;
    void* second = nullptr;
    uint32_t first_bytes = 0, second_bytes = 0;
    // 200 bytes from offset 300 of 400 give 100 up to the end and 100 from the start.
    ASSERT_EQ(buffer->Lock(300, 200, &first, &first_bytes, &second, &second_bytes, 0), DS_OK);
    EXPECT_EQ(first_bytes, 100u);
    EXPECT_EQ(second_bytes, 100u);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(buffer->Unlock(first, first_bytes, second, second_bytes), DS_OK);
    // Offset 400 is one past the last byte, so it is refused rather than wrapped to 0.
    EXPECT_EQ(buffer->Lock(400, 1, &first, &first_bytes, &second, &second_bytes, 0), DSERR_INVALIDPARAM);

    IDirectSoundBuffer* other = nullptr;
    // Three channels are refused although the size and the rest of the format are in order.
    WAVEFORMATEX odd = pcm_format(8000, 3);
    DSBUFFERDESC description{sizeof(DSBUFFERDESC), 0, 400, 0, &odd, {}};
    EXPECT_EQ(sound->CreateSoundBuffer(&description, &other, nullptr), DSERR_INVALIDPARAM);
    // The valid format is put back, so that the size alone is wrong: 401 bytes are 200 and a half
    // frames of 2 bytes.
    description.lpwfxFormat = &format;
    description.dwBufferBytes = 401;  // not whole frames
    EXPECT_EQ(sound->CreateSoundBuffer(&description, &other, nullptr), DSERR_INVALIDPARAM);
    EXPECT_EQ(other, nullptr);
}

}  // namespace
}  // namespace platform::audio
