/*
 * Makes sock_typex::create fail at a different step for each table row and compares the thrown
 * text exactly. After each failure the description must hold no socket, and at the end the process
 * must have as many descriptors open as before.
 */
#include "zandrelle/stream/sock_typex.h"

#include <gtest/gtest.h>

#include <string>

#include "zandrelle/base/threads.h"
#include "tests/support/background_process.h"
#include "zandrelle/stream/tests/loopback_peer.h"

namespace zorv {
namespace {

TEST(SockTypex, AFailedStepThrowsItsCheckTextAndLeavesNoSocket) {
    // Both helpers are opened before the descriptors are counted and live until the end, so they
    // do not disturb the comparison.
    testing::unanswered_listener unanswered;
    const testing::reserved_loopback_port nothing_listens;  // bound and not listening: connections are refused
    const uint16_t refused = static_cast<uint16_t>(nothing_listens.number());
    ASSERT_NE(refused, 0);
    struct row {
        const char* name;
        int type;
        const char* lip;
        uint16_t port;
        // Also selects the connect path: 0 connects blocking, a positive value connects with a
        // time limit, and the same refusal is reported by a different check.
        int timeout_ms;
        const char* text;
    };
    const row rows[] = {
        {"unknown type", 0, "0.0.0.0", refused, 1000,
         "[10000350] THROW: '(sockinfo.type == SOCK_STREAM) || (sockinfo.type == SOCK_DGRAM)' failed. "},
        {"local address of another host", sock_stream, "203.0.113.9", refused, 1000,
         "[10000544] THROW: 'bind(sock, (sockaddr *)&addr, sizeof(addr)) == 0' failed. "},
        {"refused, timed", sock_stream, "0.0.0.0", refused, 1000, "[10000757] THROW: '0' failed. "},
        {"refused, blocking", sock_stream, "0.0.0.0", refused, 0,
         "[10000791] THROW: 'connect(sock, (sockaddr *) &addr, sizeof(addr)) == 0' failed. "},
        {"never answered", sock_stream, "0.0.0.0", unanswered.port(), 200, "[10000766] THROW: '0' failed. "},
    };
    const int descriptors = testing::open_descriptor_count();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sock_typex d;
        d.type = r.type;
        d.lip = r.lip;
        d.remote_address = "127.0.0.1";
        d.remote_port = r.port;
        // Stays empty if create throws nothing, so a missing exception fails the comparison too.
        std::string text;
        try {
            sock_typex::create(d, r.timeout_ms, -1, 0);
        } catch (const tmc_exception_type& e) {
            text = e.what();
        }
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(d.sock, -1);
    }
    EXPECT_EQ(testing::open_descriptor_count(), descriptors);
}

}  // namespace
}  // namespace zorv
