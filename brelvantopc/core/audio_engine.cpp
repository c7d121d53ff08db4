/*
 * Reads packets from a microphone and a speaker loopback, resamples each stream into a FIFO and
 * cuts that into fixed packets held in two rings. Microphone samples are then added onto the
 * loopback ring at the place their stamps give, and finished groups go to a sink. The calls build
 * on each other: SelectDevices, PrepareFormats, Start, Stop. Releasing the streams zeroes the
 * packet sizes, which makes Start refuse until the formats are prepared again. While the audio
 * thread runs, it alone works on the rings and FIFOs, so they have no lock; the gains and the
 * running flag are atomic.
 */
#include "brelvantopc/core/audio_engine.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

#include "brelvantopc/core/live_engine.h"
#include "platform/text/wide_text.h"

using platform::audio::capture_packet;
using platform::audio::endpoint_flow;
using platform::audio::stream_status;
using platform::audio::wave_format_extensible;

namespace {

// Stamps and periods count units of 100 ns throughout, so a period of 10 ms is 100,000.
constexpr double kUnitsPerSecond = 10'000'000.0;
constexpr uint64_t kOneMs = 10'000;
constexpr uint64_t kStaleDeviceStamp = 1'000'000;  // 100 ms
constexpr uint64_t kSmoothingStep = 500;           // 50 us
constexpr double kGapFactor = 1.6;
constexpr auto kThreadStartLimit = std::chrono::seconds(5);

// The range is symmetric, so -32768 never comes out.
int16_t Saturate(int32_t value) { return static_cast<int16_t>(std::clamp(value, -32767, 32767)); }

// The product in float, as the sample and its gain are; truncated towards zero.
int16_t Scaled(int16_t sample, float gain) {
    // Clamped before the cast, because converting an out-of-range float to an integer is
    // undefined: 30000 at gain 1.5 gives 45000 and becomes 32767.
    return static_cast<int16_t>(std::clamp(static_cast<float>(sample) * gain, -32767.0f, 32767.0f));
}

// Writes no terminator: the slot must be zeroed beforehand, and the limit of 511 units leaves the
// last two bytes of each 1024-byte half at zero.
void PutText(uint8_t* slot, const std::string& utf8) {
    const std::wstring wide = platform::widen(utf8);
    std::u16string units;
    for (wchar_t c : wide) {
        const auto code = static_cast<uint32_t>(c);
        // Code points beyond 16 bits become a surrogate pair: 0x1F3A4 less 0x10000 is 0xF3A4,
        // which splits into 0xD83C and 0xDFA4.
        if (code >= 0x10000) {
            units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
    }
    if (units.size() > kEndpointTextChars) {
        units.resize(kEndpointTextChars);
        // The cut may fall inside a pair; a leading half left alone at the end is dropped.
        if (units.back() >= 0xD800 && units.back() < 0xDC00) units.pop_back();
    }
    std::memcpy(slot, units.data(), units.size() * sizeof(char16_t));
}

// Reverses PutText, joining surrogate pairs again: 0xD83C and 0xDFA4 give 0x10000 + 0xF000 + 0x3A4
// = 0x1F3A4. Reading ends at a zero unit or after 511 units, so it stays inside one half of the
// slot.
std::wstring GetText(const uint8_t* slot) {
    std::wstring text;
    for (size_t i = 0; i < kEndpointTextChars; ++i) {
        char16_t unit;
        std::memcpy(&unit, slot + i * 2, 2);
        if (unit == 0) break;
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < kEndpointTextChars) {
            char16_t low;
            std::memcpy(&low, slot + (i + 1) * 2, 2);
            text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            ++i;
        } else {
            text.push_back(static_cast<wchar_t>(unit));
        }
    }
    return text;
}

// Rounds to the nearest unit: 441 frames at 44100 Hz give 100,000, and one frame at 48000 Hz gives
// 208. The rate must not be zero.
uint64_t Duration100ns(uint64_t frames, uint32_t rate) {
    return static_cast<uint64_t>(std::llround(static_cast<double>(frames) * kUnitsPerSecond / rate));
}

uint32_t FramesOf(uint32_t rate, uint64_t period) {
    return static_cast<uint32_t>(std::llround(rate * static_cast<double>(period) / kUnitsPerSecond));
}

}  // namespace

