// The live engine: opening and its failures, the parameter records, the recording paths, the host
// look-up, the sending rules and the dispatch of the media callback (with a fake send), and whole
// broadcasts to nginx's RTMP module with the recording converted, read back by ffprobe and ffmpeg.
#include "brelvantopc/core/live_engine.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/tests/live_engine_feeder.h"
#include "platform/text/wide_text.h"
#include "tests/support/eventually.h"
#include "tests/support/flv_recording_checks.h"
#include "tests/support/nginx_rtmp.h"
#include "tests/support/peer_programs.h"

// The tests' view of the engine's insides.
struct LiveEngineTestAccess {
    // Forces a state without going through Open, GoLive or Stop. The change can be posted to the
    // window like a real one, so tests empty the window afterwards before counting messages.
    static void SetState(CLiveEngine& e, LiveState s) { e.SetState(s); }
    // Sends a packet in through the static media callback, as the packer would. No engine is
    // passed, so one must be registered first. The whole packet is filled with the tag, which lets
    // a test recognise it later by its first byte.
    static void Queue(uint8_t tag, int length = 8) {
        std::vector<uint8_t> bytes(static_cast<size_t>(length), tag);
        CLiveEngine::OnMediaEvent(MEDIA_CALLBACK_PACKED_OUTPUT, reinterpret_cast<void*>(kPackerUser), length,
                                  bytes.data(), nullptr);
    }
    // Reads the first byte of each queued packet, oldest first. The send lock is held for the
    // whole walk, so the queue cannot change under it.
    static std::vector<uint8_t> Tags(CLiveEngine& e) {
        std::lock_guard<std::mutex> hold(e.m_sendLock);
        std::vector<uint8_t> tags;
        for (const SendPacket& p : e.m_sendQueue) {
            tags.push_back(p.bytes[0]);
        }
        return tags;
    }
};

namespace {

namespace fs = std::filesystem;
using brelvantopc::testing::feed;
using brelvantopc::testing::feed_plan;
using brelvantopc::testing::feed_result;
using platform::window::posted_message;
using zorv::testing::eventually;
using zorv::testing::nginx_rtmp_server;
using zorv::testing::run_program;
using zorv::testing::temp_folder;

using A = LiveEngineTestAccess;

// Registers the engine as the one the media callback serves, for the test's life.
struct registered {
    // The callback is static and finds its engine through this global pointer. Declare the object
    // after the engine: locals are destroyed in reverse order, so the pointer is cleared while the
    // engine still exists.
    explicit registered(CLiveEngine& e) { g_pLiveEngine.store(&e); }
    ~registered() { g_pLiveEngine.store(nullptr); }
};

// Takes all messages out of the window and keeps the state changes in order. A second call
// therefore reports what was posted since the first, and other messages taken on the way are lost.
std::vector<intptr_t> states_posted(platform::window::target& window) {
    std::vector<intptr_t> states;
    for (const posted_message& m : window.take_all()) {
        if (m.message == WM_LIVE_STATE) {
            states.push_back(m.wparam);
        }
    }
    return states;
}

// Takes calendar numbers and stores them as std::tm counts them, years from 1900 and months from
// 0: March 2026 becomes 126 and 2. Weekday and day of the year stay 0, so nothing may be derived
// from them.
std::tm fixed_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Sets up a small recording run. The size, sample rate and channels equal the defaults of
// feed_plan, so a feed with a default plan fits the engine. Call it before Open and make a test's
// own changes afterwards, because it overwrites these fields.
void configure(CLiveEngine& e, const std::string& folder) {
    e.m_bRecord = 1;
    e.m_nWidth = 320;
    e.m_nHeight = 240;
    e.m_nVideoBitRate = 600000;
    e.m_nAudioBitRate = 128000;
    e.m_nAudioChannels = 2;
    e.m_nAudioSampleRate = 48000;
    // Counted in seconds: Open multiplies it by the frame rate. One second keeps key frames
    // frequent, which the roll-over tests need because each new file starts with one.
    e.m_nKeyInterval = 1;
    e.m_strSaveFolder = platform::widen(folder);
}

// Searches subfolders too, since recordings lie in day folders. The iteration order is
// unspecified, hence the sort. A folder that does not exist makes the iterator throw, so callers
// check for that where it can happen.
std::vector<std::string> files_under(const std::string& folder, const std::string& extension) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == extension) {
            found.push_back(entry.path().string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// ---- opening -------------------------------------------------------------------------------

TEST(LiveEngineOpen, FailuresEndInStateZeroNamingWhatFailed) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    // A fixed clock makes the day folder's name known in advance, so the blocking file below can
    // take exactly that name.
    const std::tm when = fixed_time(2026, 3, 4, 14, 30, 5);
    // A file where the day folder should be: the writer cannot create the recording.
    fs::create_directory(dir.file("blocked"));
    std::ofstream(dir.file("blocked/2026-03-04")) << "a file, not a folder";
    // Each row spoils one thing in an otherwise working configuration and names the error text
    // that Open must leave behind.
    struct row {
        const char* name;
        std::function<void(CLiveEngine&)> set;
        const wchar_t* error;
    } rows[] = {
        {"blank save folder", [](CLiveEngine& e) { e.m_strSaveFolder = L"   "; }, live_error::save_folder_empty},
        {"save folder without its parent",
         [&](CLiveEngine& e) { e.m_strSaveFolder = platform::widen(dir.file("none/rec")); }, live_error::save_folder_bad},
        {"recording that cannot be created",
         [&](CLiveEngine& e) { e.m_strSaveFolder = platform::widen(dir.file("blocked")); }, live_error::writer_failed},
        {"no video size", [](CLiveEngine& e) { e.m_nWidth = 0; }, live_error::video_encoder_failed},
        {"no audio rate", [](CLiveEngine& e) { e.m_nAudioSampleRate = 0; }, live_error::audio_encoder_failed},
        {"RTMP without an address",
         [](CLiveEngine& e) {
             // The host is filled in so that the missing RTMP address is what stops Open.
             e.m_nTarget = LiveTargetRtmp;
             e.m_strHost = L"127.0.0.1";
         },
         live_error::no_rtmp_address},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        platform::window::target window;
        LiveEngineSeams seams;
        seams.localTime = [&] { return when; };
        CLiveEngine e(window.id(), seams);
        configure(e, dir.file("rec"));
        // Runs after configure, which would otherwise overwrite the setting the row has just
        // spoiled.
        r.set(e);
        EXPECT_EQ(e.Open(), 0);
        EXPECT_EQ(e.State(), LiveIdle);
        EXPECT_EQ(e.m_strLastError, r.error);
        // Even a failure found early is announced as opening and then idle, so a window that
        // follows the messages ends up in the right state.
        EXPECT_EQ(states_posted(window), (std::vector<intptr_t>{LiveOpening, LiveIdle}));
        // In some rows Open fails before this folder is needed, or uses another folder, and
        // files_under would throw on a missing one.
        if (fs::exists(dir.file("rec"))) {
            EXPECT_TRUE(files_under(dir.file("rec"), ".tmf").empty()) << "a failed Open leaves no recording";
        }
        // After a failed Open there is nothing to stop and nothing to take live: both calls return
        // 0.
        EXPECT_EQ(e.Stop(), 0);
        EXPECT_EQ(e.GoLive(), 0);
    }
}

TEST(LiveEngineOpen, ParameterWordsCarryTheCappedRatesAndTheKeyDistance) {
    // Video is capped at 20971520 and audio at 128000; a value at or under its cap passes
    // unchanged. The key distance is frame rate times interval, so 25 and 3 give 75. In the last
    // row the audio rate would be -1 as a signed number and slip under the cap.
    struct row {
        uint32_t video_in, audio_in;
        int rate, interval;
        zorv_word video_out, audio_out, key_distance;
    } rows[] = {
        {2944000, 128000, 25, 3, 2944000, 128000, 75},
        {30000000, 192000, 25, 3, 20971520, 128000, 75},
        {20971520, 96000, 30, 2, 20971520, 96000, 60},
        {500000, 4294967295u, 15, 1, 500000, 128000, 15},  // compared unsigned
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.video_in);
        platform::window::target window;
        CLiveEngine e(window.id());
        configure(e, "");
        // With recording off, Open succeeds although the save folder is empty; with it on, a blank
        // folder is an error.
        e.m_bRecord = 0;
        e.m_nVideoBitRate = r.video_in;
        e.m_nAudioBitRate = r.audio_in;
        e.m_nFrameRate = r.rate;
        e.m_nKeyInterval = r.interval;
        ASSERT_EQ(e.Open(), 1);
        const zorv_word* v = e.VideoParams();
        EXPECT_EQ(v[VIDEOENC_STREAM_TYPE], STREAM_TYPE_H264);
        EXPECT_EQ(v[VIDEOENC_WIDTH], 320);
        EXPECT_EQ(v[VIDEOENC_HEIGHT], 240);
        EXPECT_EQ(v[VIDEOENC_BITRATE], r.video_out);
        EXPECT_EQ(v[VIDEOENC_FRAME_RATE], r.rate);
        EXPECT_EQ(v[VIDEOENC_KEY_INTERVAL], r.key_distance);
        EXPECT_EQ(v[VIDEOENC_RATE_FACTOR], 3);
        EXPECT_EQ(v[VIDEOENC_THREADS], 8);
        EXPECT_EQ(v[VIDEOENC_SETTINGS], 0);
        EXPECT_NE(v[VIDEOENC_SYNQUEUE], 0);
        const zorv_word* a = e.AudioParams();
        EXPECT_EQ(a[AUDIOENC_STREAM_TYPE], STREAM_TYPE_AAC);
        EXPECT_EQ(a[AUDIOENC_IN_CHANNELS], 2);
        EXPECT_EQ(a[AUDIOENC_IN_SAMPLE_RATE], 48000);
        EXPECT_EQ(a[AUDIOENC_CHANNELS], 2);
        EXPECT_EQ(a[AUDIOENC_SAMPLE_RATE], 48000);
        EXPECT_EQ(a[AUDIOENC_BITRATE], r.audio_out);
        // Both encoders must be given the same queue, the one whose word was checked above to be
        // set.
        EXPECT_EQ(a[AUDIOENC_SYNQUEUE], v[VIDEOENC_SYNQUEUE]);
        // This value differs from kSynqueueUser. The dispatch test shows that encoded audio
        // arriving with user 1 is ignored, so a frame is handled when it comes from the queue and
        // not a second time from the encoder.
        EXPECT_EQ(a[AUDIOENC_USER], 1);
        // The time of two pictures in whole milliseconds, rounded down: 80 at 25 pictures a
        // second, 66 at 30 and 133 at 15.
        EXPECT_EQ(e.BframeDelayMs(), 2000 / r.rate);
        EXPECT_EQ(states_posted(window), (std::vector<intptr_t>{LiveOpening, LiveOpened}));
    }
}

