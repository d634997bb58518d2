#pragma once

// Another X client that announces itself as the compositing manager of the
// default screen (it owns "_NET_WM_CM_S<screen>") for as long as it lives,
// as a compositor does while it runs. It composites nothing: translucent
// pixels stay black on screen while it stands in.

#include <memory>

namespace zephra::test {

class CompositorStandIn {
public:
    CompositorStandIn();
    ~CompositorStandIn();
    CompositorStandIn(const CompositorStandIn&) = delete;
    CompositorStandIn& operator=(const CompositorStandIn&) = delete;

    // True while it owns the selection.
    bool ok() const;
    // The manager ends: it gives the selection up (synced, so the server has
    // done so before the next question on any connection).
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zephra::test