void ScaleSamples(const int16_t* in, int16_t* out, uint32_t count, float gain) {
    for (uint32_t i = 0; i < count; ++i) out[i] = Scaled(in[i], gain);
}

// The cursor must lie below ringBytes and both must be even; otherwise a run can come out as zero
// samples and the loop would not advance. With a ring of 16 bytes, cursor 12 and 4 samples, two go
// to the end, two to the start, and 4 is returned.
uint32_t MixSamplesIntoRing(const int16_t* samples, uint32_t count, float gain, uint8_t* ring, uint32_t ringBytes,
                            uint32_t cursor) {
    while (count > 0) {
        const uint32_t run = std::min(count, (ringBytes - cursor) / 2);  // up to the ring's end
        auto* target = reinterpret_cast<int16_t*>(ring + cursor);
        // The scaled sample is clamped on its own first; the sum is formed in 32 bits and clamped
        // again, so loud passages clip instead of wrapping round.
        for (uint32_t i = 0; i < run; ++i) target[i] = Saturate(int32_t{Scaled(samples[i], gain)} + target[i]);
        samples += run;
        count -= run;
        cursor = (cursor + 2 * run) % ringBytes;
    }
    return cursor;
}

std::wstring AudioEndpointTable::Name(int slot) const {
    // An empty table has slots at 0, so the null bytes pointer is never used.
    return slot >= 0 && slot < slots ? GetText(bytes.get() + slot * kEndpointSlotBytes) : std::wstring();
}

std::wstring AudioEndpointTable::Id(int slot) const {
    return slot >= 0 && slot < slots ? GetText(bytes.get() + slot * kEndpointSlotBytes + kEndpointIdOffset)
                                     : std::wstring();
}

int ListAudioEndpoints(platform::audio::audio_endpoint_system& system, endpoint_flow flow, AudioEndpointTable* table) {
    const auto listed = system.endpoints(flow);
    if (listed.empty()) return 1;
    // make_unique zeroes the array, and PutText relies on that for the end of each text.
    auto bytes = std::make_unique<uint8_t[]>(listed.size() * kEndpointSlotBytes);
    for (size_t i = 0; i < listed.size(); ++i) {
        PutText(bytes.get() + i * kEndpointSlotBytes, listed[i].name);
        PutText(bytes.get() + i * kEndpointSlotBytes + kEndpointIdOffset, listed[i].id);
    }
    table->bytes = std::move(bytes);
    table->slots = static_cast<int>(listed.size());
    return 0;
}

CAudioEngine::CAudioEngine(std::shared_ptr<platform::audio::audio_endpoint_system> system)
    : system_(std::move(system)), clock_(system_->clock()) {}

// The audio thread uses the streams, so it is joined before they are released.
CAudioEngine::~CAudioEngine() {
    Stop();
    ReleaseStreams();
}

// The results are not looked at: a flow without endpoints keeps the table it had.
void CAudioEngine::ListEndpoints() {
    ListAudioEndpoints(*system_, endpoint_flow::capture, &micTable);
    ListAudioEndpoints(*system_, endpoint_flow::render, &spkTable);
}

namespace {

std::string ChosenId(platform::audio::audio_endpoint_system& system, const AudioEndpointTable& table,
                     const std::wstring& name, endpoint_flow flow) {
    // The first match wins, so of two devices with the same name the one in the lower slot is
    // opened.
    for (int slot = 0; slot < table.slots; ++slot) {
        if (table.Name(slot) == name) return platform::narrow(table.Id(slot));
    }
    return system.default_endpoint(flow);
}

}  // namespace

bool CAudioEngine::SelectDevices(const std::wstring& mic, const std::wstring& spk) {
    if (Running()) return false;
    // Streams belong to the devices chosen before, so they go first; PrepareFormats must run again
    // after this call.
    ReleaseStreams();
    ListEndpoints();  // devices may have come or gone since the last listing
    micDevice_ = system_->open(endpoint_flow::capture, ChosenId(*system_, micTable, mic, endpoint_flow::capture));
    if (micDevice_ == nullptr) return false;
    // The marker may stand anywhere in the name. When it is found, MicStamp ignores the packets'
    // own stamps from the first one on.
    forceQpcStamps_ = mic.find(kForceCounterStampsMarker) != std::wstring::npos;
    spkDevice_ = system_->open(endpoint_flow::render, ChosenId(*system_, spkTable, spk, endpoint_flow::render));
    return spkDevice_ != nullptr;
}

