// The server-sent-events reader used by the HTTP bindings: it yields the data payload of each event as
// soon as the event's blank line has arrived, reading the body no further than that.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "base/stream.hpp"
#include "protocol/http/http.hpp"

namespace kivo::protocol::sse {

inline constexpr size_t kInitialBuffer = 64 * 1024;   // read buffer at the start
inline constexpr size_t kMaxLine = 10 * 1024 * 1024;   // longest line accepted
inline constexpr size_t kMaxEvent = 10 * 1024 * 1024;  // most data one event may collect

// "line longer than 10 MiB": a line longer than kMaxLine.
const Error& errLineTooLong();
// "event data larger than 10 MiB": the data lines of one event, joined, longer than kMaxEvent. The
// reader stops there, so an agent sending data lines without end never makes kivo hold more.
const Error& errEventTooLarge();

// Reads an event stream: lines end with "\n", "\r" or "\r\n"; a byte order mark before the first line
// is dropped; "data:" lines (one blank after the colon removed) of one event are joined with "\n"; all
// other lines are ignored; an empty line delivers the collected data, if any. Data still collected at
// the end of the body is delivered too. A read failure, a line past kMaxLine or an event past kMaxEvent
// is the last item, as "SSE stream error: %w". Dropping the stream closes the body. A consumer that
// reads each item in place (pull) leaves the text where it is, and the next event's data is collected
// into the same buffer.
Stream<std::string> readData(std::unique_ptr<http::Body> body);

}  // namespace kivo::protocol::sse
