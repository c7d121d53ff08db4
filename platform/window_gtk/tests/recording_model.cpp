/*
 * Takes the place of the window model's input side: each deliver_* call appends an entry to one
 * shared list through record() and then fills the fields its kind uses, leaving the others at
 * their defaults. A test drains the list with take_deliveries(). The list has no lock, so
 * deliveries and draining must not overlap on different threads.
 */
#include "platform/window_gtk/tests/recording_model.h"

namespace zorv::testing {

namespace {

std::vector<delivery>& recorded() {
    static std::vector<delivery> calls;
    return calls;
}

// The reference lasts only until the next record() or take_deliveries(), as push_back may move the
// entries; callers fill it at once.
delivery& record(delivery_kind kind, platform::window::handle window) {
    delivery d;
    d.kind = kind;
    d.window = window;
    recorded().push_back(d);
    return recorded().back();
}

}  // namespace

// The swap leaves the shared list empty, so a delivery is handed out once.
std::vector<delivery> take_deliveries() {
    std::vector<delivery> taken;
    taken.swap(recorded());
    return taken;
}

}  // namespace zorv::testing

namespace platform::window {

using zorv::testing::delivery_kind;
using zorv::testing::record;

void deliver_mouse(handle toplevel, const mouse_input& input) { record(delivery_kind::mouse, toplevel).mouse = input; }
void deliver_key(handle toplevel, const key_input& input) { record(delivery_kind::key, toplevel).key = input; }
void deliver_text(handle toplevel, const std::string& utf8) { record(delivery_kind::text, toplevel).text = utf8; }
void deliver_preedit(handle toplevel, const std::string& utf8, int cursor) {
    auto& d = record(delivery_kind::preedit, toplevel);
    d.text = utf8;
    d.cursor = cursor;
}
void deliver_close(handle toplevel) { record(delivery_kind::close, toplevel); }
void deliver_moved(handle toplevel, const screen_rect& rect) { record(delivery_kind::moved, toplevel).rect = rect; }
void deliver_minimized(handle toplevel, bool minimized) { record(delivery_kind::minimized, toplevel).flag = minimized; }
void deliver_focus(handle toplevel, bool focused) { record(delivery_kind::focus, toplevel).flag = focused; }

}  // namespace platform::window