void CAudioEngine::ReleaseStreams() {
    micCapture_.reset();
    loopCapture_.reset();
    if (silentRender_ != nullptr) silentRender_->stop();
    silentRender_.reset();
    // A zero size marks the engine as not prepared, and Start tests for it.
    spkPacketBytes_ = 0;
    micPacketBytes_ = 0;
}

const wave_format_extensible* CAudioEngine::PrepareFormats() {
    if (Running() || micDevice_ == nullptr || spkDevice_ == nullptr) return nullptr;
    ReleaseStreams();
    spkFormat_ = spkDevice_->mix_format();
    micFormat_ = micDevice_->mix_format();
    if (spkFormat_.subformat == platform::audio::sample_subformat::none ||
        micFormat_.subformat == platform::audio::sample_subformat::none) {
        return nullptr;
    }
    // A render stream of silence keeps the speaker running, so its loopback hands over packets
    // (of silence) while nothing else plays.
    silentRender_ = spkDevice_->open_silent_render();
    if (silentRender_ == nullptr || !silentRender_->start()) return nullptr;
    loopCapture_ = spkDevice_->open_capture(true);
    micCapture_ = micDevice_->open_capture(false);
    if (loopCapture_ == nullptr || micCapture_ == nullptr) {
        ReleaseStreams();
        return nullptr;
    }
    // The lower rate wins, so neither stream is resampled upwards: 48000 and 44100 give 44100.
    const uint32_t rate = std::min(spkFormat_.samples_per_sec, micFormat_.samples_per_sec);
    outFormat_ = platform::audio::make_extensible_format(platform::audio::sample_subformat::pcm, rate, 2, 16,
                                                         platform::audio::speaker_front_left |
                                                             platform::audio::speaker_front_right);
    spkPeriod_ = spkDevice_->default_period_100ns();
    micPeriod_ = micDevice_->default_period_100ns();
    spkPacketFrames_ = FramesOf(spkFormat_.samples_per_sec, spkPeriod_);
    micPacketFrames_ = FramesOf(micFormat_.samples_per_sec, micPeriod_);
    // Four bytes are one frame of 16-bit stereo. A period of 10 ms at 44100 Hz is 441 frames, or
    // 1764 bytes.
    spkPacketBytes_ = 4 * FramesOf(rate, spkPeriod_);
    micPacketBytes_ = 4 * FramesOf(rate, micPeriod_);
    // Zero sizes are refused because MixMicPacket divides by the ring's length and the FIFO loops
    // would cut packets without using up any bytes.
    if (spkPacketBytes_ == 0 || micPacketBytes_ == 0 || micPacketFrames_ == 0 || spkPacketFrames_ == 0) {
        ReleaseStreams();
        return nullptr;
    }
    framesPer100ns_ = rate / kUnitsPerSecond;
    bytesPerMs_ = static_cast<uint32_t>(framesPer100ns_ * 10000 * 4);
    // Points at a member: the next successful PrepareFormats overwrites what the caller sees.
    return &outFormat_;
}

// The sink is borrowed and must outlive the run. With null, the groups are still used up but go
// nowhere.
bool CAudioEngine::SetLiveEngine(IAudioBlockSink* engine, uint64_t startTimeMs) {
    if (Running()) return false;
    engine_ = engine;
    startTime_ = startTimeMs;
    return true;
}

bool CAudioEngine::SetLiveEngine(CLiveEngine* engine, uint64_t startTimeMs) {
    // Tested here as well as in the other overload, because replacing liveSink_ would destroy an
    // adapter the audio thread may be calling.
    if (Running()) return false;
    liveSink_ = engine != nullptr ? std::make_unique<LiveEngineAudioSink>(engine) : nullptr;
    return SetLiveEngine(liveSink_.get(), startTimeMs);
}

int LiveEngineAudioSink::EncodeAudioBlock(const void* pcm, int bytes, uint32_t stampMs) {
    return engine_->EncodeAudioBlock(pcm, bytes, stampMs);
}

