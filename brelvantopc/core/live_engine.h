// The live engine: one broadcast at a time. Open makes the encoders, the synchronising queue, the
// recording writer, the packer and the connection; GoLive starts the sender; the scene and audio
// threads hand pictures and sound to EncodeVideoFrame and EncodeAudioBlock; the queue's worker
// records and packs the encoded frames (OnMediaEvent); Stop drains everything into the recording
// and the stream and hands the recording to the conversion worker, which turns each finished
// ".tmf" into an ".mp4" beside it. Every state change is posted to the main window as
// WM_LIVE_STATE.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/window/window.h"
#include "zorv.h"

struct RTMP;

enum LiveState : int32_t {
    LiveIdle = 0,
    LiveRecordingOnly = 1,  // running without a streaming target
    LiveOnAir = 2,          // packets are being sent
    LiveStarted = 3,        // waiting for the first packet to be sent
    LiveOpening = 4,
    LiveOpened = 5,
    LiveReconnecting = 6,
    LiveReconnectFailed = 7,  // the next failed send tries again
    LiveStopping = 8,
    LiveSaving = 9,  // the final recording is being converted
};

// wParam the state, lParam 0 (the scene thread posts elapsed milliseconds in lParam).
inline constexpr unsigned WM_LIVE_STATE = platform::window::user_message_base + 517;

// Streaming targets.
enum LiveTarget : int32_t { LiveTargetNone = 0, LiveTargetUpload = 1, LiveTargetRtmp = 2 };

// User values of the library's callbacks.
inline constexpr intptr_t kSynqueueUser = 428;
inline constexpr intptr_t kPackerUser = 200;

// Why Open failed (the last error).
namespace live_error {
inline constexpr const wchar_t* save_folder_empty = L"本地录像保存路径为空，请至设置界面设置";
inline constexpr const wchar_t* save_folder_bad = L"本地录像保存路径设置有误，请至设置界面选择";
inline constexpr const wchar_t* writer_failed = L"录像文件创建失败";
inline constexpr const wchar_t* synqueue_failed = L"同步队列创建失败";
inline constexpr const wchar_t* audio_encoder_failed = L"音频编码器打开失败";
inline constexpr const wchar_t* video_encoder_failed = L"视频编码器打开失败";
inline constexpr const wchar_t* packer_failed = L"打包器创建失败";
inline constexpr const wchar_t* no_rtmp_address = L"推流地址为空";
inline constexpr const wchar_t* communication_failed = L"上传通道创建失败";
inline constexpr const wchar_t* rollover_writer_failed = L"续录文件创建失败";
}  // namespace live_error

// What the tests replace; the program keeps the defaults.
struct LiveEngineSeams {
    std::function<std::tm()> localTime;  // default: localtime_r of now
    // In place of the socket send of one packet: its result (below 0 a failure).
    std::function<int(const uint8_t* data, int length)> send;
    // In place of zorv_write_writer.
    std::function<zorv_word(zorv_word* writer)> writeWriter;
    uint64_t rolloverBytes = 4209067950ULL;  // file bytes from which the recording rolls over
    std::chrono::milliseconds firstBackoff{1000};
    std::chrono::milliseconds maxBackoff{30000};
    std::chrono::milliseconds sendBound{5000};  // longest wait for the socket to take bytes
    // Told the PTS (ms) of each video frame once its last packet was sent (the benchmark's latency).
    std::function<void(int64_t pts)> videoSent;
    // Called by Stop once the state reads Stopping, before the producers are refused.
    std::function<void()> stopping;
};

struct SendPacket {
    uint8_t* bytes = nullptr;
    int length = 0;
    int64_t videoPts = -1;  // the last packet of a video frame: its PTS in ms
};

class CLiveEngine {
public:
    explicit CLiveEngine(platform::window::handle mainWindow, LiveEngineSeams seams = {});
    ~CLiveEngine();
    CLiveEngine(const CLiveEngine&) = delete;
    CLiveEngine& operator=(const CLiveEngine&) = delete;

    // 1 in state 5; 0 in state 0 with the reason in m_strLastError. Outside state 0 it does nothing
    // and returns 0.
    int Open();
    // 1 when it left state 5.
    int GoLive();
    // 1 when the engine was running and has been stopped; 0 otherwise (nothing done).
    int Stop();

    // The scene thread's picture (YUY2 of the encoded size) captured at captureMs; the audio
    // engine's PCM block (16-bit, the engine's channels and rate) stamped stampMs. The library's
    // result, or -1 outside states 1, 2, 3, 6 and 7.
    int EncodeVideoFrame(av_picture* picture, int64_t captureMs);
    int EncodeAudioBlock(const void* pcm, int bytes, uint32_t stampMs);

    LiveState State() const { return m_state.load(); }
    // A new recording's path: <save folder>/Y-MM-DD/VemoHHMMSS.tmf, the day folder made; a name
    // whose .tmf or .mp4 exists gets a suffix (_2, _3, ...).
    std::wstring MakeRecordPath();

    // The engine's media_callback; acts for g_pLiveEngine.
    static int OnMediaEvent(int type, void* user, int length, void* data, void* info);

    // One sending pass (minimum: the fewest queued packets it sends): -1 without a connection,
    // else the send attempts made.
    int SendQueued(size_t minimum = 4);
    void ClearSendQueue();
    size_t QueuedPackets();
    // The frames and packets handed on so far (for the tests and the benchmark).
    uint64_t RecordedFileBytes();

