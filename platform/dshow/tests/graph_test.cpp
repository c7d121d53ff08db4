#include <gtest/gtest.h>

#include "platform/dshow/dshow.h"

namespace {

TEST(FilterGraph, IsCreatedThroughTheClassRegistry) {
    IGraphBuilder* graph = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    graph->Release();
}

}  // namespace
