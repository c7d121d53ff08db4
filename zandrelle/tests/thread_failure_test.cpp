// Thread bodies that run out of memory: the thread ends, traced, the process goes on, and the
// thread's owner stops and joins it as usual (a bare thread, the socket engine running a transport
// handler, the synchronising queue's worker running its callback).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/failing_new.h"
#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/ref_ptr.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/base/threads.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/synqueue.h"
#include "zandrelle/stream/tests/loopback_peer.h"
#include "zandrelle/stream/transaction.h"
#include "zandrelle/stream/transport_tcp.h"

namespace zorv {
namespace {

using testing::eventually;

constexpr const char* thread_line = "tmc_thread_type: std::bad_alloc\n";

bool traced(testing::trace_capture& capture, const std::string& line) {
    return capture.text().find(line) != std::string::npos;
}

struct body_probe {
    std::atomic<bool> started{false};
    std::atomic<bool> went_on{false};  // the body went past the failed allocation
};

void allocate_and_fail(void* argument, std::atomic<unsigned>*, int) {
    auto* probe = static_cast<body_probe*>(argument);
    probe->started = true;
    testing::throw_failed_allocation();
    probe->went_on = true;
}

void throw_something_else(void*, std::atomic<unsigned>*, int) { throw 7; }

TEST(ThreadFailure, ABodyThatRunsOutOfMemoryEndsItsThreadAndIsJoined) {
    testing::trace_capture capture(trace::lifecycle);
    body_probe probe;
    { tmc_thread_type thread(&allocate_and_fail, &probe, 0, 0, 0, -1); }  // joins
    EXPECT_TRUE(probe.started);
    EXPECT_FALSE(probe.went_on);
    EXPECT_TRUE(traced(capture, thread_line)) << capture.text();

    // A thread that is not joined ends the same way, and the thread after it runs as usual.
    body_probe detached;
    { tmc_thread_type thread(&allocate_and_fail, &detached, 0, 0, tmc_thread_type::flag_never_join, -1); }
    EXPECT_TRUE(eventually([&] { return capture.text().find(thread_line) != capture.text().rfind(thread_line); }))
        << capture.text();
    EXPECT_FALSE(detached.went_on);
}

TEST(ThreadFailure, AnExceptionOfNoStandardTypeIsTracedAsUnknown) {
    testing::trace_capture capture(trace::lifecycle);
    { tmc_thread_type thread(&throw_something_else, nullptr, 0, 0, 0, -1); }
    EXPECT_TRUE(traced(capture, "tmc_thread_type: unknown exception\n")) << capture.text();
}

// AddressSanitizer's runtime does not survive the forced unwind of a cancelled thread.
#if !defined(__SANITIZE_ADDRESS__)
void cancelled_inside_a_guard(void* argument, std::atomic<unsigned>*, int) {
    auto* started = static_cast<std::atomic<bool>*>(argument);
    guard_export("guarded body", -1, [started] {
        *started = true;
        for (;;) {
            pthread_testcancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    });
}

TEST(ThreadFailure, CancellationPassesThroughTheGuardsUntraced) {
    testing::trace_capture capture(trace::lifecycle);
    std::atomic<bool> started{false};
    {
        tmc_thread_type thread(&cancelled_inside_a_guard, &started, 0, 0, tmc_thread_type::flag_cancel, -1);
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }  // cancels and joins; a guard that swallowed the forced unwind would abort the process
    EXPECT_EQ(capture.text().find("guarded body"), std::string::npos) << capture.text();
    EXPECT_EQ(capture.text().find("tmc_thread_type"), std::string::npos) << capture.text();
}
#endif

// A transport whose receive handler runs out of memory.
class failing_transport : public qel::socket::transport_tcp {
public:
    failing_transport() : transport_tcp(1452) {}
    std::atomic<int> received{0};
    void on_transport_data(void*, int, const uint8_t*, int) override {
        ++received;
        testing::throw_failed_allocation();
    }

protected:
    ~failing_transport() override = default;
};

TEST(ThreadFailure, AnEngineWhoseHandlerRunsOutOfMemoryEndsItsThreadAndKeepsItsReferences) {
    testing::trace_capture capture(trace::lifecycle);
    testing::loopback_server server([](int& fd) {
        testing::write_all(fd, "x", 1);
        testing::read_to_end(fd);
    });
    auto engine = adopt_ref(new transaction(0, true, -1, -1));
    auto t = adopt_ref(new failing_transport);
    t->set_transaction(engine.get());
    ASSERT_TRUE(t->connect("127.0.0.1", server.port(), 6000, -1, -1, -1, 0));
    ASSERT_TRUE(eventually([&] { return traced(capture, thread_line); })) << capture.text();
    engine->stop();  // joins the ended thread
    EXPECT_EQ(t->received.load(), 1);
    // The reference taken for the handler went with the unwinding: the creator's and the
    // registry's are left.
    EXPECT_EQ(t->AddRef(), 3);
    EXPECT_EQ(t->Release(), 2);

    t.reset();  // closes, signs out and deletes
    engine.reset();
    server.join();
}

int fail_on_delivery(int, void* user, int, void*, void*) {
    ++*static_cast<std::atomic<int>*>(user);
    testing::throw_failed_allocation();
    return 0;
}

media_frame* video_frame_at(int64_t dts_ms) {
    auto* f = static_cast<media_frame*>(std::calloc(1, sizeof(media_frame)));
    f->media_type = 2;
    f->stream_type = STREAM_TYPE_H264;
    f->timescale = 90;
    f->pts = dts_ms * 90;
    f->dts = dts_ms * 90;
    f->size = 4;
    f->payload = static_cast<uint8_t*>(std::calloc(1, 4));
    return f;
}

TEST(ThreadFailure, AQueueWhoseCallbackRunsOutOfMemoryEndsItsWorkerAndStops) {
    testing::trace_capture capture(trace::lifecycle);
    std::atomic<int> deliveries{0};
    synqueue* queue = zorv_open_synqueue(0, &fail_on_delivery, &deliveries);
    ASSERT_NE(queue, nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(synqueue_push(queue, video_frame_at(i * 40)), 0);
    }
    ASSERT_TRUE(eventually([&] { return traced(capture, thread_line); })) << capture.text();
    EXPECT_EQ(deliveries.load(), 1);
    // A flush now returns at once instead of waiting for ever for the ended worker.
    auto flushed = std::make_shared<std::promise<int>>();
    std::future<int> result = flushed->get_future();
    std::thread([queue, flushed] { flushed->set_value(zorv_flush_synqueue(queue)); }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the flush waits for ever";
    EXPECT_EQ(result.get(), ZORV_SYNQUEUE_WORKER_ENDED);
    zorv_stop_synqueue(queue);  // joins the ended worker and frees the frames it still held
}

}  // namespace
}  // namespace zorv