TEST(LiveEngineOpen, OfflineRunsRecordingOnlyAndStopOutsideARunDoesNothing) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    platform::window::target window;
    CLiveEngine e(window.id());
    // Without this the packet queued below would reach no engine at all, and the check that it is
    // ignored would prove nothing.
    registered reg(e);
    configure(e, dir.path());
    // With nothing recorded there is nothing to convert, so Stop passes from stopping straight to
    // idle and the saving state is absent from the list below.
    e.m_bRecord = 0;
    EXPECT_EQ(e.Stop(), 0);
    ASSERT_EQ(e.Open(), 1);
    EXPECT_EQ(e.Stop(), 0);  // state 5
    // An opened engine that is not yet live answers -1, unlike a started one with too few packets,
    // which answers 0.
    EXPECT_EQ(e.SendQueued(), -1);
    ASSERT_EQ(e.GoLive(), 1);
    // A second GoLive is refused and must leave the running state as it is.
    EXPECT_EQ(e.GoLive(), 0);
    EXPECT_EQ(e.State(), LiveRecordingOnly);
    A::Queue(1);
    EXPECT_EQ(e.QueuedPackets(), 0u) << "offline, packed output is ignored";
    EXPECT_EQ(e.Stop(), 1);
    EXPECT_EQ(states_posted(window),
              (std::vector<intptr_t>{LiveOpening, LiveOpened, LiveRecordingOnly, LiveStopping, LiveIdle}));
    av_picture* p = create_av_picture(320, 240, ZORV_FOURCC('Y', 'U', 'Y', '2'));
    EXPECT_EQ(e.EncodeVideoFrame(p, 1000), -1) << "producers are refused once stopped";
    // The picture is given back in two steps, as in the feeder: release_av_picture first, then
    // free for the structure itself.
    release_av_picture(p);
    std::free(p);
}

