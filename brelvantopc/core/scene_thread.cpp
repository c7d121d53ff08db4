/*
 * Runs the scene thread: each pass takes at most one message, hands it to the compositor and, once
 * the period has passed, composes the canvas. With an engine attached, the canvas is then
 * converted to YUY2 and encoded, and the live state is posted about once a second. AttachEngine
 * prepares the YUY2 picture and the converter for the canvas size of that moment. Stop ends the
 * loop and joins the thread, which frees what queued messages still own before it exits.
 */
#include <cstdlib>
#include <system_error>

#include "brelvantopc/core/image_ops.h"
#include "brelvantopc/core/scene_compositor.h"
#include "platform/clock/clock.h"
#include "platform/ipp/ipp.h"

namespace {

void free_picture(av_picture*& picture) {
    if (picture != nullptr) {
        release_av_picture(picture);
        std::free(picture);
        picture = nullptr;
    }
}

// States 3, 6 and 7 still get pictures, though ReportState posts only 1 and 2.
bool encodes_in(int32_t state) { return state == 1 || state == 2 || state == 3 || state == 6 || state == 7; }

// What a message left in the queue at the end still owns.
void free_payload(const platform::window::posted_message& m) {
    switch (m.message) {
        case WM_SCENE_ADD_TOP:
        case WM_SCENE_ADD_BOTTOM: {
            auto* node = reinterpret_cast<LayerNode*>(m.wparam);
            if (node != nullptr) {
                delete node->layer;
                delete node;
            }
            break;
        }
        case WM_SCENE_REPLACE: delete reinterpret_cast<CBaseLayer*>(m.lparam); break;
        case WM_SCENE_INFO_TEXT: delete reinterpret_cast<std::wstring*>(m.lparam); break;
        default: break;
    }
}

}  // namespace

CSceneThread::CSceneThread(CSceneCompositor* compositor_) : compositor(compositor_) {
    std::promise<platform::window::thread_id> started;
    std::future<platform::window::thread_id> id = started.get_future();
    try {
        thread_ = std::thread(&CSceneThread::Run, this, &started);
    } catch (const std::system_error&) {
        running.store(0);
        return;  // Started() stays false
    }
    // Waits until Run has made its queue and given its id; the promise is a local of this
    // constructor, so Run must not touch it afterwards.
    threadId = id.get();
}

CSceneThread::~CSceneThread() {
    // The thread uses the picture and the converter, so it is joined before they are freed.
    Stop();
    free_picture(encodePicture);
    zorv_stop_chromaxchange(converter);
}

void CSceneThread::Stop() {
    running.store(0);
    if (thread_.joinable()) {
        thread_.join();
    }
}

void CSceneThread::Run(std::promise<platform::window::thread_id>* started) {
    platform::window::target queue;
    started->set_value(queue.id());
    // A frameRate of 25 gives 1000 / 26 = 38 whole milliseconds.
    const uint32_t period = 1000u / static_cast<uint32_t>(compositor->frameRate + 1);
    while (running.load() != 0) {
        if (std::optional<platform::window::posted_message> m = queue.take()) {
            compositor->HandleSceneMessage(*m);
        }
        const uint32_t now = platform::tick_ms32();
        // The unsigned difference survives the clock's wrap: from 0xFFFFFFF0 to 0x16 is 38 ms, so
        // composing is due.
        if (now - lastCompose_ < period) {
            platform::sleep_ms(1);
            continue;
        }
        lastCompose_ = now;
        compositor->Compose();
        if (engine != nullptr) {
            EncodeComposed();
            ReportState(now);
        }
    }
    for (const platform::window::posted_message& m : queue.take_all()) {
        free_payload(m);
    }
}

void CSceneThread::AttachEngine(uint64_t start) {
    startTime = start;
    attachedWidth = compositor->canvasWidth.load();
    attachedHeight = compositor->canvasHeight.load();
    if (encodePicture != nullptr && (encodePicture->width != attachedWidth || encodePicture->height != attachedHeight)) {
        free_picture(encodePicture);
    }
    if (encodePicture == nullptr) {
        encodePicture = create_av_picture(attachedWidth, attachedHeight, kFourccYUY2);
    }
    zorv_stop_chromaxchange(converter);
    converter = nullptr;
    // With IPP on, the converter stays null, which sends EncodeComposed down its IPP path.
    if (g_bUseIpp.load() == 0) {
        converter = zorv_open_chromaxchange(compositor->canvasFourcc, attachedWidth, attachedHeight, kFourccYUY2,
                                            attachedWidth, attachedHeight);
    }
    // Zero lets the next ReportState through at once.
    lastReport_ = 0;
}

void CSceneThread::EncodeComposed() {
    const uint64_t t = platform::GetQpcTime100ns() / 10000u;
    // A start time still ahead would wrap the subtraction below, so nothing is encoded until it is
    // reached; start 5000 and t 5040 give stamp 40.
    if (t < startTime || encodePicture == nullptr) {
        return;
    }
    lastStamp = static_cast<int64_t>(t - startTime);
    {
        std::lock_guard<std::mutex> hold(compositor->canvasLock_);
        const av_picture* canvas = compositor->canvas_;
        // After a resize the canvas no longer fits encodePicture, so pictures are skipped until
        // the sizes match again.
        if (canvas == nullptr || canvas->width != encodePicture->width || canvas->height != encodePicture->height) {
            return;
        }
        if (converter != nullptr) {
            zorv_chromaxchange(converter, canvas, encodePicture);
        } else {
            ippiBGRToYCbCr422_8u_C3C2R(canvas->planes[0], canvas->strides[0], encodePicture->planes[0],
                                       encodePicture->strides[0], IppiSize{encodePicture->width, encodePicture->height});
        }
    }
    // Encoding reads the converted copy, so canvasLock_ is already released here.
    if (encodes_in(engine->SceneLiveState()) && engine->SceneVideoEncoderOpen()) {
        engine->SceneEncodeVideoFrame(encodePicture, lastStamp);
    }
}

void CSceneThread::ReportState(uint32_t now) {
    if (now - lastReport_ <= 1000u && lastReport_ != 0) {
        return;
    }
    const int32_t state = engine->SceneLiveState();
    if (state == 1 || state == 2) {
        platform::window::post_message(engine->SceneStateWindow(), kSceneLiveStateMessage, state,
                                       static_cast<intptr_t>(now - engine->SceneGoLiveTime()));
    }
    lastReport_ = now;
}
