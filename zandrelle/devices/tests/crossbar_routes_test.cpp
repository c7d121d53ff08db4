/*
 * Checks the search that starts at a capture device's analog input pin and walks upstream through
 * crossbars, recording a hop with the crossbar, its input and its output at each step. card_with
 * describes a device with a chain of crossbars, and search builds the filter from it, runs
 * FindCrossbarRoutes and returns the result, the hops and the trace. The last test leaves the
 * search aside and checks the lookups between crossbar pins and their indexes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/devices/pin_probe.h"

namespace zorv::devices {
namespace {

using dshow::crossbar_description;
using dshow::device_description;

// A capture device whose pin 1 is an analog video input fed by output 0 of crossbar 0; crossbar k
// (k >= 1) feeds input 0 of crossbar k - 1.
device_description card_with(std::vector<crossbar_description> crossbars) {
    device_description device;
    dshow::pin_description capture;
    capture.caps.push_back(dshow::make_video_type(MEDIASUBTYPE_YUY2, 64, 48, 333333));
    device.pins.push_back(std::move(capture));
    dshow::pin_description analog;
    analog.name = L"Analog Video In";
    analog.direction = PINDIR_INPUT;
    analog.category = PIN_CATEGORY_ANALOGVIDEOIN;
    analog.stream_config = analog.buffer_negotiation = false;
    device.pins.push_back(std::move(analog));
    for (size_t k = 0; k < crossbars.size(); ++k) {
        // Each link names the feeding crossbar, its output, the fed crossbar (-1 for the device
        // itself) and the fed pin. For k = 0 this is {0, 0, -1, 1}, the analog pin pushed second
        // above; for k = 1 it is {1, 0, 0, 0}.
        device.crossbar_links.push_back({static_cast<int>(k), 0, k == 0 ? -1 : static_cast<int>(k - 1), k == 0 ? 1 : 0});
    }
    // Moved only now, because the loop needs the size.
    device.crossbars = std::move(crossbars);
    return device;
}

// Holds four inputs, in spite of the name: composite at 0 and 2, S-Video at 1 and 3. The single
// output is routed from input 1.
crossbar_description three_inputs() {
    crossbar_description x;
    x.inputs = {{PhysConn_Video_Composite, -1}, {PhysConn_Video_SVideo, -1}, {PhysConn_Video_Composite, -1},
                {PhysConn_Video_SVideo, -1}};
    x.outputs = {{PhysConn_Video_VideoDecoder, -1}};
    x.routes = {1};
    return x;
}

struct search_result {
    int result;
    std::vector<crossbar_route> hops;
    std::string trace;
};

// The hops are copied out before the list is freed. Once the filter is released as well, their
// crossbar pointers serve for comparison only and must not be called through.
search_result search(const device_description& device, LONG index, LONG type) {
    IBaseFilter* filter = nullptr;
    EXPECT_EQ(dshow::create_device_filter(device, &filter), S_OK);
    IPin* analog = nullptr;
    EXPECT_EQ(get_filter_pin(filter, PINDIR_INPUT, 0, &analog), S_OK);
    crossbar_route_list* list = crossbar_route_list_new();
    search_result out;
    {
        // The inner block limits the capture to the search itself and restores the trace before
        // the releases.
        zorv::testing::trace_capture trace(3);
        out.result = FindCrossbarRoutes(list, analog, index, type, 0);
        out.trace = trace.text();
    }
    out.hops.assign(list->hops, list->hops + list->count);
    for (const crossbar_route& hop : out.hops) EXPECT_NE(hop.crossbar, nullptr);
    crossbar_route_list_free(list);
    analog->Release();
    filter->Release();
    return out;
}

TEST(CrossbarRoutes, ChoiceOfTheInput) {
    struct row {
        const char* what;
        LONG index;
        LONG type;
        LONG chosen;
    };
    // The first row takes input 2 though it is composite and S-Video was asked for: an index beats
    // the type. The last row starts at routed input 1 and takes its type, so it gives 1 and not 0.
    const row rows[] = {
        {"index 2 whatever its type", 2, PhysConn_Video_SVideo, 2},
        {"index -1, the first S-Video input", -1, PhysConn_Video_SVideo, 1},
        {"index -1, the first composite input", -1, PhysConn_Video_Composite, 0},
        {"index -1, type 0: the routed input's type from the routed input on", -1, 0, 1},
    };
    for (const row& r : rows) {
        const search_result s = search(card_with({three_inputs()}), r.index, r.type);
        EXPECT_EQ(s.result, 0) << r.what;
        ASSERT_EQ(s.hops.size(), 1u) << r.what;
        EXPECT_EQ(s.hops[0].input_index, r.chosen) << r.what;
        EXPECT_EQ(s.hops[0].output_index, 0) << r.what;
    }
    const search_result s = search(card_with({three_inputs()}), -1, PhysConn_Video_SVideo);
    // 3 and 12 are the values of PhysConn_Video_SVideo and PhysConn_Video_VideoDecoder.
    EXPECT_NE(s.trace.find("found route: input 1/-1(type 3) to output 0/-1(type 12), depth=0\n"), std::string::npos)
        << s.trace;
    EXPECT_NE(s.trace.find("FindCrossbarRoutes::inputPinCount=4, outputPinCount=1\n"), std::string::npos);
}

TEST(CrossbarRoutes, AnInputThatCannotBeRoutedIsPassedOver) {
    crossbar_description x = three_inputs();
    x.inputs[1].physical_type = PhysConn_Audio_Line;  // audio never routes to the video output
    x.inputs[3].physical_type = PhysConn_Audio_Line;
    // Inputs 1 and 3 have the type asked for, but a match of type is not enough; with no routable
    // input left the result is 1.
    const search_result s = search(card_with({x}), -1, PhysConn_Audio_Line);
    EXPECT_EQ(s.result, 1);
    EXPECT_TRUE(s.hops.empty());
}

TEST(CrossbarRoutes, NoCrossbarUpstream) {
    const search_result s = search(card_with({}), -1, 0);
    EXPECT_EQ(s.result, 1);
    EXPECT_TRUE(s.hops.empty());
    // Not even the line with the pin counts is written when the analog pin has no peer.
    EXPECT_EQ(s.trace, "");
}

TEST(CrossbarRoutes, ChainedCrossbarsAreRecordedByDepth) {
    const search_result s = search(card_with({three_inputs(), three_inputs()}), 0, 0);
    EXPECT_EQ(s.result, 0);
    ASSERT_EQ(s.hops.size(), 2u);
    EXPECT_NE(s.hops[0].crossbar, s.hops[1].crossbar);
    EXPECT_NE(s.trace.find("depth=1\n"), std::string::npos);
}

// A chain longer than the list is cut off, not refused: the result is still 0 and the list is
// full.
TEST(CrossbarRoutes, ElevenChainedCrossbarsStopAtTheListsTen) {
    const search_result s = search(card_with(std::vector<crossbar_description>(11, three_inputs())), 0, 0);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.hops.size(), static_cast<size_t>(crossbar_route_list::capacity));
}

TEST(CrossbarRoutes, CrossbarPinsByIndex) {
    device_description device = card_with({three_inputs()});
    IBaseFilter* filter = nullptr;
    ASSERT_EQ(dshow::create_device_filter(device, &filter), S_OK);
    IPin* analog = nullptr;
    ASSERT_EQ(get_filter_pin(filter, PINDIR_INPUT, 0, &analog), S_OK);
    IPin* upstream = nullptr;
    ASSERT_EQ(analog->ConnectedTo(&upstream), S_OK);
    PIN_INFO info{};
    ASSERT_EQ(upstream->QueryPinInfo(&info), S_OK);
    IAMCrossbar* crossbar = nullptr;
    ASSERT_EQ(info.pFilter->QueryInterface(IID_IAMCrossbar, reinterpret_cast<void**>(&crossbar)), S_OK);
    LONG index = -1;
    EXPECT_EQ(get_crossbar_pin_index(crossbar, &index, false, upstream), S_OK);
    EXPECT_EQ(index, 0);
    // Indexes count within one direction, so an output pin is not found among the inputs.
    EXPECT_EQ(get_crossbar_pin_index(crossbar, &index, true, upstream), E_FAIL);
    // This pin belongs to the capture filter, not to the crossbar.
    EXPECT_EQ(get_crossbar_pin_index(crossbar, &index, false, analog), E_FAIL);
    EXPECT_EQ(get_crossbar_pin_index(nullptr, &index, false, upstream), E_POINTER);
    IPin* pin = nullptr;
    ASSERT_EQ(get_crossbar_pin(crossbar, 0, false, &pin), S_OK);
    EXPECT_EQ(pin, upstream);
    pin->Release();
    // Input 3 is the last of four, so 4 below is the first index out of range.
    ASSERT_EQ(get_crossbar_pin(crossbar, 3, true, &pin), S_OK);
    EXPECT_EQ(get_crossbar_pin_index(crossbar, &index, true, pin), S_OK);
    EXPECT_EQ(index, 3);
    pin->Release();
    EXPECT_EQ(get_crossbar_pin(crossbar, 4, true, &pin), E_FAIL);
    EXPECT_EQ(get_crossbar_pin(nullptr, 0, true, &pin), E_POINTER);
    crossbar->Release();
    // The reference that QueryPinInfo added.
    info.pFilter->Release();
    upstream->Release();
    analog->Release();
    filter->Release();
}

}  // namespace
}  // namespace zorv::devices