TEST(LiveEngineOpen, AnEngineOutsideStateZeroIsNotOpenedAgain) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    platform::window::target window;
    CLiveEngine e(window.id());
    registered reg(e);
    configure(e, dir.path());
    ASSERT_EQ(e.Open(), 1);
    ASSERT_EQ(e.GoLive(), 1);
    const std::wstring recording = e.CurrentRecording();
    ASSERT_FALSE(recording.empty());
    // Drops the messages of the regular start, so that the check further down sees just what the
    // second Open posts.
    window.take_all();

    // A second start while running: other settings, and the running recording and encoders stay.
    e.m_nWidth = 640;
    e.m_nHeight = 480;
    EXPECT_EQ(e.Open(), 0);
    EXPECT_EQ(e.State(), LiveRecordingOnly);
    EXPECT_EQ(e.CurrentRecording(), recording);
    // The parameter record was filled by the first Open. It keeps the width of 320 although the
    // member now says 640.
    EXPECT_EQ(e.VideoParams()[VIDEOENC_WIDTH], 320);
    EXPECT_EQ(files_under(dir.path(), ".tmf").size(), 1u);
    EXPECT_TRUE(states_posted(window).empty());
    // Being refused because the engine is busy is not recorded as an error; the text stays empty.
    EXPECT_TRUE(e.m_strLastError.empty());

    // The remaining states other than idle, forced one after the other. Recording only was covered
    // above by the real run.
    for (LiveState s : {LiveOnAir, LiveStarted, LiveOpening, LiveOpened, LiveReconnecting, LiveReconnectFailed,
                        LiveStopping, LiveSaving}) {
        SCOPED_TRACE(s);
        A::SetState(e, s);
        // Forcing the state can post a message of its own, which must not be taken for one from
        // Open.
        window.take_all();
        EXPECT_EQ(e.Open(), 0);
        EXPECT_EQ(e.State(), s);
        EXPECT_EQ(e.CurrentRecording(), recording);
        EXPECT_TRUE(states_posted(window).empty());
    }
    // Goes back to the state the real run was in, so that Stop finds a running broadcast and
    // closes its recording.
    A::SetState(e, LiveRecordingOnly);
    EXPECT_EQ(e.Stop(), 1);
    // Stop returns while the conversion may still be running. Waiting for idle keeps the engine
    // and the temporary folder in place until the worker is done with them.
    EXPECT_TRUE(eventually([&] { return e.State() == LiveIdle; }));
}

// ---- recording paths and the host ------------------------------------------------------------

TEST(LiveEngineRecordPath, DayFolderAndTimeNameWithASuffixForATakenName) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    std::tm now = fixed_time(2026, 3, 4, 14, 30, 5);
    LiveEngineSeams seams;
    // Captures the time by reference, so assigning to it later moves the engine's clock.
    seams.localTime = [&] { return now; };
    CLiveEngine e(platform::window::no_window, seams);
    // The trailing blanks must be trimmed: the paths expected below have none.
    e.m_strSaveFolder = platform::widen(dir.path()) + L"  ";
    const std::string day = dir.file("2026-03-04");
    // Asking for a path also creates the day folder, which is why the test can write files into it
    // right afterwards.
    EXPECT_EQ(platform::narrow(e.MakeRecordPath()), day + "/Vemo143005.tmf");
    EXPECT_TRUE(fs::is_directory(day));
    std::ofstream(day + "/Vemo143005.tmf") << "x";
    EXPECT_EQ(platform::narrow(e.MakeRecordPath()), day + "/Vemo143005_2.tmf");
    std::ofstream(day + "/Vemo143005_2.mp4") << "converted";  // its .tmf is gone, its .mp4 stays
    // A name is taken when either its .tmf or its .mp4 exists. Handing out _2 again would lead to
    // a second conversion with the name of a finished film.
    EXPECT_EQ(platform::narrow(e.MakeRecordPath()), day + "/Vemo143005_3.tmf");
    now = fixed_time(2026, 3, 5, 0, 0, 1);  // after midnight
    // The folder follows the date of the call, and the numbering starts afresh there. Hours,
    // minutes and seconds keep their leading zeros.
    EXPECT_EQ(platform::narrow(e.MakeRecordPath()), dir.file("2026-03-05") + "/Vemo000001.tmf");
}

// A failed look-up gives an empty string and no other signal. The .invalid domain is reserved and
// has no hosts, so those rows fail on a machine with a network as well as on one without.
TEST(LiveEngineHost, DottedAddressesStayNamesAreLookedUp) {
    EXPECT_EQ(ResolveHost(L"192.0.2.7"), L"192.0.2.7");
    EXPECT_EQ(ResolveHost(L""), L"");
    EXPECT_EQ(ResolveHost(L"localhost"), L"127.0.0.1");
    EXPECT_EQ(ResolveHost(L"no-such-host.invalid"), L"");
    EXPECT_EQ(ResolveHost(L"1no-such-host.invalid"), L"") << "a name beginning with a digit is looked up too";
}

// ---- sending rules and dispatch ------------------------------------------------------------