    // Settings, filled by the start command before Open.
    std::wstring m_strLastError;
    int32_t m_bRecord = 0;
    int32_t m_nFrameRate = 25;
    int32_t m_nKeyInterval = 3;  // seconds
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    uint32_t m_nVideoBitRate = 0;
    uint32_t m_nAudioBitRate = 0;
    int32_t m_nAudioChannels = 2;
    int32_t m_nAudioSampleRate = 48000;
    int32_t m_nTarget = LiveTargetNone;
    std::wstring m_strHost;
    int32_t m_nPort = 0;
    int32_t m_nTube = 0;
    std::wstring m_strRtmpAddress;
    std::wstring m_strSaveFolder;

    // Read by the tests after Open.
    const zorv_word* VideoParams() const { return m_videoParams; }
    const zorv_word* AudioParams() const { return m_audioParams; }
    std::wstring CurrentRecording();
    std::wstring ResolvedHost() const { return m_strResolvedHost; }
    uint32_t GoLiveTime() const { return m_goLiveTime.load(); }
    int BframeDelayMs() const { return m_bframeDelayMs; }
    int ReconnectAttempts() const { return m_reconnectAttempts.load(); }

private:
    friend struct LiveEngineTestAccess;  // the tests' view of the states and the queue

    bool SetState(LiveState s);
    bool MoveState(std::initializer_list<LiveState> from, LiveState to);
    bool Producing() const;
    bool Handling() const;
    void Fail(const wchar_t* why);
    void CloseAll();
    void CloseConnection(bool abrupt);
    bool OpenPacker();
    bool ConnectRtmp();
    bool ConnectUpload();
    int SendOne(const SendPacket& p);
    void Reconnect();
    bool WaitBackoff();
    void DrainEncoders();
    void LastPass();

    int OnAudioPacket(int length, uint8_t* data, zorv_word* info);
    int OnVideoPacket(const media_frame* frame);
    void OnPackedData(int length, const uint8_t* data);
    int WriteRecording(zorv_word media, zorv_word key, zorv_word pts, zorv_word dts, uint8_t* data,
                       int length);
    bool OpenRecording();
    void RollOverRecording();
    int WritePacker();

    void SenderThreadProc();
    void StartConversion(const std::wstring& path, bool final);
    void ConvertTmfThread();

    LiveEngineSeams m_seams;
    platform::window::handle m_hMainWnd;
    std::atomic<LiveState> m_state{LiveIdle};
    std::atomic<LiveState> m_lastPosted{LiveIdle};
    LiveState m_stateBeforeReconnect = LiveIdle;
    std::atomic<bool> m_producing{false};
    // False from GoLive until Stop has handed on what the encoders and the queue held.
    std::atomic<bool> m_stopFlushed{true};
    std::atomic<uint32_t> m_goLiveTime{0};
    std::wstring m_strResolvedHost;
    int m_bframeDelayMs = 0;

    std::mutex m_videoLock;
    std::mutex m_audioLock;
    zorv_encoder* m_pVideoEncoder = nullptr;
    zorv_encoder* m_pAudioEncoder = nullptr;
    synqueue* m_pSynqueue = nullptr;
    zorv_word m_videoParams[VIDEOENC_WORDS] = {};
    zorv_word m_audioParams[AUDIOENC_WORDS] = {};
    zorv_word m_pcmFormat[PCM_FORMAT_WORDS] = {};

    // The recording: written by the queue worker, rolled over there, stopped by Stop.
    std::mutex m_writerLock;
    zorv_word* m_pWriter = nullptr;
    std::wstring m_strCurrentRecording;
    uint64_t m_recordedBytes = 0;  // file bytes of the current recording
    bool m_rollOverDue = false;

    // The packer and its frame; held around every packer write and swap.
    std::mutex m_packerLock;
    zorv_packer* m_pPacker = nullptr;
    zorv_word m_packerFrame[PACKER_FRAME_WORDS] = {};
    bool m_awaitKeyFrame = false;

    // The connection: the sender thread's while it runs, Open's and Stop's otherwise.
    RTMP* m_pRtmp = nullptr;
    std::string m_rtmpUrl;  // librtmp points into it for the session's life
    zorv_communication* m_pCommunication = nullptr;
    std::chrono::steady_clock::time_point m_nextAttempt{};
    std::chrono::milliseconds m_backoff{0};
    std::atomic<int> m_reconnectAttempts{0};

    std::mutex m_sendLock;
    std::deque<SendPacket> m_sendQueue;

    std::mutex m_senderWaitLock;
    std::condition_variable m_senderWake;
    bool m_stopSender = false;
    std::thread m_sender;

    struct Conversion {
        std::wstring path;
        bool final;
    };
    std::mutex m_convertLock;
    std::condition_variable m_convertWake;
    std::deque<Conversion> m_conversions;
    bool m_endConversions = false;
    std::thread m_converter;
};

// The one engine the media callback serves (made by the start command).
extern std::atomic<CLiveEngine*> g_pLiveEngine;

// host's IPv4 address in dotted form; a dotted address as it is; "" when the look-up fails.
std::wstring ResolveHost(const std::wstring& host);
bool IsDirectory(const std::wstring& path);
// Writes the whole buffer to a connected socket with MSG_NOSIGNAL, waiting at most bound for the
// socket to take each part: length, or -1 on an error or a wait that ran out.
int WriteRawBytes(int socket, const uint8_t* data, int length, std::chrono::milliseconds bound);
