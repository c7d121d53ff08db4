// The virtual devices: test-pattern cameras, a capture card with a crossbar, tone microphones.
// Each format is one lavfi graph; the lavfi producer runs it through libavfilter.
#include <cstdlib>
#include <string>

#include "platform/dshow/lavfi_producer.h"
#include "platform/dshow/registry_internal.h"

namespace dshow {

// Describes a fixed set of made-up capture devices and writes the lavfi graph that plays each of
// their formats. An id such as "camera1" ties the parts together: virtual_records lists the
// devices of a category, and describe_virtual fills in the pins, formats and crossbar of one id.
// Frames are reached in two ways, through the producer attached to a capture pin or through
// virtual_input_for, which returns the graph as an input URL. Both end in graph_for, so a format
// gives the same picture or tone either way. The tables are constant and no state is kept between
// calls.
const wchar_t* const virtual_camera_names[2] = {L"Test Pattern Camera 1", L"Test Pattern Camera 2"};
const wchar_t* const virtual_card_name = L"Test Capture Card";
const wchar_t* const virtual_microphone_names[2] = {L"Tone Microphone 440 Hz", L"Tone Microphone 1 kHz"};

namespace {

// interval is the time of one frame in 100 ns units: 333333 is 30 frames a second, 2000000 is 5.
struct video_mode {
    const GUID* subtype;
    LONG width;
    LONG height;
    REFERENCE_TIME interval;
};

// A webcam's list: YUY2 at the usual sizes and rates first, then the planar and RGB modes.
const video_mode camera_modes[] = {
    {&MEDIASUBTYPE_YUY2, 640, 480, 333333},   {&MEDIASUBTYPE_YUY2, 640, 480, 666666},
    {&MEDIASUBTYPE_YUY2, 320, 240, 333333},   {&MEDIASUBTYPE_YUY2, 320, 240, 666666},
    {&MEDIASUBTYPE_YUY2, 160, 120, 333333},   {&MEDIASUBTYPE_YUY2, 176, 144, 333333},
    {&MEDIASUBTYPE_YUY2, 352, 288, 333333},   {&MEDIASUBTYPE_YUY2, 800, 600, 666666},
    {&MEDIASUBTYPE_YUY2, 1280, 720, 1000000}, {&MEDIASUBTYPE_YUY2, 1920, 1080, 2000000},
    {&MEDIASUBTYPE_I420, 640, 480, 333333},   {&MEDIASUBTYPE_I420, 320, 240, 333333},
    {&MEDIASUBTYPE_YV12, 640, 480, 333333},   {&MEDIASUBTYPE_YV12, 320, 240, 333333},
    {&MEDIASUBTYPE_RGB24, 640, 480, 333333},  {&MEDIASUBTYPE_RGB24, 320, 240, 333333},
};

// The 720x480 modes run at the NTSC rate (333667, about 29.97 a second) and the 720x576 modes at
// the PAL rate (400000, 25 a second).
const video_mode card_modes[] = {
    {&MEDIASUBTYPE_UYVY, 720, 480, 333667}, {&MEDIASUBTYPE_UYVY, 720, 576, 400000},
    {&MEDIASUBTYPE_UYVY, 640, 480, 333333}, {&MEDIASUBTYPE_YUY2, 720, 480, 333667},
    {&MEDIASUBTYPE_YUY2, 720, 576, 400000}, {&MEDIASUBTYPE_YUY2, 640, 480, 333333},
    {&MEDIASUBTYPE_HDYC, 1280, 720, 333667}, {&MEDIASUBTYPE_HDYC, 1920, 1080, 333667},
    {&MEDIASUBTYPE_HDYC, 640, 480, 333333},
};

struct audio_mode {
    DWORD rate;
    WORD channels;
    WORD bits;
};

const audio_mode card_audio_modes[] = {{48000, 2, 16}, {44100, 2, 16}};

// describe_microphone picks its current format by position, so a rate added before 44100 or taken
// out there shifts that index.
const DWORD microphone_rates[] = {8000, 11025, 22050, 44100, 48000};

// The card's inputs: composite and S-Video, each with its related audio line.
struct card_input {
    const char* pattern;
    int tone_hz;
};
// Indexed by the routed input, 0 or 1. Picture and tone both differ between the entries, so a
// change of route can be seen and heard.
const card_input card_inputs[] = {{"smptebars", 440}, {"testsrc", 880}};

// name holds the address of one of the name constants above, hence the *v.name where it is read.
struct virtual_device {
    const char* id;
    const wchar_t* const* name;
    const GUID* category;
};

const virtual_device devices[] = {
    {"camera1", &virtual_camera_names[0], &CLSID_VideoInputDeviceCategory},
    {"camera2", &virtual_camera_names[1], &CLSID_VideoInputDeviceCategory},
    {"card", &virtual_card_name, &CLSID_VideoInputDeviceCategory},
    {"mic1", &virtual_microphone_names[0], &CLSID_AudioInputDeviceCategory},
    {"mic2", &virtual_microphone_names[1], &CLSID_AudioInputDeviceCategory},
};

// Any id but "camera1" gets testsrc, the card's too; graph_for then replaces the card's pattern by
// that of its routed input.
const char* camera_pattern(const std::string& id) { return id == "camera1" ? "testsrc2" : "testsrc"; }
int microphone_tone(const std::string& id) { return id == "mic1" ? 440 : 1000; }

// The frame rate of an interval as lavfi writes rates: "30", "30000/1001", else exact.
std::string rate_text(REFERENCE_TIME interval) {
    // Tries whole rates, then their 1000/1001 variants, with the same truncating division that the
    // intervals carry: 10000000 / 15 is 666666, so that interval gives "15". An interval that
    // matches no n is written as a fraction.
    for (int n = 1; n <= 240; ++n) {
        if (10000000 / n == interval) return std::to_string(n);
        if (10000000LL * 1001 / (n * 1000LL) == interval) return std::to_string(n * 1000) + "/1001";
    }
    return "10000000/" + std::to_string(interval);
}

// The filters that turn a pattern into the subtype's bytes.
std::string pixel_chain(REFGUID subtype) {
    if (subtype == MEDIASUBTYPE_YUY2) return "format=yuyv422";
    // HDYC has the byte order of UYVY, so one conversion serves both.
    if (subtype == MEDIASUBTYPE_UYVY || subtype == MEDIASUBTYPE_HDYC) return "format=uyvy422";
    if (subtype == MEDIASUBTYPE_I420) return "format=yuv420p";
    // The filter swaps the two chroma planes and the format stays labelled yuv420p, so the raw
    // bytes come out as Y, V, U.
    if (subtype == MEDIASUBTYPE_YV12) return "format=yuv420p,shuffleplanes=0:2:1,format=yuv420p";  // V before U
    if (subtype == MEDIASUBTYPE_RGB24) return "vflip,format=bgr24";  // bottom-up rows
    // The mode tables use just the subtypes handled above. A new subtype there needs its own line
    // here, or its graph would end in a bare comma.
    return {};
}

// The first camera's first mode gives "testsrc2=size=640x480:rate=30,format=yuyv422".
std::string video_graph(const char* pattern, REFGUID subtype, LONG width, LONG height, REFERENCE_TIME interval) {
    return std::string(pattern) + "=size=" + std::to_string(width) + "x" + std::to_string(height) +
           ":rate=" + rate_text(interval) + "," + pixel_chain(subtype);
}

// 440 Hz at 48000, stereo, 16 bits gives
// "sine=frequency=440:sample_rate=48000,aformat=sample_fmts=s16:channel_layouts=stereo". Bits
// other than 8 become s16, and channel counts other than 1 become stereo.
std::string audio_graph(int tone_hz, DWORD rate, WORD channels, WORD bits) {
    return "sine=frequency=" + std::to_string(tone_hz) + ":sample_rate=" + std::to_string(rate) +
           ",aformat=sample_fmts=" + (bits == 8 ? "u8" : "s16") +
           ":channel_layouts=" + (channels == 1 ? "mono" : "stereo");
}

// The lavfi graph of a device for a connection type and the routes at Run.
// routed_input is the card's input (0 composite, 1 S-Video) for the type's kind.
std::string graph_for(const std::string& id, const AM_MEDIA_TYPE& mt, LONG routed_input) {
    if (const VIDEOINFOHEADER* vih = video_info(mt)) {
        const char* pattern = camera_pattern(id);
        // Any value but 1, negative ones included, falls back to entry 0, so the index stays
        // inside card_inputs.
        if (id == "card") pattern = card_inputs[routed_input == 1 ? 1 : 0].pattern;
        return video_graph(pattern, mt.subtype, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, vih->AvgTimePerFrame);
    }
    if (const WAVEFORMATEX* wf = wave_format(mt)) {
        int tone = id == "card" ? card_inputs[routed_input == 1 ? 1 : 0].tone_hz : microphone_tone(id);
        return audio_graph(tone, wf->nSamplesPerSec, wf->nChannels, wf->wBitsPerSample);
    }
    // A type that is neither video nor audio gives an empty graph.
    return {};
}

producer_factory lavfi_factory(const std::string& id) {
    // Both lambdas hold their own copy of id, so the factory outlives the caller's string. The
    // route is read when the inner one is called, not when the pin is described.
    return [id] {
        return make_lavfi_producer([id](const AM_MEDIA_TYPE& mt, const stream_context& context) {
            // Crossbar output 0 takes input 0 or 1 (video); output 1 takes input 2 or 3 (their audio).
            LONG input = mt.majortype == MEDIATYPE_Audio ? context.routed_input(0, 1) - 2 : context.routed_input(0, 0);
            // After the subtraction above, audio inputs 2 and 3 become 0 and 1 and share
            // card_inputs with the video inputs. Cameras and microphones ignore the value.
            return graph_for(id, mt, input);
        });
    };
}

pin_description video_pin(const std::string& id, const video_mode* modes, size_t count) {
    pin_description pin;
    pin.name = L"Capture";
    for (size_t i = 0; i < count; ++i) {
        pin.caps.push_back(make_video_type(*modes[i].subtype, modes[i].width, modes[i].height, modes[i].interval));
    }
    pin.producer = lavfi_factory(id);
    return pin;
}

void describe_camera(const std::string& id, device_description* d) {
    d->pins.push_back(video_pin(id, camera_modes, sizeof camera_modes / sizeof camera_modes[0]));
}

void describe_card(device_description* d) {
    d->pins.push_back(video_pin("card", card_modes, sizeof card_modes / sizeof card_modes[0]));
    d->pins.back().name = L"Video Capture";
    pin_description audio;
    audio.name = L"Audio Capture";
    for (const audio_mode& m : card_audio_modes) audio.caps.push_back(make_audio_type(m.rate, m.channels, m.bits));
    // The same id serves both capture pins; graph_for tells picture from tone by the connection
    // type.
    audio.producer = lavfi_factory("card");
    d->pins.push_back(std::move(audio));
    pin_description video_in;
    video_in.name = L"Analog Video In";
    video_in.direction = PINDIR_INPUT;
    video_in.category = PIN_CATEGORY_ANALOGVIDEOIN;
    video_in.stream_config = video_in.buffer_negotiation = false;
    d->pins.push_back(video_in);
    // Copied to keep the input direction and the two switched-off interfaces; just the name and
    // category differ.
    pin_description audio_in = video_in;
    audio_in.name = L"Analog Audio In";
    audio_in.category = GUID_NULL;
    d->pins.push_back(audio_in);
    crossbar_description x;
    x.inputs = {{PhysConn_Video_Composite, 2}, {PhysConn_Video_SVideo, 3}, {PhysConn_Audio_Line, 0}, {PhysConn_Audio_Line, 1}};
    x.outputs = {{PhysConn_Video_VideoDecoder, 1}, {PhysConn_Audio_AudioDecoder, 0}};
    // Starts on composite: output 0 takes input 0, and output 1 takes input 2, its audio.
    x.routes = {0, 2};
    d->crossbars.push_back(x);
    // Crossbar outputs 0 and 1 lead to pins 2 and 3, the analog video and audio inputs. These are
    // positions in d->pins, so the order of the push_back calls above must stay.
    d->crossbar_links = {{0, 0, -1, 2}, {0, 1, -1, 3}};
}

void describe_microphone(const std::string& id, device_description* d) {
    pin_description pin;
    pin.name = L"Capture";
    // The nesting fixes the indexes: with two channel counts to a rate, 44100 (fourth rate) starts
    // at 3 * 2 = 6 in the 16-bit half, stereo first. Reordering these loops means changing
    // pin.current below.
    for (WORD bits : {WORD{16}, WORD{8}}) {
        for (DWORD rate : microphone_rates) {
            for (WORD channels : {WORD{2}, WORD{1}}) pin.caps.push_back(make_audio_type(rate, channels, bits));
        }
    }
    pin.current = 6;  // 44100 Hz, stereo, 16 bits
    pin.producer = lavfi_factory(id);
    d->pins.push_back(std::move(pin));
}

// The result points into the constant table, so it stays valid; an unknown id gives null.
const virtual_device* find_device(const std::string& id) {
    for (const virtual_device& v : devices) {
        if (id == v.id) return &v;
    }
    return nullptr;
}

}  // namespace

std::vector<device_record> virtual_records(REFCLSID category) {
    std::vector<device_record> records;
    for (const virtual_device& v : devices) {
        if (*v.category != category) continue;
        device_record r;
        // Widens the id character by character, which suits these plain ASCII ids:
        // "virtual:camera1". describe_virtual builds the same path, and the two must agree.
        r.entry = {*v.category, *v.name, L"virtual:" + std::wstring(v.id, v.id + std::char_traits<char>::length(v.id)),
                   device_backend::lavfi, v.id};
        records.push_back(std::move(r));
    }
    return records;
}

// An unknown id returns false and leaves *d untouched; a known one replaces whatever *d held.
bool describe_virtual(const std::string& id, device_description* d) {
    const virtual_device* v = find_device(id);
    if (!v) return false;
    *d = device_description{};
    d->category = *v->category;
    d->friendly_name = *v->name;
    d->device_path = L"virtual:" + std::wstring(id.begin(), id.end());
    // Tested before the category, because the card is listed as a video input and would otherwise
    // be described as a camera.
    if (id == "card") {
        describe_card(d);
    } else if (*v->category == CLSID_AudioInputDeviceCategory) {
        describe_microphone(id, d);
    } else {
        describe_camera(id, d);
    }
    return true;
}

// Returns the first listed format that fits the request. *input is written on a match and left
// alone otherwise.
bool virtual_input_for(const std::string& id, const device_format_request& format, device_input* input) {
    device_description d;
    if (!describe_virtual(id, &d)) return false;
    // A nonzero sample rate makes it an audio request, which then skips the video formats, and the
    // reverse.
    const bool audio = format.sample_rate != 0;
    for (const pin_description& pin : d.pins) {
        for (const media_type& cap : pin.caps) {
            const AM_MEDIA_TYPE& mt = cap.get();
            bool match = false;
            if (const VIDEOINFOHEADER* vih = video_info(mt); vih && !audio) {
                // Heights are compared without sign, so -480 finds the 480 entry. An interval of 0
                // accepts any rate: YUY2 640x480 on a camera then gives the 333333 entry, which
                // comes before 666666.
                match = subtype_fourcc(mt.subtype) == format.fourcc && vih->bmiHeader.biWidth == format.width &&
                        std::abs(vih->bmiHeader.biHeight) == std::abs(format.height) &&
                        (format.avg_time_per_frame == 0 || vih->AvgTimePerFrame == format.avg_time_per_frame);
            } else if (const WAVEFORMATEX* wf = wave_format(mt); wf && audio) {
                match = wf->nSamplesPerSec == format.sample_rate && wf->nChannels == format.channels &&
                        wf->wBitsPerSample == format.bits_per_sample;
            }
            if (!match) continue;
            input->format = "lavfi";
            // Built from the listed type, not the request, so an open interval is filled in.
            // crossbar_input is already 0 or 1 for audio as well, so nothing is subtracted here.
            input->url = graph_for(id, mt, format.crossbar_input == 1 ? 1 : 0);
            input->options.clear();
            return true;
        }
    }
    return false;
}

}  // namespace dshow