TEST(LiveEngineSending, PassesSendFromFourQueuedDropBeyond4800AndStopWhenStopping) {
    std::vector<uint8_t> sent;
    bool failing = false;
    platform::window::target window;
    LiveEngineSeams seams;
    // Stands in for the connection: it notes the tag of each packet sent and returns 1, or returns
    // -1 without noting anything once the test sets the flag.
    seams.send = [&](const uint8_t* data, int) {
        if (failing) {
            return -1;
        }
        sent.push_back(data[0]);
        return 1;
    };
    CLiveEngine e(window.id(), seams);
    registered reg(e);
    // An engine without a target ignores packed output, so one is set even though the connection
    // is a fake.
    e.m_nTarget = LiveTargetRtmp;
    // Starts in the state GoLive would have reached, without opening encoders or connecting.
    A::SetState(e, LiveStarted);
    window.take_all();
    for (uint8_t t = 1; t <= 3; ++t) {
        A::Queue(t);
    }
    EXPECT_EQ(e.SendQueued(), 0) << "three packets wait for a fourth";
    EXPECT_TRUE(sent.empty());
    A::Queue(4);
    // A pass goes on while at least four packets are queued and so leaves three behind. With four
    // queued it sends one, the oldest.
    EXPECT_EQ(e.SendQueued(), 1);
    EXPECT_EQ(sent, (std::vector<uint8_t>{1}));
    // The first packet that gets through is what turns a started engine into one on air.
    EXPECT_EQ(e.State(), LiveOnAir);
    EXPECT_EQ(A::Tags(e), (std::vector<uint8_t>{2, 3, 4}));
    A::Queue(5);
    EXPECT_EQ(e.SendQueued(), 1);
    EXPECT_EQ(states_posted(window), (std::vector<intptr_t>{LiveOnAir})) << "posted once";

    e.ClearSendQueue();
    sent.clear();
    // Tags run from 0 to 250 and repeat. Of 4801 packets the first, with tag 0, is beyond the
    // limit of 4800 and is dropped; a pass then sends 4797 and leaves three. The first tag sent
    // must therefore be 1.
    for (int i = 0; i < 4801; ++i) {
        A::Queue(static_cast<uint8_t>(i % 251));
    }
    EXPECT_EQ(e.SendQueued(), 4801 - 1 - 3);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), 1) << "the oldest packet was dropped";
    EXPECT_EQ(e.QueuedPackets(), 3u);

    // A fourth packet is needed, because with three the pass would not try to send at all and the
    // failure would not be seen.
    A::Queue(9);
    failing = true;
    A::SetState(e, LiveStopping);
    const auto before = A::Tags(e);
    // The result is 1 although the packet stays in the queue, so it must not be read as the number
    // of packets delivered.
    EXPECT_EQ(e.SendQueued(), 1);
    EXPECT_EQ(A::Tags(e), before) << "the failed packet stays queued";
    EXPECT_EQ(e.State(), LiveStopping) << "no reconnection while stopping";
    e.ClearSendQueue();
    EXPECT_EQ(e.QueuedPackets(), 0u);
    // The state was forced without an Open, so it is put back by hand before the engine is
    // destroyed.
    A::SetState(e, LiveIdle);
}

TEST(LiveEngineDispatch, OnlyQueueFramesInRunningStatesAreHandled) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    platform::window::target window;
    CLiveEngine e(window.id());
    registered reg(e);
    configure(e, dir.path());
    // With recording off, the made-up payloads below have no file to go to.
    e.m_bRecord = 0;
    ASSERT_EQ(e.Open(), 1);
    uint8_t adts[16] = {0xFF, 0xF1};
    zorv_word info[AUDIO_FRAME_INFO_WORDS] = {0, 0, 1, 1000, 0, 0};
    media_frame video{};
    video.payload = adts;
    video.size = 8;
    video.media_type = 2;
    video.stream_type = STREAM_TYPE_H264;
    video.timescale = 90;
    const auto audio_event = [&](intptr_t user) {
        return CLiveEngine::OnMediaEvent(MEDIA_CALLBACK_ENCODED_AUDIO, reinterpret_cast<void*>(user), 16, adts, info);
    };
    // A video event brings its frame as a media_frame in the last argument, with no data pointer
    // and a length of 0. An audio event brings the bytes themselves and uses the last argument for
    // the info words.
    const auto video_event = [&](intptr_t user) {
        return CLiveEngine::OnMediaEvent(MEDIA_CALLBACK_ENCODED_VIDEO, reinterpret_cast<void*>(user), 0, nullptr,
                                         &video);
    };
    // Outside a running broadcast a frame is refused with -1, and that includes an engine that is
    // opened but not yet live.
    for (LiveState s : {LiveOpened, LiveStopping, LiveSaving, LiveIdle}) {
        A::SetState(e, s);
        EXPECT_EQ(audio_event(kSynqueueUser), -1) << s;
        EXPECT_EQ(video_event(kSynqueueUser), -1) << s;
    }
    for (LiveState s : {LiveRecordingOnly, LiveOnAir, LiveStarted, LiveReconnecting, LiveReconnectFailed}) {
        A::SetState(e, s);
        EXPECT_EQ(audio_event(kSynqueueUser), 0) << s;
        EXPECT_EQ(video_event(kSynqueueUser), 0) << s;
        // An unknown user value gives 0 and not -1: the event is passed over, not refused.
        EXPECT_EQ(audio_event(1), 0) << "another user value is ignored";
    }
    // The engine is still in the last running state of the loop. A frame without its info words
    // gives 0 here, so it is passed over without a refusal.
    EXPECT_EQ(CLiveEngine::OnMediaEvent(MEDIA_CALLBACK_ENCODED_AUDIO, reinterpret_cast<void*>(kSynqueueUser), 16, adts,
                                        nullptr),
              0);
    // A conversion's report never moves the state: the worker does when the final file is done.
    A::SetState(e, LiveSaving);
    CLiveEngine::OnMediaEvent(MEDIA_CALLBACK_CONVERSION, nullptr, ZORV_CONVERSION_FINISHED, nullptr, nullptr);
    EXPECT_EQ(e.State(), LiveSaving);
    A::SetState(e, LiveIdle);
}

// ---- whole broadcasts --------------------------------------------------------------------------

struct probed_packet {
    double pts = 0;
    double dts = 0;
    bool key = false;
};

// Lists the packets of one stream in file order; the selector is "v" or "a" as ffprobe takes it.
// Times arrive as text in seconds.
std::vector<probed_packet> packets_of(const std::string& path, const char* stream) {
    const Json::Value probe =
        zorv::testing::ffprobe_json({"-select_streams", stream, "-show_entries", "packet=pts_time,dts_time,flags"}, path);
    std::vector<probed_packet> packets;
    for (const Json::Value& p : probe["packets"]) {
        probed_packet q;
        q.pts = std::atof(p["pts_time"].asCString());
        // Where ffprobe reports no decoding time, the presentation time stands in, so the order
        // checks still have a number to compare.
        q.dts = p.isMember("dts_time") ? std::atof(p["dts_time"].asCString()) : q.pts;
        q.key = p["flags"].asString().find('K') != std::string::npos;
        packets.push_back(q);
    }
    return packets;
}

// Seconds from the file's zero of the brightest picture and of the loudest sound.
struct av_marks {
    // Both stay -1 until a mark has been found.
    double flash = -1;
    double click = -1;
};

