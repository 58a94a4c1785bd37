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
inline constexpr size_t kMaxLine = 10 * 1024 * 1024;  // longest line accepted

// "token too long": a line longer than kMaxLine.
const Error& errLineTooLong();

// Reads an event stream: lines end with "\n", "\r" or "\r\n"; a byte order mark before the first line
// is dropped; "data:" lines (one blank after the colon removed) of one event are joined with "\n"; all
// other lines are ignored; an empty line delivers the collected data, if any. Data still collected at
// the end of the body is delivered too. A read failure is the last item, as "SSE stream error: %w".
// Dropping the stream closes the body.
Stream<std::string> readData(std::unique_ptr<http::Body> body);

}  // namespace kivo::protocol::sse
