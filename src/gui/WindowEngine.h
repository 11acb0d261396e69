#pragma once

#include <functional>
#include <memory>

namespace brivanta::gui {

// An engine that a program made for its window: the control face the window
// holds, and the engine's start and close, which the window's program runs on
// the engine's loop (start before the window shows, close once it has closed).
template <typename Control>
struct TWindowEngine {
    std::unique_ptr<Control> control;
    std::function<void()> start;
    std::function<void()> close;
};

}  // namespace brivanta::gui