// Decodes the whole file twice, once for pictures and once for sound, and puts both marks on the
// file's own clock. The rate must be that of the recorded sound, because the decoder is not asked
// to resample.
av_marks find_marks(const std::string& path, int rate) {
    av_marks m;
    const Json::Value frames =
        zorv::testing::ffprobe_json({"-select_streams", "v", "-show_entries", "frame=best_effort_timestamp_time"}, path);
    std::string gray;
    // Passthrough keeps ffmpeg from repeating or dropping pictures, so the picture at index i
    // belongs to the frame at index i in the list of times. Shrinking to 16 by 12 gray pixels
    // keeps the output small: 192 bytes a picture.
    run_program({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:v", "-fps_mode", "passthrough", "-s",
                 "16x12", "-pix_fmt", "gray", "-f", "rawvideo", "-"},
                &gray);
    const size_t picture = 16 * 12;
    double best = -1;
    for (size_t i = 0; i < gray.size() / picture && i < frames["frames"].size(); ++i) {
        double sum = 0;
        for (size_t k = 0; k < picture; ++k) {
            // A plain char may be signed, and bright pixels would then count as negative numbers.
            sum += static_cast<uint8_t>(gray[i * picture + k]);
        }
        // Strictly greater, so the first of several equally bright pictures wins. The feeder's
        // flash has luma 235 everywhere, against 40 to 71 in the background of its other pictures.
        if (sum > best) {
            best = sum;
            m.flash = std::atof(frames["frames"][static_cast<int>(i)]["best_effort_timestamp_time"].asCString());
        }
    }
    const Json::Value stream =
        zorv::testing::ffprobe_json({"-select_streams", "a", "-show_entries", "stream=start_time"}, path);
    // Raw samples carry no times. The stream's start has to be added to the position, or sound
    // that begins after the file's zero would seem too early.
    const double start = std::atof(stream["streams"][0]["start_time"].asCString());
    std::string pcm;
    run_program({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:a", "-ac", "1", "-f", "s16le", "-"}, &pcm);
    int peak = -1;
    size_t at = 0;
    // Two bytes make one sample, since the sound was mixed down to one channel. The click stands
    // out at 32000, while the tone peaks near 6553.
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, pcm.data() + i, 2);
        if (std::abs(v) > peak) {
            peak = std::abs(v);
            at = i / 2;
        }
    }
    // For example, sample 96000 at a rate of 48000 lies two seconds after the start of the stream.
    m.click = start + static_cast<double>(at) / rate;
    return m;
}

// What every file of a broadcast must show: both streams, stamps that never go back, a decode
// without errors, a key frame first, and a flash and its click together.
void expect_clean_recording(const std::string& path, size_t pictures, size_t audio_frames, bool marks) {
    SCOPED_TRACE(path);
    const auto video = packets_of(path, "v");
    const auto audio = packets_of(path, "a");
    EXPECT_EQ(video.size(), pictures);
    // Zero means that the caller does not know the number of audio frames, and the count is left
    // unchecked.
    if (audio_frames != 0) {
        EXPECT_EQ(audio.size(), audio_frames);
    }
    // The line below needs a first packet. A failed ASSERT leaves this helper but not the test
    // that called it.
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().key);
    for (size_t i = 1; i < video.size(); ++i) {
        // Video is compared by decoding time, because with B-frames the presentation times may go
        // back from packet to packet. Audio is not reordered, so its presentation times serve.
        EXPECT_GT(video[i].dts, video[i - 1].dts) << "video packet " << i;
    }
    for (size_t i = 1; i < audio.size(); ++i) {
        EXPECT_GT(audio[i].pts, audio[i - 1].pts) << "audio packet " << i;
    }
    EXPECT_EQ(zorv::testing::ffmpeg_decode_errors(path), "");
    if (marks) {
        const av_marks m = find_marks(path, 48000);
        // The tolerance is half the 40 ms between two pictures, so a mark that is off by a whole
        // picture fails.
        EXPECT_NEAR(m.flash, m.click, 0.020) << "flash at " << m.flash << " s, click at " << m.click << " s";
    }
}

// AAC frames of n sample frames once drained: one per 1024 begun, after the codec's priming frame.
size_t aac_frames_of(int64_t samples) { return static_cast<size_t>((samples + 1023) / 1024 + 1); }

TEST(LiveEngineBroadcast, PublishesToNginxRecordsAndConvertsEveryFrame) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    // The server writes to a folder of its own, so the searches for .tmf and .mp4 files see just
    // what the engine made.
    temp_folder server_dir;
    nginx_rtmp_server server(server_dir);
    ASSERT_TRUE(server.ok()) << server.log();
    platform::window::target window;
    {
        CLiveEngine e(window.id());
        registered reg(e);
        configure(e, dir.path());
        e.m_nTarget = LiveTargetRtmp;
        e.m_strHost = L"127.0.0.1";
        e.m_nPort = server.port();
        e.m_nTube = 4321;
        e.m_strRtmpAddress = platform::widen(server.url("engine"));
        ASSERT_EQ(e.Open(), 1) << platform::narrow(e.m_strLastError);
        ASSERT_EQ(e.GoLive(), 1);
        // Blocks for about seven seconds, 175 pictures of 40 ms, with the flash four seconds in.
        // The 175 sound blocks hold 336000 sample frames, which makes 329 AAC frames and the
        // priming one: 330.
        const feed_result fed = feed(e, {.pictures = 175, .flash_picture = 100});
        EXPECT_EQ(fed.refused, 0);
        EXPECT_EQ(e.State(), LiveOnAir);
        ASSERT_EQ(e.Stop(), 1);
        // Stop has returned, but the conversion runs on in the background and the state turns idle
        // when it is finished.
        EXPECT_TRUE(eventually([&] { return e.State() == LiveIdle; }, 30000));
        EXPECT_EQ(states_posted(window), (std::vector<intptr_t>{LiveOpening, LiveOpened, LiveStarted, LiveOnAir,
                                                                LiveStopping, LiveSaving, LiveIdle}));
        EXPECT_TRUE(files_under(dir.path(), ".tmf").empty());
        const auto mp4 = files_under(dir.path(), ".mp4");
        ASSERT_EQ(mp4.size(), 1u);
        // The MP4 writer starts each track at its own zero, so the flash and the click are compared
        // where both media share one clock: in the stream.
        expect_clean_recording(mp4[0], static_cast<size_t>(fed.pictures), aac_frames_of(fed.samples), false);
        // The server's recording is read after the server has seen the connection end, so that its
        // last frames are in the file.
        ASSERT_TRUE(server.wait_for_disconnect(1, std::chrono::seconds(10))) << server.log();
        // The stream must hold as many frames as were fed, so what was still queued at Stop has to
        // be sent before the connection closes.
        expect_clean_recording(server.recording("engine"), static_cast<size_t>(fed.pictures),
                               aac_frames_of(fed.samples), true);
    }
}