bool CAudioEngine::Start() {
    Stop();
    if (loopCapture_ == nullptr || micCapture_ == nullptr || spkPacketBytes_ == 0) return false;
    if (micResampler_.Start(&micFormat_, &outFormat_) != AUDIO_OK ||
        loopResampler_.Start(&spkFormat_, &outFormat_) != AUDIO_OK) {
        return false;
    }
    if (!loopCapture_->start() || !micCapture_->start()) {
        loopCapture_->stop();
        return false;
    }
    // MicStamp's running clock starts here. All the state below is reset before the thread exists,
    // which is why it needs no lock.
    runningStamp_ = clock_->now_100ns();
    useQpcStamps_ = false;
    stampsDecided_ = false;
    mixCursor_ = 0;
    std::fill(std::begin(groupStamps_), std::end(groupStamps_), 0);
    encodeCount_ = encodeWrite_ = encodeRead_ = groupIndex_ = 0;
    micPackets_ = micWrite_ = micRead_ = 0;
    lastLoopStamp_ = lastMicStamp_ = 0;
    loopGone_ = micGone_ = false;
    silentStored_ = 0;
    micMixed_ = 0;
    micDropped_ = 0;
    loopFifo_.used = micFifo_.used = 0;
    lastLoopInput_ = lastMicInput_ = 0;
    // Encode later writes each block's stamp into entry 3.
    const uint32_t blockInfo[6] = {outFormat_.channels, outFormat_.samples_per_sec, 0, 0, 0, 0};
    std::memcpy(blockInfo_, blockInfo, sizeof blockInfo_);
    // A hundred packets of 10 ms hold one second of sound.
    encodeRing_.assign(size_t{kRingPackets} * spkPacketBytes_, 0);
    micRing_.assign(size_t{kRingPackets} * micPacketBytes_, 0);
    started_ = false;
    // Set before the thread is created, since its loop would otherwise end at the first test.
    running_ = true;
    try {
        thread_ = std::thread(&CAudioEngine::AudioThreadProc, this);
    } catch (const std::system_error&) {
        running_ = false;
    }
    bool started = false;
    if (thread_.joinable()) {
        std::unique_lock<std::mutex> hold(startedLock_);
        // The predicate covers a thread that signals before this wait begins.
        started = startedSignal_.wait_for(hold, kThreadStartLimit, [this] { return started_; });
    }
    if (!started) {
        // Stop returns at once when no thread was created, so the flag and both captures are dealt
        // with here too.
        Stop();
        running_ = false;
        micCapture_->stop();
        loopCapture_->stop();
        return false;
    }
    return true;
}

// Sound still waiting in the rings is discarded, not encoded. The sink must not call this from
// EncodeAudioBlock, which runs on the audio thread: a thread cannot join itself.
bool CAudioEngine::Stop() {
    if (!thread_.joinable()) return true;
    running_ = false;
    // The rings may be freed and the captures stopped only after the join, because the thread uses
    // them until then.
    thread_.join();
    encodeRing_ = {};
    micRing_ = {};
    if (micCapture_ != nullptr) micCapture_->stop();
    if (loopCapture_ != nullptr) loopCapture_->stop();
    AudioDrainedBlock drained;
    micResampler_.Drain(lastMicInput_, &drained);
    micResampler_.Close(&drained);
    loopResampler_.Drain(lastLoopInput_, &drained);
    loopResampler_.Close(&drained);
    return true;
}

void CAudioEngine::AudioThreadProc() {
    sched_param priority{};
    priority.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);  // kept at normal priority when refused
    {
        std::lock_guard<std::mutex> hold(startedLock_);
        started_ = true;
    }
    startedSignal_.notify_all();
    while (running_.load()) {
        const int a = ReadLoopback();
        const int b = ReadMic();
        MixAndEncode();
        // Sleeps only when neither stream gave a packet, so a backlog is read without pauses. A
        // lost loopback reports 0, so its silence is paced by this sleep.
        if (a + b <= 0) clock_->sleep_ms(1);
    }
}

