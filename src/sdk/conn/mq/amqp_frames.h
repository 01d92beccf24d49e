// A publication as the bytes that carry it on an AMQP 0-9-1 connection: the
// basic.publish method frame, the content header frame and the body frames
// (the body cut to fit the connection's frame size). The I/O loop writes
// many such publications with one system call instead of three each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::sdk::conn::mq::amqp {

struct Publication {
  uint16_t channel = 0;
  std::string_view exchange;
  std::string_view routing_key;
  std::string_view body;
};

// Appends the frames of `p` to `out`: not mandatory, not immediate, content
// type "text/plain", delivery mode 1. `frame_max` is the negotiated largest
// frame (0: none). Fails, appending nothing, when a name does not fit a
// short string (255 bytes) or `frame_max` leaves no room for a body byte.
base::Status AppendPublication(std::string& out, const Publication& p, size_t frame_max);

}  // namespace trel::sdk::conn::mq::amqp