TEST(LiveEngineRollOver, SeveralFilesEachFromAKeyFrameHoldEveryFrame) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    platform::window::target window;
    int clock_calls = 0;
    const std::tm before_midnight = fixed_time(2026, 3, 4, 23, 59, 59);
    const std::tm after_midnight = fixed_time(2026, 3, 5, 0, 0, 0);
    LiveEngineSeams seams;
    // The first two questions get the old day and the later ones the new day, so the files of one
    // run spread over two day folders.
    seams.localTime = [&] { return ++clock_calls <= 2 ? before_midnight : after_midnight; };
    // Small enough that a few seconds of video fill several files.
    seams.rolloverBytes = 20000;
    // The third key frame finds its file full: it must open the next file.
    int key_frames = 0;
    // Tested just against null, to tell that the refusal has happened. Whether the next call goes
    // to a new file is judged by that writer's item count.
    zorv_word* full_writer = nullptr;
    zorv_word refused_data = 0;
    bool next_seen = false;
    bool next_fresh = false;  // the writer had described no video yet: a new file
    zorv_word next_data = 0;
    // Wraps the real writer. The third key frame is refused as if the file were full, without
    // being written, and the call after that is examined: it must bring the same data to a fresh
    // writer.
    seams.writeWriter = [&](zorv_word* w) -> zorv_word {
        // Stands before the refusal, so the refusing call itself is not taken for the one that
        // follows it.
        if (full_writer != nullptr && !next_seen) {
            next_seen = true;
            next_fresh = w[ZORV_WRITER_VIDEO_ITEMS_ADDED] == 0;
            next_data = w[ZORV_WRITER_DATA];
        }
        // The counter moves for video key frames alone, and it equals 3 just once: the refused
        // frame counts as the fourth when it comes again, and is written.
        if (w[ZORV_WRITER_MEDIA] == 2 && w[ZORV_WRITER_KEY] == 1 && ++key_frames == 3) {
            full_writer = w;
            refused_data = w[ZORV_WRITER_DATA];
            return ZORV_WRITER_FULL;
        }
        return zorv_write_writer(w);
    };
    {
        CLiveEngine e(window.id(), seams);
        registered reg(e);
        configure(e, dir.path());
        ASSERT_EQ(e.Open(), 1);
        ASSERT_EQ(e.GoLive(), 1);
        // Not paced by the clock, but the stamps still advance by 40 ms, so the files hold six
        // seconds of broadcast.
        const feed_result fed = feed(e, {.pictures = 150, .real_time = false});
        ASSERT_EQ(e.Stop(), 1);  // conversions of earlier files may still run
        EXPECT_TRUE(eventually([&] { return e.State() == LiveIdle; }, 60000));
        EXPECT_TRUE(files_under(dir.path(), ".tmf").empty());
        const auto mp4 = files_under(dir.path(), ".mp4");
        ASSERT_GE(mp4.size(), 4u);
        EXPECT_TRUE(fs::is_directory(dir.file("2026-03-04")));
        EXPECT_TRUE(fs::is_directory(dir.file("2026-03-05")));
        EXPECT_TRUE(next_fresh) << "a full file rolls over";
        EXPECT_EQ(next_data, refused_data) << "the refused frame opens the next file";
        // The files are added up because a frame lost or written twice where one file ends and the
        // next begins would not show in any single file.
        size_t video = 0;
        size_t audio = 0;
        for (const std::string& f : mp4) {
            const auto v = packets_of(f, "v");
            video += v.size();
            audio += packets_of(f, "a").size();
            // The file's own count is passed in, so here that check is met by itself. What matters
            // is the key frame at the start, the order of the stamps and the clean decode.
            expect_clean_recording(f, v.size(), 0, false);
        }
        EXPECT_EQ(video, static_cast<size_t>(fed.pictures));
        // The encoder runs on across the files, so its priming frame counts once for the whole
        // broadcast and not once per file.
        EXPECT_EQ(audio, aac_frames_of(fed.samples));
    }
}

}  // namespace

namespace {

// The server must already be running, because its port and address are read here. The stream name
// "engine" is the one under which the tests ask the server for its recording.
void configure_rtmp(CLiveEngine& e, const std::string& folder, const nginx_rtmp_server& server) {
    configure(e, folder);
    e.m_nTarget = LiveTargetRtmp;
    e.m_strHost = L"127.0.0.1";
    e.m_nPort = server.port();
    e.m_nTube = 4321;
    e.m_strRtmpAddress = platform::widen(server.url("engine"));
}

TEST(LiveEngineReconnect, AServerRestartedMidBroadcastGetsANewCleanStreamAndTheRecordingNoGap) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    temp_folder server_dir;
    nginx_rtmp_server server(server_dir, true);
    ASSERT_TRUE(server.ok()) << server.log();
    platform::window::target window;
    CLiveEngine e(window.id());
    registered reg(e);
    configure_rtmp(e, dir.path(), server);
    ASSERT_EQ(e.Open(), 1);
    ASSERT_EQ(e.GoLive(), 1);
    // Runs beside the feed, which blocks this thread. An ASSERT that fails in here ends just the
    // lambda.
    std::thread cut([&] {
        // Once live, the server dies and stays away for 3.5 s.
        ASSERT_TRUE(eventually([&] { return e.State() == LiveOnAir; }, 20000));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_TRUE(server.restart(std::chrono::milliseconds(3500))) << server.log();
    });
    // The flash comes at 12 s. The cut comes about a second after going live and the reconnection
    // some seven seconds later, so the flash falls into the second stream, where the marks are
    // compared.
    const feed_result fed = feed(e, {.pictures = 375, .flash_picture = 300});  // 15 s, the flash after the cut
    // Joined before the next ASSERT: leaving the test with a thread still joinable would end the
    // whole program.
    cut.join();
    EXPECT_EQ(fed.refused, 0);
    // Stop is called once the engine is back on air, so that the list of states below has a fixed
    // order.
    EXPECT_TRUE(eventually([&] { return e.State() == LiveOnAir; }, 20000));
    ASSERT_EQ(e.Stop(), 1);
    EXPECT_TRUE(eventually([&] { return e.State() == LiveIdle; }, 30000));
    EXPECT_EQ(states_posted(window), (std::vector<intptr_t>{LiveOpening, LiveOpened, LiveStarted, LiveOnAir,
                                                            LiveReconnecting, LiveOnAir, LiveStopping, LiveSaving,
                                                            LiveIdle}));
    // Attempts at once, after 1 s and after 3 s: the one after 7 s finds the server back.
    EXPECT_GE(e.ReconnectAttempts(), 2);
    EXPECT_LE(e.ReconnectAttempts(), 4);