bool CAudioEngine::Convert(CAudioResampler& resampler, const capture_packet& packet, const wave_format_extensible& format,
                           PacketFifo& fifo) {
    const uint32_t inBytes = packet.frames * format.block_align;
    const uint8_t* data = packet.data;
    // Silence is converted like sound, so that the stream keeps its length and the stamps stay in
    // step.
    if (packet.silent) {
        if (scratch_.size() < inBytes) scratch_.resize(inBytes);
        std::memset(scratch_.data(), 0, inBytes);
        data = scratch_.data();
    }
    // The 256 extra frames leave room beyond the plain ratio: 480 frames from 48000 to 44100 Hz
    // reserve 441 + 256 = 697 frames, or 2788 bytes.
    const uint64_t outFrames = uint64_t{packet.frames} * outFormat_.samples_per_sec / format.samples_per_sec + 256;
    const size_t capacity = outFrames * outFormat_.block_align;
    if (fifo.bytes.size() < fifo.used + capacity) fifo.bytes.resize(fifo.used + capacity);
    uint32_t produced = static_cast<uint32_t>(capacity);
    const AudioResult result = resampler.Process(data, inBytes, fifo.bytes.data() + fifo.used, &produced);
    fifo.used += produced;
    fifo.endStamp = packet.stamp_100ns + Duration100ns(packet.frames, format.samples_per_sec);
    return result == AUDIO_OK;
}

// Counts back from the end of the input over the frames in the FIFO and those still inside the
// resampler. With 3528 bytes held at 44100 Hz, no delay and an end of 5,000,000, the result is
// 4,800,000. It stops at 0 instead of wrapping.
uint64_t CAudioEngine::FifoStamp(const CAudioResampler& resampler, const PacketFifo& fifo) const {
    const uint64_t behind = Duration100ns(fifo.used / outFormat_.block_align + resampler.DelayFrames(),
                                          outFormat_.samples_per_sec);
    return fifo.endStamp > behind ? fifo.endStamp - behind : 0;
}

namespace {

// The regions may overlap, hence memmove. length must not exceed used; the vector keeps its size
// for reuse.
void TakeFront(std::vector<uint8_t>& bytes, size_t& used, size_t length) {
    std::memmove(bytes.data(), bytes.data() + length, used - length);
    used -= length;
}

}  // namespace

int CAudioEngine::ReadLoopback() {
    if (loopGone_) {
        FillLostLoopback();
        return 0;
    }
    // Pausing at 80 of 100 slots leaves room for an input packet that yields several output
    // packets.
    if (encodeCount_ >= kReadPauseAt) return 0;
    uint32_t frames = 0;
    capture_packet packet;
    stream_status status = loopCapture_->next_packet(&frames);
    if (status == stream_status::ok && frames != 0) status = loopCapture_->get_packet(&packet);
    if (status == stream_status::gone) {
        loopGone_ = true;
        // Lost before the first packet: the present time becomes the base, or FillLostLoopback
        // would start filling from time zero.
        if (lastLoopStamp_ == 0) lastLoopStamp_ = clock_->now_100ns();
        return 0;
    }
    if (status != stream_status::ok || frames == 0) return 0;
    // Must come before release_packet, as packet.data is read here.
    Convert(loopResampler_, packet, spkFormat_, loopFifo_);
    lastLoopInput_ = packet.frames * spkFormat_.block_align;
    loopCapture_->release_packet();
    // The stamp is taken before the front is removed, so it moves on by itself: with two packets
    // of 10 ms held, the first lies 200,000 units before the end and the second 100,000. What
    // finds no slot stays in the FIFO.
    while (loopFifo_.used >= spkPacketBytes_ && encodeCount_ < kRingPackets) {
        StoreLoopbackPacket(loopFifo_.bytes.data(), FifoStamp(loopResampler_, loopFifo_));
        TakeFront(loopFifo_.bytes, loopFifo_.used, spkPacketBytes_);
    }
    return 1;
}

// The speaker went away: silent packets on the counter clock keep the groups going with true stamps.
void CAudioEngine::FillLostLoopback() {
    // A silent packet is stored once its whole period has passed: with a period of 100,000 and a
    // last stamp of 1,000,000, the one stamped 1,100,000 comes at 1,200,000.
    const uint64_t now = clock_->now_100ns();
    while (encodeCount_ < kReadPauseAt && now >= lastLoopStamp_ + 2 * spkPeriod_) StoreSilence(lastLoopStamp_ + spkPeriod_);
}

