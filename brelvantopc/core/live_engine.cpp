/*
 * Encodes captured pictures and sound, records them to a .tmf file and streams them to an RTMP or
 * upload server. Encoded frames come back through the sync queue to OnMediaEvent, which passes
 * them to the recording and then to the packer; the packer's output returns through the same
 * callback into the send queue. A sender thread empties that queue and reconnects after a failed
 * send, and a conversion thread turns closed recordings into .mp4. A session runs through Open,
 * GoLive and Stop, with an atomic state deciding what is accepted.
 */
#include "brelvantopc/core/live_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <librtmp/rtmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "platform/clock/clock.h"
#include "platform/text/wide_text.h"

// The media callbacks are static and their user pointer carries just a tag, so this is how they
// find the engine; while it is null they drop what they are given.
std::atomic<CLiveEngine*> g_pLiveEngine{nullptr};

namespace {

constexpr uint32_t kMaxAudioBitRate = 128000;
constexpr uint32_t kMaxVideoBitRate = 20971520;
// Beyond this length SendQueued discards the oldest packets.
constexpr size_t kMaxQueuedPackets = 4800;
constexpr int kConnectTimeoutMs = 5000;
constexpr int kDrainLimit = 256;  // more drained pictures than this: the encoder never empties
// Checked between packets, so a send already in progress may run past it.
constexpr auto kLastPassBound = std::chrono::seconds(5);
constexpr zorv_word kIdrKey = 1;  // the encoder's key flag of an IDR picture (I and B pictures: 2)

// Cut to 32 bits, the count wraps after about 49.7 days.
uint32_t NowMs() { return static_cast<uint32_t>(platform::monotonic_ms()); }

std::wstring Trim(const std::wstring& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::iswspace(static_cast<wint_t>(s[b]))) {
        ++b;
    }
    while (e > b && std::iswspace(static_cast<wint_t>(s[e - 1]))) {
        --e;
    }
    return s.substr(b, e - b);
}

// True for a directory as well as a file; a path that cannot be examined counts as absent.
bool PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Uses localtime_r with its own buffer because a path may be built on the thread that opens the
// engine or, at a roll-over, inside a media callback.
std::tm LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

std::wstring Format(const char* format, auto... args) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return platform::widen(buffer);
}