    const auto mp4 = files_under(dir.path(), ".mp4");
    ASSERT_EQ(mp4.size(), 1u);
    // The recording does not depend on the connection and holds the outage too: 375 blocks are
    // 720000 sample frames, so 704 AAC frames and the priming one are expected.
    expect_clean_recording(mp4[0], static_cast<size_t>(fed.pictures), aac_frames_of(fed.samples), false);
    ASSERT_TRUE(server.wait_for_disconnect(1, std::chrono::seconds(10))) << server.log();
    const auto streams = server.recordings();
    // One file for each connection: the first ends at the cut, the second begins with the
    // reconnection.
    ASSERT_EQ(streams.size(), 2u);
    const auto video = packets_of(streams[1], "v");
    ASSERT_GT(video.size(), 50u);
    zorv::testing::flv_expectation x;
    x.sample_rate = 48000;
    zorv::testing::expect_flv_streams(streams[1], x);  // the headers and the metadata came first
    expect_clean_recording(streams[1], video.size(), 0, true);
}

TEST(LiveEngineStop, AServerThatStopsReadingDelaysStopOnlyByTheSendBound) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    temp_folder server_dir;
    nginx_rtmp_server server(server_dir);
    ASSERT_TRUE(server.ok()) << server.log();
    platform::window::target window;
    CLiveEngine e(window.id());
    registered reg(e);
    configure_rtmp(e, dir.path(), server);
    // More than the usual rate, so the socket buffers fill sooner once the server no longer reads.
    e.m_nVideoBitRate = 2000000;
    ASSERT_EQ(e.Open(), 1);
    ASSERT_EQ(e.GoLive(), 1);
    // A process halted by SIGSTOP keeps its connection open. The kernel goes on taking bytes until
    // the buffers are full, and from then on a send waits instead of failing, which is the case
    // this test is after.
    std::thread pause([&] {
        ASSERT_TRUE(eventually([&] { return e.State() == LiveOnAir; }, 20000));
        ::kill(server.pid(), SIGSTOP);
    });
    const feed_result fed = feed(e, {.pictures = 350});  // 14 s, the server silent from about 5 s on
    pause.join();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(e.Stop(), 1);
    const auto took = std::chrono::steady_clock::now() - before;
    // Measures Stop alone. The server is still halted here, so the call has to give up on the
    // unsent packets by itself.
    EXPECT_LT(took, std::chrono::seconds(25));
    ::kill(server.pid(), SIGCONT);
    EXPECT_TRUE(eventually([&] { return e.State() == LiveIdle; }, 30000));
    const auto mp4 = files_under(dir.path(), ".mp4");
    ASSERT_EQ(mp4.size(), 1u);
    EXPECT_TRUE(files_under(dir.path(), ".tmf").empty());
    // The stream was cut short, but the recording must hold everything that was fed.
    expect_clean_recording(mp4[0], static_cast<size_t>(fed.pictures), aac_frames_of(fed.samples), false);
}

}  // namespace

