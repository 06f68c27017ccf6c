#pragma once

#include <string_view>

#include "lib/json.hpp"

namespace talvio {

// Broadcasts back-end events to every listener of the page. Callable from any thread.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace talvio
