#pragma once

#include <filesystem>
#include <memory>

#include "platform/core/shell_base.h"
#include "support/result.h"

namespace nuvari {

// The test seam of hooks builds: a Unix socket speaking JSON lines through which a test invokes
// commands as the page would, simulates tray, window and monitor events, reads window state,
// emitted events, page deliveries and what the page draws, and asks for exit. Each request is one
// JSON object with an "op" and an optional "id" that its answer repeats.
class ControlSocket {
 public:
  static Result<std::unique_ptr<ControlSocket>> open(ShellBase& shell, const std::filesystem::path& path);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  struct State;

 private:
  explicit ControlSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace nuvari