namespace {

// The upload server of the tests: takes connections one after the other on a loopback port,
// refuses the first POST (403) and accepts the later ones, keeping every byte each connection sent.
class upload_stand_in {
public:
    // Binds to port 0, so the system picks a free port, and reads the choice back. If a step
    // fails, the port stays 0, which the test checks before it goes on.
    upload_stand_in() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
            port_ = ntohs(a.sin_port);
        }
        // Started last, when the listener and the port are set, because the thread uses the
        // listener at once.
        worker_ = std::thread([this] { serve(); });
    }
    ~upload_stand_in() {
        // The flag goes first, then the shutdown wakes a waiting accept. The descriptor is closed
        // after the join, when the thread no longer uses it.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        worker_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    // Returns a copy made under the lock, so a test may look at it while the server is still
    // receiving.
    std::vector<std::string> connections() {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }

private:
    // Serves one connection until the client closes it or the server is stopped. The counter n
    // tells the first connection, which is refused, from the later ones.
    void serve() {
        for (int n = 0; !stopping_; ++n) {
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                // Added before any byte arrives, so the last entry belongs to the current
                // connection and one that sends nothing still counts.
                received_.emplace_back();
            }
            bool replied = false;
            char buffer[65536];
            for (;;) {
                // The wait ends after 100 ms at the latest, so a silent client cannot keep the
                // destructor waiting for long.
                pollfd p{c, POLLIN, 0};
                if (stopping_ || ::poll(&p, 1, 100) < 0) {
                    break;
                }
                if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t got = ::recv(c, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                std::lock_guard<std::mutex> hold(lock_);
                received_.back().append(buffer, static_cast<size_t>(got));
                // Searches everything received so far, so the blank line is found even when it is
                // split between two reads. After the reply, reading goes on and later bytes are
                // kept.
                if (!replied && received_.back().find("\r\n\r\n") != std::string::npos) {
                    replied = true;
                    const char* reply = n == 0 ? "HTTP/1.0 403 Forbidden\r\n\r\n" : "HTTP/1.0 200 OK\r\n\r\n";
                    ::send(c, reply, std::strlen(reply), MSG_NOSIGNAL);
                }
            }
            ::close(c);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<std::string> received_;
    std::thread worker_;
};

struct interleaved {
    uint8_t channel = 0;
    uint32_t stamp = 0;
    // Counts the whole packet, including the four bytes of '$', channel and length.
    size_t size = 0;
    uint8_t medium = 0;  // media packets: 1 audio, 2 video (from the extension)
    uint32_t dts = 0;    // media packets: the DTS of the extension
};

// The packets behind the head; false when the bytes do not split into whole '$' packets.
bool split_interleaved(const std::string& bytes, size_t from, std::vector<interleaved>* out) {
    size_t at = from;
    // Twelve bytes are needed to read the length and the stamp. A shorter rest at the end is left
    // out without making the result false.
    while (at + 12 <= bytes.size()) {
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        if (b[0] != '$') {
            return false;
        }
        // The length field does not count the four bytes before the payload: a field of 100 means
        // a packet of 104 bytes, and the next '$' is expected there.
        const size_t length = static_cast<size_t>(b[2] << 8 | b[3]) + 4;
        if (at + length > bytes.size()) {
            break;  // cut off when the connection ended
        }
        // Channel 0 has no extension to read. The others need 28 bytes, because the last byte of
        // the DTS is x[15], which is byte 27 of the packet.
        const uint8_t medium = b[1] != 0x00 && length >= 12 + 16 ? b[12 + 5] : 0;
        const uint8_t* x = b + 12;
        const uint32_t dts = medium != 0 ? static_cast<uint32_t>(x[12] << 24 | x[13] << 16 | x[14] << 8 | x[15]) : 0;
        out->push_back({b[1], static_cast<uint32_t>(b[8] << 24 | b[9] << 16 | b[10] << 8 | b[11]), length, medium, dts});
        at += length;
    }
    return true;
}

TEST(LiveEngineUpload, TheHeadByteForByteThenTheSdpAndPacketsInOrderAfterARefusedPost) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    upload_stand_in server;
    ASSERT_NE(server.port(), 0);
    platform::window::target window;
    CLiveEngine e(window.id());
    registered reg(e);
    configure(e, dir.path());
    // Without a recording there is no conversion, so the engine is idle as soon as Stop returns
    // and the test need not wait for it.
    e.m_bRecord = 0;
    e.m_nTarget = LiveTargetUpload;
    e.m_strHost = L"localhost";
    e.m_nPort = server.port();
    e.m_nTube = 4321;
    ASSERT_EQ(e.Open(), 1) << platform::narrow(e.m_strLastError);
    EXPECT_EQ(e.ResolvedHost(), L"127.0.0.1");
    ASSERT_EQ(e.GoLive(), 1);
    // Nine seconds of pictures, which leaves time for the refused attempt and the one that
    // follows.
    feed(e, {.pictures = 225});
    EXPECT_TRUE(eventually([&] { return e.State() == LiveOnAir; }, 20000));
    ASSERT_EQ(e.Stop(), 1);
    EXPECT_EQ(e.State(), LiveIdle);
    const std::vector<intptr_t> states = states_posted(window);
    // Looks for the state anywhere in the list, since the number of attempts is not fixed.
    EXPECT_NE(std::find(states.begin(), states.end(), LiveReconnecting), states.end());
    EXPECT_GE(e.ReconnectAttempts(), 1);

    const auto connections = server.connections();
    ASSERT_GE(connections.size(), 2u);
    // The first connection is the refused one; the last is the one that carried the broadcast.
    const std::string& accepted = connections.back();
    const std::string head_start = "POST /UPLOAD/4321 HTTP/1.0\r\nUser-Agent: qel_http_client/1.0\r\nPragma: xClientGUID=";
    ASSERT_EQ(accepted.compare(0, head_start.size(), head_start), 0) << accepted.substr(0, 120);
    const size_t head_end = accepted.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // That is 36 characters of digits and hyphens and the two braces around them.
    EXPECT_EQ(head_end - head_start.size(), 38u) << "a GUID in registry form";
    // The GUID is part of the compared head, so a reconnection must use the same one again.
    EXPECT_EQ(connections.front().substr(0, head_end + 4), accepted.substr(0, head_end + 4)) << "the same head again";
    std::vector<interleaved> packets;
    ASSERT_TRUE(split_interleaved(accepted, head_end + 4, &packets));
    ASSERT_GT(packets.size(), 100u);
    EXPECT_EQ(packets.front().channel, 0x00) << "the SDP first";
    size_t media = 0;
    // Indexed by medium, 1 for audio and 2 for video; entry 0 is not used. The ASSERT in the loop
    // keeps other values out of the index.
    uint32_t last[3] = {0, 0, 0};
    for (size_t i = 0; i < packets.size(); ++i) {
        const interleaved& p = packets[i];
        if (p.channel == 0x00) {
            continue;
        }
        ++media;
        EXPECT_TRUE(p.channel == 0x3E || p.channel == 0xBE) << int{p.channel};
        ASSERT_TRUE(p.medium == 1 || p.medium == 2) << "packet " << i;
        const uint32_t order = p.medium == 2 ? p.dts : p.stamp;  // video in decoding order
        // Equal stamps are allowed, so several packets may share one time.
        EXPECT_GE(order, last[p.medium]) << "packet " << i << " of medium " << int{p.medium};
        last[p.medium] = order;
    }
    EXPECT_GT(media, 100u);
}

}  // namespace

namespace {

// Stop from another thread while the producers still hand in frames and the queue worker rolls the
// recording over: every frame taken is in exactly one whole file, the later ones are refused. The
// producers feed until the engine refuses a picture, so Stop comes while they feed however slowly
// the worker reaches the third file. Stop dawdles once the state has turned, so the queue worker
// goes on delivering frames while the engine already reads Stopping.
TEST(LiveEngineStop, StopWhileFramesArriveAndTheRecordingRollsOver) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    platform::window::target window;
    LiveEngineSeams seams;
    seams.rolloverBytes = 15000;
    seams.stopping = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    CLiveEngine e(window.id(), seams);
    registered reg(e);
    configure(e, dir.path());
    ASSERT_EQ(e.Open(), 1);
    ASSERT_EQ(e.GoLive(), 1);
    // Written by the producer thread, and so not read before the join.
    feed_result fed;
    std::thread producers([&] { fed = feed(e, {.pictures = 100000, .real_time = false, .until_refused = true}); });
    // Counts both kinds of file, because earlier recordings may already be converted while later
    // ones are being written. The result is kept and asserted after the join: an ASSERT here would
    // leave the test with the thread still running.
    const bool rolledOver = eventually(
        [&] { return files_under(dir.path(), ".tmf").size() + files_under(dir.path(), ".mp4").size() >= 3; }, 60000);
    EXPECT_EQ(e.Stop(), 1);
    producers.join();
    ASSERT_TRUE(rolledOver) << "fewer than three files while the producers fed";
    // Shows that Stop came during the feed: the producers end early at a refused picture and would
    // otherwise have gone on to 100000.
    EXPECT_GT(fed.refused, 0) << "the producers ran on past Stop";
    EXPECT_TRUE(eventually([&] { return e.State() == LiveIdle; }, 60000));
    EXPECT_TRUE(files_under(dir.path(), ".tmf").empty());
    size_t video = 0;
    for (const std::string& f : files_under(dir.path(), ".mp4")) {
        const auto v = packets_of(f, "v");
        video += v.size();
        expect_clean_recording(f, v.size(), 0, false);
    }
    // A picture that was taken but lost in the change of files or in Stop, or one written twice,
    // would break this equality.
    EXPECT_EQ(video, static_cast<size_t>(fed.pictures));
}

}  // namespace
