// What the engine asks of every inbound: start serving on the loop, and stop.
#pragma once

namespace proxy {

class Inbound {
 public:
  virtual ~Inbound() = default;
  // Starts serving on the engine's loop.
  virtual void start() = 0;
  // Stops taking new connections; called on the loop's thread.
  virtual void stop() = 0;
};

}  // namespace proxy