void CAudioEngine::StoreLoopbackPacket(const uint8_t* data, uint64_t s) {
    // Both limits must be passed to count as a gap. At a period of 100,000 the factor decides, at
    // 160,000 units; for periods below about 16,667 the extra millisecond does. The first packet
    // has no predecessor and is exempt.
    if (lastLoopStamp_ != 0 && s > lastLoopStamp_ + spkPeriod_ + kOneMs &&
        static_cast<double>(s - lastLoopStamp_) > kGapFactor * static_cast<double>(spkPeriod_)) {
        StoreSilence(s);
        s += spkPeriod_;
        // The silence may have taken the last free slot; the caller only made sure of one.
        if (encodeCount_ >= kRingPackets) return;
    }
    // Relaxed order is enough, since the gain guards no other data.
    const float gain = spkGain.load(std::memory_order_relaxed);
    auto* slot = reinterpret_cast<int16_t*>(encodeRing_.data() + size_t{static_cast<uint32_t>(encodeWrite_)} * spkPacketBytes_);
    const auto* samples = reinterpret_cast<const int16_t*>(data);
    ScaleSamples(samples, slot, spkPacketBytes_ / 2, gain);
    CommitLoopback(s);
}

void CAudioEngine::StoreSilence(uint64_t s) {
    // The slot still holds sound from the ring's previous round, so it has to be cleared.
    std::memset(encodeRing_.data() + size_t{static_cast<uint32_t>(encodeWrite_)} * spkPacketBytes_, 0, spkPacketBytes_);
    silentStored_.fetch_add(1, std::memory_order_relaxed);
    CommitLoopback(s);
}

// The slot at encodeWrite_ must be filled before this call. Only a group's first packet records a
// stamp: slot 8 sets groupStamps_[2], slots 9 to 11 set none.
void CAudioEngine::CommitLoopback(uint64_t s) {
    if (encodeWrite_ % kGroupPackets == 0) groupStamps_[encodeWrite_ / kGroupPackets] = s;
    lastLoopStamp_ = s;
    ++encodeCount_;
    encodeWrite_ = (encodeWrite_ + 1) % kRingPackets;
}

uint64_t CAudioEngine::MicStamp(const capture_packet& packet) {
    uint64_t s = packet.stamp_100ns;
    const uint64_t d = Duration100ns(packet.frames, micFormat_.samples_per_sec);
    if (!stampsDecided_) {
        const uint64_t now = clock_->now_100ns();
        // The first packet decides for the whole run. Its own stamps are rejected when it claims
        // to start now or later, or when it ended at least 100 ms ago.
        useQpcStamps_ = s >= now || now >= s + d + kStaleDeviceStamp;
        stampsDecided_ = true;
    }
    if (useQpcStamps_.load(std::memory_order_relaxed) || forceQpcStamps_) {
        // The running stamp follows the clock by 50 us per packet, so uneven arrival hardly shows.
        // With the stamp at 1,000,000, a packet of 100,000 and the clock at 1,103,000, the packet
        // gets 1,000,500 and the next starts from 1,100,500.
        if (clock_->now_100ns() >= runningStamp_ + d) {
            runningStamp_ += kSmoothingStep;
        } else {
            runningStamp_ -= kSmoothingStep;
        }
        s = runningStamp_;
        runningStamp_ += d;
    }
    return s;
}

int CAudioEngine::ReadMic() {
    if (micGone_ || micPackets_ >= kReadPauseAt) return 0;
    uint32_t frames = 0;
    capture_packet packet;
    stream_status status = micCapture_->next_packet(&frames);
    if (status == stream_status::ok && frames != 0) status = micCapture_->get_packet(&packet);
    if (status == stream_status::gone) {
        micGone_ = true;  // the broadcast goes on with the loopback alone
        return 0;
    }
    if (status != stream_status::ok || frames == 0) return 0;
    // Replaced before Convert, which derives the FIFO's end stamp from it.
    packet.stamp_100ns = MicStamp(packet);
    Convert(micResampler_, packet, micFormat_, micFifo_);
    lastMicInput_ = packet.frames * micFormat_.block_align;
    micCapture_->release_packet();
    while (micFifo_.used >= micPacketBytes_ && micPackets_ < kRingPackets) {
        StoreMicPacket(micFifo_.bytes.data(), FifoStamp(micResampler_, micFifo_));
        TakeFront(micFifo_.bytes, micFifo_.used, micPacketBytes_);
    }
    return 1;
}

// Stored without gain, which is applied at mixing. Each packet keeps its own stamp, because each
// is placed separately.
void CAudioEngine::StoreMicPacket(const uint8_t* data, uint64_t s) {
    std::memcpy(micRing_.data() + size_t{static_cast<uint32_t>(micWrite_)} * micPacketBytes_, data, micPacketBytes_);
    micStamps_[micWrite_] = s;
    ++micPackets_;
    micWrite_ = (micWrite_ + 1) % kRingPackets;
}