// Connects a socket to host:port (IPv4) within timeoutMs; -1 when it does not come up.
int ConnectWithin(const std::string& host, int port, int timeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        return -1;
    }
    // The socket starts non-blocking so that connect returns at once and the poll below sets the
    // limit on the wait.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int result = fd < 0 ? -1 : ::connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (fd < 0) {
        return -1;
    }
    if (result != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // A socket also becomes writable when the connection attempt has failed, so readiness
        // alone proves nothing; SO_ERROR tells the two cases apart.
        result = ::poll(&p, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                         error == 0
                     ? 0
                     : -1;
    }
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // librtmp's own reads and writes (handshake, connect, close) wait at most the time-out.
    const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int on = 1;
    // Packets leave at once instead of being held back to be merged with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// librtmp writes with plain send(): while it works on a connection the peer may have closed, this
// thread keeps SIGPIPE blocked and takes a SIGPIPE it raised before unblocking, so the process never
// dies of one whatever its own disposition.
class SigpipeGuard {
public:
    // Notes whether a SIGPIPE was already pending, since that one was not raised by the guarded
    // work and the destructor must leave it.
    SigpipeGuard() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~SigpipeGuard() {
        if (!m_wasPending) {
            const timespec none{0, 0};
            // The zero time-out turns the wait into a poll. It has to come before the old mask is
            // restored, because unblocking would deliver a SIGPIPE that is still pending.
            while (sigtimedwait(&m_pipe, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t m_pipe{};
    sigset_t m_previous{};
    bool m_wasPending = false;
};

// The pointer is taken by reference and cleared, so repeated calls do nothing. The guard is needed
// here too, because RTMP_Close may still write to the peer.
void FreeRtmp(RTMP*& r, bool abrupt) {
    const SigpipeGuard guard;
    if (r == nullptr) {
        return;
    }
    if (abrupt && r->m_sb.sb_socket >= 0) {
        ::shutdown(r->m_sb.sb_socket, SHUT_RDWR);  // a server that stopped reading: no farewell
    }
    RTMP_Close(r);
    RTMP_Free(r);
    r = nullptr;
}

}  // namespace

// Sends the whole block or fails: the result is length or -1, and 0 for an empty block. After -1
// part of the block may already be on the wire, so the connection can no longer be assumed to
// stand at a packet boundary.
int WriteRawBytes(int socket, const uint8_t* data, int length, std::chrono::milliseconds bound) {
    if (socket < 0 || length < 0 || (data == nullptr && length > 0)) {
        return -1;
    }
    int sent = 0;
    // One deadline covers the whole block. The time left is worked out anew before each poll, so a
    // peer that takes a few bytes at a time cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (sent < length) {
        // MSG_DONTWAIT is needed because ConnectWithin leaves the socket blocking; MSG_NOSIGNAL
        // turns a closed peer into an error result instead of a SIGPIPE.
        const ssize_t n = ::send(socket, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{socket, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 || (p.revents & POLLOUT) == 0) {
            return -1;
        }
    }
    return sent;
}

// An empty name or a dotted IPv4 address comes back unchanged without a lookup; a name that cannot
// be resolved gives an empty string.
std::wstring ResolveHost(const std::wstring& host) {
    const std::string name = platform::wide_to_oem(host);
    in_addr dotted{};
    if (name.empty() || inet_pton(AF_INET, name.c_str(), &dotted) == 1) {
        return host;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return L"";
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return platform::widen(text);
}

bool IsDirectory(const std::wstring& path) {
    struct stat st {};
    return ::stat(platform::wide_to_ansi(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- life ------------------------------------------------------------------------------------

CLiveEngine::CLiveEngine(platform::window::handle mainWindow, LiveEngineSeams seams)
    : m_seams(std::move(seams)), m_hMainWnd(mainWindow) {
    // These two seams get a default so that they can be called without a test. The send, stopping
    // and videoSent seams may stay empty and are tested before use.
    if (!m_seams.localTime) {
        m_seams.localTime = LocalNow;
    }
    if (!m_seams.writeWriter) {
        m_seams.writeWriter = zorv_write_writer;
    }
    zorv_initparam(ZORV_RECORD_PACKER_FRAME, m_packerFrame);
    zorv_initparam(ZORV_RECORD_VIDEOENC, m_videoParams);
    zorv_initparam(ZORV_RECORD_AUDIOENC, m_audioParams);
    // Started here and joined in the destructor, so Stop can hand over a recording and return
    // while the conversion runs.
    m_converter = std::thread([this] { ConvertTmfThread(); });
}

// The sender is joined first because it uses the connection that CloseAll takes down. The writer
// is closed after CloseAll has stopped the queue, whose handlers write to it; a recording still
// open here is closed without being handed to the conversion.
CLiveEngine::~CLiveEngine() {
    if (m_sender.joinable()) {
        {
            std::lock_guard<std::mutex> hold(m_senderWaitLock);
            // Set under the wait mutex, so the sender cannot test the flag, find it clear and then
            // miss the notification.
            m_stopSender = true;
        }
        m_senderWake.notify_all();
        m_sender.join();
    }
    CloseAll();
    {
        std::lock_guard<std::mutex> hold(m_writerLock);
        zorv_stop_writer(m_pWriter);
        m_pWriter = nullptr;
    }
    ClearSendQueue();
    {
        std::lock_guard<std::mutex> hold(m_convertLock);
        // Ends the worker once its list is empty; recordings already in the list are still
        // converted.
        m_endConversions = true;
    }
    m_convertWake.notify_all();
    m_converter.join();  // the conversions handed over finish first
}

// Leaves the recording alone on purpose: Open calls this after it has opened the writer. The
// encoders are stopped under the locks that the Encode methods hold, so a call in progress
// finishes before its encoder goes.
void CLiveEngine::CloseAll() {
    // The queue first: its worker calls the handlers, which use everything below.
    zorv_stop_synqueue(m_pSynqueue);
    m_pSynqueue = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_audioLock);
        zorv_stop_audioencoder(m_pAudioEncoder, m_audioParams);
        m_pAudioEncoder = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(m_videoLock);
        zorv_stop_videoencoder(m_pVideoEncoder, m_videoParams);
        m_pVideoEncoder = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(m_packerLock);
        zorv_stop_packer(m_pPacker);
        m_pPacker = nullptr;
    }
    CloseConnection(false);
}

// The two connection members have no mutex. The sender thread uses them while it runs; other
// threads touch them before it starts or after it has been joined. The abrupt flag matters to the
// RTMP session alone.
void CLiveEngine::CloseConnection(bool abrupt) {
    FreeRtmp(m_pRtmp, abrupt);
    zorv_stop_communication(m_pCommunication);
    m_pCommunication = nullptr;
}

// ---- states ----------------------------------------------------------------------------------

bool CLiveEngine::SetState(LiveState s) {
    // The state is stored even when nothing is posted. The exchange below compares and records in
    // one step, so two callers that set the same state post it once. The result tells whether a
    // message was posted.
    m_state.store(s);
    // 6 to 7 is not posted: the window keeps showing "reconnecting", and 7 to 6 is no change to it.
    if (s == LiveReconnectFailed || m_lastPosted.exchange(s) == s) {
        return false;
    }
    platform::window::post_message(m_hMainWnd, WM_LIVE_STATE, s, 0);
    return true;
}

// Moves the state if it is one of those in from, by an atomic compare and exchange, so of two
// threads competing for the same step one wins. A second Stop, for instance, finds LiveStopping
// and gets false.
bool CLiveEngine::MoveState(std::initializer_list<LiveState> from, LiveState to) {
    for (LiveState f : from) {
        LiveState expected = f;
        if (m_state.compare_exchange_strong(expected, to)) {
            SetState(to);
            return true;
        }
    }
    return false;
}

// Gates what goes into the encoders, while Handling gates what comes out. Stop closes this one
// first, so frames still held inside can pass through the handlers.
bool CLiveEngine::Producing() const { return m_producing.load(); }

bool CLiveEngine::Handling() const {
    switch (m_state.load()) {
        case LiveRecordingOnly:
        case LiveOnAir:
        case LiveStarted:
        case LiveReconnecting:
        case LiveReconnectFailed:
            return true;
        case LiveStopping:
            // Until Stop has handed on what the encoders and the queue held: a frame delivered
            // meanwhile was taken from a producer.
            return !m_stopFlushed.load();
        default:
            return false;
    }
}

// Undoes a partly completed Open. The text is stored before the state is posted, so whoever
// handles that message finds it. Takes the audio, video, packer and writer locks in turn, so the
// caller must hold none of them.
void CLiveEngine::Fail(const wchar_t* why) {
    m_strLastError = why;
    CloseAll();
    {
        std::lock_guard<std::mutex> hold(m_writerLock);
        if (m_pWriter != nullptr) {
            zorv_stop_writer(m_pWriter);
            m_pWriter = nullptr;
            ::unlink(platform::wide_to_ansi(m_strCurrentRecording).c_str());  // nothing was recorded
        }
    }
    SetState(LiveIdle);
}

// ---- opening ---------------------------------------------------------------------------------

std::wstring CLiveEngine::MakeRecordPath() {
    // The clock is read once, so the day folder and the file name agree even around midnight.
    const std::tm t = m_seams.localTime();
    const std::wstring folder = Trim(m_strSaveFolder);
    const std::wstring day = folder + Format("/%d-%.2d-%.2d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    if (!IsDirectory(day)) {
        ::mkdir(platform::wide_to_ansi(day).c_str(), 0755);
    }
    const std::wstring stem = day + Format("/Vemo%.2d%.2d%.2d", t.tm_hour, t.tm_min, t.tm_sec);
    // Looks for a free name: at 14:09:07 the stem is Vemo140907, and if that is taken Vemo140907_2
    // is tried next. The .mp4 is checked as well because the conversion will write to that name.
    for (int n = 1;; ++n) {
        const std::wstring name = n == 1 ? stem : stem + Format("_%d", n);
        if (!PathExists(platform::wide_to_ansi(name + L".tmf")) && !PathExists(platform::wide_to_ansi(name + L".mp4"))) {
            return name + L".tmf";
        }
    }
}

// Both callers hold m_writerLock. The size is counted, not measured, and starts at the header's
// length.
bool CLiveEngine::OpenRecording() {
    m_strCurrentRecording = MakeRecordPath();
    m_pWriter = zorv_open_writer(ZORV_WRITER_TMF, platform::wide_to_ansi(m_strCurrentRecording).c_str());
    m_recordedBytes = ZORV_TMF_HEADER_BYTES;
    m_rollOverDue = false;
    return m_pWriter != nullptr;
}

// Called under m_packerLock. Setting m_awaitKeyFrame holds back sound as well as video until the
// next IDR picture, so what the new packer produces starts at a point where decoding can begin.
bool CLiveEngine::OpenPacker() {
    const int mode = m_nTarget == LiveTargetRtmp ? ZORV_PACKER_RTMP : ZORV_PACKER_RTP;
    zorv_initparam(ZORV_RECORD_PACKER_FRAME, m_packerFrame);
    m_pPacker = zorv_open_packer(mode, 0, static_cast<uint16_t>(m_nTube), &CLiveEngine::OnMediaEvent,
                                 reinterpret_cast<void*>(kPackerUser), 0);
    m_awaitKeyFrame = true;
    return m_pPacker != nullptr;
}

// Opens the socket itself to bound the connection time, then lets librtmp do the handshake and
// publish on it. A false result may leave m_pRtmp allocated but unconnected, or null; SendQueued
// leads to Reconnect in both cases.
bool CLiveEngine::ConnectRtmp() {
    FreeRtmp(m_pRtmp, false);
    m_pRtmp = RTMP_Alloc();
    if (m_pRtmp == nullptr) {
        return false;
    }
    RTMP_Init(m_pRtmp);
    m_pRtmp->Link.timeout = kConnectTimeoutMs / 1000;
    // librtmp keeps pointers into this string for the host, application and stream names, so
    // m_rtmpUrl must stay untouched as long as the session lives.
    if (RTMP_SetupURL(m_pRtmp, m_rtmpUrl.data()) == 0) {
        return false;
    }
    RTMP_EnableWrite(m_pRtmp);
    // The parsed host is a slice of the address with no terminator of its own, so its length has
    // to be passed.
    const std::string host(m_pRtmp->Link.hostname.av_val, static_cast<size_t>(m_pRtmp->Link.hostname.av_len));
    const int port = m_pRtmp->Link.port != 0 ? m_pRtmp->Link.port : 1935;
    const int fd = ConnectWithin(host, port, kConnectTimeoutMs);
    if (fd < 0) {
        return false;
    }
    m_pRtmp->m_sb.sb_socket = fd;
    const SigpipeGuard guard;
    if (RTMP_Connect1(m_pRtmp, nullptr) == 0) {
        return false;  // librtmp closed the socket
    }
    if (RTMP_ConnectStream(m_pRtmp, 0) == 0) {
        FreeRtmp(m_pRtmp, true);  // connected but not publishing: never "live"
        return false;
    }
    return true;
}

// Option 1 passes host and port, option 2 the tube number. A refused option gives false but keeps
// the handle; Open treats just a missing handle as fatal, while Reconnect closes the connection
// after false.
bool CLiveEngine::ConnectUpload() {
    zorv_stop_communication(m_pCommunication);
    m_pCommunication = zorv_open_communication(1);
    if (m_pCommunication == nullptr) {
        return false;
    }
    std::string host = platform::wide_to_ansi(m_strResolvedHost);
    if (zorv_opt_communication(m_pCommunication, 1, m_nPort, host.data()) < 0) {
        return false;
    }
    return zorv_opt_communication(m_pCommunication, 2, m_nTube, nullptr) >= 0;
}

// Returns 1 with the state LiveOpened. The recording comes first, so a bad folder is reported
// before the queue and encoders are built; the queue precedes the encoders because they are given
// its pointer.
int CLiveEngine::Open() {
    // Only an idle engine opens: a running one keeps its encoders, queue, recording and connection.
    if (!MoveState({LiveIdle}, LiveOpening)) {
        return 0;
    }
    m_strLastError.clear();
    {
        std::lock_guard<std::mutex> hold(m_writerLock);
        m_recordedBytes = 0;
        zorv_stop_writer(m_pWriter);
        m_pWriter = nullptr;
        if (m_bRecord != 0) {
            const std::wstring folder = Trim(m_strSaveFolder);
            if (folder.empty()) {
                // The failures in this block set the idle state directly, because Fail would lock
                // m_writerLock again while it is held here.
                m_strLastError = live_error::save_folder_empty;
                SetState(LiveIdle);
                return 0;
            }
            // mkdir creates the last component alone, so a missing parent folder ends up as
            // save_folder_bad.
            if (!IsDirectory(folder) && ::mkdir(platform::wide_to_ansi(folder).c_str(), 0755) != 0) {
                m_strLastError = live_error::save_folder_bad;
                SetState(LiveIdle);
                return 0;
            }
            if (!OpenRecording()) {
                m_strLastError = live_error::writer_failed;
                SetState(LiveIdle);
                return 0;
            }
        }
    }
    // Lowers the setting itself, so 160000 becomes 128000 for later sessions too; the video limit
    // below changes just the encoder's parameter.
    m_nAudioBitRate = std::min(m_nAudioBitRate, kMaxAudioBitRate);
    CloseAll();
    m_pSynqueue = zorv_open_synqueue(3000, &CLiveEngine::OnMediaEvent, reinterpret_cast<void*>(kSynqueueUser));
    if (m_pSynqueue == nullptr) {
        Fail(live_error::synqueue_failed);
        return 0;
    }

    zorv_initparam(ZORV_RECORD_AUDIOENC, m_audioParams);
    m_audioParams[AUDIOENC_STREAM_TYPE] = STREAM_TYPE_AAC;
    m_audioParams[AUDIOENC_IN_CHANNELS] = m_nAudioChannels;
    m_audioParams[AUDIOENC_IN_SAMPLE_RATE] = m_nAudioSampleRate;
    m_audioParams[AUDIOENC_CHANNELS] = m_nAudioChannels;
    m_audioParams[AUDIOENC_SAMPLE_RATE] = m_nAudioSampleRate;
    m_audioParams[AUDIOENC_BITRATE] = m_nAudioBitRate;
    m_audioParams[AUDIOENC_SYNQUEUE] = reinterpret_cast<zorv_word>(m_pSynqueue);
    m_audioParams[AUDIOENC_CALLBACK] = reinterpret_cast<zorv_word>(&CLiveEngine::OnMediaEvent);
    m_audioParams[AUDIOENC_USER] = 1;
    m_pAudioEncoder = zorv_open_audioencoder(m_audioParams);
    if (m_pAudioEncoder == nullptr) {
        Fail(live_error::audio_encoder_failed);
        return 0;
    }

    zorv_initparam(ZORV_RECORD_VIDEOENC, m_videoParams);
    m_videoParams[VIDEOENC_STREAM_TYPE] = STREAM_TYPE_H264;
    m_videoParams[VIDEOENC_WIDTH] = m_nWidth;
    m_videoParams[VIDEOENC_HEIGHT] = m_nHeight;
    m_videoParams[VIDEOENC_BITRATE] = std::min(m_nVideoBitRate, kMaxVideoBitRate);
    m_videoParams[VIDEOENC_FRAME_RATE] = m_nFrameRate;
    // The encoder takes the interval in pictures: a setting of 2 at 25 frames a second gives 50.
    m_videoParams[VIDEOENC_KEY_INTERVAL] = m_nKeyInterval * m_nFrameRate;
    m_videoParams[VIDEOENC_RATE_FACTOR] = 3;
    m_videoParams[VIDEOENC_THREADS] = 8;
    m_videoParams[VIDEOENC_SYNQUEUE] = reinterpret_cast<zorv_word>(m_pSynqueue);
    m_pVideoEncoder = zorv_open_videoencoder(m_videoParams);
    if (m_pVideoEncoder == nullptr) {
        Fail(live_error::video_encoder_failed);
        return 0;
    }
    // EncodeAudioBlock adds this to its stamps; a negative answer from the encoder counts as no
    // delay.
    m_bframeDelayMs = std::max(zorv_videoencoder_bframe_delay(m_pVideoEncoder), 0);

    if (m_nTarget == LiveTargetRtmp || m_nTarget == LiveTargetUpload) {
        m_strResolvedHost = ResolveHost(m_strHost);
        if (m_nTarget == LiveTargetRtmp && Trim(m_strRtmpAddress).empty()) {
            Fail(live_error::no_rtmp_address);
            return 0;
        }
        std::lock_guard<std::mutex> hold(m_packerLock);
        if (!OpenPacker()) {
            Fail(live_error::packer_failed);
            return 0;
        }
    }
    if (m_nTarget == LiveTargetRtmp) {
        m_rtmpUrl = platform::wide_to_ansi(Trim(m_strRtmpAddress));
        ConnectRtmp();  // a session that did not come up is retried by the sender
    } else if (m_nTarget == LiveTargetUpload) {
        ConnectUpload();
        if (m_pCommunication == nullptr) {
            Fail(live_error::communication_failed);
            return 0;
        }
    }
    m_backoff = std::chrono::milliseconds(0);
    // The clock's zero point lies in the past, so the first reconnection of a session starts
    // without waiting.
    m_nextAttempt = {};
    SetState(LiveOpened);
    return 1;
}

int CLiveEngine::GoLive() {
    if (m_state.load() != LiveOpened) {
        return 0;
    }
    // Cleared before the state changes: left over from an earlier Stop, it would make Handling
    // refuse the frames that the next Stop drains.
    m_stopFlushed.store(false);
    m_producing.store(true);
    SetState(m_nTarget == LiveTargetNone ? LiveRecordingOnly : LiveStarted);
    // A non-zero time also allows SendQueued to reconnect when Open could not bring up the
    // session.
    m_goLiveTime.store(NowMs());
    // Stop joins the sender, so a new session starts a new thread. The flag can be reset without
    // the lock because no sender is running at this point.
    if (!m_sender.joinable()) {
        m_stopSender = false;
        m_sender = std::thread([this] { SenderThreadProc(); });
    }
    return 1;
}

// ---- producers -------------------------------------------------------------------------------

int CLiveEngine::EncodeVideoFrame(av_picture* picture, int64_t captureMs) {
    // Producing is tested under the lock. Stop clears it and then takes this lock to drain, so a
    // picture in progress is finished first and a later one gets -1 instead of entering a drained
    // encoder.
    std::lock_guard<std::mutex> hold(m_videoLock);
    if (!Producing() || m_pVideoEncoder == nullptr) {
        return -1;
    }
    m_videoParams[VIDEOENC_PTS_MS] = static_cast<zorv_word>(captureMs);
    m_videoParams[VIDEOENC_DTS_MS] = static_cast<zorv_word>(captureMs);
    return zorv_encode_videoframe(m_pVideoEncoder, m_videoParams, picture);
}

int CLiveEngine::EncodeAudioBlock(const void* pcm, int bytes, uint32_t stampMs) {
    // Same gate as for video. With a B-frame delay of 80 ms a block stamped 1000 goes in as 1080.
    std::lock_guard<std::mutex> hold(m_audioLock);
    if (!Producing() || m_pAudioEncoder == nullptr || pcm == nullptr) {
        return -1;
    }
    m_pcmFormat[PCM_FORMAT_CHANNELS] = m_nAudioChannels;
    m_pcmFormat[PCM_FORMAT_SAMPLE_RATE] = m_nAudioSampleRate;
    m_pcmFormat[2] = 0;
    // Video is presented the B-frame delay after its capture: so is the sound. Shifted here, the
    // queue also hands the frames on in the order of their presentation.
    m_pcmFormat[PCM_FORMAT_STAMP_MS] = stampMs + static_cast<uint32_t>(m_bframeDelayMs);
    m_audioParams[AUDIOENC_PCM_DATA] = reinterpret_cast<zorv_word>(pcm);
    m_audioParams[AUDIOENC_PCM_LENGTH] = bytes;
    m_audioParams[AUDIOENC_PCM_FORMAT] = reinterpret_cast<zorv_word>(m_pcmFormat);
    return zorv_encode_audioframe(m_pAudioEncoder, m_audioParams);
}

// ---- stopping --------------------------------------------------------------------------------

void CLiveEngine::DrainEncoders() {
    {
        std::lock_guard<std::mutex> hold(m_videoLock);
        // A null picture asks for one the encoder still holds. The loop ends on an error, on an
        // empty output or at kDrainLimit.
        for (int i = 0; m_pVideoEncoder != nullptr && i < kDrainLimit; ++i) {
            if (zorv_encode_videoframe(m_pVideoEncoder, m_videoParams, nullptr) < 0 ||
                m_videoParams[VIDEOENC_OUT_LENGTH] == 0) {
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> hold(m_audioLock);
        if (m_pAudioEncoder != nullptr) {
            // With no data the call flushes the encoder; clearing the fields also removes the
            // pointer to the last producer's block.
            m_audioParams[AUDIOENC_PCM_DATA] = 0;
            m_audioParams[AUDIOENC_PCM_LENGTH] = 0;
            m_audioParams[AUDIOENC_PCM_FORMAT] = 0;
            zorv_encode_audioframe(m_pAudioEncoder, m_audioParams);
        }
    }
}

void CLiveEngine::LastPass() {
    // One SendQueued(1) runs until the queue is empty or a send fails. Stop has already set
    // LiveStopping, so a failure here does not start a reconnection.
    const auto deadline = std::chrono::steady_clock::now() + kLastPassBound;
    while (QueuedPackets() > 0 && std::chrono::steady_clock::now() < deadline) {
        if (SendQueued(1) <= 0) {
            break;
        }
    }
}

// Returns 0 unless a session is running. The order carries the last frames through: refuse
// producers, drain the encoders into the queue, flush the queue through the handlers, and only
// then stop the sender and send the rest from this thread.
int CLiveEngine::Stop() {
    if (!MoveState({LiveRecordingOnly, LiveOnAir, LiveStarted, LiveReconnecting, LiveReconnectFailed}, LiveStopping)) {
        return 0;
    }
    if (m_seams.stopping) m_seams.stopping();
    m_producing.store(false);  // the producers are refused from here on
    DrainEncoders();
    zorv_flush_synqueue(m_pSynqueue);
    m_stopFlushed.store(true);

    if (m_sender.joinable()) {
        {
            std::lock_guard<std::mutex> hold(m_senderWaitLock);
            // Also cuts short a reconnection that is waiting out its back-off.
            m_stopSender = true;
        }
        m_senderWake.notify_all();
        m_sender.join();
    }
    const bool connected = (m_pRtmp != nullptr && RTMP_IsConnected(m_pRtmp)) || m_pCommunication != nullptr;
    // Compared after the last pass: a queue that was empty beforehand does not count as a server
    // that stopped reading.
    const size_t before = QueuedPackets();
    if (connected) {
        LastPass();
    }
    // Packets left over mean the server stopped taking them: leave without a farewell.
    CloseConnection(before > 0 && QueuedPackets() > 0);

    std::wstring finished;
    {
        std::lock_guard<std::mutex> hold(m_writerLock);
        if (m_pWriter != nullptr) {
            zorv_stop_writer(m_pWriter);
            m_pWriter = nullptr;
            finished = m_strCurrentRecording;
        }
    }
    if (!finished.empty()) {
        // The state must be LiveSaving before the hand-over, because the worker moves just that
        // state on to LiveIdle. Stop may return while the conversion runs, and Open refuses until
        // it is done.
        SetState(LiveSaving);
        StartConversion(finished, true);
    } else {
        SetState(LiveIdle);
    }
    ClearSendQueue();
    return 1;
}

// ---- media path ------------------------------------------------------------------------------

int CLiveEngine::OnMediaEvent(int type, void* user, int length, void* data, void* info) {
    CLiveEngine* engine = g_pLiveEngine.load();
    if (engine == nullptr) {
        return 0;
    }
    // The user value is a tag stored in a pointer, not an address, and must not be dereferenced.
    const auto u = reinterpret_cast<intptr_t>(user);
    switch (type) {
        case MEDIA_CALLBACK_ENCODED_AUDIO:
            // Encoded frames are accepted just when the sync queue delivers them. The audio
            // encoder is given this callback as well, and the tag keeps its own calls out.
            if (info != nullptr && u == kSynqueueUser) {
                return engine->OnAudioPacket(length, static_cast<uint8_t*>(data), static_cast<zorv_word*>(info));
            }
            return 0;
        case MEDIA_CALLBACK_ENCODED_VIDEO:
            if (info != nullptr && u == kSynqueueUser) {
                return engine->OnVideoPacket(static_cast<const media_frame*>(info));
            }
            return 0;
        case MEDIA_CALLBACK_PACKED_OUTPUT:
            if (u == kPackerUser && (engine->m_nTarget == LiveTargetRtmp || engine->m_nTarget == LiveTargetUpload)) {
                engine->OnPackedData(length, static_cast<const uint8_t*>(data));
            }
            return 0;
        default:
            // Conversion reports: the conversion worker returns the engine to 0 itself.
            return 0;
    }
}

// media is 1 for sound and 2 for video. Returns 0, also when nothing is being recorded, or the
// writer's negative status.
int CLiveEngine::WriteRecording(zorv_word media, zorv_word key, zorv_word pts, zorv_word dts, uint8_t* data,
                                int length) {
    std::lock_guard<std::mutex> hold(m_writerLock);
    if (m_pWriter == nullptr) {
        return 0;
    }
    // A due roll-over waits for an IDR picture; until then sound and other pictures still go to
    // the old file.
    if (m_rollOverDue && media == 2 && key == kIdrKey) {
        RollOverRecording();  // every file begins with an IDR picture
        if (m_pWriter == nullptr) {
            return 0;
        }
    }
    int result = 0;
    // Two rounds at most: a full writer is replaced and the same frame is offered once more, and
    // the second answer stands even if it is "full" again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Fetched anew in each round, because a roll-over closes the writer that the previous
        // pointer referred to.
        zorv_word* w = m_pWriter;
        w[ZORV_WRITER_MEDIA] = media;
        w[ZORV_WRITER_KEY] = key;
        w[ZORV_WRITER_PTS_MS] = pts;
        w[ZORV_WRITER_DTS_MS] = dts;
        w[ZORV_WRITER_DATA] = reinterpret_cast<zorv_word>(data);
        w[ZORV_WRITER_LENGTH] = length;
        w[ZORV_WRITER_AUDIO_ENCODER] = reinterpret_cast<zorv_word>(m_pAudioEncoder);
        w[ZORV_WRITER_VIDEO_ENCODER] = reinterpret_cast<zorv_word>(m_pVideoEncoder);
        w[ZORV_WRITER_READER] = 0;
        const zorv_word written = m_seams.writeWriter(w);
        if (written != ZORV_WRITER_FULL || attempt == 1) {
            result = written < 0 ? static_cast<int>(written) : 0;
            break;
        }
        RollOverRecording();  // the refused frame opens the next file
        if (m_pWriter == nullptr) {
            return 0;
        }
    }
    // Adds the payload and the fixed cost per frame to the count. Reaching the limit only sets the
    // flag; the file changes at the next IDR picture.
    m_recordedBytes += static_cast<uint64_t>(length) + ZORV_TMF_FRAME_OVERHEAD;
    if (m_recordedBytes >= m_seams.rolloverBytes) {
        m_rollOverDue = true;
    }
    return result;
}

// The packer's output comes back through OnMediaEvent and takes m_sendLock while m_packerLock is
// held. Code that holds m_sendLock must therefore not ask for m_packerLock.
int CLiveEngine::WritePacker() {
    // Under m_packerLock.
    if (m_pPacker == nullptr) {
        return 0;
    }
    return zorv_write_packerframe(m_pPacker, m_packerFrame);
}

// Records first, then packs, so a frame held back from the connection still reaches the file. Once
// a frame is packed, the packer's result replaces the recording's.
int CLiveEngine::OnAudioPacket(int length, uint8_t* data, zorv_word* info) {
    if (!Handling()) {
        return -1;
    }
    const zorv_word stamp = info[AUDIO_FRAME_INFO_STAMP_MS];  // the B-frame delay is in it
    int result = WriteRecording(1, 0, stamp, 0, data, length);
    std::lock_guard<std::mutex> hold(m_packerLock);
    if (m_pPacker == nullptr || m_awaitKeyFrame) {
        return result;
    }
    // The packer receives this record through PACKER_FRAME_INFO, so the channels and rate are
    // filled in from what the encoder was opened with.
    info[AUDIO_FRAME_INFO_CHANNELS] = m_audioParams[AUDIOENC_CHANNELS];
    info[AUDIO_FRAME_INFO_SAMPLE_RATE] = m_audioParams[AUDIOENC_SAMPLE_RATE];
    zorv_word* f = m_packerFrame;
    f[PACKER_FRAME_MEDIA_TYPE] = 1;
    f[PACKER_FRAME_STREAM_TYPE] = STREAM_TYPE_AAC;
    f[PACKER_FRAME_KEY] = 0;
    f[PACKER_FRAME_PTS_MS] = stamp;
    f[PACKER_FRAME_DTS_MS] = 0;
    f[PACKER_FRAME_DATA] = reinterpret_cast<zorv_word>(data);
    f[PACKER_FRAME_LENGTH] = length;
    f[PACKER_FRAME_INFO] = reinterpret_cast<zorv_word>(info);
    f[PACKER_FRAME_AUDIO_ENCODER] = reinterpret_cast<zorv_word>(m_pAudioEncoder);
    f[PACKER_FRAME_VIDEO_ENCODER] = reinterpret_cast<zorv_word>(m_pVideoEncoder);
    f[PACKER_FRAME_READER] = 0;
    result = WritePacker();
    return result;
}

int CLiveEngine::OnVideoPacket(const media_frame* frame) {
    if (!Handling()) {
        return -1;
    }
    // The timescale is used as ticks per millisecond; 0 falls back to 90, a 90 kHz clock, so a pts
    // of 180000 becomes 2000 ms.
    const int64_t scale = frame->timescale != 0 ? frame->timescale : 90;
    const auto pts = static_cast<int32_t>(frame->pts / scale);
    const auto dts = static_cast<int32_t>(frame->dts / scale);
    uint8_t* data = frame->payload + frame->offset;
    const auto size = static_cast<int>(frame->size);
    int result = WriteRecording(2, frame->key, pts, dts, data, size);
    std::lock_guard<std::mutex> hold(m_packerLock);
    if (m_pPacker == nullptr) {
        return result;
    }
    // The recording already has the frame at this point, so pictures skipped here are missing from
    // the connection alone.
    if (m_awaitKeyFrame) {
        if (frame->key != kIdrKey) {
            return result;  // a new connection's video begins at an IDR picture
        }
        m_awaitKeyFrame = false;
    }
    zorv_word* f = m_packerFrame;
    f[PACKER_FRAME_MEDIA_TYPE] = frame->media_type;
    f[PACKER_FRAME_STREAM_TYPE] = frame->stream_type;
    f[PACKER_FRAME_KEY] = frame->key;
    f[PACKER_FRAME_PTS_MS] = pts;
    f[PACKER_FRAME_DTS_MS] = dts;
    f[PACKER_FRAME_DATA] = reinterpret_cast<zorv_word>(data);
    f[PACKER_FRAME_LENGTH] = size;
    f[PACKER_FRAME_INFO] = 0;
    f[PACKER_FRAME_AUDIO_ENCODER] = reinterpret_cast<zorv_word>(m_pAudioEncoder);
    f[PACKER_FRAME_VIDEO_ENCODER] = reinterpret_cast<zorv_word>(m_pVideoEncoder);
    f[PACKER_FRAME_READER] = 0;
    result = WritePacker();
    if (m_seams.videoSent) {
        std::lock_guard<std::mutex> queued(m_sendLock);
        if (!m_sendQueue.empty()) {
            // Marks the last queued chunk, so videoSent is called when the end of the picture has
            // gone out and not its beginning.
            m_sendQueue.back().videoPts = pts;
        }
    }
    return result;
}

// Copies the chunk so that the queue owns its bytes until SendQueued or ClearSendQueue frees them.
// Without memory for the copy the chunk is dropped.
void CLiveEngine::OnPackedData(int length, const uint8_t* data) {
    if (length <= 0 || data == nullptr) {
        return;
    }
    auto* bytes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (bytes == nullptr) {
        return;
    }
    std::memcpy(bytes, data, static_cast<size_t>(length));
    std::lock_guard<std::mutex> hold(m_sendLock);
    m_sendQueue.push_back(SendPacket{bytes, length});
}

// ---- sending ---------------------------------------------------------------------------------

size_t CLiveEngine::QueuedPackets() {
    std::lock_guard<std::mutex> hold(m_sendLock);
    return m_sendQueue.size();
}

void CLiveEngine::ClearSendQueue() {
    std::lock_guard<std::mutex> hold(m_sendLock);
    for (SendPacket& p : m_sendQueue) {
        std::free(p.bytes);
    }
    m_sendQueue.clear();
}

// A negative result means failure. SendQueued has made sure that a seam or a connection exists, so
// the last line is reached with m_pCommunication set.
int CLiveEngine::SendOne(const SendPacket& p) {
    if (m_seams.send) {
        return m_seams.send(p.bytes, p.length);
    }
    if (m_pRtmp != nullptr) {
        if (!RTMP_IsConnected(m_pRtmp)) {
            return -1;
        }
        return WriteRawBytes(m_pRtmp->m_sb.sb_socket, p.bytes, p.length, m_seams.sendBound);
    }
    return zorv_opt_communication(m_pCommunication, 16, p.length, reinterpret_cast<char*>(p.bytes));
}

// Sends until fewer than minimum packets remain or one fails. Returns the number of tries, the
// failed one included, or -1 without a connection. The lock is released during the send itself, so
// the packer can go on adding chunks.
int CLiveEngine::SendQueued(size_t minimum) {
    if (m_pRtmp == nullptr && m_pCommunication == nullptr && !m_seams.send) {
        if (m_nTarget != LiveTargetNone && m_goLiveTime.load() != 0) {
            Reconnect();  // the session never came up, or a reconnection left none; spaced
        }
        return -1;
    }
    int attempts = 0;
    for (;;) {
        SendPacket packet;
        {
            std::lock_guard<std::mutex> hold(m_sendLock);
            if (m_sendQueue.size() < minimum || m_sendQueue.empty()) {
                return attempts;
            }
            // Drops from the old end: 4803 waiting packets lose the first three.
            while (m_sendQueue.size() > kMaxQueuedPackets) {
                std::free(m_sendQueue.front().bytes);
                m_sendQueue.pop_front();
            }
            packet = m_sendQueue.front();
        }
        ++attempts;
        // The failed packet stays at the front of the queue. While stopping or idle there is no
        // reconnection, so Stop is not held up by one.
        if (SendOne(packet) < 0) {
            const LiveState s = m_state.load();
            if (s != LiveStopping && s != LiveIdle) {
                Reconnect();
            }
            return attempts;
        }
        {
            std::lock_guard<std::mutex> hold(m_sendLock);
            // The queue was unlocked during the send, so the packet is freed just if it is still
            // at the front; otherwise another call may have freed it already.
            if (!m_sendQueue.empty() && m_sendQueue.front().bytes == packet.bytes) {
                std::free(packet.bytes);
                m_sendQueue.pop_front();
            }
        }
        // A packet that got through ends the outage, so the next one starts again from the
        // shortest wait.
        m_backoff = std::chrono::milliseconds(0);
        if (packet.videoPts >= 0 && m_seams.videoSent) {
            m_seams.videoSent(packet.videoPts);
        }
        // Moves the start time from the GoLive call to the first packet that goes out.
        if (m_state.load() == LiveStarted) {
            m_goLiveTime.store(NowMs());
        }
        // LiveOnAir is not in the list, so the packets that follow change nothing and post
        // nothing.
        MoveState({LiveStarted, LiveReconnecting, LiveReconnectFailed}, LiveOnAir);
    }
}

// True when the time of the next attempt has come, false when Stop ended the wait.
bool CLiveEngine::WaitBackoff() {
    std::unique_lock<std::mutex> hold(m_senderWaitLock);
    return !m_senderWake.wait_until(hold, m_nextAttempt, [this] { return m_stopSender; });
}

// Makes one attempt for each call; after a failure the sender's loop comes back here, and the
// back-off spaces the attempts.
void CLiveEngine::Reconnect() {
    const LiveState s = m_state.load();
    if (s == LiveReconnecting || s == LiveStopping || s == LiveIdle ||
        (m_nTarget != LiveTargetRtmp && m_nTarget != LiveTargetUpload)) {
        return;
    }
    if (!WaitBackoff()) {
        return;  // Stop ended the wait
    }
    if (m_seams.send) {
        // A fake send has no connection to renew; the attempt is only spaced.
        m_backoff = std::min(std::max(m_backoff * 2, m_seams.firstBackoff), m_seams.maxBackoff);
        m_nextAttempt = std::chrono::steady_clock::now() + m_backoff;
        return;
    }
    ++m_reconnectAttempts;
    m_stateBeforeReconnect = s;
    // Stop may have moved the state during the wait. LiveStopping is not in the list, so the
    // attempt is then given up.
    if (!MoveState({LiveOnAir, LiveStarted, LiveReconnectFailed}, LiveReconnecting)) {
        return;
    }
    {
        // Without a packer the handlers keep recording but queue nothing for the dead connection.
        std::lock_guard<std::mutex> hold(m_packerLock);
        zorv_stop_packer(m_pPacker);
        m_pPacker = nullptr;
        zorv_initparam(ZORV_RECORD_PACKER_FRAME, m_packerFrame);
    }
    const bool up = m_nTarget == LiveTargetRtmp ? ConnectRtmp() : ConnectUpload();
    bool packed = false;
    if (up) {
        // The old packer's chunks continue its stream: the new connection starts afresh.
        ClearSendQueue();
        std::lock_guard<std::mutex> hold(m_packerLock);
        packed = OpenPacker();
    }
    // With a firstBackoff of 1000 ms and a maxBackoff of 8000 ms the waits grow as 1000, 2000,
    // 4000, 8000, 8000. The wait grows after a successful connection too and is reset when a
    // packet gets through, so a server that accepts and then drops is also spaced.
    m_backoff = std::min(std::max(m_backoff * 2, m_seams.firstBackoff), m_seams.maxBackoff);
    m_nextAttempt = std::chrono::steady_clock::now() + m_backoff;
    if (!up || !packed) {
        if (!up) {
            CloseConnection(true);
        }
        LiveState expected = LiveReconnecting;
        // Compare and exchange, so that a LiveStopping set meanwhile by Stop is not overwritten.
        m_state.compare_exchange_strong(expected, LiveReconnectFailed);  // not posted
        return;
    }
    // After an earlier failure the state stays LiveReconnectFailed until SendQueued gets a packet
    // out and moves it to LiveOnAir.
    MoveState({LiveReconnecting}, m_stateBeforeReconnect == LiveReconnectFailed ? LiveReconnectFailed
                                                                                : m_stateBeforeReconnect);
}

void CLiveEngine::SenderThreadProc() {
    for (;;) {
        SendQueued();
        std::unique_lock<std::mutex> hold(m_senderWaitLock);
        // New packets do not wake the thread; it looks again after a millisecond. The flag is
        // tested before waiting, so a stop set during SendQueued is seen at once.
        if (m_senderWake.wait_for(hold, std::chrono::milliseconds(1), [this] { return m_stopSender; })) {
            return;
        }
    }
}

// ---- recording roll-over and conversion ------------------------------------------------------

std::wstring CLiveEngine::CurrentRecording() {
    // Returns a copy made under the lock, because a roll-over inside a media callback can replace
    // the name.
    std::lock_guard<std::mutex> hold(m_writerLock);
    return m_strCurrentRecording;
}

uint64_t CLiveEngine::RecordedFileBytes() {
    std::lock_guard<std::mutex> hold(m_writerLock);
    return m_recordedBytes;
}

void CLiveEngine::RollOverRecording() {
    // Under m_writerLock.
    if (m_pWriter == nullptr) {
        return;
    }
    // The file must be closed before it is handed over, and handed over before OpenRecording puts
    // the next name in m_strCurrentRecording.
    zorv_stop_writer(m_pWriter);
    m_pWriter = nullptr;
    StartConversion(m_strCurrentRecording, false);
    if (!OpenRecording()) {
        // The writer is null from here on, so later frames are no longer recorded while the stream
        // goes on.
        m_strLastError = live_error::rollover_writer_failed;
        std::fprintf(stderr, "live engine: the next recording %s could not be created\n",
                     platform::wide_to_ansi(m_strCurrentRecording).c_str());
    }
}

// final marks the recording that Stop closed; its conversion returns the engine to idle, one from
// a roll-over leaves the state alone.
void CLiveEngine::StartConversion(const std::wstring& path, bool final) {
    {
        std::lock_guard<std::mutex> hold(m_convertLock);
        m_conversions.push_back(Conversion{path, final});
    }
    m_convertWake.notify_all();
}

void CLiveEngine::ConvertTmfThread() {
    for (;;) {
        Conversion c;
        {
            std::unique_lock<std::mutex> hold(m_convertLock);
            m_convertWake.wait(hold, [this] { return m_endConversions || !m_conversions.empty(); });
            // The wait ends for work or for shutdown, so an empty list here means shutdown with
            // nothing left to convert.
            if (m_conversions.empty()) {
                return;
            }
            // Taken off the list before the work starts, so the lock is not held during a long
            // conversion and new recordings can be added.
            c = m_conversions.front();
            m_conversions.pop_front();
        }
        const std::string source = platform::wide_to_oem(c.path);
        if (PathExists(source)) {
            const size_t dot = c.path.rfind(L'.');
            // Replaces the extension: Vemo140907.tmf becomes Vemo140907.mp4 in the same folder.
            const std::wstring target = (dot == std::wstring::npos ? c.path : c.path.substr(0, dot)) + L".mp4";
            zorv_tmf2mp4(source.c_str(), platform::wide_to_oem(target).c_str(), -1, 1, &CLiveEngine::OnMediaEvent);
        }
        // Runs even if the file was missing and whatever the conversion returned; otherwise the
        // engine would stay in LiveSaving and Open would keep refusing.
        if (c.final) {
            LiveState expected = LiveSaving;
            if (m_state.compare_exchange_strong(expected, LiveIdle)) {
                SetState(LiveIdle);
            }
        }
    }
}