void CAudioEngine::MixMicPacket(const int16_t* samples, uint64_t m, uint64_t groupStamp) {
    const uint32_t ringBytes = kRingPackets * spkPacketBytes_;
    const uint64_t frames = (m - groupStamp) * outFormat_.samples_per_sec / 10'000'000;
    // The factor 4 serves twice: bytes per frame and packets per group. With packets of 1764
    // bytes, group 2 and a microphone stamp 10 ms into it, (441 + 2 * 1764) * 4 = 15876, which is
    // 1764 bytes past the group's start at 14112. m must not lie before groupStamp.
    const uint32_t pos = static_cast<uint32_t>(((frames + uint64_t{static_cast<uint32_t>(groupIndex_)} * spkPacketBytes_) * 4) % ringBytes);
    const auto step = static_cast<int64_t>(m - lastMicStamp_);
    const auto period = static_cast<int64_t>(micPeriod_);
    const auto slack = static_cast<int64_t>(kOneMs);
    // An uneven step, as with the first packet, places the samples by their stamp. Otherwise they
    // continue at the cursor, so neighbouring packets join without a gap or overlap.
    if (step < period - slack || step > period + slack) {
        mixCursor_ = pos;
    } else {
        const uint32_t distance = pos > mixCursor_ ? pos - mixCursor_ : mixCursor_ - pos;
        // More than 1 ms of drift moves the cursor after all. The second test allows for the
        // ring's end: in 176,400 bytes, 40 and 176,360 are only 80 apart.
        if (distance > bytesPerMs_ && distance < ringBytes - bytesPerMs_) mixCursor_ = pos;
    }
    mixCursor_ = MixSamplesIntoRing(samples, micPacketBytes_ / 2, micGain.load(std::memory_order_relaxed),
                                    encodeRing_.data(), ringBytes, mixCursor_);
    lastMicStamp_ = m;
}

void CAudioEngine::MixAndEncode() {
    // Belongs to the oldest group not yet encoded; the loop uses it only while loopback packets
    // are held, when that group's stamp has been written.
    const uint64_t groupStamp = groupStamps_[groupIndex_];
    while (micPackets_ > 0 && encodeCount_ > 0) {
        const uint64_t m = micStamps_[micRead_];
        // The loopback this packet belongs to has already left the ring.
        if (m < groupStamp) {
            micDropped_.fetch_add(1, std::memory_order_relaxed);
        } else if (m + micPeriod_ >= groupStamp + uint64_t{static_cast<uint32_t>(encodeCount_ - 1)} * spkPeriod_) {
            break;  // its loopback has not arrived yet
        } else {
            MixMicPacket(reinterpret_cast<const int16_t*>(micRing_.data() + size_t{static_cast<uint32_t>(micRead_)} * micPacketBytes_),
                         m, groupStamp);
            micMixed_.fetch_add(1, std::memory_order_relaxed);
        }
        micRead_ = (micRead_ + 1) % kRingPackets;
        --micPackets_;
    }
    // At most one group leaves per turn, and at least 56 packets stay behind, which gives late
    // microphone packets time to be mixed in.
    if (encodeCount_ >= kEncodeFrom) Encode();
}

void CAudioEngine::Encode() {
    const uint64_t stampMs = groupStamps_[groupIndex_] / kOneMs;
    // A group from before the start is skipped, which also keeps the subtraction from wrapping. A
    // stamp of 50,120,000 is 5012 ms; with a start of 5000 the block gets 12.
    if (engine_ != nullptr && stampMs >= startTime_) {
        blockInfo_[3] = static_cast<uint32_t>(stampMs - startTime_);
        // A group lies in one piece because 100 slots divide evenly by 4. The pointer leads into
        // the ring, whose slots are refilled later.
        engine_->EncodeAudioBlock(encodeRing_.data() + size_t{static_cast<uint32_t>(encodeRead_)} * spkPacketBytes_,
                                  static_cast<int>(kGroupPackets * spkPacketBytes_), blockInfo_[3]);
    }
    // Advances even when nothing was sent, so the ring cannot fill up for want of a sink.
    encodeRead_ = (encodeRead_ + kGroupPackets) % kRingPackets;
    encodeCount_ -= kGroupPackets;
    groupIndex_ = (groupIndex_ + 1) % kGroups;
}
